// Log writer: line prefixes by kind, one line per call, file mode, and the logout
// that fails inside itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// Checks the log writer and the logout path, each test against a fresh data area whose logs it
// reads back. The log tests call bx_log directly and inspect the resulting file: the line shape
// for each kind, the file mode under a strict umask, and the case where the logs directory is
// absent. The logout tests fork, because dologout ends the process; the parent then reads the
// child's exit status and debug log.
TEST(BxLog, PrefixesByKind) {
    test::DataArea area;
    bx_log(LOG_TIME, "brivex.log", "kind one %d", 1);
    bx_log(LOG_TIME_PID, "brivex.log", "kind two %s", "x");
    bx_log(LOG_PLAIN, "brivex.log", "plain");
    std::string log = area.log("brivex.log");
    // Matches the time stamp: weekday and month abbreviations, a day padded with a space, the
    // time, then a four-digit year.
    const std::string stamp = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d{2}:\\d{2}:\\d{2} \\d{4}";
    // The pid field is cut to six characters and padded to six with spaces, so pid 4321 is
    // expected as "4321  ".
    std::string pid = std::to_string(getpid()).substr(0, 6);
    pid.resize(6, ' ');
    std::regex want("^" + stamp + " kind one 1\n" + stamp + " \\[" + pid + "\\] kind two x\nplain\n$");
    EXPECT_TRUE(std::regex_match(log, want)) << log;
}

TEST(BxLog, NewFilesAre0644WhateverTheUmask) {
    test::DataArea area;
    // A 077 umask would strip group and other read bits, yet the test expects 0644, so the writer
    // has to set the mode itself.
    mode_t old = umask(077);
    bx_log(LOG_TIME_PID, "error.log", "x");
    // The old umask is restored before any assertion, so a failure cannot leave the strict mask on
    // later tests.
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((area.path() + "/logs/error.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(BxLog, MissingLogsDirectoryIsSkippedSilently) {
    test::TempDir dir;
    // datapath is global, so it is saved and restored around the call that points it at a
    // directory that does not exist.
    std::string saved = datapath;
    datapath = dir.path() + "/nowhere";
    bx_log(LOG_TIME_PID, "error.log", "lost");
    datapath = saved;
    // The writer must neither fail loudly nor create the missing path.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/nowhere"));
}

TEST(Dologout, ASecondLogoutOnlyLogsAndExits) {
    test::DataArea area;
    // The child never returns from dologout; only the parent reaches the checks below.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        logging_out = 1; // the first logout is under way
        dologout(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // On the second logout the code passed in, 7, becomes the exit status unchanged.
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_NE(area.log("debug.log").find(
                  "we crashed during logout, avoiding loop... please report this if you can replicate\n"),
              std::string::npos);
}

TEST(Dologout, IdleStatusLeavesWithOne) {
    test::DataArea area;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Holds the child's replies in a fake control channel rather than the runner's output.
        test::FakeControl quiet;
        dologout(LOGOUT_IDLE);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // An idle logout is expected to end the child with status 1.
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
} // namespace brivex
