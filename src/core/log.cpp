// Log writer.
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/privilege.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"

namespace brivex {

// Builds the prefix from `when` rather than the clock, so the result can be checked with a fixed
// time; e.g. LOG_TIME_PID for pid 4321 gives the ctime text, a blank, then "[4321  ] ".
std::string bx_log_line(int kind, long when, const std::string& text) {
    std::string line;
    if (kind == LOG_TIME || kind == LOG_TIME_PID) {
        time_t t = when;
        char stamp[64];
        if (ctime_r(&t, stamp) == nullptr) stamp[0] = '\0';
        std::string s(stamp);
        // ctime_r ends its text with '\n', which is cut so the stamp and the message share one
        // line.
        if (!s.empty() && s.back() == '\n') s.pop_back();
        line = s + " ";
        if (kind == LOG_TIME_PID) {
            char pid[32], field[16];
            std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
            std::snprintf(field, sizeof field, "[%-6.6s] ", pid);
            line += field;
        }
    }
    line += text;
    line += '\n';
    return line;
}

void bx_vlog(int kind, const char* name, const char* fmt, va_list ap) {
    long when = site_now();
    char buf[8192];
    // Longer messages are cut to 8191 characters by vsnprintf.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string line = bx_log_line(kind, when, buf);

    PrivilegedStretch root;
    // Created 0644 whatever the umask: other tools and the site's scripts read these.
    UniqueFd fd = sys_open(datapath + "/logs/" + name, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return; // a log that cannot be opened is skipped
    struct stat st {};
    // Only an empty file is corrected, so a file just created under a stricter umask gets 0644,
    // while an existing log keeps whatever mode it has.
    if (fstat(fd.get(), &st) == 0 && st.st_size == 0 && (st.st_mode & 07777) != 0644) (void)fchmod(fd.get(), 0644);
    (void)sys_write_all(fd.get(), line.data(), line.size());
}

void bx_log(int kind, const char* name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bx_vlog(kind, name, fmt, ap);
    va_end(ap);
}

} // namespace brivex
