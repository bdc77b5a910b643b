// Reply layer: final and continuation lines, the output buffer, strings-file replies.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/string_kinds.hpp"
#include "core/strings_file.hpp"
#include "messages/color.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

using test::DataArea;
using test::FakeControl;

// Tests the reply layer against a FakeControl, which records the bytes written and how many writes
// were made. Numbered string records go into the global strings_store through add_string, and
// stringreply looks them up by number. Only a record's last line is treated as a format for the
// arguments, and its earlier lines are sent as they stand. Reply state and the store are cleared
// before and after each test so buffered output and flags such as usecolor and dolreplies cannot
// leak between tests.
class ReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_reply_state();
        strings_store.clear();
    }
    void TearDown() override {
        reset_reply_state();
        strings_store.clear();
    }
    // Each vector is one string's lines; stringreply sends every line but the last as a
    // continuation.
    void add_string(int number, std::vector<std::string> lines) {
        strings_store.push_back(StringRecord{number, std::move(lines)});
    }
    DataArea area;
    FakeControl ctl;
};

TEST_F(ReplyTest, FinalAndContinuationLines) {
    reply(550, "%s: %d", "file", 3);
    lreply(200, "hello");
    // A final reply is "code text", a continuation is "code- text", and each ends in CRLF.
    EXPECT_EQ(ctl.output, "550 file: 3\r\n200- hello\r\n");
}

TEST_F(ReplyTest, ColourWrapsContinuationLinesAndTranslatesCodes) {
    usecolor = 1;
    // With colour on, the test expects the continuation text to be wrapped in escape sequences,
    // the known codes translated, "!!" reduced to "!" and the unknown "!Q" left as is.
    lreply(230, "!Bred!0 and !!bang !Qx");
    EXPECT_EQ(ctl.output, "230- \x1b[1;37m\x1b[1;31mred\x1b[0m and !bang !Qx\x1b[0m\x1b[0;37m\r\n");
    ctl.output.clear();
    usecolor = 0;
    // With colour off the "!B" code is removed, while a trailing lone "!" is kept.
    reply(200, "!Bplain!");
    EXPECT_EQ(ctl.output, "200 plain!\r\n");
}

TEST_F(ReplyTest, NoflushLinesLeaveInOneWrite) {
    lreply_noflush(211, "one");
    lreply_noflush(211, "two");
    reply(211, "end");
    EXPECT_EQ(ctl.output, "211- one\r\n211- two\r\n211 end\r\n");
    // Noflush lines wait in the buffer, and the final reply sends all three in a single write.
    EXPECT_EQ(ctl.writes, 1);
}

TEST_F(ReplyTest, BufferFlushesExactlyWhenFull) {
    std::string chunk(kReplyBufferSize, 'x');
    // A chunk exactly the buffer's size flushes at once and leaves the offset at 0.
    ASSERT_EQ(buffered_write(cmdline_buffer, chunk.data(), chunk.size(), ctl), static_cast<ssize_t>(chunk.size()));
    EXPECT_EQ(ctl.writes, 1);
    EXPECT_EQ(cmdline_buffer.offset, 0u);
    // Twice the buffer size plus 10 adds two full flushes, taking writes from 1 to 3, and leaves
    // 10 bytes buffered until reply_flush.
    std::string big(kReplyBufferSize * 2 + 10, 'y');
    buffered_write(cmdline_buffer, big.data(), big.size(), ctl);
    EXPECT_EQ(ctl.writes, 3);
    EXPECT_EQ(cmdline_buffer.offset, 10u);
    reply_flush();
    EXPECT_EQ(ctl.output.size(), chunk.size() + big.size());
}

TEST_F(ReplyTest, DolrepliesDropsOnlyContinuationLines) {
    // With dolreplies at 0 the string's first two lines and the plain lreply are dropped; the
    // final line and lreply_always still go out.
    dolreplies = 0;
    add_string(40, {"first %s", "second", "last %s"});
    stringreply(230, 40, 0, "x");
    lreply(230, "dropped");
    lreply_always(230, "kept");
    EXPECT_EQ(ctl.output, "230 last x\r\n230- kept\r\n");
}

