// Reply layer: output buffer, reply functions and strings-file replies.
#include "core/reply.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/log.hpp"
#include "core/session.hpp"
#include "core/string_kinds.hpp"
#include "core/strings_file.hpp"
#include "messages/color.hpp"
#include "messages/show.hpp"

namespace brivex {

// Holds reply bytes for the control connection until it fills or reply_flush runs; every reply
// function below queues here through append.
OutBuffer cmdline_buffer;
OutBuffer ascii_sendbuffer;

namespace {

// One less than the reply buffer size, which leaves room for vsnprintf's terminating NUL in
// vformat.
constexpr size_t kTextMax = 8191;

// Longer output is cut at kTextMax characters rather than failing; ap is consumed, so a caller
// that needs it again must copy it first.
__attribute__((format(printf, 1, 0))) std::string vformat(const char* fmt, va_list ap) {
    char buf[kTextMax + 1];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

int append(const std::string& s) {
    return buffered_write(cmdline_buffer, s.data(), s.size(), control()) < 0 ? -1 : 0;
}

// Builds "<code> <text>\r\n", with colorformat applied to the text, and flushes only when asked; a
// failed queue or a failed flush both give -1.
int send_final(int code, const std::string& text, bool flush) {
    control().flush_pending();
    std::string line = std::to_string(code) + " ";
    colorformat(line, text);
    line += "\r\n";
    int rc = append(line);
    if (flush && reply_flush() < 0) rc = -1;
    return rc;
}

int send_continuation(int code, const std::string& text, bool send, bool flush) {
    // With send false nothing is queued and 0 is returned, which is how a dolreplies of 0 silences
    // continuation lines.
    if (!send) return 0;
    control().flush_pending();
    std::string line = std::to_string(code) + "- ";
    // With usecolor set, escape sequences wrap the text of the line.
    if (usecolor) line += "\x1b[1;37m";
    colorformat(line, text);
    line += usecolor ? "\x1b[0m\x1b[0;37m\r\n" : "\r\n";
    int rc = append(line);
    if (flush && reply_flush() < 0) rc = -1;
    return rc;
}

// A caller that passes other kinds than the table names is a bug of ours; the typed
// formatter keeps the reply safe, and the log says where to look.
void check_string_args(int number, std::span<const FmtArg> args) {
    const char* want = string_kinds(number);
    if (want == nullptr) return;
    std::string got = kinds_of(args);
    if (got == want) return;
    // The set lives for the whole process, so each mismatching number is logged once however often
    // it is called.
    static std::set<int> reported;
    if (reported.insert(number).second)
        bx_log(LOG_TIME_PID, "error.log", "string %d called with arguments \"%s\" where \"%s\" is expected", number,
               got.c_str(), want);
}

} // namespace

ssize_t buffered_write(OutBuffer& buf, const char* bytes, size_t len, ByteSink& sink) {
    size_t taken = 0;
    // Copies in chunks of whatever room is left and writes each time the buffer is exactly full;
    // offset 8000 with 500 bytes copies 192, writes 8192, then leaves 308 buffered.
    while (taken < len) {
        size_t room = kReplyBufferSize - buf.offset;
        size_t n = std::min(room, len - taken);
        std::memcpy(buf.data + buf.offset, bytes + taken, n);
        buf.offset += n;
        taken += n;
        if (buf.offset == kReplyBufferSize && flush_write_buffer(buf, sink) < 0) return -1;
    }
    return static_cast<ssize_t>(taken);
}

int flush_write_buffer(OutBuffer& buf, ByteSink& sink) {
    if (buf.offset == 0) return 0;
    ssize_t n = sink.write_bytes(buf.data, buf.offset);
    // The buffer is emptied whether or not the write succeeded.
    buf.offset = 0;
    return n < 0 ? -1 : 0;
}

int buffered_printf(OutBuffer& buf, ByteSink& sink, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return buffered_write(buf, s.data(), s.size(), sink) < 0 ? -1 : 0;
}

int ascii_buffered_printf(ByteSink& sink, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return buffered_write(ascii_sendbuffer, s.data(), s.size(), sink) < 0 ? -1 : 0;
}

int reply_flush() { return flush_write_buffer(cmdline_buffer, control()); }

// The line stays in cmdline_buffer until the next flush, so several lines can leave in one write.
int vreply_noflush(int code, const char* fmt, va_list ap) { return send_final(code, vformat(fmt, ap), false); }

int reply_noflush(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = vreply_noflush(code, fmt, ap);
    va_end(ap);
    return rc;
}

int reply(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = send_final(code, vformat(fmt, ap), true);
    va_end(ap);
    return rc;
}

int vlreply_noflush(int code, bool send, const char* fmt, va_list ap) {
    return send_continuation(code, vformat(fmt, ap), send, false);
}

int lreply_noflush(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = vlreply_noflush(code, dolreplies != 0, fmt, ap);
    va_end(ap);
    return rc;
}

int lreply(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = send_continuation(code, vformat(fmt, ap), dolreplies != 0, true);
    va_end(ap);
    return rc;
}

int lreply_always(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = send_continuation(code, vformat(fmt, ap), true, true);
    va_end(ap);
    return rc;
}

int perror_reply(int code, const char* text) {
    // errno is read first, so the formatting and the write that follow cannot change the error
    // that is reported.
    int err = errno;
    return reply(code, "%s: %s.", text, std::strerror(err));
}

int stringperror_reply(int code, int number) {
    int err = errno;
    return stringreply(code, number, 0, std::strerror(err));
}

// Strings-file text 555 as a 502 reply, with the command as its argument.
int nack(const char* command) { return stringreply(502, 555, 0, command); }

int nareply(const char* name) {
    // One leading '-' is dropped, so "-foo" and "foo" name the same file under datapath/misc/ad.
    if (*name == '-') ++name;
    std::string path = datapath + "/misc/ad/" + name;
    struct stat st {};
    // With no such file the reply is strings-file text 22; otherwise the file is shown and a final
    // "200  " line closes the reply.
    if (stat(path.c_str(), &st) != 0) return stringreply(200, 22, 0);
    show_message(200, path);
    return reply(200, " ");
}

int stringreply_args(int code, int number, int continued, std::span<const FmtArg> args) {
    check_string_args(number, args);
    // Sends the text as a flushed continuation line, subject to dolreplies, or as a flushed final
    // line, as continued chooses.
    auto send = [&](const std::string& text) {
        return continued ? send_continuation(code, text, dolreplies != 0, true) : send_final(code, text, true);
    };
    const StringRecord* rec = find_string(number);
    if (rec == nullptr) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "No such string (number %d) found!", number);
        return send(msg);
    }
    int rc = 0;
    const size_t last = rec->lines.size() - 1;
    // Every line but the last goes out verbatim as its own flushed continuation; rc keeps only the
    // latest result.
    for (size_t i = 0; i < last; ++i) {
        const std::string& line = rec->lines[i];
        // A line starting with "%file:/" names a file; substr(6) keeps its slash, so "%file:/motd"
        // gives "/motd".
        if (line.rfind("%file:/", 0) == 0) {
            std::string path = line.substr(6);
            // A show_message result of 1 or less is taken to mean the file was not shown.
            if (show_message(code, path) <= 1) rc = send_continuation(code, "Invalid file " + path, dolreplies != 0, true);
        } else {
            rc = send_continuation(code, line, dolreplies != 0, true);
        }
    }
    const std::string& line = rec->lines[last];
    // When the last line is a file, a final "<code>  " line follows it unless the reply is
    // continued.
    if (line.rfind("%file:/", 0) == 0) {
        std::string path = line.substr(6);
        if (show_message(code, path) <= 1) return send("Invalid file " + path);
        return continued ? rc : reply(code, " ");
    }
    // Only this last line is formatted with the typed arguments, and it is cut at kTextMax.
    return send(format_typed(line, args, kTextMax));
}

void reset_reply_state() {
    cmdline_buffer.offset = 0;
    ascii_sendbuffer.offset = 0;
    dolreplies = 1;
    usecolor = 0;
    nocolorformat = 0;
}

} // namespace brivex
