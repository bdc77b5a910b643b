// Lock files that hold their owner's process id.
#pragma once

#include <sys/types.h>

#include <string>

namespace brivex {

// The process id written in the lock file at `path` (at most 31 characters are read):
// 0 when the file cannot be read or does not begin with a positive number. With
// `whole`, the number must also be all the file holds.
pid_t read_lock_pid(const std::string& path, bool whole);

} // namespace brivex
