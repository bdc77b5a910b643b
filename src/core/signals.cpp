// Signal handlers (flags only) and the main-flow work they ask for.
#include "core/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/config.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"

namespace brivex {

volatile sig_atomic_t pending_alarm = 0;
volatile sig_atomic_t pending_pipe = 0;
volatile sig_atomic_t pending_reload = 0;
volatile sig_atomic_t pending_urgent = 0;
volatile sig_atomic_t pending_unexpected = 0;
const char* (*crash_action_text)() = nullptr;

namespace {

char crash_log_path[4200] = "";
volatile sig_atomic_t idle_handler_installed = 0;
sigset_t blocked;

constexpr int kUnexpected[] = {SIGTERM, SIGINT,  SIGQUIT, SIGTRAP, SIGABRT, SIGSYS,    SIGALRM,
                               SIGTSTP, SIGTTIN, SIGTTOU, SIGIO,   SIGXCPU, SIGXFSZ,   SIGWINCH,
                               SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};
constexpr int kCrash[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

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

// ctime(3) text without the locale and time-zone machinery, which is not safe here.
void append_ctime_utc(char* buf, size_t size, size_t& len, long t) {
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
    append_ctime_utc(line, sizeof line, len, static_cast<long>(time(nullptr)) + zonecorr);
    append(line, sizeof line, len, " [");
    append_num(line, sizeof line, len, getpid());
    append(line, sizeof line, len, "] ");
    append(line, sizeof line, len, text);
    append(line, sizeof line, len, "\n");
    int fd = open(crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t rc = write(fd, line, len);
    (void)rc;
    close(fd);
}

void crash_handler(int sig) {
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
    // Nothing of the logout can be trusted after a crash; a privileged stretch may be
    // open, so the process ends here without it.
    write_crash_line("ERROR:signal was received while we were blocking signals or while we were uid 0 -> "
                     "skipping logout procedures and stoping brivex");
    _exit(33);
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

bool install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the interrupted read must return
    return sigaction(sig, &sa, nullptr) == 0;
}

} // namespace

const sigset_t& block_sigmask() { return blocked; }

void install_idle_handler() { idle_handler_installed = 1; }

void set_crash_log_path(const char* dp) {
    size_t len = 0;
    crash_log_path[0] = '\0';
    append(crash_log_path, sizeof crash_log_path, len, dp);
    append(crash_log_path, sizeof crash_log_path, len, "/logs/error.log");
}

bool install_signal_handlers() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    sigemptyset(&blocked);
    install(SIGHUP, flag_handler);
    sigaddset(&blocked, SIGHUP);
    for (int sig : kUnexpected) {
        install(sig, flag_handler);
        sigaddset(&blocked, sig);
    }
    for (int sig : kCrash) {
        install(sig, crash_handler);
        if (sig != SIGSEGV) sigaddset(&blocked, sig);
    }
    install(SIGPIPE, flag_handler);
    sigaddset(&blocked, SIGPIPE);
    bool urg = install(SIGURG, flag_handler);
    sigaddset(&blocked, SIGURG);
    return urg;
}

void reload_config_now() {
    aclentry* entry = nullptr;
    if (getaclentry("reload_config", entry) == nullptr || entry->argument(0) == nullptr) return;
    std::string path = entry->argument(0);
    cleanup_acl();
    if (!readacl(path)) {
        reply(530, "Error reading config file");
        bx_log(LOG_TIME_PID, "error.log", "Error reading config file");
        dologout(0);
    }
}

void handle_pending_signals() {
    if (pending_unexpected) {
        int sig = pending_unexpected;
        pending_unexpected = 0;
        const char* action = crash_action_text ? crash_action_text() : "";
        if (sig == SIGTERM)
            bx_log(LOG_TIME_PID, "error.log", "WARNING : brivex was terminated from outside by other process");
        else
            bx_log(LOG_TIME_PID, "error.log", "WARNING : brivex received signal %d. Command: '%s'", sig,
                   action ? action : "");
        if (chdir("/") != 0) { /* nothing more to try */ }
        connection_lost = 1;
        dologout(-1);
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

} // namespace brivex
