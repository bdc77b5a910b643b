// Signal handlers (flags only), the delay of signals around privileged stretches, and
// the main-flow work the flags ask for.
#include "core/signals.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/config.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "messages/color.hpp"

namespace brivex {

volatile sig_atomic_t pending_alarm = 0;
volatile sig_atomic_t pending_pipe = 0;
volatile sig_atomic_t pending_reload = 0;
volatile sig_atomic_t pending_urgent = 0;
volatile sig_atomic_t pending_unexpected = 0;
const char* (*crash_action_text)() = nullptr;

namespace {

volatile sig_atomic_t delaying = 0;
sigset_t saved_mask;
// Set while a delay/enable diagnostic is being logged: the log writer opens a stretch
// of its own, which must not report the same fault again.
bool reporting = false;

char crash_log_path[4200] = "";
volatile long crash_utc_offset = 0; // local time minus UTC, for crash time stamps
volatile sig_atomic_t idle_handler_installed = 0;

constexpr int kHeldBack[] = {SIGHUP,  SIGTERM, SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGFPE,  SIGKILL,
                             SIGBUS,  SIGSYS,  SIGALRM, SIGSTOP, SIGTSTP,   SIGTTIN, SIGTTOU, SIGIO,   SIGXCPU,
                             SIGXFSZ, SIGWINCH, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGPIPE, SIGURG};
constexpr int kUnexpected[] = {SIGTERM, SIGINT,  SIGQUIT, SIGTRAP, SIGABRT, SIGSYS,    SIGALRM,
                               SIGTSTP, SIGTTIN, SIGTTOU, SIGIO,   SIGXCPU, SIGXFSZ,   SIGWINCH,
                               SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};
constexpr int kCrash[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

constexpr const char* kSkippingLogout =
    "ERROR:signal was received while we were blocking signals or while we were uid 0 -> "
    "skipping logout procedures and stoping brivex";

// --- async-signal-safe pieces for the crash handler ---

void append(char* buf, size_t size, size_t& len, const char* s) {
    while (*s && len + 1 < size) buf[len++] = *s++;
    buf[len] = '\0';
}

void append_num(char* buf, size_t size, size_t& len, long v, int width = 0, char fill = ' ') {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do tmp[n++] = static_cast<char>('0' + u % 10);
    while ((u /= 10) != 0 && n < 22);
    if (neg) tmp[n++] = '-';
    while (n < width && n < 23) tmp[n++] = fill;
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    append(buf, size, len, out);
}

// ctime(3) text without the locale and time-zone machinery, which is not safe here;
// `t` is already shifted to local time.
void append_ctime(char* buf, size_t size, size_t& len, long t) {
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long z = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --z;
    }
    const char* wday = days[((z % 7) + 7) % 7];
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    append(buf, size, len, wday);
    append(buf, size, len, " ");
    append(buf, size, len, months[m - 1]);
    append(buf, size, len, " ");
    append_num(buf, size, len, d, 2);
    append(buf, size, len, " ");
    append_num(buf, size, len, secs / 3600, 2, '0');
    append(buf, size, len, ":");
    append_num(buf, size, len, secs / 60 % 60, 2, '0');
    append(buf, size, len, ":");
    append_num(buf, size, len, secs % 60, 2, '0');
    append(buf, size, len, " ");
    append_num(buf, size, len, y);
}

void write_crash_line(const char* text) {
    if (crash_log_path[0] == '\0') return;
    char line[1024];
    size_t len = 0;
    line[0] = '\0';
    append_ctime(line, sizeof line, len, static_cast<long>(time(nullptr)) + zonecorr + crash_utc_offset);
    // The same "[%-6.6s] " pid field as every other log line.
    char pid[24];
    size_t pid_len = 0;
    append_num(pid, sizeof pid, pid_len, getpid());
    pid[6] = '\0';
    append(line, sizeof line, len, " [");
    size_t field_start = len;
    append(line, sizeof line, len, pid);
    while (len - field_start < 6) append(line, sizeof line, len, " ");
    append(line, sizeof line, len, "] ");
    append(line, sizeof line, len, text);
    append(line, sizeof line, len, "\n");
    // Plain system calls: nothing that allocates or locks may run here.
    int fd = open(crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t rc = write(fd, line, len);
    static_cast<void>(rc);
    close(fd);
}

// A fault of our own (or a crash signal sent from outside): nothing in the process can
// be trusted any more, so no logout procedure runs, however the Part's unexpected
// signals are handled. Inside a privileged stretch the exit status is 33 as for every
// signal there; outside one it is 255, the status of a connection that was lost.
void crash_handler(int sig) {
    bool privileged = delaying || geteuid() == 0;
    // The log belongs to root; the real uid 0 lets us back, and we never return.
    if (!use_owner_perms && geteuid() != 0) {
        int rc = seteuid(0);
        static_cast<void>(rc);
    }
    char text[600];
    size_t len = 0;
    text[0] = '\0';
    const char* action = crash_action_text ? crash_action_text() : nullptr;
    if (sig == SIGSEGV) {
        if (action) {
            append(text, sizeof text, len, "ERROR : brivex crashed while processing ");
            append(text, sizeof text, len, action);
            append(text, sizeof text, len, " !!! please report this to the developers ASAP");
        } else {
            append(text, sizeof text, len, "ERROR : brivex crashed while initializing");
        }
    } else {
        append(text, sizeof text, len, "WARNING : brivex received signal ");
        append_num(text, sizeof text, len, sig);
        append(text, sizeof text, len, ". Command: '");
        append(text, sizeof text, len, action ? action : "");
        append(text, sizeof text, len, "'");
    }
    write_crash_line(text);
    if (privileged) {
        write_crash_line(kSkippingLogout);
        _exit(33);
    }
    _exit(255);
}

void flag_handler(int sig) {
    switch (sig) {
    case SIGPIPE: pending_pipe = 1; break;
    case SIGHUP: pending_reload = 1; break;
    case SIGURG: pending_urgent = 1; break;
    case SIGALRM:
        if (idle_handler_installed) {
            pending_alarm = 1;
            break;
        }
        pending_unexpected = sig;
        break;
    default: pending_unexpected = sig; break;
    }
}

bool install(int sig, void (*handler)(int), int flags = 0) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = flags; // no SA_RESTART: the interrupted read must return
    return sigaction(sig, &sa, nullptr) == 0;
}

// Room for the crash handler when the fault was a stack overflow.
void install_crash_stack() {
    static char stack_area[64 * 1024];
    stack_t ss {};
    ss.ss_sp = stack_area;
    ss.ss_size = sizeof stack_area;
    sigaltstack(&ss, nullptr);
}

// Crash lines cannot ask the time-zone machinery; they use the offset noted here, kept
// fresh at every safe point so that a change of daylight saving time is followed.
void note_utc_offset() {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) crash_utc_offset = local.tm_gmtoff;
}

int change_mask(int how, const sigset_t* set, sigset_t* old) {
    if (sigprocmask(how, set, old) == 0) return 0;
    syslog(LOG_ERR, "sigprocmask: %m");
    return -1;
}

// Everything but the crash signals, whose handler must stay reachable.
sigset_t all_but_crash() {
    sigset_t set;
    sigfillset(&set);
    for (int sig : kCrash) sigdelset(&set, sig);
    return set;
}

void report(const char* text) {
    if (reporting) return;
    reporting = true;
    bx_log(LOG_TIME_PID, "error.log", "%s", text);
    reporting = false;
}

// Root work was begun without the protocol: nothing done as root from here on can be
// trusted to be what the code meant.
[[noreturn]] void unprotected_root(const char* text, int line, const char* function) {
    delaying = 1;
    report(text);
    my_assert_fail("geteuid() != 0 || delaying", "sigfix", line, function);
}

} // namespace

