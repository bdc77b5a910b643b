// The privilege protocol: sig_uid and the guard built on it.
#include "core/privilege.hpp"

#include <unistd.h>

#include "core/session.hpp"
#include "core/signals.hpp"

namespace brivex {

uid_t userid = 0;

int sig_uid(uid_t uid, int direction) {
    int rc = 0;
    if (direction == 0) {
        if (delay_signaling() != 0) rc = -1;
        if (!use_owner_perms && seteuid(uid) != 0) rc = -1;
    } else if (direction == 1) {
        if (!use_owner_perms && seteuid(uid) != 0) rc = -1;
        if (enable_signaling() != 0) rc = -1;
    }
    return rc;
}

PrivilegedStretch::PrivilegedStretch() : saved_(geteuid()), began_delay_(false) {
    bool delayed_before = signals_delayed();
    // A failed switch leaves us unprivileged: the work that follows then fails its own
    // permission checks, which is the safe way to fail.
    sig_uid(0, 0);
    began_delay_ = !delayed_before && signals_delayed();
}

PrivilegedStretch::~PrivilegedStretch() {
    // Only the stretch that began the delay ends it. Under one fixed account the euid
    // cannot tell a nested stretch from the outer one, and a stretch entered before
    // login delayed nothing even if the login happened inside it.
    bool restored = began_delay_ ? sig_uid(saved_, 1) == 0 : (use_owner_perms || seteuid(saved_) == 0);
    // Never go on as root by mistake.
    if (!restored && !use_owner_perms && geteuid() != saved_) _exit(33);
}

void reset_privilege_state() { userid = 0; }

} // namespace brivex
