// Command-line reader: line limits, telnet handling, end of input, debug masking,
// and the lines understood during a transfer.
#include <gtest/gtest.h>

#include "core/getline.hpp"
#include "core/reply.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// Builds raw bytes from ints, so values above 127 go straight into the string without escapes.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

class GetlineTest : public ::testing::Test {
protected:
    // Reply state is global; resetting it keeps answers queued by one test out of another.
    void SetUp() override { reset_reply_state(); }
    // debug is global too and must be cleared, or later tests would keep logging commands.
    void TearDown() override { debug = 0; }
};

TEST_F(GetlineTest, LongLineIsCutAndTheRestIsTheNextLine) {
    // The first line is "NOOP " and 1995 'a's before CRLF. The first read returns 1023 bytes,
    // "NOOP " and 1018 'a's, so the next read returns the other 977 'a's with the CRLF.
    std::string input = "NOOP " + std::string(1995, 'a') + "\r\nPWD\r\n";
    test::FakeControl ctl(input);
    auto first = bx_getline(kCommandLineMax, ctl);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1023u);
    auto second = bx_getline(kCommandLineMax, ctl);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::string(977, 'a') + "\r\n");
    auto third = bx_getline(kCommandLineMax, ctl);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "PWD\r\n");
    // Once the input is used up, the reader returns an empty result.
    EXPECT_FALSE(bx_getline(kCommandLineMax, ctl));
}

TEST_F(GetlineTest, TelnetSequences) {
    struct Case {
        const char* name;
        std::string input;
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        {"IP and DM before ABOR", bytes({255, 244, 255, 242}) + "ABOR\r\n", "ABOR\r\n", ""},
        {"WILL is refused with DONT", bytes({255, 251, 1}) + "X\n", "X\n", bytes({255, 254, 1})},
        {"WONT is answered DONT", bytes({255, 252, 3}) + "X\n", "X\n", bytes({255, 254, 3})},
        {"DO is refused with WONT", "A" + bytes({255, 253, 24}) + "B\n", "AB\n", bytes({255, 252, 24})},
        {"DONT is answered WONT", bytes({255, 254, 5}) + "C\n", "C\n", bytes({255, 252, 5})},
        {"IAC IAC is one data byte", "a" + bytes({255, 255}) + "b\n", "a" + bytes({255}) + "b\n", ""},
    };
    // Each case gets a fresh control; reply_flush writes the queued telnet answer into ctl.output,
    // compared byte for byte with the expected answer.
    for (const auto& c : cases) {
        test::FakeControl ctl(c.input);
        auto line = bx_getline(kCommandLineMax, ctl);
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(*line, c.line) << c.name;
        reply_flush();
        EXPECT_EQ(ctl.output, c.answer) << c.name;
    }
}

TEST_F(GetlineTest, EndOfInput) {
    // Text with no line end is still returned at end of input, and only the call after it reports
    // the end.
    test::FakeControl partial("USER bob");
    auto line = bx_getline(kCommandLineMax, partial);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "USER bob");
    EXPECT_FALSE(bx_getline(kCommandLineMax, partial));
}

TEST_F(GetlineTest, DebugLogMasksPasswords) {
    test::DataArea area;
    debug = 1;
    // Mixed case and a doubled blank must still be masked; the log shows the command upper-cased
    // with the password and anything after it replaced, while the CWD line holds no password and
    // stays as sent.
    test::FakeControl ctl("pass secret1\r\nSITE CHPASS bob secret2\r\nsite  passwd secret3\r\n"
                          "SITE GADDUSER grp bob secret4 *@1.2.3.4\r\nCWD /secret\r\n");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(bx_getline(kCommandLineMax, ctl));
    std::string log = area.log("error.log");
    EXPECT_EQ(log.find("secret1"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret2"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret3"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret4"), std::string::npos) << log;
    EXPECT_NE(log.find("command: PASS password\r\n"), std::string::npos);
    EXPECT_NE(log.find("command: SITE CHPASS bob password\r\n"), std::string::npos);
    EXPECT_NE(log.find("command: SITE GADDUSER grp bob password\r\n"), std::string::npos);
    EXPECT_NE(log.find("command: CWD /secret\r\n"), std::string::npos);
}

TEST(OobLine, OnlyTheExactFormsAreUnderstood) {
    struct Case {
        const char* line;
        OobCommand cmd;
    };
    // Only the bare word followed by CRLF counts, in any case; a trailing blank, a bare LF, an
    // argument or an empty line gives Other.
    const Case cases[] = {
        {"ABOR\r\n", OobCommand::Abor}, {"abor\r\n", OobCommand::Abor}, {"AbOr\r\n", OobCommand::Abor},
        {"ABOR \r\n", OobCommand::Other}, {"ABOR\n", OobCommand::Other}, {"STAT\r\n", OobCommand::Stat},
        {"stat\r\n", OobCommand::Stat}, {"STAT /x\r\n", OobCommand::Other}, {"NOOP\r\n", OobCommand::Noop},
        {"RETR x\r\n", OobCommand::Other}, {"", OobCommand::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_oob_line(c.line), c.cmd) << c.line;
}

} // namespace
} // namespace brivex