const sigset_t& block_sigmask() {
    static const sigset_t mask = [] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kHeldBack) sigaddset(&set, sig);
        return set;
    }();
    return mask;
}

bool signals_delayed() { return delaying != 0; }

int delay_signaling() {
    if (use_owner_perms) {
        if (delaying) return 0;
        if (change_mask(SIG_BLOCK, &block_sigmask(), &saved_mask) != 0) return -1;
        delaying = 1;
        return 0;
    }
    if (userid == 0) return 0;
    if (geteuid() != 0) {
        if (delaying) {
            report("called delay_signaling again without calling enable_signaling");
            return 0;
        }
        if (change_mask(SIG_BLOCK, &block_sigmask(), &saved_mask) != 0) return -1;
        delaying = 1;
        return 0;
    }
    if (!delaying)
        unprotected_root("delay_signaling was called with euid=0, but delaying wasnt turned on !!!", __LINE__,
                         "delay_signaling");
    return 0;
}

int enable_signaling() {
    if (use_owner_perms) {
        if (!delaying) return 0; // no mask was saved to go back to
        delaying = 0;
        return change_mask(SIG_SETMASK, &saved_mask, nullptr);
    }
    if (userid == 0) return 0;
    if (geteuid() != 0) {
        if (!delaying) {
            report("called enable_signaling again without calling delay_signaling");
            return 0;
        }
        // Cleared first: a held signal delivered by the unmask finds no stretch open.
        delaying = 0;
        return change_mask(SIG_SETMASK, &saved_mask, nullptr);
    }
    if (!delaying)
        unprotected_root("enable_signaling was called with euid=0, but delaying wasnt turned on !!!", __LINE__,
                         "enable_signaling");
    return 0;
}

