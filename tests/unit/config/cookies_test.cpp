// Template-line store: loading template files line by line and walking them by name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

using test::DataArea;
using test::write_file;
using Lines = std::vector<std::string>;

class TemplateLinesTest : public ::testing::Test {
protected:
    void SetUp() override { cleanup_cookies(); }
    void TearDown() override { cleanup_cookies(); }
    // Template files live under the data area's text/ directory, where readcookies finds them by
    // name.
    void put(const std::string& name, const std::string& text) { write_file(area.path() + "/text/" + name, text); }
    // Collects, in load order, the text of each stored line under that name, using the same cursor
    // walk as the config store.
    static Lines walk(const char* name) {
        Lines out;
        cookieline* cur = nullptr;
        while (getacookie(name, cur) != nullptr) out.push_back(cur->text);
        return out;
    }
    DataArea area;
};

TEST_F(TemplateLinesTest, LoadsLinesSkippingEmptyOnesAndCuttingLongOnes) {
    std::string longline(300, 'x');
    // Empty lines are dropped, "\r" stays, a 300-character line is cut to 255, and a last line
    // without newline is kept.
    put("who.body", "head\n\n\nrow %s\r\n" + longline + "\nlast");
    EXPECT_EQ(readcookies("who.body"), 1);
    EXPECT_EQ(walk("who.body"), (Lines{"head", "row %s\r", std::string(255, 'x'), "last"}));
}

TEST_F(TemplateLinesTest, UnreadableFileBecomesOneNoticeLine) {
    put("empty.body", "");
    // A missing or empty file still returns 1 and stores one line "Can't read <name>".
    for (const char* name : {"missing.body", "empty.body"}) {
        EXPECT_EQ(readcookies(name), 1) << name;
        EXPECT_EQ(walk(name), (Lines{std::string("Can't read ") + name})) << name;
    }
}

TEST_F(TemplateLinesTest, ReadFailureAddsNothing) {
    mkdir((area.path() + "/text").c_str(), 0755);
    mkdir((area.path() + "/text/dir.body").c_str(), 0755);
    // A directory returns 0 and stores nothing, unlike a missing file.
    EXPECT_EQ(readcookies("dir.body"), 0);
    EXPECT_TRUE(walk("dir.body").empty());
}

TEST_F(TemplateLinesTest, OnlyNewlinesAddNothing) {
    put("blank.body", "\n\n\n");
    // Only newlines also returns 0 with nothing stored, unlike a wholly empty file.
    EXPECT_EQ(readcookies("blank.body"), 0);
    EXPECT_TRUE(walk("blank.body").empty());
}

TEST_F(TemplateLinesTest, NulEndsTheTextOfItsLine) {
    using namespace std::string_literals;
    put("nul.body", "ab\0cd\n\0gone\nok\n"s);
    EXPECT_EQ(readcookies("nul.body"), 1);
    // Text after a NUL is dropped, and a line starting with NUL is empty and skipped.
    EXPECT_EQ(walk("nul.body"), (Lines{"ab", "ok"}));
}

TEST_F(TemplateLinesTest, NamesCompareExactlyAndFilesInterleave) {
    put("new.body", "n1\nn2\n");
    put("nukes.body", "k1\n");
    ASSERT_EQ(readcookies("new.body"), 1);
    ASSERT_EQ(readcookies("nukes.body"), 1);
    // Names compare exactly: case, a shorter prefix and a trailing space all miss, and files
    // loaded one after another keep separate lines.
    EXPECT_EQ(walk("new.body"), (Lines{"n1", "n2"}));
    EXPECT_EQ(walk("nukes.body"), (Lines{"k1"}));
    EXPECT_TRUE(walk("NEW.BODY").empty());
    EXPECT_TRUE(walk("new.bod").empty());
    EXPECT_TRUE(walk("new.body ").empty());
    cookieline* cur = nullptr;
    EXPECT_EQ(getacookie(nullptr, cur), nullptr);
}

TEST_F(TemplateLinesTest, LongNamesAreStoredCutToNineteen) {
    const std::string name = "a_very_long_template_name.body";
    put(name, "line\n");
    ASSERT_EQ(readcookies(name.c_str()), 1);
    // The stored name is cut to 19 characters, so the full name finds nothing.
    EXPECT_TRUE(walk(name.c_str()).empty());
    EXPECT_EQ(walk(name.substr(0, 19).c_str()), (Lines{"line"}));
}

TEST_F(TemplateLinesTest, CleanupEmptiesTheStore) {
    put("onel.body", "x\n");
    ASSERT_EQ(readcookies("onel.body"), 1);
    cleanup_cookies();
    EXPECT_TRUE(walk("onel.body").empty());
    // After cleanup the same file loads again from scratch.
    ASSERT_EQ(readcookies("onel.body"), 1);
    EXPECT_EQ(walk("onel.body"), (Lines{"x"}));
}

} // namespace
} // namespace brivex
