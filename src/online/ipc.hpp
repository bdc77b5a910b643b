// Internals shared by the online-table files: the semaphore set in use and the raw
// lock operation that set-up and leaving need without the fatal error handling.
#pragma once

#include <sys/types.h>

namespace brivex::online_ipc {

// The semaphore set of the site-wide lock, or -1.
extern int semid;
// Whether this process holds the lock.
extern bool locked;

// Looks up the semaphore set under `key`, creating and initialising it when there is
// none, and repairs a value above 1. Ends the connection on failure.
void init_semlock(key_t key);

// One semop of `delta` with undo-on-exit, retried when interrupted. Returns 0, or the
// errno of the failure (EIDRM or EINVAL when the set has been removed).
int semlock_op(int delta);

// Marks the set as gone after this process removed it (the lock went with it).
void forget_semaphore();

} // namespace brivex::online_ipc
