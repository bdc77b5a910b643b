// Privileged-stretch guard.
#include "core/privilege.hpp"

#include <unistd.h>

#include "core/session.hpp"

namespace brivex {

PrivilegedStretch::PrivilegedStretch() : saved_(geteuid()) {
    if (!use_owner_perms && saved_ != 0) (void)seteuid(0);
}

PrivilegedStretch::~PrivilegedStretch() {
    if (!use_owner_perms && geteuid() != saved_) (void)seteuid(saved_);
}

} // namespace brivex
