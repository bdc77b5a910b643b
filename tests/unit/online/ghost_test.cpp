// Ghost kill and the process checks that guard every signal sent to a slot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "core/sys.hpp"
#include "core/strings_file.hpp"
#include "online/fields.hpp"
#include "online_support.hpp"

namespace brivex {
namespace {

using test::FakeControl;
using test::OnlineSite;

// A child of this program (so a brivex process by the command-name test) that idles
// until signalled. Returns once it is ready to be killed.
pid_t start_sleeper() {
    // The pipe is a handshake: the parent blocks on the read until the child has restored default
    // SIGTERM and SIGALRM handling, so a signal sent right after the return ends the child instead
    // of reaching a handler inherited through fork.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        // If no test kills it, the default SIGALRM action ends the child after 30 seconds.
        alarm(30);
        close(ready[0]);
        (void)sys_write_all(ready[1], "R", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    (void)sys_read(ready[0], &c, 1);
    close(ready[0]);
    return pid;
}

// An unrelated program.
pid_t start_sleep_program() {
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit skips the cleanup that the forked copy of the test
        // program would otherwise run.
        _exit(127);
    }
    // Let exec replace the command name.
    for (int i = 0; i < 500 && is_brivex_process(pid); ++i) usleep(2000);
    // The wait above gives up after about one second (500 waits of 2 ms), even if the command name
    // never changes.
    return pid;
}

// waitpid with WNOHANG returns 0 while the child exists and has not exited; a child that has
// exited is reaped by this very call, so a second call on it returns -1.
bool still_running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(OnlineProcessChecks, GoneAndBrivexProcesses) {
    EXPECT_FALSE(online_process_gone(getpid()));
    EXPECT_TRUE(is_brivex_process(getpid()));
    // Zero and negative ids count as gone; passed to kill() they would name process groups, not
    // one process.
    EXPECT_TRUE(online_process_gone(0));
    EXPECT_TRUE(online_process_gone(-3));
    EXPECT_FALSE(is_brivex_process(0));

    pid_t child = start_sleeper();
    EXPECT_FALSE(online_process_gone(child));
    EXPECT_TRUE(is_brivex_process(child));
    kill(child, SIGKILL);
    // Dead but not yet reaped: a zombie is gone.
    for (int i = 0; i < 500 && !online_process_gone(child); ++i) usleep(2000);
    EXPECT_TRUE(online_process_gone(child));
    waitpid(child, nullptr, 0);
    // After reaping, the id no longer exists at all, and the check still reports it as gone.
    EXPECT_TRUE(online_process_gone(child));

    pid_t other = start_sleep_program();
    EXPECT_FALSE(online_process_gone(other));
    // After exec the child runs the sleep program, so the command-name test rejects it although it
    // is alive.
    EXPECT_FALSE(is_brivex_process(other));
    stop(other);
}

// Each test starts as user bob in slot 0 of a five-slot table; string 297 is the format of the
// kill reply (idle seconds, count, plural suffix) and 298 is the reply when nothing is killed.
class GhostKill : public OnlineSite {
protected:
    void SetUp() override {
        OnlineSite::SetUp();
        configure("max_users 5\n");
        strings_store.clear();
        strings_store.push_back(StringRecord{297, {"ghost idle %d seconds, %d found%s"}});
        strings_store.push_back(StringRecord{298, {"no ghost"}});
        reset_reply_state();
        init_shm();
        ASSERT_EQ(PID, 0);
        copy_field(online[0].user_name, "bob");
    }
    void TearDown() override {
        for (pid_t p : children) stop(p);
        clear_pid();
        strings_store.clear();
        OnlineSite::TearDown();
    }
    void fill(int slot, pid_t pid, const char* name, int idle) {
        onlinerec& r = online[slot];
        r = onlinerec{};
        r.process_id = pid;
        copy_field(r.user_name, name);
        // A negative idle puts the start in the future, as slot 3 does below.
        r.activity_start.sec = static_cast<int32_t>(time(nullptr) - idle);
    }
    FakeControl ctl;
    std::vector<pid_t> children;
};

TEST_F(GhostKill, KillsTheOldestOtherConnectionOfTheUser) {
    pid_t old_one = start_sleeper();
    pid_t newer = start_sleeper();
    pid_t future = start_sleeper();
    pid_t alice = start_sleeper();
    // old_one is left out because the test reaps it itself; TearDown kills and reaps every pid
    // listed here.
    children = {newer, future, alice};
    fill(1, newer, "bob", 50);
    fill(2, old_one, "bob", 100);
    fill(3, future, "bob", -10); // not older than now: counted, never chosen
    fill(4, alice, "alice", 500);

    // Slots 1, 2 and 3 are bob's other connections and all count; slot 2 started 100 s ago and is
    // the oldest, so only its process gets SIGTERM and only its record is zeroed.
    killghost(230, "bob", "admin");

    int status = 0;
    ASSERT_EQ(waitpid(old_one, &status, 0), old_one);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(online[2].process_id, 0);
    EXPECT_EQ(field_view(online[2].user_name), "");
    for (pid_t p : children) EXPECT_TRUE(still_running(p));
    EXPECT_EQ(online[1].process_id, newer);
    EXPECT_EQ(online[3].process_id, future);
    EXPECT_EQ(online[0].process_id, getpid());

    EXPECT_NE(area.log("login.log").find("'admin' killed a ghost with PID " + std::to_string(old_one) + "."),
              std::string::npos)
        << area.log("login.log");
    // The idle time is measured inside killghost, so crossing a second boundary since fill gives
    // 101; with a count of 3 the %s takes "s", which yields "founds".
    bool idle_ok = ctl.output == "230- ghost idle 100 seconds, 3 founds\r\n" ||
                   ctl.output == "230- ghost idle 101 seconds, 3 founds\r\n";
    EXPECT_TRUE(idle_ok) << ctl.output;

    // With one ghost left the count takes no "s".
    stop(future);
    // Slot 3 is cleared by hand, leaving slot 1 (filled 50 s back) as the only ghost, so the reply
    // starts "ghost idle 5" for either 50 or 51.
    online[3] = onlinerec{};
    ctl.output.clear();
    children = {alice};
    // With no third argument, the log line names the user, bob, as the one who killed.
    killghost(230, "bob");
    ASSERT_EQ(waitpid(newer, &status, 0), newer);
    EXPECT_EQ(online[1].process_id, 0);
    EXPECT_TRUE(ctl.output.rfind("230- ghost idle 5", 0) == 0 && ctl.output.find(", 1 found\r\n") != std::string::npos)
        << ctl.output;
    EXPECT_NE(area.log("login.log").find("'bob' killed a ghost with PID " + std::to_string(newer) + "."),
              std::string::npos);
}

TEST_F(GhostKill, StaleSlotIsClearedButNeverSignalled) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    // The pid has exited and been reaped, so the process check reports it gone: the slot is
    // cleared, but nothing is signalled, counted or logged.
    fill(1, gone, "bob", 100);

