// Privileged stretches: become root for a bounded piece of work and come back.
//
// After login the process keeps the real uid 0 and runs with the user's effective
// uid. Work that needs root (logs, user files, owner changes, script starts) is done
// inside one PrivilegedStretch: asynchronous signals are held back for its length, so
// that nothing reacts to a signal while the effective uid is 0.
#pragma once

#include <sys/types.h>

namespace brivex {

// The logged-in user's uid; 0 before login. Signals are delayed only once it is set.
extern uid_t userid;

// Direction 0: delay signals and, unless the process runs under one fixed account
// (`use_owner_perms`), set the effective uid to `uid` (normally 0). Direction 1: set
// the effective uid back to `uid` (normally the one noted before) and end the delay.
// Other directions do nothing. Returns 0, or -1 when a step failed.
int sig_uid(uid_t uid, int direction);

// One privileged stretch: notes the effective uid, delays signals and becomes root;
// the destructor gives the uid back and ends the delay, on every path out. A stretch
// opened while signals are already delayed (nested in another one) leaves ending the
// delay to the stretch that began it.
class PrivilegedStretch {
public:
    PrivilegedStretch();
    ~PrivilegedStretch();
    PrivilegedStretch(const PrivilegedStretch&) = delete;
    PrivilegedStretch& operator=(const PrivilegedStretch&) = delete;

    uid_t saved_euid() const { return saved_; }

private:
    uid_t saved_;
    bool began_delay_;
};

// For tests: forgets the logged-in user.
void reset_privilege_state();

} // namespace brivex
