// Statistics sections (numbers, names, credit blocks, "[:and:]" alternatives) and the
// allowed-hours test.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "config/config.hpp"
#include "config/sections.hpp"
#include "core/session.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

using test::DataArea;
using test::TempDir;
using test::write_file;

class SectionTest : public ::testing::Test {
protected:
    void SetUp() override { cleanup_acl(); }
    void TearDown() override { cleanup_acl(); }
    void config(const std::string& text) {
        cleanup_acl();
        write_file(dir / "brivex.conf", text);
        ASSERT_EQ(readacl(dir / "brivex.conf"), 1);
    }
    struct Where {
        int section;
        std::string name;
        int credit;
    };
    static Where where(const char* path) {
        Where w;
        w.section = get_section(path);
        int named = get_sect_name(path, w.name);
        EXPECT_EQ(named, w.section) << path;
        w.credit = get_credit_section(path);
        return w;
    }

    DataArea area;
    TempDir dir;
};

TEST_F(SectionTest, LastMatchingLineGivesNumberNameAndCreditBlock) {
    config("stat_section DEFAULT * no\n"
           "stat_section MP3 /site/mp3/*[:and:]/site/music/* yes\n"
           "stat_section ISO /site/iso/* no\n"
           "stat_section GAMES /site/games/* YeS\n");
    struct Case {
        const char* path;
        int section;
        const char* name;
        int credit;
    } cases[] = {
        {"/site/mp3/Artist-Album", 1, "MP3", 1},
        {"/site/music", 1, "MP3", 1},   // the "/" appended to the path matches "/site/music/*"
        {"/SITE/MP3/x", 1, "MP3", 1},   // letter case ignored
        {"/site/iso/Some.Disc", 2, "ISO", 0}, // statistics to 2, credits to block 0
        {"/site/games/x", 3, "GAMES", 3},
        {"/site/other", 0, "DEFAULT", 0},
        {"/", 0, "DEFAULT", 0},
    };
    for (const Case& c : cases) {
        Where w = where(c.path);
        EXPECT_EQ(w.section, c.section) << c.path;
        EXPECT_EQ(w.name, c.name) << c.path;
        EXPECT_EQ(w.credit, c.credit) << c.path;
    }
}

TEST_F(SectionTest, UnmatchedPathIsDefaultSectionZero) {
    config("stat_section MP3 /site/mp3/* yes\n");
    Where w = where("/site/iso/x");
    EXPECT_EQ(w.section, 0);
    EXPECT_EQ(w.name, "DEFAULT");
    EXPECT_EQ(w.credit, 0);
    w = where("/site/mp3/x");
    EXPECT_EQ(w.section, 0); // the MP3 line is line 0 itself
    EXPECT_EQ(w.name, "MP3");

    cleanup_acl();
    w = where("/site/mp3/x");
    EXPECT_EQ(w.section, 0);
    EXPECT_EQ(w.name, "DEFAULT");
    EXPECT_EQ(w.credit, 0);
}

TEST_F(SectionTest, WalkEndsAtIncompleteLine) {
    config("stat_section DEFAULT *\n"
           "stat_section MP3 /site/mp3/* yes\n"
           "stat_section BROKEN\n"
           "stat_section ISO /site/iso/* yes\n");
    Where w = where("/site/mp3/x");
    EXPECT_EQ(w.section, 1);
    EXPECT_EQ(w.name, "MP3");
    // The credit walk needs a third argument on every line it passes: the DEFAULT line
    // has none, so nothing after it can give a credit block.
    EXPECT_EQ(w.credit, 0);
    w = where("/site/iso/x");
    EXPECT_EQ(w.section, 0); // the line without a pattern ended the walk
    EXPECT_EQ(w.name, "DEFAULT");
    EXPECT_EQ(w.credit, 0);
}

