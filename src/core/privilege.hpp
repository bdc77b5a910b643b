// Privileged stretches: become root for a bounded piece of work and come back.
//
// Constructing a PrivilegedStretch notes the effective uid and switches to uid 0
// (unless the process runs under one fixed account); destruction switches back on
// every path out. Signal delaying joins this guard with the signal layer.
#pragma once

#include <sys/types.h>

namespace brivex {

class PrivilegedStretch {
public:
    PrivilegedStretch();
    ~PrivilegedStretch();
    PrivilegedStretch(const PrivilegedStretch&) = delete;
    PrivilegedStretch& operator=(const PrivilegedStretch&) = delete;

    uid_t saved_euid() const { return saved_; }

private:
    uid_t saved_;
};

} // namespace brivex
