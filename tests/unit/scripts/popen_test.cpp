// Script runner: argument vectors without a shell, output lines, exit statuses,
// descriptors, identity and environment of the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/privilege.hpp"
#include "scripts/environ.hpp"
#include "scripts/popen.hpp"
#include "script_fixture.hpp"

namespace brivex {
namespace {

using test::ScriptTest;

// Test helper that gathers every line a script prints and hands back its exit code through
// ftpd_pclose. It reads until end of output before closing, so the child has finished writing
// before it is reaped.
class RunnerTest : public ScriptTest {
protected:
    // Every output line of a script and its exit code through ftpd_pclose.
    std::vector<std::string> run(const std::string& path, const std::vector<std::string>& args, int* rc = nullptr) {
        ScriptOutput out = brivex_popen(path, args);
        EXPECT_TRUE(out.valid());
        std::vector<std::string> lines;
        std::string line;
        while (out.read_line(line)) lines.push_back(line);
        int code = ftpd_pclose(out);
        if (rc != nullptr) *rc = code;
        return lines;
    }
};

// Codes from 0 to 255, 127 among them, come back unchanged.
TEST_F(RunnerTest, ExitCodesComeBackFromPclose) {
    for (int code : {0, 1, 2, 7, 127, 255}) {
        std::string s = script("exit" + std::to_string(code), "exit " + std::to_string(code));
        int rc = -5;
        run(s, {}, &rc);
        EXPECT_EQ(rc, code);
    }
}

// $0 is the script path itself. Blanks, a semicolon, $(...) and * reach the script literally, and
// the empty argument still counts, so $# is 4.
TEST_F(RunnerTest, ArgumentsArriveAsGivenWithoutAShell) {
    std::string s = script("args", "echo \"$0\"; echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done");
    int rc = -5;
    auto lines = run(s, {"a b;c", "$(id)", "*", ""}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{s, "4", "[a b;c]", "[$(id)]", "[*]", "[]"}));
}

// Each "\n" ends a line and a single "\r" before it is removed, so "two\r\r\n" keeps one "\r".
// Empty lines are kept, and a last line with no newline is still returned.
TEST_F(RunnerTest, LinesLoseTheirLineEndsAndTheLastNeedsNone) {
    std::string s = script("crlf", "printf 'one\\r\\n\\ntwo\\r\\r\\nlast'");
    EXPECT_EQ(run(s, {}), (std::vector<std::string>{"one", "", "two\r", "last"}));
}

// Each line is cut to kScriptLineMax bytes and the rest of it, up to the newline, is skipped, so
// "next" arrives intact. The final 9000-byte line has no newline and is cut the same way.
TEST_F(RunnerTest, OverlongLinesAreCutAndTheRestOfTheLineDropped) {
    std::string s = script("long", "yes a | head -n 10000 | tr -d '\\n'; echo; echo next; printf 'b%.0s' $(seq 1 9000)");
    auto lines = run(s, {});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(kScriptLineMax, 'a'));
    EXPECT_EQ(lines[1], "next");
    EXPECT_EQ(lines[2], std::string(kScriptLineMax, 'b'));
}

TEST_F(RunnerTest, BinaryOutputIsPassedOnByteForByte) {
    std::string s = script("binary", "printf 'a\\000b\\377c\\nnext\\n'");
    auto lines = run(s, {});
    ASSERT_EQ(lines.size(), 2u);
    // Five bytes, with the NUL and the 0xFF byte kept in place.
    EXPECT_EQ(lines[0], std::string("a\0b\xff" "c", 5));
    EXPECT_EQ(lines[1], "next");
}

// ftpd_pclose reports a killed script as 0, so a caller must use close() to see the signal. drain
// reads the rest of the output before the wait.
TEST_F(RunnerTest, SignalDeathIsZeroForPcloseButVisibleInTheStatus) {
    std::string s = script("killed", "echo before; kill -9 $$; echo after");
    int rc = -5;
    EXPECT_EQ(run(s, {}, &rc), std::vector<std::string>{"before"});
    EXPECT_EQ(rc, 0);

    ScriptOutput out = brivex_popen(s, {});
    out.drain();
    ScriptStatus st = out.close();
    EXPECT_EQ(st.how, ScriptStatus::SIGNALED);
    EXPECT_EQ(st.code, 9);
}

// A missing path, a file without execute permission and a directory all produce no output and exit
// code 1.
TEST_F(RunnerTest, MissingOrNonExecutableProgramExitsOne) {
    std::string plain = script("plain", "echo never", 0644);
    for (const std::string& path : {dir / "missing", plain, dir.path()}) {
        int rc = -5;
        EXPECT_TRUE(run(path, {"x"}, &rc).empty()) << path;
        EXPECT_EQ(rc, 1) << path;
    }
}

