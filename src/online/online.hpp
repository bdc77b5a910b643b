// The online-user table in SysV shared memory and the site-wide semaphore lock.
//
// Every connection is its own process. They see each other through one shared
// segment of `max_users` fixed 904-byte records (one slot per connection) and take
// turns through one SysV semaphore. The segment is mode 0644 under the configured
// key, so any program on the host may attach it and read the table: the record
// layout below is a contract with outside tools and must not change.
//
// Ownership: each process writes only its own slot (`online[PID]`); everybody reads
// every slot without locking and tolerates half-written records. The lock is held
// while the segment is set up and a slot is claimed, and by the directory log around
// its updates.
#pragma once

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace brivex {

// Seconds and microseconds, as two 32-bit fields (the table's form of a timeval).
struct onlinetime {
    int32_t sec;
    int32_t usec;
};

// A 64-bit counter at an offset that is only 4-aligned. It is kept as 8 bytes
// (alignment 1) and read and written through memcpy, so no access is ever
// misaligned, and no reference or pointer to a misaligned uint64_t can be formed
// from it (std::max, printf and the like need an explicit uint64_t{...}).
struct u64_field {
    unsigned char bytes[8];

    operator uint64_t() const {
        uint64_t v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    u64_field& operator=(uint64_t v) {
        std::memcpy(bytes, &v, sizeof v);
        return *this;
    }
    u64_field& operator+=(uint64_t n) { return *this = uint64_t{*this} + n; }
};
static_assert(sizeof(u64_field) == 8 && alignof(u64_field) == 1);

// One slot, 904 bytes, little-endian, in natural order with one gap:
//
//     0 user_tagline   char[64]      602 current_path  char[256]
//    64 user_name      char[24]      858 (pad)         2 bytes, zero
//    88 action         char[256]     860 group_id      int32
//   344 tls_state      int16         864 connect_time  int32
//   346 ident_host     char[256]     868 activity_start  int32 sec, int32 usec
//                                    876 window_start    int32 sec, int32 usec
//                                    884 transfer_bytes  uint64 (u64_field)
//                                    892 window_bytes    uint64 (u64_field)
//                                    900 process_id      int32
//
// Text fields: see fields.hpp.
struct onlinerec {
    char user_tagline[64];     // the user's tagline; empty before login
    char user_name[24];        // "-NEW-" until login
    char action[256];          // last command line, "Connecting..." before the first
    int16_t tls_state;         // 0 none, 1 control, 2 control and data
    char ident_host[256];      // "<ident answer>@<host name>"
    char current_path[256];    // current directory, or the file of an image transfer
    char pad_[2];              // zero
    int32_t group_id;
    int32_t connect_time;      // slot taken: seconds since the epoch plus zonecorr
    onlinetime activity_start; // last command, or start of the current transfer
    onlinetime window_start;   // start of the current rate window
    u64_field transfer_bytes;  // bytes of the current transfer or listing; 0 between
    u64_field window_bytes;    // bytes moved since window_start
    int32_t process_id;        // 0: free slot
};

inline constexpr size_t kOnlineRecSize = 904;
static_assert(std::endian::native == std::endian::little, "the online table is little-endian");
static_assert(std::is_trivially_copyable_v<onlinerec> && std::is_standard_layout_v<onlinerec>);
static_assert(sizeof(onlinetime) == 8 && offsetof(onlinetime, sec) == 0 && offsetof(onlinetime, usec) == 4);
static_assert(sizeof(onlinerec) == kOnlineRecSize);
static_assert(offsetof(onlinerec, user_tagline) == 0);
static_assert(offsetof(onlinerec, user_name) == 64);
static_assert(offsetof(onlinerec, action) == 88);
static_assert(offsetof(onlinerec, tls_state) == 344);
static_assert(offsetof(onlinerec, ident_host) == 346);
static_assert(offsetof(onlinerec, current_path) == 602);
static_assert(offsetof(onlinerec, pad_) == 858);
static_assert(offsetof(onlinerec, group_id) == 860);
static_assert(offsetof(onlinerec, connect_time) == 864);
static_assert(offsetof(onlinerec, activity_start) == 868);
static_assert(offsetof(onlinerec, window_start) == 876);
static_assert(offsetof(onlinerec, transfer_bytes) == 884);
static_assert(offsetof(onlinerec, window_bytes) == 892);
static_assert(offsetof(onlinerec, process_id) == 900);

// Key of the semaphore and the online segment when "ipc_key" is not configured; the
// directory-log cache segment defaults to the next key.
inline constexpr key_t kDefaultIpcKey = 0x0000BF01;
// Size of the directory-log cache segment.
inline constexpr size_t kDirlogCacheSize = 2101252;

// The attached table (nullptr before init_shm and after clear_pid).
extern onlinerec* online;
// This process's slot index; -1 before a slot is taken.
extern int PID;
// Slots in the table: `non_exempt` ordinary slots plus the exempt-only ones.
extern int max_users;
extern int non_exempt;

// The attached directory-log cache segment (kDirlogCacheSize bytes), or nullptr.
// Its layout and contents belong to the directory log.
extern void* dirlog_cache;
// Called once, under the lock, with a directory-log cache segment that this process
// has just created (and that is still all zero). Set by the directory log; while it
// is null a fresh segment stays zeroed.
extern void (*dirlog_cache_init)(void* segment, size_t size);
// Whether another user's slot is hidden from this viewer (hideinwho paths, the
// hideuser right, unless the viewer has -showhiddenusers). Set by the permission
// rules; while it is null nothing is hidden.
extern bool (*online_hidden_from_viewer)(const onlinerec& slot);

// The keys init_shm uses: "ipc_key" and "ipc_key_dirlog", hexadecimal with or
// without "0x". A value that is not a non-zero hexadecimal number falls back to the
// default (key 0 would be IPC_PRIVATE: every process would get a table of its own).
struct IpcKeys {
    key_t online;
    key_t dirlog;
};
IpcKeys read_ipc_keys();
key_t parse_ipc_key(std::string_view text, key_t fallback);

// Sets up the semaphore, the online table and the directory-log cache, and claims a
// slot. Called once at start-up, as root. Ends the connection (dologout) when
// "max_users" is 0 or less, on system errors, and, after the "sitefull" message,
// when no slot is free.
void init_shm();

// Frees this process's slot (only if it still names this process), removes the
// segment and the semaphore when this is the last process attached, and detaches.
// Safe to call when no slot was taken or nothing was attached. Called on the way
// out (dologout), which has already released the lock if it was held.
void clear_pid();

// The site-wide lock: one semaphore, value 1 when free, taken and released with
// undo-on-exit so a process that dies holding it releases it. Signals do not break
// the wait. Taking it twice, or releasing it without holding it, is a fatal
// assertion; a failing semop ends the connection. Both become root for the call
// (the set is mode 0644). A forked child does not hold its parent's lock.
void brivex_lock();
void brivex_unlock();
bool is_brivex_locked();

// Holds the site-wide lock for a scope. Releases it on destruction unless it was
// released already (or went away with the semaphore set in clear_pid).
class SiteLock {
public:
    SiteLock() { brivex_lock(); }
    ~SiteLock() { release(); }
    SiteLock(const SiteLock&) = delete;
    SiteLock& operator=(const SiteLock&) = delete;
    void release() {
        if (is_brivex_locked()) brivex_unlock();
    }
};

// This process's slot, or nullptr before one is taken.
onlinerec* own_slot();

// The command reader's record of a command line: stamps activity_start with the
// time of day, and copies the line (without its line end) into `action` unless it
// begins, without regard to case, with PASS, SITE CHPASS, SITE PASSWD,
// SITE ADDUSER, SITE GADDUSER or PORT, which leave the previous text.
void set_current_action(std::string_view line);
// Stamps activity_start with the time of day (commands, transfer start and end).
void stamp_activity();

// Used slots with that user name.
int howmanytimes(std::string_view name);
// Used slots with that group id.
int howmanygrp(int gid);
// 1 when at least `limit` used slots show that user name and a host (the text after
// the last '@' of ident_host) equal to this client's `remotehost`.
int check_simul(std::string_view name, int limit);
// 1 when `limit` is 0, or when at least `limit` other slots of that user (of anybody
// when `name` is null) are transferring in that direction (0 download: action
// begins with RETR; 1 upload: STOR or APPE; without regard to case) and have moved
// at least one byte.
int check_simul_xfers(const char* name, int limit, int direction);
// Used slots; with `flag`, other users' slots hidden from this viewer are left out.
int users_online(int flag);

// Kills the oldest other connection of user `name` (see killghost in ghost.cpp):
// replies `code` with string 297 (continued) when one was killed, else string 298.
// `killer` is the name for the login.log line; null means `name` (a user killing
// his own ghost at login).
void killghost(int code, const char* name, const char* killer = nullptr);

// Process checks behind every signal sent to a slot's process (ghost kill, KICK,
// KILL). A process is gone when a signal-0 probe says it does not exist, or it is a
// zombie. A live process is a brivex process when its command name
// (/proc/<pid>/comm, the kernel's copy of the executable's file name) is "brivex" or
// the same as this process's own. A slot whose process is gone or is not a brivex
// process is stale: it is never signalled.
bool online_process_gone(pid_t pid);
bool is_brivex_process(pid_t pid);
// Keeps a handle on /proc for the checks above; call before the change of root
// (the site root normally has no /proc). Without it they try "/proc" at use time,
// and a process that cannot be checked is never signalled.
void open_proc_dir();

// Detaches without removing anything and forgets the lock and the slot (tests).
void reset_online_state();

} // namespace brivex
