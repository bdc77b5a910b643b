// Privileged-stretch guard.
#include "core/privilege.hpp"

#include <unistd.h>

#include "core/session.hpp"

namespace brivex {

PrivilegedStretch::PrivilegedStretch() : saved_(geteuid()) {
    // A failed switch leaves us unprivileged: the work that follows then fails its own
    // permission checks, which is the safe way to fail.
    if (!use_owner_perms && saved_ != 0 && seteuid(0) != 0) return;
}

PrivilegedStretch::~PrivilegedStretch() {
    if (!use_owner_perms && geteuid() != saved_ && seteuid(saved_) != 0) _exit(33); // never go on as root by mistake
}

} // namespace brivex
