// Helpers for online-table tests: a throwaway site with its own IPC key (never the
// default one), cleanup of every semaphore set and segment under it, and running
// code that may end the connection in a forked child.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <string>

#include "../support.hpp"
#include "config/config.hpp"
#include "core/control.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "online/online.hpp"

namespace brivex::test {

union semun {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

inline bool sem_exists(key_t key) { return semget(key, 1, 0) >= 0; }
inline bool shm_exists(key_t key) { return shmget(key, 0, 0) >= 0; }

inline void remove_ipc(key_t key) {
    int sem = semget(key, 1, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
    int shm = shmget(key, 0, 0);
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
}

// A key of our own: random, not the default, with nothing under it or the next key.
inline key_t fresh_key() {
    std::random_device rd;
    for (;;) {
        key_t k = static_cast<key_t>(0x5A000000u | (rd() & 0x00FFFFF0u));
        if (k == kDefaultIpcKey || k + 1 == kDefaultIpcKey) continue;
        if (sem_exists(k) || shm_exists(k) || shm_exists(k + 1)) continue;
        return k;
    }
}

struct ChildResult {
    int status = -1;     // raw wait status
    std::string output;  // everything the child replied
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Exit code of a child whose function returned instead of ending the connection.
inline constexpr int kReturned = 100;

// Runs `fn` in a child whose control connection is a pipe back to us; returns its
// replies and wait status. A child that dologout()s exits with the logout status.
template <class F>
ChildResult run_child(F fn) {
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        signal(SIGALRM, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        alarm(30);
        static FdControlChannel channel(-1, p[1]);
        set_control(&channel);
        reset_reply_state();
        fn();
        reply_flush();
        _exit(kReturned);
    }
    close(p[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// A site with its own key, a data area for logs and a configuration of `lines`.
class OnlineSite : public ::testing::Test {
protected:
    void SetUp() override {
        reset_online_state();
        cleanup_acl();
        key = fresh_key();
        authuser = "*";
        remotehost = "client.example";
        zonecorr = 0;
    }
    void TearDown() override {
        reset_online_state();
        cleanup_acl();
        remove_ipc(key);
        remove_ipc(key + 1);
    }
    // Writes and loads a configuration with our key and the given lines.
    void configure(const std::string& lines) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(key));
        std::string conf = area.path() + "/brivex.conf";
        write_file(conf, std::string("ipc_key ") + hex + "\n" + lines);
        cleanup_acl();
        ASSERT_EQ(readacl(conf), 1);
    }
    int semval() const { return semctl(semget(key, 1, 0), 0, GETVAL); }

    DataArea area;
    key_t key = 0;
};

} // namespace brivex::test