TEST_F(SectionTest, NumbersFromTenOnCountAsZero) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "stat_section S" + std::to_string(i) + " /s" + std::to_string(i) + "/* yes\n";
    text += "stat_section ELEVEN /eleven/* yes\n";
    config(text);
    Where w = where("/s9/x");
    EXPECT_EQ(w.section, 9);
    EXPECT_EQ(w.credit, 9);
    EXPECT_EQ(w.name, "S9");
    w = where("/eleven/x");
    EXPECT_EQ(w.section, 0);
    EXPECT_EQ(w.name, "ELEVEN");
    EXPECT_EQ(w.credit, 0);
}

TEST_F(SectionTest, AlternativesAndTheirLimits) {
    EXPECT_EQ(statsection_match("/a/*[:and:]/b/*[:and:]/c/*", "/b/x/"), 1);
    EXPECT_EQ(statsection_match("/a/*[:and:]/b/*[:and:]/c/*", "/c/"), 1);
    EXPECT_EQ(statsection_match("/a/*[:and:]/b/*", "/d/x/"), 0);
    EXPECT_EQ(statsection_match("/A/*", "/a/x/"), 1);
    // A stray separator does not make the line match everything.
    EXPECT_EQ(statsection_match("[:and:]/a/*[:and:]", "/d/x/"), 0);
    EXPECT_EQ(statsection_match("/a/*[:and:][:and:]/b/*", "/b/x/"), 1);
    // Only the first 20479 characters of the text are considered.
    std::string pad(20479 - 3 - 7 - 7 - 4, 'q');
    std::string near = "/zz" + std::string("[:and:]") + pad + "[:and:]/b/*";
    EXPECT_EQ(near.find("/b/*"), 20479u - 4);
    EXPECT_EQ(statsection_match(near.c_str(), "/b/x/"), 1);
    std::string past = "/zz" + std::string("[:and:]") + pad + "q[:and:]/b/*";
    EXPECT_EQ(statsection_match(past.c_str(), "/b/x/"), 0);
}

// --- Allowed hours ---------------------------------------------------------------------

TEST(TimeframeTest, HourTable) {
    struct Case {
        int start, end, hour, allowed;
    } cases[] = {
        {8, 8, 0, 1},    {8, 8, 8, 1},    {8, 8, 23, 1},   // equal ends: no limit
        {9, 17, 9, 1},   {9, 17, 16, 1},  {9, 17, 17, 0},  {9, 17, 8, 0},  {9, 17, 0, 0},
        {22, 6, 23, 1},  {22, 6, 22, 1},  {22, 6, 0, 1},   {22, 6, 5, 1},  {22, 6, 6, 0},
        {22, 6, 21, 0},  {22, 6, 12, 0},
        {-1, 5, 10, 1},  {24, 5, 10, 1},  {5, 24, 3, 1},   {5, -1, 3, 1},  // out of range: no limit
        {0, 23, 23, 0},  {0, 23, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(in_timeframe_at(c.start, c.end, c.hour), c.allowed) << c.start << "-" << c.end << " at " << c.hour;
}

TEST(TimeframeTest, UsesTheSiteClockWithCorrection) {
    long saved = zonecorr;
    // Put the site clock in the middle of an hour so the test cannot straddle one.
    zonecorr = 0;
    time_t now = site_now();
    zonecorr = 1800 - static_cast<long>(now % 3600);
    time_t site = site_now();
    struct tm tm {};
    ASSERT_NE(localtime_r(&site, &tm), nullptr);
    int h = tm.tm_hour;
    EXPECT_EQ(in_timeframe(h, (h + 1) % 24), 1);
    EXPECT_EQ(in_timeframe((h + 1) % 24, (h + 2) % 24), 0);
    // Three hours more of correction moves the allowed hour with it.
    zonecorr += 3 * 3600;
    EXPECT_EQ(in_timeframe((h + 3) % 24, (h + 4) % 24), 1);
    EXPECT_EQ(in_timeframe(h, (h + 1) % 24), 0);
    zonecorr = saved;
}

} // namespace
} // namespace brivex
