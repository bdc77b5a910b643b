// The system-call layer: EINTR retries, short reads and writes, close-on-exec, and
// move-only owners for descriptors. Handlers use these instead of raw calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace brivex {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added and EINTR retried.
UniqueFd sys_open(const std::string& path, int flags, mode_t mode = 0);

// read(2) retried on EINTR. Returns what read returns.
ssize_t sys_read(int fd, void* buf, size_t len);

// Reads until `len` bytes or end of file; returns the bytes read, or -1 on error.
ssize_t sys_read_full(int fd, void* buf, size_t len);

// Writes all bytes, retrying on EINTR and short writes. Returns len, or -1 on error.
ssize_t sys_write_all(int fd, const void* buf, size_t len);

// Reads a whole file whose size is taken from the open handle. Returns false on any
// failure and leaves `err` with errno of the failing step and `step` naming it
// ("open", "fstat", "read").
bool sys_read_file(const std::string& path, std::string& out, int& err, const char*& step);

// strerror(3) as a std::string.
std::string errno_text(int err);

} // namespace brivex
