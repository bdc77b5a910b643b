// Script runner: process start, identity drop, pipe reading, reaping.
#include "scripts/popen.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string_view>

#include "core/privilege.hpp"
#include "core/session.hpp"
#include "scripts/environ.hpp"

namespace brivex {

namespace {

// Everything the child needs, prepared before the fork so that the child only makes
// async-signal-safe calls (no allocation) between fork and exec.
struct ChildPlan {
    const char* path;
    char* const* argv;
    uid_t uid;
    gid_t gid;
    // Both pipe ends: the child closes rd and makes wr its standard output and standard error.
    int rd;
    int wr;
    // Exclusive upper bound of the one-by-one close loop, taken from open_file_limit.
    int maxfd;
};

int open_file_limit() {
    // Bounds the fallback close loop: an unlimited or larger limit becomes 1048576 descriptors.
    constexpr rlim_t kCap = 1 << 20;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kCap)
        return static_cast<int>(kCap);
    return static_cast<int>(rl.rlim_cur);
}

void close_from(int first, int maxfd) {
    // One call closes everything from first upward; only if close_range fails are descriptors
    // closed one by one below maxfd.
    if (close_range(static_cast<unsigned>(first), UINT_MAX, 0) == 0) return;
    for (int fd = first; fd < maxfd; ++fd) close(fd);
}

// All three user ids and all three group ids become the noted ones, and a child that
// is not root must not be able to become root again.
bool drop_identity(uid_t uid, gid_t gid) {
    // Groups first: once the user ids are no longer root, changing the group ids would be refused.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
    if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid) return false;
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) return false;
    // A successful seteuid(0) means root could be regained, so the drop counts as failed; for uid
    // 0 this test is skipped.
    if (uid != 0 && seteuid(0) == 0) return false;
    return true;
}

[[noreturn]] void exec_child(const ChildPlan& p) {
    // The server's handlers must not run in the child.
    sigset_t all;
    sigfillset(&all);
    // Everything stays blocked until the signal state is reset just before execve.
    sigprocmask(SIG_SETMASK, &all, nullptr);

    // The child only writes; it keeps no copy of the read end.
    close(p.rd);
    int out = p.wr;
    if (out <= STDERR_FILENO) { // dup2 onto itself would keep close-on-exec
        // F_DUPFD returns the lowest free descriptor above 2 with close-on-exec cleared, so both
        // dup2 calls below copy a distinct descriptor.
        out = fcntl(p.wr, F_DUPFD, STDERR_FILENO + 1);
        if (out < 0) _exit(1);
    }
    // Descriptors made by dup2 do not have close-on-exec set, so stdout and stderr both reach the
    // pipe after exec.
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(1);
    // The script runs with no standard input.
    close(STDIN_FILENO);
    // Also closes the original write end and any copy of it, leaving stdout and stderr as the
    // child's only open descriptors.
    close_from(STDERR_FILENO + 1, p.maxfd);

    if (!drop_identity(p.uid, p.gid)) _exit(1);

    // A script gets a plain signal state: a SIGPIPE left ignored by an upload would
    // let a script write on for ever into a closed pipe.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // sigaction fails for signals that cannot be caught; those failures are ignored.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // The script gets the process environment as load_environ left it.
    execve(p.path, p.argv, environ);
    // A failed exec looks to the parent like a script exiting with code 1.
    _exit(1);
}

} // namespace

ScriptOutput::ScriptOutput(ScriptOutput&& o) noexcept
    : fd_(std::move(o.fd_)), pid_(std::exchange(o.pid_, -1)), buf_(o.buf_), pos_(std::exchange(o.pos_, 0)),
      len_(std::exchange(o.len_, 0)), eof_(std::exchange(o.eof_, false)) {}

ScriptOutput& ScriptOutput::operator=(ScriptOutput&& o) noexcept {
    if (this != &o) {
        // The current child is reaped before another is taken over, so none is left unwaited.
        if (valid()) close();
        fd_ = std::move(o.fd_);
        pid_ = std::exchange(o.pid_, -1);
        buf_ = o.buf_;
        pos_ = std::exchange(o.pos_, 0);
        len_ = std::exchange(o.len_, 0);
        eof_ = std::exchange(o.eof_, false);
    }
    return *this;
}

ScriptOutput::~ScriptOutput() {
    if (valid()) close();
}

bool ScriptOutput::fill() {
    if (eof_ || !fd_) return false;
    ssize_t n = sys_read(fd_.get(), buf_.data(), buf_.size());
    // A read error is treated as end of output.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
}

