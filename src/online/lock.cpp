// The site-wide lock: one SysV semaphore, value 1 when free.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/reply.hpp"
#include "online/ipc.hpp"
#include "online/online.hpp"

namespace brivex {

namespace online_ipc {

int semid = -1;
bool locked = false;

namespace {

// glibc leaves the semctl argument union to the caller.
union semun {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

// A new set is created exclusively by whoever finds none. Between lookup and
// creation another process may win; it then initialises its set and we only look it
// up again. The bound is for a host where sets keep vanishing under us.
constexpr int kLookupAttempts = 1000;

[[noreturn]] void semget_failed() {
    bx_log(LOG_TIME_PID, "error.log", "semget() failed");
    reply(550, "%s", "semget() failed");
    dologout(0);
}

[[noreturn]] void semctl_failed_on_create() {
    bx_log(LOG_TIME_PID, "error.log", "semctl() failed");
    reply(550, "%s", "semctl() failed");
    dologout(0);
}

[[noreturn]] void semctl_failed_on_check() {
    int err = errno;
    bx_log(LOG_TIME_PID, "error.log", "semctl() failed");
    errno = err;
    perror_reply(550, "init_semlock() -> semctl()");
    dologout(0);
}

// Creates the set when there is none. Returns its id, or -1 with errno EEXIST when
// another process created it first.
int create_set(key_t key) {
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
    if (id < 0) {
        if (errno == EEXIST) return -1;
        semget_failed();
    }
    // Until this value is set the semaphore reads 0, so anybody who found the set in
    // the meantime waits in semop instead of entering.
    semun arg{};
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) < 0) semctl_failed_on_create();
    return id;
}

} // namespace

void init_semlock(key_t key) {
    for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
        int id = semget(key, 1, 0);
        if (id < 0) {
            if (errno != ENOENT) semget_failed();
            id = create_set(key);
            if (id < 0) continue; // created by somebody else first: look it up
            semid = id;
            return;
        }
        int val = semctl(id, 0, GETVAL);
        if (val < 0) {
            // Removed by the last process leaving, between our lookup and now.
            if (errno == EIDRM || errno == EINVAL) continue;
            semctl_failed_on_check();
        }
        semid = id;
        if (val > 1) {
            // An old release could leave the value above 1, which lets two holders in.
            bx_log(LOG_TIME_PID, "error.log", "fixing semop() value for brivex 2.01rc2 bug, val was %d now is 1",
                   val);
            semun arg{};
            arg.val = 1;
            if (semctl(id, 0, SETVAL, arg) < 0) semctl_failed_on_check();
        }
        return;
    }
    semget_failed();
}

int semlock_op(int delta) {
    // The set is mode 0644: only its owner (root) may change it.
    PrivilegedStretch root;
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = static_cast<short>(delta);
    op.sem_flg = SEM_UNDO;
    while (semop(semid, &op, 1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void forget_semaphore() {
    semid = -1;
    locked = false;
}

} // namespace online_ipc

namespace {

[[noreturn]] void semop_failed(int err, const char* where) {
    bx_log(LOG_TIME_PID, "error.log", "semop() failed with errno %d", err);
    errno = err;
    perror_reply(550, where);
    dologout(0);
}

} // namespace

bool is_brivex_locked() { return online_ipc::locked; }

void brivex_lock() {
    BX_ASSERT(!is_brivex_locked(), "pids");
    int err = online_ipc::semlock_op(-1);
    if (err != 0) semop_failed(err, "brivex_lock() -> semop()");
    online_ipc::locked = true;
}

void brivex_unlock() {
    BX_ASSERT(is_brivex_locked(), "pids");
    int err = online_ipc::semlock_op(1);
    // The way out releases a held lock; this one is lost either way (undo-on-exit
    // gives it back), so forget it first or the logout would try again.
    online_ipc::locked = false;
    if (err != 0) semop_failed(err, "brivex_unlock() -> semop()");
}

} // namespace brivex
