// Setting up the online table, claiming slots, the site-wide lock, and leaving.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "core/sys.hpp"
#include "online/fields.hpp"
#include "online_support.hpp"

namespace brivex {
namespace {

using test::ChildResult;
using test::kReturned;
using test::OnlineSite;
using test::run_child;

class OnlineSetup : public OnlineSite {
protected:
    // Status of the table segment under key; the result stays zeroed if the segment is missing.
    shmid_ds segment() const {
        shmid_ds ds{};
        shmctl(shmget(key, 0, 0), IPC_STAT, &ds);
        return ds;
    }
};

// A child that takes a slot, reports its index, and waits for `release` to close.
pid_t start_holder(int report_fd, int release_read, int release_write, int devnull) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child must drop its copy of the write end; otherwise its read below would never see
        // end of file once the parent closes release.
        close(release_write);
        signal(SIGALRM, SIG_DFL);
        alarm(30);
        // The channel is static, so the address handed to set_control stays valid for the rest of
        // the child's life.
        static FdControlChannel channel(-1, devnull);
        set_control(&channel);
        init_shm();
        int32_t slot = PID;
        if (write(report_fd, &slot, sizeof slot) != sizeof slot) _exit(2);
        char c;
        // Blocks until every write end of release is closed, which is the parent's signal to
        // leave.
        while (read(release_read, &c, 1) > 0) {
        }
        clear_pid();
        _exit(0);
    }
    return pid;
}

