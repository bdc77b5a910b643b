// Strings file: decoding, corruption cases with their exact log lines, the store.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/strings_file.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// Packs number, length and line count as three 32-bit little-endian words, 12 bytes in all; number
// 5, for example, starts with the bytes 05 00 00 00.
std::string header(int32_t number, int32_t length, int32_t lines) {
    std::string h;
    for (int32_t v : {number, length, lines})
        for (int i = 0; i < 4; ++i) h += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
    return h;
}

// A record is a header whose length field is the text's byte count, followed directly by the text.
std::string record(int32_t number, const std::string& text, int32_t lines) {
    return header(number, static_cast<int32_t>(text.size()), lines) + text;
}

class StringsFileTest : public ::testing::Test {
protected:
    // strings_store is a global, so it is emptied before and after each test.
    void SetUp() override { strings_store.clear(); }
    void TearDown() override { strings_store.clear(); }
    int load(const std::string& image) {
        test::write_file(area.path() + "/bxstrings.bin", image);
        return read_stringfile(area.path() + "/bxstrings.bin");
    }
    test::DataArea area;
};

TEST_F(StringsFileTest, DecodesRecordsInOrder) {
    // Record 5 declares 2 lines, so "three" is dropped. Record 7's text holds a literal
    // backslash-r backslash-n, which decodes to CR LF. The second record 5 is still stored as the
    // third entry.
    std::string img = record(5, "one\n\n\ntwo\nthree", 2) + record(7, "a\\r\\nb", 1) + record(5, "dup", 1);
    ASSERT_EQ(load(img), 0);
    ASSERT_EQ(strings_store.size(), 3u);
    // Runs of newlines are one separator; lines beyond the count are ignored.
    EXPECT_EQ(strings_store[0].lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(strings_store[1].lines, (std::vector<std::string>{"a\r\nb"}));
    // Lookup finds the first record of a number.
    ASSERT_NE(find_string(5), nullptr);
    EXPECT_EQ(find_string(5)->lines[0], "one");
    EXPECT_EQ(find_string(6), nullptr);
}

TEST_F(StringsFileTest, PartialHeaderAtTheEndIsAClean) {
    // Three bytes are too few for a 12-byte header, so they end the file without an error: the
    // result is 0 and nothing is logged.
    EXPECT_EQ(load(record(1, "x", 1) + std::string("\x01\x00\x00", 3)), 0);
    EXPECT_EQ(strings_store.size(), 1u);
    EXPECT_EQ(area.log("error.log"), "");
}

TEST_F(StringsFileTest, CorruptRecordsFailWithTheirLogLine) {
    struct Case {
        const char* name;
        std::string image;
        std::string line;
    };
    // The bounds being probed are a line count of 1..50, a length of 1..20480 and a number of
    // 1..20000. A record whose text is shorter than its length field is also corrupt. Text with
    // fewer non-empty lines than declared fails with a different message.
    const Case cases[] = {
        {"line count 0", header(10, 1, 0) + "x", "bxstrings record #10 corrupted"},
        {"line count 51", header(11, 1, 51) + "x", "bxstrings record #11 corrupted"},
        {"length 0", header(12, 0, 1), "bxstrings record #12 corrupted"},
        {"length 20481", header(13, 20481, 1) + std::string(20481, 'a'), "bxstrings record #13 corrupted"},
        {"number 0", header(0, 1, 1) + "x", "bxstrings record #0 corrupted"},
        {"number 20001", header(20001, 1, 1) + "x", "bxstrings record #20001 corrupted"},
        {"short record", header(14, 10, 1) + "abc", "bxstrings record #14 corrupted"},
        {"fewer lines", record(15, "a\n\nb\n", 3), "bxstrings missing text: corrupted record #15"},
        {"only newlines", record(16, "\n\n", 1), "bxstrings missing text: corrupted record #16"},
    };
    for (const auto& c : cases) {
        strings_store.clear();
        // Truncating the log per case makes the find below see only this case's line.
        test::write_file(area.path() + "/logs/error.log", "");
        // Every image starts with a good "kept" record, so the failure comes from the second
        // record and the result is 1.
        EXPECT_EQ(load(record(1, "kept", 1) + c.image), 1) << c.name;
        std::string log = area.log("error.log");
        // The log line carries a prefix that ends in "] " before the message.
        EXPECT_NE(log.find("] " + c.line + "\n"), std::string::npos) << c.name << ": " << log;
        // What was read before the failure stays in the store.
        ASSERT_GE(strings_store.size(), 1u) << c.name;
        EXPECT_EQ(strings_store[0].lines[0], "kept");
    }
}

TEST_F(StringsFileTest, MissingFileFails) { EXPECT_EQ(read_stringfile(area.path() + "/nope.bin"), 1); }

TEST(StringsEncode, RoundTripAndValidation) {
    std::vector<StringRecord> recs = {{1, {"a", "b %s"}}, {20000, {std::string(100, 'z')}}};
    std::vector<StringRecord> back;
    std::string err;
    ASSERT_TRUE(decode_strings(encode_strings(recs), back, err, false)) << err;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].lines, recs[0].lines);
    EXPECT_EQ(back[1].number, 20000);

    // validate_record accepts numbers 1..20000, 1 to 50 lines, no empty line and lines of up to
    // 20480 bytes; each bound is tried on both sides.
    EXPECT_EQ(validate_record({1, {"x"}}), "");
    EXPECT_NE(validate_record({0, {"x"}}), "");
    EXPECT_NE(validate_record({20001, {"x"}}), "");
    EXPECT_NE(validate_record({1, {}}), "");
    EXPECT_NE(validate_record({1, {""}}), "");
    EXPECT_NE(validate_record({1, std::vector<std::string>(51, "x")}), "");
    EXPECT_EQ(validate_record({1, std::vector<std::string>(50, "x")}), "");
    EXPECT_NE(validate_record({1, {std::string(20481, 'x')}}), "");
    EXPECT_EQ(validate_record({1, {std::string(20480, 'x')}}), "");
}

} // namespace
} // namespace brivex
