// Whole-file saves through a flushed temporary file and a rename.
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace brivex {

namespace {

std::string parent_dir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

AtomicFile::AtomicFile(std::string target, std::string temp) : target_(std::move(target)), temp_(std::move(temp)) {
    fd_ = sys_open(temp_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd_) {
        armed_ = true;
    } else {
        open_error_ = errno;
    }
}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::set_owner(uid_t uid, gid_t gid) { return fd_ && ::fchown(fd_.get(), uid, gid) == 0; }

bool AtomicFile::set_mode(mode_t mode) { return fd_ && ::fchmod(fd_.get(), mode) == 0; }

bool AtomicFile::write(std::string_view text) {
    if (!fd_) return false;
    bool ok = sys_write_all(fd_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd_.get()) == 0;
    // A failed close can be the first report of a failed write (NFS, quotas).
    return ::close(fd_.release()) == 0 && ok;
}

int AtomicFile::commit() {
    if (!armed_) return ENOENT;
    fd_.reset();
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    armed_ = false;
    UniqueFd dir = sys_open(parent_dir(target_), O_RDONLY | O_DIRECTORY);
    if (dir && ::fsync(dir.get()) != 0) {
        // Only the rename's durability is in doubt; the new content is in place.
    }
    return 0;
}

int AtomicFile::discard() {
    fd_.reset();
    if (!armed_) return 0;
    armed_ = false;
    return ::unlink(temp_.c_str()) == 0 ? 0 : errno;
}

} // namespace brivex