// A default ScriptOutput never started a child, and closing one twice fails the second time: both
// give -1.
TEST_F(RunnerTest, ClosingAStreamThatWasNotStartedFails) {
    ScriptOutput none;
    EXPECT_EQ(ftpd_pclose(none), -1);
    std::string s = script("ok", "exit 0");
    ScriptOutput out = brivex_popen(s, {});
    EXPECT_EQ(ftpd_pclose(out), 0);
    EXPECT_EQ(ftpd_pclose(out), -1); // closed twice
}

// The move leaves the source invalid. Destroying the moved-to object waits for the child, so by
// the time the test calls waitpid the child is gone and waitpid fails with ECHILD.
TEST_F(RunnerTest, DestroyingAnOpenStreamReapsTheChild) {
    std::string s = script("chatty", "echo one; echo two");
    pid_t pid;
    {
        ScriptOutput out = brivex_popen(s, {});
        pid = out.pid();
        ASSERT_GT(pid, 0);
        ScriptOutput moved = std::move(out);
        EXPECT_FALSE(out.valid());
        EXPECT_EQ(moved.pid(), pid);
    }
    int ws;
    errno = 0;
    EXPECT_EQ(waitpid(pid, &ws, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Closing after one line leaves the script writing into a closed pipe, so it dies by SIGPIPE
// instead of running on.
TEST_F(RunnerTest, EarlyCloseEndsAScriptThatWritesForever) {
    std::string s = script("endless", "while :; do echo y; done");
    ScriptOutput out = brivex_popen(s, {});
    std::string line;
    ASSERT_TRUE(out.read_line(line));
    EXPECT_EQ(line, "y");
    ScriptStatus st = out.close();
    EXPECT_EQ(st.how, ScriptStatus::SIGNALED);
    EXPECT_EQ(st.code, SIGPIPE);
}

// Descriptor 57 or higher is opened without close-on-exec, yet it is not open in the child, and
// neither is standard input. Standard error shares the output pipe, so "to-stderr" arrives as a
// line. The checks read Linux's /proc.
TEST_F(RunnerTest, OnlyTheOutputPipeIsInherited) {
    int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int leaked = fcntl(base, F_DUPFD, 57); // without close-on-exec
    close(base);
    ASSERT_GE(leaked, 57);
    std::string s = script("fds", "for n in 0 " + std::to_string(leaked) +
                                      "; do [ -e /proc/$$/fd/$n ] && echo open $n; done; echo to-stderr >&2; "
                                      "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo same");
    auto lines = run(s, {});
    close(leaked);
    EXPECT_EQ(lines, (std::vector<std::string>{"to-stderr", "same"}));
}

// Words split at blanks and tabs, in the command text and in each extra argument. Empty and
// all-blank pieces add no words.
TEST(TokenizeTest, WordsSplitAtBlanksAndTabsWithinLimits) {
    EXPECT_EQ(tokenize_script_words(" /bin/prog  -a\t-b ", {"x y", "", "\tz"}),
              (std::vector<std::string>{"/bin/prog", "-a", "-b", "x", "y", "z"}));
    EXPECT_TRUE(tokenize_script_words("  \t ", {""}).empty());

    // The trailing "c" lies past kTokenTextMax and is dropped, so the last word is cut to "b".
    std::string cut = std::string(kTokenTextMax - 2, 'a') + " bc";
    EXPECT_EQ(tokenize_script_words(cut, {}), (std::vector<std::string>{std::string(kTokenTextMax - 2, 'a'), "b"}));

    std::string many;
    for (int i = 0; i < 150; ++i) many += "w" + std::to_string(i) + " ";
    auto words = tokenize_script_words("prog", {many});
    // kTokenWordsMax words are kept: "prog" followed by w0 through w97.
    ASSERT_EQ(words.size(), kTokenWordsMax);
    EXPECT_EQ(words.back(), "w97");
}

// The first word is the program and becomes $0. Words of the fixed text come before the user text,
// which is split too, so its double blank disappears.
TEST_F(RunnerTest, TokenizedStartUsesTheFirstWordAsProgram) {
    std::string s = script("tok", "echo \"$0|$1|$2|$3\"");
    ScriptOutput out = brivex_tokenize_popen(s + " fixed", {"user  text"});
    std::string line;
    ASSERT_TRUE(out.read_line(line));
    EXPECT_EQ(line, s + "|fixed|user|text");
    EXPECT_EQ(ftpd_pclose(out), 0);

    errno = 0;
    // With no words there is nothing to start: the stream is invalid and errno is ENOENT.
    ScriptOutput none = brivex_tokenize_popen("   ", {""});
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(errno, ENOENT);
}

// The child's real, effective, saved and file-system ids, from the kernel.
class IdentityTest : public RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        // mkdtemp creates the directory with mode 0700, so a child running as 65534 could not
        // reach the script without this.
        chmod(dir.path().c_str(), 0755);
        // The Uid and Gid lines of /proc list the real, effective, saved and file-system ids.
        ids_script = script("ids", "grep -E '^(Uid|Gid):' /proc/$$/status | tr '\\t' ' '");
    }
    std::vector<std::string> ids() { return run(ids_script, {}); }
    void become(uid_t uid, gid_t gid) {
        // The group is set first, because once the effective uid is no longer 0 setegid would
        // fail; TearDown restores them in the opposite order.
        ASSERT_EQ(setegid(gid), 0);
        ASSERT_EQ(seteuid(uid), 0);
    }
    void TearDown() override {
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
        RunnerTest::TearDown();
    }
    std::string ids_script;
};

// The start raises privilege for a moment to set the child's ids, then returns the caller to
// 65534. The child has all four ids set to the connection's identity.
TEST_F(IdentityTest, ChildDropsEveryIdToTheConnectionsIdentity) {
    become(65534, 65534);
    auto lines = ids();
    EXPECT_EQ(geteuid(), 65534u); // the start's privileged stretch was given back
    EXPECT_EQ(lines, (std::vector<std::string>{"Uid: 65534 65534 65534 65534", "Gid: 65534 65534 65534 65534"}));
}

TEST_F(IdentityTest, ChildKeepsTheGroupNotedAtTheCall) {
    become(65534, 100);
    // The group comes from the effective gid at the time of the call, not from the user's uid.
    EXPECT_EQ(ids(), (std::vector<std::string>{"Uid: 65534 65534 65534 65534", "Gid: 100 100 100 100"}));
}

TEST_F(IdentityTest, ChildIsRootOnlyWhenTheConnectionIsRoot) {
    // No become call, so the connection is root and the child keeps root.
    EXPECT_EQ(ids(), (std::vector<std::string>{"Uid: 0 0 0 0", "Gid: 0 0 0 0"}));
}

TEST_F(IdentityTest, StartFromInsideAPrivilegedStretchAfterLoginIsRefused) {
    // userid names a logged-in non-root user while the effective uid is still 0, so the start
    // refuses with EPERM.
    userid = 65534; // logged in as someone else, yet effective root
    std::string s = script("never", "echo ran");
    errno = 0;
    ScriptOutput out = brivex_popen(s, {});
    EXPECT_FALSE(out.valid());
    EXPECT_EQ(errno, EPERM);
}

TEST_F(RunnerTest, EnvironmentCarriesTheSessionAndIsCutAt59) {
    authuser = "ident";
    remoteip = "10.1.2.3";
    // Supplies the user record that load_environ(1) reads. It is cleared right after loading, and
    // the values already loaded still reach the child.
    script_user_source = [] {
        ScriptUser u;
        u.name = "bob";
        u.flags = "13A";
        u.tagline = std::string(80, 't');
        u.group = "staff";
        u.pgroup = "priv";
        u.home = "/site";
        u.ratio = 3;
        return u;
    };
    load_environ(1);
    script_user_source = nullptr;
    set_env_section("MP3");
    set_env_speed(1234.56);
    std::string s = script("env", "echo \"$USER|$FLAGS|$GROUP|$PGROUP|$RATIO|$HOST|$HOME|$SECTION|$SPEED\"; "
                                  "echo \"TAGLINE=$TAGLINE\" | wc -c");
    // HOST is authuser@remoteip and the speed 1234.56 is rounded to 1235. The whole TAGLINE=...
    // entry is cut to 59 characters; wc counts those plus the newline, giving 60.
    EXPECT_EQ(run(s, {}), (std::vector<std::string>{"bob|13A|staff|priv|3|ident@10.1.2.3|/site|MP3|1235", "60"}));

    // The section is taken afresh at every start.
    set_env_section("GAMES");
    EXPECT_EQ(run(script("sec", "echo \"$SECTION\""), {}), std::vector<std::string>{"GAMES"});
}

TEST_F(RunnerTest, EnvironmentWithoutAUserRecordUsesTheSessionNames) {
    set_env_user("early");
    // Before load_environ, USER comes from set_env_user.
    EXPECT_EQ(run(script("user", "echo \"$USER\""), {}), std::vector<std::string>{"early"});
    load_environ(1);
    // Without a user record, USER and GROUP come from the session names "alice" and "staff". FLAGS
    // is set but empty, and RATIO is 0.
    EXPECT_EQ(run(script("names", "echo \"$USER|$GROUP|${FLAGS-unset}|$RATIO\""), {}),
              std::vector<std::string>{"alice|staff||0"});
}

} // namespace
} // namespace brivex