TEST_F(ReplyTest, OnlyTheLastLineOfAStringIsAFormat) {
    // The "%" signs on earlier lines are sent as literal text; only the last line consumes "a" and
    // the 64-bit 1<<33, giving 8589934592.
    add_string(41, {"100% sure %s", "line two", "got %s and %lld"});
    stringreply(550, 41, 0, "a", int64_t{1} << 33);
    EXPECT_EQ(ctl.output, "550- 100% sure %s\r\n550- line two\r\n550 got a and 8589934592\r\n");
    ctl.output.clear();
    // A third argument of 1 turns the last line into a continuation.
    stringreply(226, 41, 1, "b", int64_t{7});
    EXPECT_EQ(ctl.output, "226- 100% sure %s\r\n226- line two\r\n226- got b and 7\r\n");
}

TEST_F(ReplyTest, MissingStringNamesNumberAndCode) {
    stringreply(550, 123, 0, "ignored");
    EXPECT_EQ(ctl.output, "550 No such string (number 123) found!\r\n");
}

TEST_F(ReplyTest, FileLines) {
    test::write_file(area.path() + "/msg.txt", "line one\nline !Btwo\n");
    // A "%file:" line is replaced by the file's lines as continuations plus a closing "250  "; a
    // missing file gives an "Invalid file" line, final or continuation depending on whether more
    // lines follow.
    add_string(42, {"%file:" + area.path() + "/msg.txt"});
    add_string(43, {"%file:/no/such/file"});
    add_string(44, {"%file:/no/such/file", "after %s"});
    stringreply(250, 42, 0);
    EXPECT_EQ(ctl.output, "250- line one\r\n250- line two\r\n250  \r\n");
    ctl.output.clear();
    stringreply(550, 43, 0);
    EXPECT_EQ(ctl.output, "550 Invalid file /no/such/file\r\n");
    ctl.output.clear();
    stringreply(550, 44, 0, "x");
    EXPECT_EQ(ctl.output, "550- Invalid file /no/such/file\r\n550 after x\r\n");
}

TEST_F(ReplyTest, NareplyShowsAdFileOrString22) {
    add_string(22, {"No such thing here."});
    // Without misc/ad/nuke the reply is string 22 as a final 200; once the file exists, its lines
    // are sent instead, followed by a closing line.
    nareply("-nuke");
    EXPECT_EQ(ctl.output, "200 No such thing here.\r\n");
    ctl.output.clear();
    test::write_file(area.path() + "/misc/ad/nuke", "You may not nuke.\n");
    nareply("-nuke");
    EXPECT_EQ(ctl.output, "200- You may not nuke.\r\n200  \r\n");
}

TEST_F(ReplyTest, ErrorTextReplies) {
    add_string(60, {"Failed: %s"});
    // perror_reply appends the errno text and a period, while stringperror_reply puts the text in
    // the string's %s with no period.
    errno = ENOENT;
    perror_reply(550, "foo");
    errno = EACCES;
    stringperror_reply(550, 60);
    EXPECT_EQ(ctl.output, "550 foo: No such file or directory.\r\n550 Failed: Permission denied\r\n");
}

TEST_F(ReplyTest, WrongArgumentKindsAreLoggedOnceAndStillSafe) {
    const StringKinds* target = nullptr;
    // Finds a string whose table entry expects exactly one text argument.
    for (const auto& e : string_kinds_table())
        if (std::string(e.kinds) == "s") target = &e;
    if (target == nullptr) GTEST_SKIP() << "no one-text string in the table yet";
    add_string(target->number, {"v=%s"});
    // An int is passed where text is expected; the output still shows the number, and the mismatch
    // is logged only once across both calls.
    stringreply(500, target->number, 0, 5);
    stringreply(500, target->number, 0, 6);
    EXPECT_EQ(ctl.output, "500 v=5\r\n500 v=6\r\n");
    std::string log = area.log("error.log");
    std::string want = "string " + std::to_string(target->number) + " called with arguments \"i\" where \"s\"";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find(want), log.rfind(want));
}

} // namespace
} // namespace brivex

namespace brivex {
namespace {

TEST_F(ReplyTest, LiteralTextsSurviveColourCodes) {
    for (int colour : {0, 1}) {
        usecolor = colour;
        ctl.output.clear();
        // color_literal must keep "!!!" and "!B" as literal text, whether colour is on or off.
        reply(530, "%s", color_literal("config file!!! !B").c_str());
        EXPECT_EQ(ctl.output, "530 config file!!! !B\r\n");
    }
}

} // namespace
} // namespace brivex