void install_idle_handler() { idle_handler_installed = 1; }

void check_sigalrm() {
    sigset_t now;
    if (change_mask(SIG_BLOCK, nullptr, &now) != 0 || sigismember(&now, SIGALRM) != 1) return;
    bx_log(LOG_TIME_PID, "error.log",
           "ALRM is BLOCKED !!! fixing... maybe we should clean all blocks on brivex start, report this to bx devs");
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    change_mask(SIG_UNBLOCK, &alrm, nullptr);
}

void set_crash_log_path(const char* dp) {
    size_t len = 0;
    crash_log_path[0] = '\0';
    append(crash_log_path, sizeof crash_log_path, len, dp);
    append(crash_log_path, sizeof crash_log_path, len, "/logs/error.log");
    note_utc_offset();
}

bool install_signal_handlers() {
    sigset_t none;
    sigemptyset(&none);
    change_mask(SIG_SETMASK, &none, nullptr);
    install(SIGHUP, flag_handler);
    for (int sig : kUnexpected) install(sig, flag_handler);
    install_crash_stack();
    for (int sig : kCrash) install(sig, crash_handler, SA_ONSTACK);
    install(SIGPIPE, flag_handler);
    return install(SIGURG, flag_handler);
}

void reload_config_now() {
    aclentry* entry = nullptr;
    if (getaclentry("reload_config", entry) == nullptr || entry->argument(0) == nullptr) return;
    sigset_t quiet = all_but_crash(), before;
    change_mask(SIG_BLOCK, &quiet, &before);
    // The argument goes with the store that is about to be emptied.
    std::unique_ptr<char, decltype(&std::free)> copy(strdup(entry->argument(0)), &std::free);
    std::string path = copy ? copy.get() : "/etc/brivex.conf";
    cleanup_acl();
    if (!readacl(path)) {
        reply(530, "%s", color_literal("Error reading config file").c_str());
        bx_log(LOG_TIME_PID, "error.log", "Error reading config file");
        dologout(LOGOUT_OK);
    }
    change_mask(SIG_SETMASK, &before, nullptr);
}

// An unexpected signal, seen at a safe point of the main flow.
[[noreturn]] static void unexpected_signal(int sig) {
    sigset_t quiet = all_but_crash();
    change_mask(SIG_BLOCK, &quiet, nullptr);
    if (sig == SIGTERM) {
        bx_log(LOG_TIME_PID, "error.log", "WARNING : brivex was terminated from outside by other process");
    } else {
        const char* action = crash_action_text ? crash_action_text() : nullptr;
        bx_log(LOG_TIME_PID, "error.log", "WARNING : brivex received signal %d. Command: '%s'", sig,
               action ? action : "");
    }
    // Before login the process is root by design; after it, root outside a stretch (or
    // a stretch still open) means the logout cannot be trusted to run safely.
    bool privileged = delaying || (userid != 0 && !use_owner_perms && geteuid() == 0);
    if (privileged) {
        bx_log(LOG_TIME_PID, "error.log", "%s", kSkippingLogout);
        _exit(33);
    }
    if (chdir("/") != 0) { /* the logout does not need it */ }
    signal(SIGABRT, SIG_DFL);
    signal(SIGILL, SIG_DFL);
    connection_lost = 1;
    dologout(LOGOUT_LOST);
}

void handle_pending_signals() {
    note_utc_offset();
    if (pending_unexpected) {
        int sig = pending_unexpected;
        pending_unexpected = 0;
        unexpected_signal(sig);
    }
    if (pending_alarm) {
        pending_alarm = 0;
        toolong();
    }
    if (pending_pipe) {
        pending_pipe = 0;
        lostconn();
    }
    if (pending_reload) {
        pending_reload = 0;
        reload_config_now();
    }
}

void reset_signal_state() {
    if (delaying) sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    delaying = 0;
    reporting = false;
    idle_handler_installed = 0;
    pending_alarm = 0;
    pending_pipe = 0;
    pending_reload = 0;
    pending_urgent = 0;
    pending_unexpected = 0;
}

} // namespace brivex
