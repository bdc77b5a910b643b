// Custom SITE commands and template command lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.hpp"
#include "scripts/site_cmd.hpp"
#include "script_fixture.hpp"

namespace brivex {
namespace {

using test::OneFreeDescriptor;
using test::ScriptTest;
using test::write_file;

// Replaces the access check with a lambda that records the keyword asked for. It admits the user
// or calls nareply, and it counts user reloads.
class SiteCmdTest : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        custom_cmd_access = [](const char* keyword) {
            asked = keyword;
            return admit ? 1 : (nareply(keyword), 0);
        };
        custom_cmd_reload_user = [] { ++reloads; };
        admit = true;
        reloads = 0;
        asked.clear();
    }
    void TearDown() override {
        custom_cmd_access = saved_access;
        custom_cmd_reload_user = nullptr;
        ScriptTest::TearDown();
    }
    // The first site_cmd line.
    const aclentry* entry() {
        aclentry* cur = nullptr;
        // The first site_cmd line of the loaded configuration, which custom_cmd takes as its
        // entry.
        return getaclentry("site_cmd", cur);
    }

    // Static, because the lambdas capture nothing and must convert to plain function pointers.
    static inline bool admit = true;
    static inline int reloads = 0;
    static inline std::string asked;
    // Captured when the object is built, before SetUp replaces the hook; TearDown puts it back.
    int (*saved_access)(const char*) = custom_cmd_access;
};

TEST_F(SiteCmdTest, ExecSendsOutputAndEndsWithSuccess) {
    config("site_cmd RULES EXEC " + script("rules", "echo \"$1|$2|$3|$#\"; echo second") + " --fixed\n");
    // The access keyword is "custom-" followed by the lower-case command name. The user text is
    // split into words that follow the fixed argument, giving three arguments in all.
    EXPECT_EQ(custom_cmd(200, "  some   words  ", entry()), 0);
    EXPECT_EQ(asked, "custom-rules");
    EXPECT_EQ(ctl.output, "200- --fixed|some|words|3\r\n200- second\r\n200 S7\r\n");
    // The user record is reloaded once after the script runs.
    EXPECT_EQ(reloads, 1);
}

TEST_F(SiteCmdTest, ExecFailureEndsWithString467OrWith530WhenSilent) {
    config("site_cmd A EXEC " + script("a", "echo oops; exit 4") + "\n");
    // A non-zero exit relays the output and ends with string 467 on the given code.
    EXPECT_EQ(custom_cmd(200, "", entry()), 1);
    EXPECT_EQ(ctl.output, "200- oops\r\n200 S467\r\n");

    cleanup_acl();
    ctl.output.clear();
    config("site_cmd B EXEC " + script("b", "exit 1") + "\n");
    EXPECT_EQ(custom_cmd(200, "", entry()), 1);
    // If the script printed nothing, the final line uses 530 instead of the given code.
    EXPECT_EQ(ctl.output, "530 S467\r\n");
    // The reload happens after failed runs as well: once per run, two in all.
    EXPECT_EQ(reloads, 2);
}

TEST_F(SiteCmdTest, OutputBeyondTheLimitIsTruncated) {
    config("max_sitecmd_lines 5\nsite_cmd TEN EXEC " + script("ten", "for i in 1 2 3 4 5 6 7 8 9 10; do echo l$i; done") +
           "\n");
    EXPECT_EQ(custom_cmd(200, "", entry()), 0);
    // After max_sitecmd_lines lines a truncation marker is sent and the rest is dropped.
    EXPECT_EQ(ctl.output,
              "200- l1\r\n200- l2\r\n200- l3\r\n200- l4\r\n200- l5\r\n200- *** Truncated ***\r\n200 S7\r\n");

    cleanup_acl();
    ctl.output.clear();
    config("max_sitecmd_lines 2\nsite_cmd TWO EXEC " + script("two", "echo a; echo b") + "\n");
    EXPECT_EQ(custom_cmd(200, "", entry()), 0);
    // Exactly as many lines as the limit sends no marker.
    EXPECT_EQ(ctl.output, "200- a\r\n200- b\r\n200 S7\r\n");
}

