/*
 * Reads the process id that a lock file names by parsing its leading digits with from_chars; any
 * failure yields 0, which callers treat as having no valid holder.
 */
#include "userdb/lockfile.hpp"

#include <fcntl.h>

#include <charconv>

#include "core/sys.hpp"

namespace brivex {

pid_t read_lock_pid(const std::string& path, bool whole) {
    UniqueFd fd = sys_open(path, O_RDONLY);
    if (!fd) return 0;
    char buf[32];
    ssize_t n = sys_read_full(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return 0;
    int pid = 0;
    auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || pid <= 0 || (whole && end != buf + n)) return 0;
    return pid;
}

} // namespace brivex
