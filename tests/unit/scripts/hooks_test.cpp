// Per-path hook scripts (upload, post-upload, MKD, delete) and the bot script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.hpp"
#include "scripts/hooks.hpp"
#include "script_fixture.hpp"

namespace brivex {
namespace {

using test::OneFreeDescriptor;
using test::read_file;
using test::ScriptTest;

using HookTest = ScriptTest;

// Lines are tried in file order and the first whose pattern fits wins; a line with a script but no
// pattern fits every path. /other/x.zip misses both patterns, so it falls through to /c.sh. A line
// with no script ends the search with an empty result, so /after.sh is never reached.
TEST_F(HookTest, ChoosesTheFirstLineWhosePatternFitsAndStopsAtALineWithoutScript) {
    config("pre_check /a.sh /site/mp3/*\n"
           "pre_check /b.sh /site/*\n"
           "pre_check /c.sh\n"
           "pre_check\n"
           "pre_check /after.sh\n");
    EXPECT_EQ(find_path_hook("pre_check", "/site/mp3/x.mp3"), "/a.sh");
    EXPECT_EQ(find_path_hook("pre_check", "/site/games/x.zip"), "/b.sh");
    EXPECT_EQ(find_path_hook("pre_check", "/other/x.zip"), "/c.sh");
    // No post_check line is configured at all, so the lookup comes back empty.
    EXPECT_EQ(find_path_hook("post_check", "/site/x"), "");

    // Drops the lines read so far, so that the next config call stands on its own and does not add
    // to the old lines.
    cleanup_acl();
    config("pre_check /a.sh /site/*\npre_check\npre_check /after.sh\n");
    EXPECT_EQ(find_path_hook("pre_check", "/other/x"), "");
}

TEST_F(HookTest, SplitsPathsIntoNameAndDirectory) {
    struct Case {
        const char* path;
        const char* name;
        const char* dir;
    } cases[] = {{"/site/dir/file.zip", "file.zip", "/site/dir"}, {"/file", "file", "/"}, {"file", "file", "/"}};
    for (const Case& c : cases) {
        std::string name, dir_part;
        split_hook_path(c.path, name, dir_part);
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(dir_part, c.dir) << c.path;
    }
}

// The script gets the file name as $1 and its directory as $2. Lines starting with "#0" are
// relayed as 150 continuations with the marker removed, and other lines as 553 continuations. Exit
// 0 allows with no final line, exit 1 refuses with string 56, and any other code refuses with
// string 55. Both strings take the file name.
TEST_F(HookTest, PreCheckRelaysOutputAndDecidesByExitCode) {
    struct Case {
        int code;
        int result;
        const char* tail;
    } cases[] = {{0, 0, ""}, {1, 1, "553 S56 f.zip\r\n"}, {2, 1, "553 S55 f.zip\r\n"}, {9, 1, "553 S55 f.zip\r\n"}};
    for (const Case& c : cases) {
        // Each case starts from an empty configuration and empty output, so a case sees only its
        // own script.
        cleanup_acl();
        ctl.output.clear();
        std::string s = script("pre" + std::to_string(c.code),
                               "echo \"#0ok $1 in $2\"; echo plain; exit " + std::to_string(c.code));
        config("pre_check " + s + "\n");
        EXPECT_EQ(run_pre_check("/site/up/f.zip"), c.result) << c.code;
        EXPECT_EQ(ctl.output, std::string("150- ok f.zip in /site/up\r\n553- plain\r\n") + c.tail) << c.code;
    }
}

// Death by a signal is handled like an unknown exit code: refused with string 55.
TEST_F(HookTest, PreCheckKilledBySignalRefuses) {
    config("pre_check " + script("pre", "kill -9 $$") + "\n");
    EXPECT_EQ(run_pre_check("/site/f.zip"), 1);
    EXPECT_EQ(ctl.output, "553 S55 f.zip\r\n");
}

// The relay stops each line at its NUL byte, so "hidden" never reaches the client. The
// 9000-character line is cut to 8191 characters, the rest of it is dropped, and the next line
// still comes through whole.
TEST_F(HookTest, PreCheckRelaysBinaryAndOverlongLinesSafely) {
    config("pre_check " + script("pre", "printf 'a\\000hidden\\n'; yes x | head -n 9000 | tr -d '\\n'; echo; echo end") +
           "\n");
    EXPECT_EQ(run_pre_check("/site/f.zip"), 0);
    EXPECT_EQ(ctl.output, "553- a\r\n553- " + std::string(8191, 'x') + "\r\n553- end\r\n");
}

// A script path that does not exist is treated as "no hook": all four checks allow, nothing is
// sent and nothing is logged.
TEST_F(HookTest, MissingHookScriptAllowsEverything) {
    std::string missing = dir / "missing.sh";
    config("pre_check " + missing + "\npost_check " + missing + "\npre_dir_check " + missing + "\npre_del_check " +
           missing + "\n");
    EXPECT_EQ(run_pre_check("/site/f"), 0);
    EXPECT_EQ(check_file("/site/f", 0, 1), 0);
    EXPECT_EQ(run_pre_dir_check("new", "/site"), 0);
    EXPECT_EQ(run_pre_del_check("old", "/site"), 0);
    EXPECT_EQ(ctl.output, "");
    EXPECT_TRUE(errors().empty());
}

// $3 is the CRC as eight upper-case hex digits, and the script's own exit code (15) is returned
// unchanged. When the last argument is 0, the same exit code comes back but the output is not
// relayed.
TEST_F(HookTest, PostCheckPassesTheCrcAndRelaysOutputOnlyAfterSuccess) {
    config("post_check " + script("post", "echo \"$1 $2 $3\"; exit 15") + "\n");
    EXPECT_EQ(check_file("/site/dir/f.zip", 0xab12u, 1), 15);
    EXPECT_EQ(ctl.output, "226- f.zip /site/dir 0000AB12\r\n");
    ctl.output.clear();
    EXPECT_EQ(check_file("/site/dir/f.zip", 0, 0), 15);
    EXPECT_EQ(ctl.output, "");
}

// A script killed by a signal yields 127, yet the lines it wrote before dying are still relayed.
TEST_F(HookTest, PostCheckReportsAKilledScriptAsNotRun) {
    config("post_check " + script("post", "echo partial; kill -TERM $$") + "\n");
    EXPECT_EQ(check_file("/site/f.zip", 0, 1), 127);
    EXPECT_EQ(ctl.output, "226- partial\r\n");
}

// The directory script gets the new name and the parent directory. "#0" lines go out as 257
// continuations and other lines as 550 continuations. Exit 2 refuses with string 560 and exit 3
// with string 561.
TEST_F(HookTest, DirectoryCheckRelaysAndRefusesWithTheRightString) {
    struct Case {
        int code;
        int result;
        const char* tail;
    } cases[] = {{0, 0, ""}, {2, 1, "550 S560\r\n"}, {3, 1, "550 S561\r\n"}};
    for (const Case& c : cases) {
        cleanup_acl();
        ctl.output.clear();
        std::string s = script("mkd" + std::to_string(c.code), "echo \"#0$1|$2\"; echo no; exit " + std::to_string(c.code));
        config("pre_dir_check " + s + " /site/*\n");
        EXPECT_EQ(run_pre_dir_check("new", "/site/a"), c.result) << c.code;
        EXPECT_EQ(ctl.output, std::string("257- new|/site/a\r\n550- no\r\n") + c.tail) << c.code;
    }
    ctl.output.clear();
    EXPECT_EQ(run_pre_dir_check("new", "/elsewhere"), 0); // pattern does not fit
    EXPECT_EQ(ctl.output, "");
}

// Deleting uses fixed texts, not strings-file entries. Exit 2 means denied, while exit 1 and death
// by a signal both count as "could not be executed".
TEST_F(HookTest, DeleteCheckRefusesWithItsOwnTexts) {
    struct Case {
        const char* body;
        int result;
        const char* out;
    } cases[] = {{"echo \"#0$1 $2\"", 0, "257- f /site/d\r\n"},
                 {"exit 2", 1, "550 Denied by delscript.\r\n"},
                 {"exit 1", 1, "550 Delscript could not be executed!.\r\n"},
                 {"kill -9 $$", 1, "550 Delscript could not be executed!.\r\n"}};
    // Numbers the scripts so each case writes a new file and does not overwrite one an earlier
    // case used.
    int i = 0;
    for (const Case& c : cases) {
        cleanup_acl();
        ctl.output.clear();
        config("pre_del_check " + script("del" + std::to_string(i++), c.body) + "\n");
        EXPECT_EQ(run_pre_del_check("f", "/site/d"), c.result) << c.body;
        EXPECT_EQ(ctl.output, c.out) << c.body;
    }
}

// With only one descriptor free, no hook can get its pipe. The upload checks then allow and the
// directory and delete checks refuse. Only two of the four calls send the string-480 line with the
// script's base name, and every call logs its own error.
TEST_F(HookTest, HooksThatCannotStartAnswerAsEachPointSays) {
    if (test::kSanitized) GTEST_SKIP() << "a starved descriptor table confuses the sanitizer runtime";
    std::string s = script("hook.sh", "echo never");
    config("pre_check " + s + "\npost_check " + s + "\npre_dir_check " + s + "\npre_del_check " + s + "\n");
    int pre, post, mkd, del;
    {
        // Limits the starvation to this block, so the limit is back in place before the assertions
        // run.
        OneFreeDescriptor starve;
        pre = run_pre_check("/site/f");
        post = check_file("/site/f", 0, 1);
        mkd = run_pre_dir_check("new", "/site");
        del = run_pre_del_check("old", "/site");
    }
    EXPECT_EQ(pre, 0);
    EXPECT_EQ(post, 0);
    EXPECT_EQ(mkd, 1);
    EXPECT_EQ(del, 1);
    EXPECT_EQ(ctl.output, "550 S480 hook.sh\r\n550 S480 hook.sh\r\n");
    EXPECT_EQ(errors(), (std::vector<std::string>{"Unable to execute pre_check script '" + s + "'",
                                                  "Unable to execute post_check script '" + s + "'",
                                                  "Unable to execute pre_dir_check script '" + s + "'",
                                                  "Unable to execute pre_del_check script '" + s + "'"}));
}

// Points the bot script at a test script that appends its two arguments to a record file. TearDown
// restores the default path so later tests see it unchanged.
class BotscriptTest : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        record = dir / "bot.out";
        // The echo to standard output shows that the bot script's output is thrown away and never
        // reaches the control connection.
        botscript_path = script("bot", "echo \"$1 $2\" >> " + record + "; echo ignored");
    }
    void TearDown() override {
        botscript_path = "/bin/botscript";
        ScriptTest::TearDown();
    }
    std::string record;
};

