// Whole-file saves that never leave a short or mixed file: a temporary file beside
// the target, written, flushed, renamed over the target, and the directory flushed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/sys.hpp"

namespace brivex {

// One save in progress. The temporary file is created by the constructor and
// removed by the destructor unless commit() renamed it into place, so every early
// return of the caller cleans up. A temporary that could not be created is never
// removed: whatever holds that name is not ours. The caller keeps whatever
// privileges the directory needs for the whole life of the object. Steps, in order:
// set_owner / set_mode (optional), write, commit.
class AtomicFile {
public:
    // Creates `temp` (mode 0600, truncated when a leftover of that name exists,
    // never through a symbolic link) for a later rename over `target`. `temp` must
    // lie in the target's directory, or the rename is not atomic.
    AtomicFile(std::string target, std::string temp);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Whether the temporary file was created; otherwise open_error() holds errno.
    bool is_open() const { return fd_.valid(); }
    int open_error() const { return open_error_; }
    const std::string& temp_path() const { return temp_; }

    // Owner and mode of the new file, put on the temporary before anything is
    // written, so the target never shows with other ones. False when the call
    // failed; the save may go on.
    bool set_owner(uid_t uid, gid_t gid);
    bool set_mode(mode_t mode);

    // Writes `text`, flushes it to disk and closes the temporary. False when any
    // of these failed.
    bool write(std::string_view text);

    // Renames the temporary over the target, then flushes the directory so that
    // the rename survives a crash (a directory that cannot be flushed is no
    // failure: the rename has happened). Returns 0, or errno of the failed rename;
    // the temporary then stays until discard() or the destructor.
    int commit();

    // Removes the temporary now. Returns 0, or errno of the failed unlink. Does
    // nothing after a commit or an earlier discard.
    int discard();

private:
    std::string target_;
    std::string temp_;
    UniqueFd fd_;
    int open_error_ = 0;
    bool armed_ = false; // the temporary exists and is ours to remove
};

} // namespace brivex
