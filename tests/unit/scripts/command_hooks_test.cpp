// Scripts before and after FTP commands.
#include <gtest/gtest.h>

#include <string>

#include "core/settings.hpp"
#include "scripts/command_hooks.hpp"
#include "script_fixture.hpp"

namespace brivex {
namespace {

using test::OneFreeDescriptor;
using test::read_file;
using test::ScriptTest;

using CommandHookTest = ScriptTest;

// The command matches only as a case-insensitive prefix that ends at the line's end or before one
// space: "SITE NUKEX" and the doubled space both fail.
TEST(CommandScriptMatch, CommandMustBeAWholeLeadingWordRun) {
    CommandScript s{"SITE NUKE", "/x", CSCRIPT_PRE};
    struct Case {
        const char* line;
        bool applies;
    } cases[] = {{"SITE NUKE /dir 3 bad", true}, {"site nuke", true}, {"SITE NUKEX", false},
                 {"SITE NUK", false},            {"SITE  NUKE", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(command_script_applies(s, c.line), c.applies) << c.line;
}

TEST_F(CommandHookTest, RefusingPreScriptAnswersWithItsLastLine) {
    cscripts = {{"SITE NUKE", script("pre", "echo '200 first'; echo '250-second'; echo '550 Nuke denied'; exit 1"),
                 CSCRIPT_PRE}};
    EXPECT_EQ(run_command_pre_script("SITE NUKE /site/dir 3 bad"), 1);
    // Each line goes out as its three-digit code, then "- " for earlier lines or " " for the
    // refusing last line, then the rest of the line unchanged, so "250-second" becomes "250-
    // -second".
    EXPECT_EQ(ctl.output, "200-  first\r\n250- -second\r\n550  Nuke denied\r\n");
}

TEST_F(CommandHookTest, AcceptingPreScriptSendsEveryLineAsContinuation) {
    std::string args = dir / "args";
    cscripts = {{"STOR", script("pre", "echo \"$1|$2|$3\" > " + args + "; echo '150 checked'; echo '226 also'"),
                 CSCRIPT_PRE}};
    // Exit 0 lets the command run, and every line, the last one too, goes out as a continuation;
    // $1 is the line as typed, and $2 and $3 are the fixture's user and group.
    EXPECT_EQ(run_command_pre_script("stor file.zip"), 0);
    EXPECT_EQ(ctl.output, "150-  checked\r\n226-  also\r\n");
    EXPECT_EQ(read_file(args), "stor file.zip|alice|staff\n");
}

TEST_F(CommandHookTest, RefusalWithoutUsableLastLineUsesTheDefaultReply) {
    for (const char* body : {"exit 3", "echo '000 zero'; exit 1", "echo 'no code'; exit 1", "kill -9 $$"}) {
        ctl.output.clear();
        cscripts = {{"DELE", script("pre", body), CSCRIPT_PRE}};
        EXPECT_EQ(run_command_pre_script("DELE x"), 1) << body;
        // Any refusal whose last line has no usable code (no output, 000, no code at all, or death
        // by signal) gets this fixed reply.
        EXPECT_EQ(ctl.output, "500 S227\r\n") << body;
    }
}

TEST_F(CommandHookTest, OnlyTheFirstApplicablePreScriptOfItsKindRuns) {
    std::string ran = dir / "ran";
    cscripts = {{"MKD", script("post", "echo post >> " + ran), CSCRIPT_POST},
                {"MKDIR", script("other", "echo other >> " + ran), CSCRIPT_PRE},
                {"mkd", script("first", "echo first >> " + ran), CSCRIPT_PRE},
                {"MKD", script("second", "echo second >> " + ran + "; exit 1"), CSCRIPT_PRE}};
    // Post scripts are skipped and "MKDIR" does not match "MKD new"; "mkd" matches first, so the
    // refusing "second" never runs.
    EXPECT_EQ(run_command_pre_script("MKD new"), 0);
    EXPECT_EQ(read_file(ran), "first\n");
    // No script applies to RMD: the result is 0 and nothing runs.
    EXPECT_EQ(run_command_pre_script("RMD new"), 0);
    EXPECT_EQ(read_file(ran), "first\n");
}

TEST_F(CommandHookTest, PreScriptThatCannotStartLetsTheCommandRun) {
    cscripts = {{"DELE", script("pre", "exit 1"), CSCRIPT_PRE}};
    int rc;
    {
        OneFreeDescriptor starve;
        // While OneFreeDescriptor is in scope the script cannot be started; the command is allowed
        // and nothing is replied.
        rc = run_command_pre_script("DELE x");
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ctl.output, "");
}

TEST_F(CommandHookTest, LongLinesReachTheScriptCut) {
    std::string args = dir / "args";
    cscripts = {{"SITE", script("pre", "printf '%s' \"$1\" > " + args), CSCRIPT_PRE}};
    std::string line = "SITE " + std::string(2000, 'x');
    EXPECT_EQ(run_command_pre_script(line), 0);
    // A 2005-character line reaches the script cut to kCommandScriptLineMax characters.
    EXPECT_EQ(read_file(args), line.substr(0, kCommandScriptLineMax));
}

TEST_F(CommandHookTest, PostScriptRunsWithTheLineAndSendsNothing) {
    std::string args = dir / "args";
    cscripts = {{"RETR", script("post", "echo \"$1|$2|$3\" > " + args + "; echo '226 ignored'"), CSCRIPT_POST}};
    // The post script's output is never sent; STOR has no post script, so the args file stays as
    // RETR left it.
    run_command_post_script("RETR a.zip");
    EXPECT_EQ(read_file(args), "RETR a.zip|alice|staff\n");
    EXPECT_EQ(ctl.output, "");
    run_command_post_script("STOR a.zip");
    EXPECT_EQ(read_file(args), "RETR a.zip|alice|staff\n");
}

} // namespace
} // namespace brivex
