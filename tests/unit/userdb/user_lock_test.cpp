// The user lock protocol under many processes: no lost update, no torn file, and the
// rules for forcing a lock whose holder is gone or stuck.
#include <signal.h>

#include <chrono>
#include <random>

#include "user_fixture.hpp"

namespace brivex::test {
namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Runs `body` in a child process; the child's exit status is body's result.
template <typename F>
pid_t spawn(F body) {
    pid_t pid = fork();
    // _exit ends the child without running atexit handlers or flushing stdio buffers copied from
    // the parent.
    if (pid == 0) _exit(body());
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A death by signal reports 128 plus the signal number, so SIGKILL gives 137. A failed waitpid
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class UserLockTest : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        // The file ends with a DNS line, so a reader that finds "last@line" knows it saw the whole
        // file.
        put_user("joe", "USER joe\nFLAGS 3\nTIME 0 0 0 0\nDNS last@line\n");
    }
    std::string lock() const { return userlock_path("joe"); }
    int forced_count() const {
        std::string text = log();
        int n = 0;
        // Counts every "Forcing unlock" line in error.log, so a test can require that no lock, or
        // exactly N locks, were forced.
        for (size_t at = text.find("Forcing unlock"); at != std::string::npos; at = text.find("Forcing unlock", at + 1))
            ++n;
        return n;
    }
};

TEST_F(UserLockTest, LockHoldsThePidAndIsReentrant) {
    // Locking is refused for a user with no file and for a traversal name.
    EXPECT_EQ(lock_userfile("nobody"), 1);
    EXPECT_EQ(lock_userfile("../users/joe"), 1);
    ASSERT_EQ(lock_userfile("joe"), 0);
    EXPECT_EQ(read_file(lock()), std::to_string(getpid()));
    // Locking again from the same process succeeds, since the lock file holds this pid.
    EXPECT_EQ(lockload_userfile("joe"), 0);
    EXPECT_EQ(field_text(ug.flags), "3");
    EXPECT_EQ(unlock_userfile("joe"), 0);
    EXPECT_FALSE(std::filesystem::exists(lock()));
    // Someone else's lock is not ours to remove.
    write_file(lock(), "1");
    // A lock holding another pid is left in place, and unlock returns 1 without forcing it.
    EXPECT_EQ(unlock_userfile("joe"), 1);
    EXPECT_TRUE(std::filesystem::exists(lock()));
    EXPECT_EQ(forced_count(), 0);
}

TEST_F(UserLockTest, UpdateReleasesTheLock) {
    ASSERT_EQ(lockload_userfile("joe"), 0);
    ug.login_count = 5;
    ASSERT_EQ(update_user(ug), 0);
    EXPECT_FALSE(std::filesystem::exists(lock()));
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(ug.login_count, 5);
}

TEST_F(UserLockTest, LockOfAGoneHolderIsForcedAfterAboutFourSeconds) {
    // With the default timing, a lock whose pid no longer runs is forced after about four seconds,
    // and the lock then holds this pid.
    write_file(lock(), std::to_string(dead_pid()));
    auto start = Clock::now();
    ASSERT_EQ(lock_userfile("joe"), 0);
    long ms = elapsed_ms(start);
    EXPECT_GE(ms, 3900);
    EXPECT_LT(ms, 6000);
    EXPECT_EQ(read_file(lock()), std::to_string(getpid()));
    EXPECT_NE(log().find(" --> WARNING: Forcing unlock for joe! <--- "), std::string::npos);
    EXPECT_EQ(unlock_userfile("joe"), 0);
}

TEST_F(UserLockTest, LockWithoutAValidPidCountsAsGone) {
    userlock_timing().dead_ms = 300;
    // An empty, non-numeric, partly numeric, negative or overflowing pid is treated as a gone
    // holder, so each of the five locks is forced after dead_ms.
    for (const char* content : {"", "garbage", "12ab", "-5", "99999999999"}) {
        SCOPED_TRACE(content);
        write_file(lock(), content);
        auto start = Clock::now();
        ASSERT_EQ(lock_userfile("joe"), 0);
        EXPECT_GE(elapsed_ms(start), 300);
        EXPECT_EQ(unlock_userfile("joe"), 0);
    }
    EXPECT_EQ(forced_count(), 5);
}