    killghost(230, "bob");
    EXPECT_EQ(online[1].process_id, 0);
    EXPECT_EQ(ctl.output, "230- no ghost\r\n");
    EXPECT_EQ(area.log("login.log"), "");
}

TEST_F(GhostKill, LiveProcessThatIsNotBrivexIsLeftAlone) {
    pid_t other = start_sleep_program();
    children = {other};
    fill(1, other, "bob", 100);

    killghost(230, "bob");
    // Gives a stray SIGTERM 50 ms to arrive before the child is checked.
    usleep(50000);
    EXPECT_TRUE(still_running(other));
    EXPECT_EQ(online[1].process_id, other);
    EXPECT_EQ(field_view(online[1].user_name), "bob");
    EXPECT_EQ(ctl.output, "230- no ghost\r\n");
    EXPECT_EQ(area.log("login.log"), "");
}

TEST_F(GhostKill, OwnSlotAndOtherUsersAreNoGhosts) {
    pid_t alice = start_sleeper();
    children = {alice};
    fill(1, alice, "alice", 100);
    // Our own slot is made by far the oldest, yet it is never a ghost; alice's slot belongs to a
    // different user.
    online[0].activity_start.sec = static_cast<int32_t>(time(nullptr) - 1000);

    killghost(230, "bob");
    EXPECT_TRUE(still_running(alice));
    EXPECT_EQ(online[0].process_id, getpid());
    EXPECT_EQ(ctl.output, "230- no ghost\r\n");
}

} // namespace
} // namespace brivex
