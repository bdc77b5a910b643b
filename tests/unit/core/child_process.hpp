// Runs a piece of a test in a forked child: for code that ends the process, changes
// its uids or installs signal handlers, none of which may leak into the test runner.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace brivex::test {

// Both ends of a pipe, closed on destruction.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_read() {
        if (fds[0] >= 0) close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    // Everything written until every write end is closed.
    std::string drain() {
        close_write();
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// What a child reports back: failed checks, one per line.
class ChildChecks {
public:
    explicit ChildChecks(int fd) : fd_(fd) {}
    void check(bool ok, const std::string& what) {
        if (ok) return;
        std::string line = what + "\n";
        ssize_t rc = write(fd_, line.data(), line.size());
        static_cast<void>(rc);
    }

private:
    int fd_;
};

class ChildProcess {
public:
    // Forks and runs body(checks) in the child, which then ends with status 0 unless
    // the body ended it first.
    template <class Body>
    explicit ChildProcess(Body body) {
        std::fflush(nullptr); // buffered output of the runner must not be written twice
        pid_ = fork();
        if (pid_ == 0) {
            notes_.close_read();
            ChildChecks checks(notes_.write_end());
            body(checks);
            _exit(0);
        }
        if (pid_ < 0) ADD_FAILURE() << "fork failed";
        notes_.close_write();
    }
    ~ChildProcess() {
        if (pid_ > 0) wait();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True once the child has ended (its status is kept).
    bool ended() {
        if (done_) return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
        return done_;
    }

    // Waits for the end (a child still running after the time limit is killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!ended()) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "child " << pid_ << " did not end; killed";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                done_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!drained_) notes = notes_.drain();
        drained_ = true;
        return status_;
    }

    // Exit code, or -1 when the child did not exit normally.
    int exit_code() {
        int st = wait();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string notes; // the child's failed checks, after wait()

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
    bool drained_ = false;
    Pipe notes_;
};

} // namespace brivex::test
