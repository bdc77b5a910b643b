// Strings file: decoding, encoding and the loaded store.
#include "core/strings_file.hpp"

#include <cstring>

#include "core/log.hpp"
#include "core/sys.hpp"

namespace brivex {

// Filled by read_stringfile, which appends, and searched front to back by find_string.
std::vector<StringRecord> strings_store;

namespace {

// Assembles the bytes least significant first whatever the host byte order, then reads the result
// as signed, so ff ff ff ff gives -1 and fails the range checks in decode_strings.
int32_t get_le32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

void put_le32(std::string& out, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

// Each replacement is two bytes shorter, and pos jumps past the inserted CR LF so the scan resumes
// after it.
std::string unescape_crlf(std::string line) {
    size_t pos = 0;
    while ((pos = line.find("\\r\\n", pos)) != std::string::npos) {
        line.replace(pos, 4, "\r\n");
        pos += 2;
    }
    return line;
}

} // namespace

bool decode_strings(std::string_view image, std::vector<StringRecord>& out, std::string& error, bool unescape) {
    size_t pos = 0;
    char msg[128];
    // The loop ends once fewer than 12 header bytes remain, so 1 to 11 trailing bytes end decoding
    // without an error.
    while (image.size() - pos >= sizeof(StringsRecordHeader)) {
        const char* h = image.data() + pos;
        int32_t number = get_le32(h), length = get_le32(h + 4), lines = get_le32(h + 8);
        pos += sizeof(StringsRecordHeader);
        // The remaining-size test keeps the substr below inside the image.
        if (number < 1 || number > kStringNumberMax || length < 1 || length > kStringLengthMax || lines < 1 ||
            lines > kStringLinesMax || image.size() - pos < static_cast<size_t>(length)) {
            std::snprintf(msg, sizeof msg, "bxstrings record #%d corrupted", number);
            error = msg;
            return false;
        }
        std::string_view text = image.substr(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        StringRecord rec;
        rec.number = number;
        size_t i = 0;
        // Empty stretches between newlines are skipped, so with lines = 2 the text a, newline,
        // newline, b yields a and b; text beyond the counted lines is ignored, and too few lines
        // fails below.
        while (static_cast<int32_t>(rec.lines.size()) < lines) {
            while (i < text.size() && text[i] == '\n') ++i;
            if (i >= text.size()) break;
            size_t end = text.find('\n', i);
            if (end == std::string_view::npos) end = text.size();
            // A NUL ends a line as the reply layer would see it.
            std::string line(text.substr(i, end - i));
            // Cuts the line at its first NUL: a line ab NUL c is kept as ab.
            line.resize(std::strlen(line.c_str()));
            rec.lines.push_back(unescape ? unescape_crlf(std::move(line)) : std::move(line));
            i = end;
        }
        if (static_cast<int32_t>(rec.lines.size()) < lines) {
            std::snprintf(msg, sizeof msg, "bxstrings missing text: corrupted record #%d", number);
            error = msg;
            return false;
        }
        out.push_back(std::move(rec));
    }
    return true;
}

// Each line adds its size plus one newline and the last newline is taken off again, giving the
// size encode_strings writes: lines ab and c give 3 + 2 - 1 = 4. Empty lines are refused because
// decode_strings would skip them as separators.
std::string validate_record(const StringRecord& r) {
    if (r.number < 1 || r.number > kStringNumberMax) return "string number must be 1 to 20000";
    if (r.lines.empty()) return "a string needs at least one line of text";
    if (r.lines.size() > static_cast<size_t>(kStringLinesMax)) return "a string may have at most 50 lines";
    size_t length = 0;
    for (const auto& l : r.lines) {
        if (l.empty()) return "empty lines cannot be stored";
        if (l.find('\n') != std::string::npos || l.find('\0') != std::string::npos)
            return "a line may not hold a newline or NUL byte";
        length += l.size() + 1;
    }
    if (length - 1 > static_cast<size_t>(kStringLengthMax)) return "the text is longer than 20480 bytes";
    return {};
}

// Writes each record's header with the joined text size and the line count, followed by the text
// with no terminator.
std::string encode_strings(const std::vector<StringRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        std::string text;
        for (size_t i = 0; i < r.lines.size(); ++i) {
            if (i) text += '\n';
            text += r.lines[i];
        }
        put_le32(out, r.number);
        put_le32(out, static_cast<int32_t>(text.size()));
        put_le32(out, static_cast<int32_t>(r.lines.size()));
        out += text;
    }
    return out;
}

int read_stringfile(const std::string& path) {
    std::string image;
    int err = 0;
    const char* step = nullptr;
    if (!sys_read_file(path, image, err, step)) return 1;
    std::string error;
    // On a corrupt record the records decoded before it stay in strings_store.
    if (!decode_strings(image, strings_store, error, true)) {
        bx_log(LOG_TIME_PID, "error.log", "%s", error.c_str());
        return 1;
    }
    return 0;
}

// Linear scan in file order, so only the first of two records with one number is ever found.
const StringRecord* find_string(int number) {
    for (const auto& r : strings_store)
        if (r.number == number) return &r;
    return nullptr;
}

} // namespace brivex