TEST_F(SiteCmdTest, EndlessOutputStopsAtTheLimit) {
    config("max_sitecmd_lines 3\nsite_cmd YES EXEC " + script("yes", "while :; do echo y; done") + "\n");
    // The script ends by the broken pipe once reading stopped; a signal is no failure here.
    EXPECT_EQ(custom_cmd(200, "", entry()), 0);
    EXPECT_EQ(ctl.output, "200- y\r\n200- y\r\n200- y\r\n200- *** Truncated ***\r\n200 S7\r\n");
}

TEST_F(SiteCmdTest, RefusedUserGetsTheDisplayAndAReply) {
    admit = false;
    config("site_cmd RULES EXEC " + script("rules", "echo ran") + "\n");
    EXPECT_EQ(custom_cmd(200, "", entry()), 1);
    // Whether logged in or not, a refused user gets the 200 S22 line and no reload. The second
    // line depends on the login: 200 S22 when logged in, 530 S8 after logging out.
    EXPECT_EQ(ctl.output, "200 S22\r\n200 S22\r\n");
    ctl.output.clear();
    logged_in = 0;
    EXPECT_EQ(custom_cmd(200, "", entry()), 1);
    EXPECT_EQ(ctl.output, "200 S22\r\n530 S8\r\n");
    EXPECT_EQ(reloads, 0);
}

TEST_F(SiteCmdTest, TextShowsTheFile) {
    std::string file = dir / "rules.txt";
    write_file(file, "rule one\nrule two\n");
    config("site_cmd RULES TEXT " + file + "\n");
    EXPECT_EQ(custom_cmd(200, "", entry()), 0);
    EXPECT_EQ(ctl.output, "200- rule one\r\n200- rule two\r\n200 S7\r\n");
}

// A kind other than EXEC or TEXT sends nothing and returns 1.
TEST_F(SiteCmdTest, OtherKindsSendNothingAndFail) {
    config("site_cmd ODD SHOW /x\n");
    EXPECT_EQ(custom_cmd(200, "", entry()), 1);
    EXPECT_EQ(ctl.output, "");
}

TEST_F(SiteCmdTest, StartFailureRepliesWithTheSystemError) {
    if (test::kSanitized) GTEST_SKIP() << "a starved descriptor table confuses the sanitizer runtime";
    config("site_cmd RULES EXEC " + script("rules", "echo ran") + "\n");
    const aclentry* line = entry();
    int rc;
    {
        OneFreeDescriptor starve;
        rc = custom_cmd(200, "", line);
    }
    EXPECT_EQ(rc, 1);
    // The reply names the command and gives the system error text.
    EXPECT_EQ(ctl.output, "550 RULES: Too many open files.\r\n");
}

TEST_F(SiteCmdTest, ExecCookieSendsAtMost999LinesInOneWrite) {
    std::string s = script("many", "seq 1 1200");
    // Leading and trailing blanks are trimmed; of the 1200 lines only the first 999 are sent.
    EXPECT_EQ(exec_cookie(211, "  " + s + "  "), 0);
    EXPECT_EQ(ctl.writes, 2); // 999 lines overflow the 8192-byte buffer once
    std::string expect;
    for (int i = 1; i <= 999; ++i) expect += "211- " + std::to_string(i) + "\r\n";
    EXPECT_EQ(ctl.output, expect);

    ctl.output.clear();
    ctl.writes = 0;
    // A tab separates arguments as a blank does.
    EXPECT_EQ(exec_cookie(211, script("args", "echo \"$1|$2\"") + " a\tb"), 0);
    EXPECT_EQ(ctl.output, "211- a|b\r\n");
    EXPECT_EQ(ctl.writes, 1);
    // A command that is all blanks returns 1.
    EXPECT_EQ(exec_cookie(211, "   "), 1);
}

} // namespace
} // namespace brivex
