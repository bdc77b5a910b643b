// The lock file beside each user file: the process id of the one process that may
// load, change and write that user.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

UserLockTiming timing;

// What a look at the lock file found. Two looks see the same lock when the file's
// identity and its contents agree.
struct LockSeen {
    bool exists = false;
    pid_t pid = 0;      // 0 when the file holds no valid process id
    ino_t ino = 0;
    struct timespec ctime {};

    bool same_lock(const LockSeen& o) const {
        return exists && o.exists && pid == o.pid && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

pid_t parse_pid(const char* p, size_t n) {
    if (n == 0 || n > 10) return 0;
    long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return 0;
        v = v * 10 + (p[i] - '0');
    }
    return v > 0 && v <= 0x3fffffff ? static_cast<pid_t>(v) : 0;
}

LockSeen look(const std::string& path) {
    LockSeen s;
    UniqueFd fd = sys_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        // Unreadable but present still counts as a lock (with no valid holder).
        s.exists = errno != ENOENT;
        return s;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        s.exists = true;
        return s;
    }
    s.exists = true;
    s.ino = st.st_ino;
    s.ctime = st.st_ctim;
    char buf[16];
    ssize_t n = sys_read_full(fd.get(), buf, sizeof buf);
    if (n > 0) s.pid = parse_pid(buf, static_cast<size_t>(n));
    return s;
}

bool holder_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

void sleep_ms(int ms) {
    if (ms <= 0) return;
    struct timespec ts {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long long now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Puts the lock in place with its process id already inside: the id goes into a
// file of our own that is then linked to the lock's name, which fails when a lock
// exists. A waiter therefore never sees a lock without its holder's id.
// 0 locked, EEXIST another lock is there, another errno for other failures.
int create_lock(std::string_view name, const std::string& lock) {
    std::string own = datapath + "/users/." + std::string(name) + ".lock." + std::to_string(static_cast<unsigned>(::getpid()));
    std::string pid = std::to_string(static_cast<unsigned>(::getpid()));
    PrivilegedStretch root;
    {
        UniqueFd fd = sys_open(own, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        if (!fd) return errno;
        if (sys_write_all(fd.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
            int err = errno;
            if (::unlink(own.c_str()) != 0) {
                // Nothing more to do; the leftover name is reused by our next attempt.
            }
            return err;
        }
    }
    int rc = ::link(own.c_str(), lock.c_str()) == 0 ? 0 : errno;
    if (::unlink(own.c_str()) != 0 && rc == 0) {
        // The lock stands; the spare name is overwritten by our next lock.
    }
    return rc;
}

} // namespace

UserLockTiming& userlock_timing() { return timing; }

void wait_for_unlock(std::string_view name) {
    std::string lock = userlock_path(name);
    pid_t self = ::getpid();
    LockSeen first;        // the lock being waited for
    long long since = 0;   // when it was first seen
    for (;;) {
        LockSeen s = look(lock);
        if (!s.exists || s.pid == self) return;
        long long t = now_ms();
        // A lock that changed hands is a new lock: its holder gets the full wait.
        if (!s.same_lock(first)) {
            first = s;
            since = t;
        }
        long long limit = holder_alive(s.pid) ? timing.live_ms : timing.dead_ms;
        if (t - since >= limit) {
            PrivilegedStretch root;
            // Look once more, so that a lock taken meanwhile by someone else stays.
            LockSeen again = look(lock);
            if (again.same_lock(first) && ::unlink(lock.c_str()) != 0 && errno != ENOENT) {
                // Not removable: the creation attempts that follow fail and say so.
            }
            std::string shown(name);
            bx_log(LOG_TIME_PID, "error.log", " --> WARNING: Forcing unlock for %s! <--- ", shown.c_str());
            return;
        }
        sleep_ms(timing.poll_ms);
    }
}

int lock_userfile(std::string_view name) {
    if (!isuser(name)) return 1;
    std::string lock = userlock_path(name);
    // A lock that another process took meanwhile is waited for at the top: losing
    // that race is no failure. Only errors other than contention give up.
    for (int failures = 0; failures < timing.create_attempts;) {
        wait_for_unlock(name);
        LockSeen s = look(lock);
        if (s.exists && s.pid == ::getpid()) return 0;
        int rc = create_lock(name, lock);
        if (rc == 0) return 0;
        if (rc != EEXIST && ++failures < timing.create_attempts) sleep_ms(timing.retry_ms);
    }
    return 1;
}

int lockload_userfile(std::string_view name) {
    if (lock_userfile(name) != 0) return 1;
    return load_userfile(name);
}

int unlock_userfile(std::string_view name) {
    std::string lock = userlock_path(name);
    LockSeen s = look(lock);
    if (!s.exists || s.pid != ::getpid()) return 1;
    PrivilegedStretch root;
    return ::unlink(lock.c_str()) == 0 ? 0 : 1;
}

void reset_userdb_state() {
    clear_user_struct(&uf);
    clear_user_struct(&ug);
    clear_user_struct(&comp_uf);
    newusername.clear();
    defhomedir.clear();
    timing = UserLockTiming{};
}

} // namespace brivex
