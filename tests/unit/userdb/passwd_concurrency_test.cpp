// Many processes changing the password file: the lock file, stale locks, no lost
// updates and no torn files.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "passwd_fixture.hpp"
#include "userdb/passwd.hpp"
#include "userdb/pwhash.hpp"

namespace brivex {
namespace {

using test::PasswdTest;

// Sleeps for `ns` nanoseconds. The value goes straight into tv_nsec, so it must stay below one
// second; the trial loop keeps it there by taking its delay modulo 1e9.
void pause_briefly(long ns) {
    timespec ts{0, ns};
    nanosleep(&ts, nullptr);
}

// In a forked child: lock (waiting for other holders), set `user`'s password field,
// write back, unlock. Exit status 0 on success.
[[noreturn]] void change_in_child(const std::string& user, const std::string& password) {
    // Clears the database and lock record the child inherited through fork, so it starts fresh
    // instead of acting on the parent's view.
    reset_passwd_state();
    int tries = 0;
    // pw_lock fails with EEXIST while another child holds the lock. Any other errno, or more than
    // 20000 tries (about four seconds at 0.2 ms each), ends the child with status 2. The distinct
    // exit codes 2 to 6 tell the parent which step failed.
    while (!pw_lock()) {
        if (errno != EEXIST || ++tries > 20000) _exit(2);
        pause_briefly(200000);
    }
    // An update open is refused without the lock held, so it has to come after pw_lock.
    if (!pw_open(PW_UPDATE)) _exit(3);
    const pwentry* found = pw_locate(user.c_str());
    if (found == nullptr) _exit(4);
    // pw_locate hands back a pointer into the database, so the entry is copied into a value before
    // its password field is edited.
    pwentry e = pw_dup(*found);
    e.pw_passwd = password;
    // pw_close writes the changed database back before pw_unlock releases the lock, so the next
    // child to lock reads this child's change.
    if (!pw_update(e) || !pw_close()) _exit(5);
    _exit(pw_unlock() == 1 ? 0 : 6);
}

// A second pw_lock by the holder succeeds. The lock file holds the owner's pid in decimal, and no
// temporary path.<pid> name is left behind.
TEST_F(PasswdTest, LockIsExclusiveAndRecordsItsOwner) {
    write(line("bob", "b", 1));
    ASSERT_EQ(pw_lock(), 1);
    EXPECT_EQ(pw_lock(), 1) << "held already";
    EXPECT_EQ(test::read_file(path() + ".lock"), std::to_string(getpid()));
    EXPECT_NE(access((path() + "." + std::to_string(getpid())).c_str(), F_OK), 0) << "temporary name removed";

    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits the record of the parent's lock but does not own it.
        if (pw_close() != 0 || errno != EACCES) _exit(1);
        // After the reset the lock file names a live process (the parent), so the child's pw_lock
        // fails with EEXIST rather than taking the lock over.
        reset_passwd_state();
        if (pw_lock() != 0 || errno != EEXIST) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Unlocking removes the lock file, which the next assertion checks.
    EXPECT_EQ(pw_unlock(), 1);
    EXPECT_NE(access((path() + ".lock").c_str(), F_OK), 0);
}

// A lock file naming a pid that has exited is treated as stale. pw_lock takes it over and rewrites
// the file with this process's pid.
TEST_F(PasswdTest, StaleLockIsTakenOver) {
    write(line("bob", "b", 1));
    test::write_file(path() + ".lock", std::to_string(dead_pid()));
    ASSERT_EQ(pw_lock(), 1);
    EXPECT_EQ(test::read_file(path() + ".lock"), std::to_string(getpid()));
    EXPECT_EQ(pw_unlock(), 1);
}

TEST_F(PasswdTest, LiveOrUnreadableLockIsLeftAlone) {
    struct Case {
        const char* content;
        int err;
    };
    // Pid 1 is always live, so its lock gives EEXIST. Content that is not a usable pid ("0", junk,
    // empty) gives EINVAL. In every case the lock file keeps its text and pw_unlock returns 0,
    // since this process never held the lock.
    for (Case c : {Case{"1", EEXIST}, Case{"0", EINVAL}, Case{"junk", EINVAL}, Case{"", EINVAL}}) {
        test::write_file(path() + ".lock", c.content);
        errno = 0;
        EXPECT_EQ(pw_lock(), 0) << c.content;
        EXPECT_EQ(errno, c.err) << c.content;
        EXPECT_EQ(test::read_file(path() + ".lock"), c.content);
        EXPECT_NE(access((path() + "." + std::to_string(getpid())).c_str(), F_OK), 0);
        EXPECT_EQ(pw_unlock(), 0);
    }
}

// Twenty children each change a different entry at the same time. Only if the lock serialises each
// read-modify-write cycle does every change survive.
TEST_F(PasswdTest, ConcurrentChangesAreAllKept) {
    constexpr int kUsers = 20;
    std::string text;
    for (int i = 0; i < kUsers; ++i) text += line("user" + std::to_string(i), "old", 100 + i);
    write(text);

    std::vector<std::string> hashes;
    // Hashes are made once in the parent, because each pw_encrypt call draws a fresh salt and the
    // expected file must use the same strings the children write.
    for (int i = 0; i < kUsers; ++i) {
        char h[kPwHashLen + 1];
        ASSERT_EQ(pw_encrypt("new" + std::to_string(i), h), 1);
        hashes.push_back(h);
    }
    std::vector<pid_t> kids;
    for (int i = 0; i < kUsers; ++i) {
        pid_t pid = fork();
        // change_in_child never returns, so only the parent reaches the assertion and push_back.
        if (pid == 0) change_in_child("user" + std::to_string(i), hashes[static_cast<size_t>(i)]);
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Entries keep their order, uid and gid; only the password field differs from the starting
    // text.
    std::string expected;
    for (int i = 0; i < kUsers; ++i) expected += line("user" + std::to_string(i), hashes[static_cast<size_t>(i)], 100 + i);
    EXPECT_EQ(contents(), expected);
    for (int i = 0; i < kUsers; ++i) {
        const pwentry* e = pw_locate(("user" + std::to_string(i)).c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(pw_check(e->pw_name.c_str(), ("new" + std::to_string(i)).c_str(), e->pw_passwd.c_str()), 0);
    }
    // After the last child unlocks, no lock file remains.
    EXPECT_NE(access((path() + ".lock").c_str(), F_OK), 0);
}

// A writer is killed at random moments, and the file must always be either the whole old text or
// the whole new text. The 400 entries make a write take measurable time.
TEST_F(PasswdTest, KilledWriterLeavesOldOrNewFile) {
    std::string old_text;
    for (int i = 0; i < 400; ++i) old_text += line("user" + std::to_string(i), "old", 100 + i);
    const std::string hash = "$01020304$d5a0dfe57d3c52b8bf857e52315cd23559589ffe";

    // One run to the end gives the new file and how long a write takes.
    write(old_text);
    // The complete first run is timed so the random kill delays can span the whole write.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) change_in_child("user200", hash);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const long span_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    const std::string new_text = contents();
    ASSERT_NE(new_text, old_text);
    // user200 is the 201st entry, and uids start at 100, so its uid is 300.
    ASSERT_NE(new_text.find(line("user200", hash, 300)), std::string::npos);

    // A fixed seed gives the same delays on every run. They range up to twice the measured span,
    // and never below 1000 ns.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long> delay(0, std::max(span_ns * 2, 1000L));
    int saw_old = 0, saw_new = 0;
    for (int trial = 0; trial < 100; ++trial) {
        write(old_text);
        pid = fork();
        if (pid == 0) change_in_child("user200", hash);
        ASSERT_GT(pid, 0);
        const long d = delay(rng);
        // The modulo keeps the delay below one second, as nanosleep requires.
        pause_briefly(d % 1000000000L);
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string now = contents();
        // On failure the trial number and file size are printed.
        ASSERT_TRUE(now == old_text || now == new_text) << "trial " << trial << " size " << now.size();
        (now == old_text ? saw_old : saw_new)++;
    }
    // The lock left by the last killed writer is stale and gets broken.
    ASSERT_EQ(pw_lock(), 1);
    EXPECT_EQ(pw_unlock(), 1);
    // Both counts are only recorded; the test does not require both outcomes to occur.
    RecordProperty("old", saw_old);
    RecordProperty("new", saw_new);
}

} // namespace
} // namespace brivex