TEST_F(BotscriptTest, RunsWithEventAndPathAndDropsItsOutput) {
    // A space in the path arrives inside a single argument, because no shell splits it.
    EXPECT_EQ(botscript_exec("NEWDIR", "/site/new dir"), 0);
    EXPECT_EQ(botscript_exec("NUKE", "/site/old"), 0);
    EXPECT_EQ(read_file(record), "NEWDIR /site/new dir\nNUKE /site/old\n");
    EXPECT_EQ(ctl.output, "");
}

// Paths containing ;, &, | or a backquote are refused with 1 and logged, and the script never
// runs, so the record stays empty.
TEST_F(BotscriptTest, PathsWithShellCharactersNeverReachIt) {
    for (const char* path : {"/site/a;rm -rf x", "/site/a&b", "/site/a|b", "/site/a`id`"}) {
        EXPECT_EQ(botscript_exec("NEWDIR", path), 1) << path;
    }
    EXPECT_EQ(read_file(record), "");
    ASSERT_EQ(errors().size(), 4u);
    EXPECT_EQ(errors()[0], "bad chars in path, not executing botscript. (path=/site/a;rm -rf x)");
}

TEST_F(BotscriptTest, MissingProgramIsSkippedAndAFailedStartLogged) {
    botscript_path = dir / "nothing";
    // A missing program returns 1 before the path is checked: the bad character is not logged
    // here.
    EXPECT_EQ(botscript_exec("NEWDIR", "/site/a;b"), 1);
    EXPECT_TRUE(errors().empty());

    botscript_path = dir / "bot";
    int rc;
    {
        OneFreeDescriptor starve;
        // The program exists, but the start fails for lack of descriptors; the failure is logged
        // with the system error text.
        rc = botscript_exec("NEWDIR", "/site/a");
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"error executing botscript: Too many open files"});
}

} // namespace
} // namespace brivex