TEST_F(UserLockTest, LiveHolderIsWaitedForUntilTheLongLimit) {
    userlock_timing().dead_ms = 200;
    // A holder that is still alive is waited for until live_ms, well beyond dead_ms, and is then
    // forced once.
    userlock_timing().live_ms = 1500;
    pid_t holder = spawn([] {
        sleep(30);
        return 0;
    });
    write_file(lock(), std::to_string(holder));
    auto start = Clock::now();
    ASSERT_EQ(lock_userfile("joe"), 0);
    long ms = elapsed_ms(start);
    kill(holder, SIGKILL);
    exit_status(holder);
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 4000);
    EXPECT_EQ(forced_count(), 1);
    EXPECT_EQ(read_file(lock()), std::to_string(getpid()));
    EXPECT_EQ(unlock_userfile("joe"), 0);
}

TEST_F(UserLockTest, LiveHolderThatFinishesIsNeverForced) {
    userlock_timing().dead_ms = 100;
    std::string path = lock();
    pid_t holder = spawn([path] {
        // The holder stays alive but removes its lock after 800 ms. The waiter then takes the lock
        // without forcing, even though dead_ms is only 100.
        usleep(800 * 1000);
        unlink(path.c_str());
        sleep(30);
        return 0;
    });
    write_file(lock(), std::to_string(holder));
    auto start = Clock::now();
    ASSERT_EQ(lock_userfile("joe"), 0);
    long ms = elapsed_ms(start);
    kill(holder, SIGKILL);
    exit_status(holder);
    EXPECT_GE(ms, 750);
    EXPECT_EQ(forced_count(), 0);
    EXPECT_EQ(unlock_userfile("joe"), 0);
}

// Twenty processes add 1 to the login count fifty times each under the lock. Every
// increment survives, and every look at the file between writes finds it whole.
TEST_F(UserLockTest, ConcurrentChangersLoseNoUpdate) {
    constexpr int kProcs = 20;
    constexpr int kRounds = 50;
    // A short poll interval makes 20 processes competing for one lock retry quickly.
    userlock_timing().poll_ms = 5;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        kids.push_back(spawn([] {
            for (int i = 0; i < kRounds; ++i) {
                int tries = 0;
                while (lockload_userfile("joe") != 0)
                    if (++tries > 100) return 1;
                int32_t mine = ++ug.login_count;
                if (update_user(ug) != 0) return 2;
                // An unlocked reader sees a whole file at least this new.
                if (load_userfile("joe") != 0) return 3;
                if (ug.login_count < mine) return 4;
                if (ug.ip == nullptr || field_text(ug.ip->mask) != "last@line") return 5;
            }
            return 0;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(exit_status(k), 0);
    ASSERT_EQ(load_userfile("joe"), 0);
    // 20 × 50 = 1000 increments, none lost, with no lock left behind and none forced.
    EXPECT_EQ(ug.login_count, kProcs * kRounds);
    EXPECT_FALSE(std::filesystem::exists(lock()));
    EXPECT_EQ(forced_count(), 0);
}

// A writer killed at any point leaves the old or the new file, never a mix.
TEST_F(UserLockTest, KilledWriterNeverLeavesATornFile) {
    userrec a, b;
    set_field(a.name, "joe");
    set_field(b.name, "joe");
    set_field(a.tagline, "first");
    set_field(b.tagline, "second");
    for (int i = 0; i < 400; ++i) add_ipentry(b, "*@10.0." + std::to_string(i / 250) + "." + std::to_string(i), 0);
    const std::string text_a = format_userfile(a);
    const std::string text_b = format_userfile(b);
    ASSERT_GT(text_b.size(), 4096u);
    ASSERT_EQ(update_user(a), 0);

    // A fixed seed makes the kill delays repeat from run to run.
    std::mt19937 rng(12345);
    // Wide enough that slow (sanitized, loaded) machines still see both states.
    std::uniform_int_distribution<int> delay_us(0, 50000);
    int saw_a = 0, saw_b = 0;
    for (int trial = 0; trial < 100; ++trial) {
        pid_t writer = spawn([&] {
            for (;;) {
                // The writer alternates between the two texts until it is killed.
                if (update_user(b) != 0 || update_user(a) != 0) return 1;
            }
        });
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(writer, SIGKILL);
        EXPECT_EQ(exit_status(writer), 128 + SIGKILL);
        std::string now = read_file(userpath("joe"));
        // Whenever the kill lands, the file must equal one complete text.
        ASSERT_TRUE(now == text_a || now == text_b) << "trial " << trial << ", " << now.size() << " bytes";
        (now == text_a ? saw_a : saw_b)++;
        ASSERT_EQ(load_userfile("joe"), 0);
        // A killed writer can leave its .joe.PID temporary file behind, so it is removed before
        // the next trial.
        std::filesystem::remove(users() + "/.joe." + std::to_string(writer));
    }
    // The kills landed at different points of the writer's loop.
    EXPECT_GT(saw_a, 0);
    EXPECT_GT(saw_b, 0);
}

} // namespace
} // namespace brivex::test