TEST_F(OnlineSetup, CreatesSemaphoreAndSegmentAndTakesTheFirstSlot) {
    configure("max_users 3\n");
    // With zonecorr at 3600, connect_time is expected one hour ahead of the clock, while
    // activity_start stays on the plain clock.
    zonecorr = 3600;
    // The callback runs only when the cache segment is created: it checks that the lock is held
    // and the memory is still zero, then leaves 0x42 as a marker for later checks.
    dirlog_cache_init = [](void* seg, size_t size) {
        // Handed over still zero, under the lock.
        EXPECT_TRUE(is_brivex_locked());
        EXPECT_EQ(size, kDirlogCacheSize);
        EXPECT_EQ(static_cast<unsigned char*>(seg)[size - 1], 0);
        static_cast<unsigned char*>(seg)[0] = 0x42;
    };
    time_t before = time(nullptr);
    init_shm();
    dirlog_cache_init = nullptr;

    ASSERT_TRUE(test::sem_exists(key));
    EXPECT_EQ(semval(), 1);
    semid_ds sds{};
    test::semun arg{};
    arg.buf = &sds;
    ASSERT_EQ(semctl(semget(key, 1, 0), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(sds.sem_perm.mode & 0777, 0644u);
    shmid_ds ds = segment();
    // Three slots of 904 bytes each.
    EXPECT_EQ(ds.shm_segsz, 3u * 904u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
    EXPECT_EQ(max_users, 3);
    EXPECT_EQ(non_exempt, 3);
    EXPECT_FALSE(is_brivex_locked());

    ASSERT_EQ(PID, 0);
    const onlinerec& me = online[0];
    EXPECT_EQ(field_view(me.user_name), "-NEW-");
    EXPECT_EQ(field_view(me.action), "Connecting...");
    // authuser "*", then "@", then remotehost, both set by OnlineSite::SetUp.
    EXPECT_EQ(field_view(me.ident_host), "*@client.example");
    EXPECT_EQ(me.process_id, getpid());
    EXPECT_GE(me.connect_time, before + 3600);
    EXPECT_LE(me.connect_time, time(nullptr) + 3600);
    EXPECT_GE(me.activity_start.sec, before);
    EXPECT_EQ(me.window_start.sec, me.activity_start.sec);
    EXPECT_EQ(me.transfer_bytes, 0u);

    // The directory-log cache exists, was initialised once, and outlives the table.
    ASSERT_NE(dirlog_cache, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(dirlog_cache)[0], 0x42);
    shmid_ds dl{};
    ASSERT_EQ(shmctl(shmget(key + 1, 0, 0), IPC_STAT, &dl), 0);
    EXPECT_EQ(dl.shm_segsz, kDirlogCacheSize);
    EXPECT_EQ(dl.shm_perm.mode & 0777, 0644u);

    // We are the only process attached, so leaving removes both the table and the semaphore but
    // keeps the directory-log cache at key + 1.
    clear_pid();
    EXPECT_EQ(online, nullptr);
    EXPECT_EQ(PID, -1);
    EXPECT_FALSE(test::shm_exists(key));
    EXPECT_FALSE(test::sem_exists(key));
    EXPECT_TRUE(test::shm_exists(key + 1));

    // The next connection finds the cache and leaves it as it is.
    dirlog_cache_init = [](void*, size_t) { ADD_FAILURE() << "existing cache initialised again"; };
    init_shm();
    dirlog_cache_init = nullptr;
    EXPECT_EQ(static_cast<unsigned char*>(dirlog_cache)[0], 0x42);
    EXPECT_EQ(semval(), 1);
    clear_pid();
}

TEST_F(OnlineSetup, ExemptSlotsAddToTheTable) {
    // The second number adds exempt slots: 2 + 3 = 5 slots, of which 2 are non-exempt.
    configure("max_users 2 3\n");
    init_shm();
    EXPECT_EQ(non_exempt, 2);
    EXPECT_EQ(max_users, 5);
    EXPECT_EQ(segment().shm_segsz, 5u * 904u);
    clear_pid();
}

TEST_F(OnlineSetup, NoMaxUsersLineMeansOneSlot) {
    configure("");
    init_shm();
    EXPECT_EQ(max_users, 1);
    EXPECT_EQ(segment().shm_segsz, 904u);
    clear_pid();
}

TEST_F(OnlineSetup, MaxUsersZeroEndsTheConnectionBeforeAnythingIsCreated) {
    configure("max_users 0 5\n");
    // Exit code 0, not kReturned, shows that init_shm ended the connection instead of returning.
    ChildResult r = run_child([] { init_shm(); });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_FALSE(test::sem_exists(key));
    EXPECT_FALSE(test::shm_exists(key));
}

TEST_F(OnlineSetup, SemaphoreValueAboveOneIsRepairedWithALogLine) {
    configure("max_users 2\n");
    // The semaphore is created before init_shm with value 2, which would let two processes hold
    // the lock at once.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(id, 0);
    test::semun two{};
    two.val = 2;
    ASSERT_EQ(semctl(id, 0, SETVAL, two), 0);
    init_shm();
    EXPECT_NE(area.log("error.log").find("fixing semop() value for brivex 2.01rc2 bug, val was 2 now is 1"),
              std::string::npos)
        << area.log("error.log");
    // Repaired to 1, so a single brivex_lock takes it to 0.
    EXPECT_EQ(semval(), 1);
    brivex_lock();
    EXPECT_EQ(semval(), 0);
    brivex_unlock();
    clear_pid();
}

TEST_F(OnlineSetup, SlotOfADeadProcessIsReused) {
    configure("max_users 1\n");
    // A connection that dies without logging out.
    ChildResult dead = run_child([] {
        init_shm();
        // Exiting without clear_pid leaves slot 0 holding this child's pid and leaves the segment
        // in place.
        _exit(PID == 0 ? 7 : 8);
    });
    ASSERT_EQ(dead.exit_code(), 7);
    ASSERT_TRUE(test::shm_exists(key));

    // With max_users 1 the only slot belongs to the dead child, so init_shm can succeed only by
    // reusing it.
    init_shm();
    EXPECT_EQ(PID, 0);
    EXPECT_EQ(online[0].process_id, getpid());
    clear_pid();
}

TEST_F(OnlineSetup, LastOneOutRemovesSegmentAndSemaphoreNotBefore) {
    configure("max_users 4\n");
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    int devnull = open("/dev/null", O_WRONLY);
    pid_t other = start_holder(report[1], release[0], release[1], devnull);
    int32_t slot = -1;
    ASSERT_EQ(read(report[0], &slot, sizeof slot), static_cast<ssize_t>(sizeof slot));
    EXPECT_EQ(slot, 0);

    init_shm();
    // The holder has slot 0, so we get the next free one.
    EXPECT_EQ(PID, 1);
    clear_pid();
    EXPECT_TRUE(test::shm_exists(key)) << "removed while another process was attached";
    EXPECT_TRUE(test::sem_exists(key));
    EXPECT_EQ(semval(), 1);

    // Closing the last write end releases the holder; its clear_pid, now the last attachment,
    // removes both the segment and the semaphore.
    close(release[1]);
    int status = 0;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(test::shm_exists(key));
    EXPECT_FALSE(test::sem_exists(key));
    for (int fd : {report[0], report[1], release[0], devnull}) close(fd);
}

TEST_F(OnlineSetup, ClearPidLeavesASlotThatNamesAnotherProcess) {
    configure("max_users 2\n");
    init_shm();
    // Our own view of the table keeps the segment alive after we leave.
    auto* view = static_cast<onlinerec*>(shmat(shmget(key, 0, 0), nullptr, 0));
    ASSERT_NE(view, reinterpret_cast<void*>(-1));

    // Taken over (say after a ghost kill) by process 1.
    online[PID].process_id = 1;
    copy_field(online[PID].user_name, "newcomer");
    clear_pid();
    EXPECT_EQ(view[0].process_id, 1);
    EXPECT_EQ(field_view(view[0].user_name), "newcomer");

    // A slot that is still ours is zeroed.
    view[0] = onlinerec{};
    init_shm();
    ASSERT_EQ(PID, 0);
    copy_field(online[0].user_name, "me");
    clear_pid();
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&view[0]);
    // All 904 bytes are zero, so clear_pid wiped the name as well as the pid.
    EXPECT_EQ(std::count(raw, raw + sizeof(onlinerec), 0), static_cast<long>(sizeof(onlinerec)));
    shmdt(view);
}

TEST_F(OnlineSetup, ClearPidWithoutASlotIsHarmless) {
    clear_pid();
    EXPECT_EQ(online, nullptr);
    EXPECT_EQ(PID, -1);
}

TEST_F(OnlineSetup, ConcurrentConnectionsTakeDistinctSlotsAndTheExtraOneIsRefused) {
    constexpr int kUsers = 20;
    configure("max_users 20\n");
    test::write_file(area.path() + "/text/sitefull", "The site is full.\n");
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    int devnull = open("/dev/null", O_WRONLY);
    std::vector<pid_t> holders;
    // All twenty holders start at once and race for the lock; they must end up in 20 distinct
    // slots within 0..19.
    for (int i = 0; i < kUsers; ++i) holders.push_back(start_holder(report[1], release[0], release[1], devnull));

    std::set<int32_t> slots;
    for (int i = 0; i < kUsers; ++i) {
        int32_t slot = -1;
        ASSERT_EQ(read(report[0], &slot, sizeof slot), static_cast<ssize_t>(sizeof slot));
        EXPECT_GE(slot, 0);
        EXPECT_LT(slot, kUsers);
        slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(kUsers));

    // The 21st connection finds no free slot: it sends the sitefull text as a 550 reply and ends
    // the connection with exit 0.
    ChildResult extra = run_child([] { init_shm(); });
    EXPECT_EQ(extra.exit_code(), 0);
    EXPECT_EQ(extra.output, "550- The site is full.\r\n550 \r\n");

    // This releases every holder; the last one to leave removes both objects.
    close(release[1]);
    for (pid_t p : holders) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_FALSE(test::shm_exists(key));
    EXPECT_FALSE(test::sem_exists(key));
    for (int fd : {report[0], report[1], release[0], devnull}) close(fd);
}

TEST_F(OnlineSetup, NewcomerWaitingWhileTheLastOneLeavesStartsOver) {
    configure("max_users 2\n");
    init_shm();
    int old_sem = semget(key, 1, 0);
    int old_shm = shmget(key, 0, 0);
    // Holding the lock makes the newcomer's init_shm block on the semaphore.
    brivex_lock();

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t newcomer = fork();
    if (newcomer == 0) {
        close(report[0]);
        signal(SIGALRM, SIG_DFL);
        alarm(30);
        int devnull = open("/dev/null", O_WRONLY);
        static FdControlChannel channel(-1, devnull);
        set_control(&channel);
        // Forked children share no lock with the parent.
        reset_online_state();
        init_shm();
        int32_t got[3] = {PID, semget(key, 1, 0), shmget(key, 0, 0)};
        if (write(report[1], got, sizeof got) != sizeof got) _exit(2);
        // Keeps the child and its slot alive until the parent's SIGKILL.
        pause(); // until killed
        _exit(0);
    }
    close(report[1]);
    // Wait until the newcomer is queued on the semaphore we hold.
    for (int i = 0; i < 3000 && semctl(old_sem, 0, GETNCNT) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // GETNCNT counts processes blocked waiting for the value to rise; the loop above waits up to
    // about 3 s for it to reach 1.
    EXPECT_EQ(semctl(old_sem, 0, GETNCNT), 1);

    // We are the last one attached (besides nobody): leave while holding the lock.
    clear_pid();
    // Leaving also drops the held-lock state, since the semaphore it referred to is gone.
    EXPECT_FALSE(is_brivex_locked());

    int32_t got[3] = {-1, -1, -1};
    ASSERT_EQ(read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    // Removing the set woke the blocked newcomer with an error; it started over, created a fresh
    // semaphore and segment with new ids, and took slot 0.
    EXPECT_EQ(got[0], 0);
    EXPECT_GE(got[1], 0);
    EXPECT_NE(got[1], old_sem);
    EXPECT_NE(got[2], old_shm);
    EXPECT_EQ(semval(), 1);
    kill(newcomer, SIGKILL);
    waitpid(newcomer, nullptr, 0);
    close(report[0]);
}

// Each test runs attached to a two-slot table and leaves it in TearDown.
class SiteLockTest : public OnlineSite {
protected:
    void SetUp() override {
        OnlineSite::SetUp();
        configure("max_users 2\n");
        init_shm();
    }
    void TearDown() override {
        clear_pid();
        OnlineSite::TearDown();
    }
};

TEST_F(SiteLockTest, GuardHoldsTheSemaphoreForItsScope) {
    {
        SiteLock lock;
        EXPECT_TRUE(is_brivex_locked());
        EXPECT_EQ(semval(), 0);
        // release() frees the lock before the scope ends; the second block reading 0 shows that
        // the destructor then unlocked nothing more.
        lock.release();
        EXPECT_FALSE(is_brivex_locked());
        EXPECT_EQ(semval(), 1);
    }
    {
        SiteLock lock;
        EXPECT_EQ(semval(), 0);
    }
    EXPECT_FALSE(is_brivex_locked());
    EXPECT_EQ(semval(), 1);
}

TEST_F(SiteLockTest, ExcludesOtherProcessesAndIsReleasedWhenTheHolderDies) {
    int events[2];
    ASSERT_EQ(pipe(events), 0);
    pid_t holder = fork();
    if (holder == 0) {
        signal(SIGALRM, SIG_DFL);
        alarm(30);
        // The child starts with the lock free, since the parent held none at fork.
        brivex_lock();
        (void)sys_write_all(events[1], "L", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)sys_write_all(events[1], "U", 1);
        brivex_unlock();
        brivex_lock();
        // _exit without unlocking; the semaphore's undo on exit restores the value.
        _exit(0); // dies holding it
    }
    close(events[1]);
    char c = 0;
    ASSERT_EQ(read(events[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    // Blocks until the holder unlocks; the holder writes U before unlocking, so U must already be
    // in the pipe.
    brivex_lock();
    // We got in only after the holder announced its release.
    fcntl(events[0], F_SETFL, O_NONBLOCK);
    c = 0;
    // The read is non-blocking, so a missing U fails the test instead of hanging it.
    EXPECT_EQ(read(events[0], &c, 1), 1);
    EXPECT_EQ(c, 'U');
    brivex_unlock();
    waitpid(holder, nullptr, 0);
    // The holder died holding the lock; undo-on-exit gave it back.
    EXPECT_EQ(semval(), 1);
    // The lock can still be taken and given back after the holder's death.
    brivex_lock();
    brivex_unlock();
    close(events[0]);
}

TEST_F(SiteLockTest, LockingTwiceOrUnlockingUnheldIsFatal) {
    struct Case {
        void (*act)();
        const char* text;
    } cases[] = {
        {[] {
             brivex_lock();
             brivex_lock();
         },
         "ASSERT: (!is_brivex_locked()) in file pids line "},
        {[] { brivex_unlock(); }, "ASSERT: (is_brivex_locked()) in file pids line "},
    };
    for (const auto& c : cases) {
        // Each misuse runs in a child because the failed assertion ends the connection: the test
        // expects a 550 reply carrying the text, a line in error.log, and exit 0.
        ChildResult r = run_child(c.act);
        EXPECT_EQ(r.exit_code(), 0) << c.text;
        EXPECT_NE(r.output.find(std::string("550 ") + c.text), std::string::npos) << r.output;
        EXPECT_NE(area.log("error.log").find(c.text), std::string::npos);
        // The child's undo and logout left the lock free.
        EXPECT_EQ(semval(), 1);
    }
}

TEST_F(SiteLockTest, CommandLinesShowInTheSlotExceptSecretOnes) {
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"CWD /incoming\r\n", "CWD /incoming"},
        {"pass secret", "CWD /incoming"},
        {"SITE chpass bob x", "CWD /incoming"},
        {"SITE PASSWD x", "CWD /incoming"},
        {"site adduser bob x", "CWD /incoming"},
        {"SITE GADDUSER g bob x", "CWD /incoming"},
        {"PORT 1,2,3,4,5,6", "CWD /incoming"},
        {"SITE WHO", "SITE WHO"},
    };
    for (const auto& c : cases) {
        // Zeroed so that each case shows whether the call stamps the time.
        online[PID].activity_start = {0, 0};
        // Lines starting with PASS, SITE CHPASS, SITE PASSWD, SITE ADDUSER, SITE GADDUSER or PORT,
        // in any case, keep the previous action; the first line's trailing CR LF is removed; the
        // activity time is stamped for every line.
        set_current_action(c.line);
        EXPECT_EQ(field_view(online[PID].action), c.shown) << c.line;
        EXPECT_GT(online[PID].activity_start.sec, 0) << c.line;
    }
    std::string long_line(300, 'A');
    set_current_action(long_line);
    // The action field spans 256 bytes (offsets 88 to 344), so a 300-character line keeps only its
    // first 256.
    EXPECT_EQ(field_view(online[PID].action), long_line.substr(0, 256));
}

} // namespace
} // namespace brivex
