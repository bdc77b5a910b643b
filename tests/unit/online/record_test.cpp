// The online record as outside tools read it, the bounded text fields, and the keys.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "online/fields.hpp"
#include "online_support.hpp"

namespace brivex {
namespace {

using test::OnlineSite;

// One expected byte position in onlinerec, with the field's name used in the failure message.
struct FieldPlace {
    const char* name;
    size_t offset;
    size_t expected;
};

// Widths follow from the offsets: user_tagline is 64 bytes, user_name 24, tls_state 2, and action,
// ident_host and current_path 256 each; two bytes lie between current_path (which ends at 858) and
// group_id.
TEST(OnlineRecord, EveryFieldAtItsPublishedOffset) {
    const FieldPlace fields[] = {
        {"user_tagline", offsetof(onlinerec, user_tagline), 0},
        {"user_name", offsetof(onlinerec, user_name), 64},
        {"action", offsetof(onlinerec, action), 88},
        {"tls_state", offsetof(onlinerec, tls_state), 344},
        {"ident_host", offsetof(onlinerec, ident_host), 346},
        {"current_path", offsetof(onlinerec, current_path), 602},
        {"group_id", offsetof(onlinerec, group_id), 860},
        {"connect_time", offsetof(onlinerec, connect_time), 864},
        {"activity_start", offsetof(onlinerec, activity_start), 868},
        {"window_start", offsetof(onlinerec, window_start), 876},
        {"transfer_bytes", offsetof(onlinerec, transfer_bytes), 884},
        {"window_bytes", offsetof(onlinerec, window_bytes), 892},
        {"process_id", offsetof(onlinerec, process_id), 900},
    };
    for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    EXPECT_EQ(sizeof(onlinerec), 904u);
    // Slots follow each other without gaps.
    onlinerec two[2];
    // A stride of 904 bytes means slot i of the shared table starts at byte i * 904.
    EXPECT_EQ(reinterpret_cast<char*>(&two[1]) - reinterpret_cast<char*>(&two[0]), 904);
}

TEST(OnlineRecord, FieldsLandOnTheRightBytesLittleEndian) {
    onlinerec r{};
    copy_field(r.user_tagline, "tag");
    copy_field(r.user_name, "bob");
    copy_field(r.action, "RETR x");
    r.tls_state = 0x0102;
    copy_field(r.ident_host, "*@h");
    copy_field(r.current_path, "/site");
    r.group_id = 0x11223344;
    r.connect_time = 0x55667788;
    r.activity_start = {0x01020304, 0x05060708};
    r.window_start = {0x090A0B0C, 0x0D0E0F10};
    r.transfer_bytes = 0x1122334455667788ULL;
    r.window_bytes = 0x8877665544332211ULL;
    r.process_id = 0x7F00AA01;

    unsigned char b[904];
    std::memcpy(b, &r, sizeof b);
    auto le = [&](size_t off, int n) {
        uint64_t v = 0;
        // Reading from the highest byte down builds a little-endian value: bytes 04 03 02 01
        // starting at off give 0x01020304.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[off + static_cast<size_t>(i)];
        return v;
    };
    // The length of 4 includes the NUL that copy_field leaves after a short text.
    EXPECT_EQ(std::memcmp(b + 0, "tag", 4), 0);
    EXPECT_EQ(std::memcmp(b + 64, "bob", 4), 0);
    EXPECT_EQ(std::memcmp(b + 88, "RETR x", 7), 0);
    EXPECT_EQ(le(344, 2), 0x0102u);
    EXPECT_EQ(std::memcmp(b + 346, "*@h", 4), 0);
    EXPECT_EQ(std::memcmp(b + 602, "/site", 6), 0);
    // The two bytes between current_path and group_id stay zero.
    EXPECT_EQ(le(858, 2), 0u);
    EXPECT_EQ(le(860, 4), 0x11223344u);
    EXPECT_EQ(le(864, 4), 0x55667788u);
    EXPECT_EQ(le(868, 4), 0x01020304u);
    EXPECT_EQ(le(872, 4), 0x05060708u);
    EXPECT_EQ(le(876, 4), 0x090A0B0Cu);
    EXPECT_EQ(le(880, 4), 0x0D0E0F10u);
    EXPECT_EQ(le(884, 8), 0x1122334455667788ULL);
    EXPECT_EQ(le(892, 8), 0x8877665544332211ULL);
    EXPECT_EQ(le(900, 4), 0x7F00AA01u);

    // The counters add in place, carrying across their bytes.
    r.transfer_bytes = 0xFFFFFFFFULL;
    // Adding one to 0xFFFFFFFF must carry into the upper half: bytes 884 to 887 become zero and
    // byte 888 becomes 1.
    r.transfer_bytes += 1;
    std::memcpy(b, &r, sizeof b);
    EXPECT_EQ(le(884, 8), 0x100000000ULL);
    EXPECT_EQ(uint64_t{r.transfer_bytes}, 0x100000000ULL);
}

TEST(OnlineFields, CopyIsBoundedAndPaddedWithNul) {
    char f[8];
    std::memset(f, 'x', sizeof f);
    copy_field(f, "abc");
    // All five bytes after "abc" are overwritten with NUL; none of the earlier 'x' fill is left.
    EXPECT_EQ(std::memcmp(f, "abc\0\0\0\0\0", 8), 0);
    EXPECT_EQ(field_view(f), "abc");

    // A text that fills the field has no NUL, and reading it stops at the field's end.
    char g[4];
    // Only the first four of the eight characters are copied.
    copy_field(g, "abcdefgh");
    EXPECT_EQ(std::memcmp(g, "abcd", 4), 0);
    EXPECT_EQ(field_view(g), "abcd");
}

TEST(OnlineKeys, ParsesHexadecimalAndFallsBack) {
    struct Case {
        const char* text;
        key_t expected;
    } cases[] = {
        {"BF01", 0xBF01},  {"0x0000bf01", 0xBF01}, {" 5a1234", 0x5A1234}, {"ffffffff", static_cast<key_t>(-1)},
        {"zz", 77},        {"", 77},               {"0", 77},             {"100000000", 77},
    };
    // Each invalid text falls back to 77: the non-hex "zz", the empty text, "0", and "100000000",
    // which needs more than 32 bits; "ffffffff" fits and becomes -1 as key_t.
    for (const auto& c : cases) EXPECT_EQ(parse_ipc_key(c.text, 77), c.expected) << c.text;
}

class OnlineKeysSite : public OnlineSite {};

// Before configure runs, read_ipc_keys gives the default pair, with dirlog one above online; the
// ipc_key line that configure writes moves both keys, and an ipc_key_dirlog line overrides the
// second one alone.
TEST_F(OnlineKeysSite, DefaultsAndTheDirlogKeyFollowingTheMainKey) {
    IpcKeys k = read_ipc_keys();
    EXPECT_EQ(k.online, 0x0000BF01);
    EXPECT_EQ(k.dirlog, 0x0000BF02);

    configure("");
    k = read_ipc_keys();
    EXPECT_EQ(k.online, key);
    EXPECT_EQ(k.dirlog, key + 1);

    configure("ipc_key_dirlog 5b000010\n");
    EXPECT_EQ(read_ipc_keys().dirlog, 0x5B000010);
}

} // namespace
} // namespace brivex
