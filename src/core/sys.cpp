// System-call wrappers: EINTR and short transfers handled once, here.
#include "core/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brivex {

// With no argument (the destructor's call) this only closes; any other value is adopted after the
// old descriptor is closed, so the object never owns two.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd sys_open(const std::string& path, int flags, mode_t mode) {
    int fd;
    // O_CLOEXEC is added to whatever flags the caller passes, so the descriptor is never inherited
    // across exec; an open interrupted by a signal is retried.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

ssize_t sys_read(int fd, void* buf, size_t len) {
    ssize_t n;
    do n = ::read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t sys_read_full(int fd, void* buf, size_t len) {
    size_t got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < len) {
        // Each read retries EINTR through sys_read; a zero return is end of file, so a file
        // shorter than len gives fewer bytes rather than an error.
        ssize_t n = sys_read(fd, p + got, len - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ssize_t sys_write_all(int fd, const void* buf, size_t len) {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < len) {
        // A short write just advances `done` and loops for the rest; only EINTR is retried, and
        // any other error returns -1.
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

bool sys_read_file(const std::string& path, std::string& out, int& err, const char*& step) {
    // `step` is set before each call so that, on failure, it names the call whose errno was saved.
    step = "open";
    UniqueFd fd = sys_open(path, O_RDONLY);
    if (!fd) {
        err = errno;
        return false;
    }
    struct stat st {};
    step = "fstat";
    if (::fstat(fd.get(), &st) < 0) {
        err = errno;
        return false;
    }
    step = "read";
    // The buffer is sized from st_size: a file that grew after fstat is cut at that size, and one
    // that shrank is trimmed by the resize below.
    out.assign(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = sys_read_full(fd.get(), out.data(), out.size());
    if (n < 0) {
        err = errno;
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n));
    err = 0;
    return true;
}

std::string errno_text(int err) { return std::strerror(err); }

} // namespace brivex
