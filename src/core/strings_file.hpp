// The strings file: numbered reply texts in fixed binary records, loaded once at
// start-up, and the store they are looked up in.
//
// Record layout (all little-endian):
//   0  int32  string number, 1..20000
//   4  int32  text length in bytes, 1..20480
//   8  int32  line count, 1..50
//  12  bytes  the text: lines separated by '\n'; runs of '\n' count as one separator
// A clean end of file at a record boundary ends the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivex {

struct StringsRecordHeader {
    int32_t number;
    int32_t length;
    int32_t lines;
};
static_assert(sizeof(StringsRecordHeader) == 12);
static_assert(offsetof(StringsRecordHeader, number) == 0);
static_assert(offsetof(StringsRecordHeader, length) == 4);
static_assert(offsetof(StringsRecordHeader, lines) == 8);

inline constexpr int kStringNumberMax = 20000;
inline constexpr int kStringLengthMax = 20480;
inline constexpr int kStringLinesMax = 50;

struct StringRecord {
    int number = 0;
    std::vector<std::string> lines;
};

// Decodes a whole strings-file image. Records decoded before a failure stay in `out`.
// On failure returns false and sets `error` to the exact error.log line
// ("bxstrings record #%d corrupted", "bxstrings missing text: corrupted record #%d").
// With `unescape`, the four characters \r\n in a line become CR LF, as the server shows them.
bool decode_strings(std::string_view image, std::vector<StringRecord>& out, std::string& error, bool unescape);

// Encodes records (validated by the caller) in the file format.
std::string encode_strings(const std::vector<StringRecord>& records);

// Why a record cannot be stored, or empty when it can.
std::string validate_record(const StringRecord& r);

// The loaded store, in file order (`strings_head` .. `strings_tail`).
extern std::vector<StringRecord> strings_store;

// Loads the strings file into the store, logging failures to error.log.
// Returns 0 on success and 1 on failure.
int read_stringfile(const std::string& path);

// First record with that number, or nullptr.
const StringRecord* find_string(int number);

} // namespace brivex