// Returns false only when no byte was left; a last line without "\n" still returns true.
bool ScriptOutput::read_line(std::string& line, size_t max) {
    line.clear();
    size_t total = 0; // length of the line as the script wrote it
    bool any = false;
    while (pos_ < len_ || fill()) {
        any = true;
        const char* start = buf_.data() + pos_;
        size_t avail = len_ - pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - start) : avail;
        // Characters past max are consumed but dropped, so the next call starts after the newline:
        // with max 4, "abcdef\n" gives "abcd".
        if (line.size() < max) line.append(start, std::min(take, max - line.size()));
        total += take;
        pos_ += take;
        if (nl != nullptr) {
            ++pos_;
            // A trailing '\r' is stripped only when nothing was cut: "ab\r\n" gives "ab".
            if (total <= max && !line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }
    return any;
}

void ScriptOutput::drain() {
    while (fill()) pos_ = len_;
}

ScriptStatus ScriptOutput::close() {
    ScriptStatus st;
    if (!valid()) return st;
    // The read end is closed before waiting, so a script still writing gets SIGPIPE or EPIPE
    // instead of blocking, and the wait can end.
    fd_.reset();
    pos_ = len_ = 0;
    eof_ = false;

    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGQUIT);
    sigaddset(&hold, SIGHUP);
    // These signals stay blocked only while waiting and are restored afterwards.
    sigprocmask(SIG_BLOCK, &hold, &old);
    int ws = 0;
    pid_t r;
    do {
        // Retried when a signal interrupts the wait.
        r = waitpid(pid_, &ws, 0);
    } while (r < 0 && errno == EINTR);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    pid_ = -1;

    if (r < 0) {
        st.how = ScriptStatus::WAIT_FAILED;
    } else if (WIFEXITED(ws)) {
        st.how = ScriptStatus::EXITED;
        st.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        st.how = ScriptStatus::SIGNALED;
        st.code = WTERMSIG(ws);
    } else {
        st.how = ScriptStatus::WAIT_FAILED;
    }
    return st;
}

ScriptOutput brivex_args_popen(const std::string& path, const std::vector<std::string>& argv) {
    // Only re-puts SECTION; the user entries are whatever load_environ(1) last set.
    load_environ(0);
    std::vector<char*> av;
    // With an empty argv the path itself becomes argv[0].
    if (argv.empty()) av.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const int maxfd = open_file_limit();
    // Taken before the privileged stretch; the child drops to this group.
    const gid_t gid = getegid();
    // Effective root after a login as someone else means the caller is inside a
    // privileged stretch; the script would inherit root.
    if (!use_owner_perms && userid != 0 && geteuid() == 0) {
        errno = EPERM;
        return {};
    }

    int fds[2];
    // Both ends are close-on-exec, so the script keeps only the copies made by dup2.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    UniqueFd rd(fds[0]), wr(fds[1]);

    pid_t pid;
    int err;
    {
        // The fork happens inside the stretch, and the child drops to saved_euid(); errno is saved
        // before the stretch ends, so the value reported is fork's.
        PrivilegedStretch stretch;
        const ChildPlan plan{path.c_str(), av.data(), stretch.saved_euid(), gid, fds[0], fds[1], maxfd};
        pid = fork();
        if (pid == 0) exec_child(plan);
        err = errno;
    }
    // The parent closes its write end, so end of file arrives once the script's copies are closed.
    wr.reset();
    if (pid < 0) {
        rd.reset();
        errno = err;
        return {};
    }
    return ScriptOutput(std::move(rd), pid);
}

ScriptOutput brivex_popen(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return brivex_args_popen(path, argv);
}

std::vector<std::string> tokenize_script_words(const std::string& command, const std::vector<std::string>& more) {
    std::vector<std::string> words;
    auto split = [&words](const std::string& text) {
        // Each text is cut at kTokenTextMax characters, and the word count stops at kTokenWordsMax
        // across all texts.
        std::string_view v(text.data(), std::min(text.size(), kTokenTextMax));
        size_t i = 0;
        while (i < v.size() && words.size() < kTokenWordsMax) {
            while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
            size_t j = i;
            while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
            // Runs of blanks and tabs give no empty words: "  a\t b " gives "a" and "b".
            if (j > i) words.emplace_back(v.substr(i, j - i));
            i = j;
        }
    };
    split(command);
    for (const std::string& m : more) split(m);
    return words;
}

ScriptOutput brivex_tokenize_popen(const std::string& command, const std::vector<std::string>& more) {
    std::vector<std::string> words = tokenize_script_words(command, more);
    if (words.empty()) {
        errno = ENOENT;
        return {};
    }
    // The first word is both the program path and argv[0].
    std::string path = words.front();
    return brivex_args_popen(path, words);
}

int ftpd_pclose(ScriptOutput& stream) {
    ScriptStatus st = stream.close();
    switch (st.how) {
    case ScriptStatus::EXITED: return st.code;
    // A script killed by a signal returns 0, the same as exit code 0; a failed wait gives -1.
    case ScriptStatus::SIGNALED: return 0;
    default: return -1;
    }
}

} // namespace brivex
