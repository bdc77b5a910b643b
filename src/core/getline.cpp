// Command-line reader and out-of-band line classification.
#include "core/getline.hpp"

#include <cerrno>
#include <cctype>
#include <cstring>

#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"

namespace brivex {

void (*on_interrupted_read)() = nullptr;

namespace {

constexpr unsigned char IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254;

enum class ReadResult { Byte, End, Error };

// Maps one `read_bytes` call to a result: exactly one byte is `Byte`, zero is `End`, and anything
// else is `Error`. `errno` is left as the read set it, so the caller can test for `EINTR`.
ReadResult read_byte(ControlChannel& in, unsigned char& c) {
    ssize_t n = in.read_bytes(&c, 1);
    if (n == 1) return ReadResult::Byte;
    return n == 0 ? ReadResult::End : ReadResult::Error;
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

// Keeps the command words and replaces the word at `secret` (0-based) and everything
// after it with "password"; the line end stays.
std::string mask_from_word(std::string_view line, size_t secret) {
    // Trailing CR and LF bytes are cut off and kept in `tail`. For "SITE PASSWD old\r\n", `end`
    // stops before "\r\n", which is then appended again after the mask.
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    std::string tail(line.substr(end));
    size_t pos = 0, word = 0;
    // Words are runs of non-blanks. When word number `secret` begins, the prefix up to it (blanks
    // included) is kept. A line with too few words comes back unchanged.
    while (pos < end) {
        while (pos < end && line[pos] == ' ') ++pos;
        if (pos >= end) break;
        if (word == secret) return std::string(line.substr(0, pos)) + "password" + tail;
        while (pos < end && line[pos] != ' ') ++pos;
        ++word;
    }
    return std::string(line);
}

} // namespace

std::string mask_secret_line(std::string_view line) {
    // Only the first 64 bytes are upper-cased for matching. A PASS line is replaced whole,
    // whatever its line end was.
    std::string u = upper(line.substr(0, 64));
    if (u.rfind("PASS ", 0) == 0) return "PASS password\r\n";
    // SITE PASSWD <new>, SITE CHPASS <user> <new>, SITE ADDUSER <user> <pass> ...,
    // SITE GADDUSER <group> <user> <pass> ...
    struct Rule {
        const char* prefix;
        size_t secret_word;
    };
    static constexpr Rule rules[] = {
        {"SITE PASSWD ", 2}, {"SITE CHPASS ", 3}, {"SITE ADDUSER ", 3}, {"SITE GADDUSER ", 4}};
    // Repeated and leading blanks are dropped so that "  site   passwd x" still matches "SITE
    // PASSWD ". `mask_from_word` counts words on the original line, so the extra blanks do not
    // shift the index.
    std::string squeezed;
    for (char ch : u) {
        if (ch == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
        squeezed += ch;
    }
    while (!squeezed.empty() && squeezed.front() == ' ') squeezed.erase(0, 1);
    for (const auto& r : rules)
        if (squeezed.rfind(r.prefix, 0) == 0) return mask_from_word(line, r.secret_word);
    return std::string(line);
}

std::optional<std::string> bx_getline(size_t size, ControlChannel& in) {
    std::string line;
    // With a size below 2 there is no room for even one byte, so an empty line is returned rather
    // than nothing.
    if (size < 2) return line;
    for (;;) {
        if (line.size() >= size - 1) break;
        unsigned char c;
        ReadResult r = read_byte(in, c);
        if (r != ReadResult::Byte) {
            // Once any byte is stored, end of input or an error ends the line, and the partial
            // line is returned without a newline.
            if (!line.empty()) break;
            if (r == ReadResult::Error && errno == EINTR) {
                if (on_interrupted_read) on_interrupted_read();
                continue;
            }
            return std::nullopt;
        }
        if (c == IAC) {
            unsigned char cmd;
            // If the byte after IAC cannot be read, the loop goes on and the next read decides.
            if (read_byte(in, cmd) != ReadResult::Byte) continue;
            if (cmd == IAC) {
                line += static_cast<char>(IAC);
            } else if (cmd == WILL || cmd == WONT || cmd == DO || cmd == DONT) {
                unsigned char opt;
                if (read_byte(in, opt) != ReadResult::Byte) continue;
                // Every option is refused: WILL and WONT get DONT, and DO and DONT get WONT. For
                // example, IAC DO 1 is answered with IAC WONT 1.
                const char answer[3] = {static_cast<char>(IAC), static_cast<char>(cmd <= WONT ? DONT : WONT),
                                        static_cast<char>(opt)};
                buffered_write(cmdline_buffer, answer, 3, control());
                if (cmd <= WONT) reply_flush();
            }
            // IAC with a command byte of 250 or less: both dropped.
            continue;
        }
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    if (debug) bx_log(LOG_TIME_PID, "error.log", "command: %s", mask_secret_line(line).c_str());
    return line;
}

OobCommand classify_oob_line(std::string_view line) {
    std::string u = upper(line);
    // The comparison needs an exact match including "\r\n", so a bare "\n" line is `Other`.
    if (u == "ABOR\r\n") return OobCommand::Abor;
    if (u == "STAT\r\n") return OobCommand::Stat;
    if (u == "NOOP\r\n") return OobCommand::Noop;
    return OobCommand::Other;
}

} // namespace brivex
