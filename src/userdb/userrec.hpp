// The user record, the user files it is loaded from and written to, the lock file
// that serialises changes of one user across processes, and the period starts the
// statistics counters are kept against.
//
// A change goes: lockload_userfile(name), change `ug`, update_user(ug) (which
// unlocks) or unlock_userfile(name). Functions return 0 for success and 1 for
// failure unless noted; tests (`isuser`, `check_tagline`) return 1 for true.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace brivex {

inline constexpr int kUserSections = 10;
inline constexpr int kUserGroups = 10;
inline constexpr size_t kUserNameMax = 24;
inline constexpr size_t kGroupSlotMax = 15;
inline constexpr size_t kCommentMax = 49;
inline constexpr size_t kTaglineMax = 63;
inline constexpr size_t kMaskMax = 99;
inline constexpr size_t kDefHomedirMax = 254;
// Words after the keyword that one user-file line may carry; the rest are ignored.
inline constexpr int kUserfileWords = 30;

// A fixed-size text field: a text that fills the whole array has no NUL, so every
// reader bounds it by the array's size.
template <size_t N>
std::string_view field_text(const char (&f)[N]) {
    return std::string_view(f, ::strnlen(f, N));
}

// Copies at most N bytes of `s` into the field, NUL-terminating when there is room,
// and zeroes the rest.
template <size_t N>
void set_field(char (&f)[N], std::string_view s) {
    size_t n = s.size() < N ? s.size() : N;
    if (n > 0) std::memcpy(f, s.data(), n);
    if (n < N) std::memset(f + n, 0, N - n);
}

struct xferstat {
    uint32_t files = 0;   // count
    uint64_t amount = 0;  // KiB
    uint32_t time = 0;    // seconds spent transferring
};

struct nukestat {
    uint32_t last_nuked = 0;  // time of the most recent nuke
    uint32_t times_nuked = 0;
    uint64_t amount = 0;      // MiB
};

// One statistics section's credits, ratio and counters. Index N of the sections
// array belongs to the N-th `stat_section` line of the configuration.
struct usersection {
    int64_t credits = 0;  // KiB
    int16_t ratio = -1;   // 0 leech, -1 use block 0's ratio
    xferstat allup, alldn, wkup, wkdn, dayup, daydn, monthup, monthdn;
    nukestat nukes;
};

// One allowed client address mask; the list belongs to its record.
struct ipentry {
    char mask[100] = {};  // at most 99 characters
    int32_t hostname = 0; // 1 from a DNS line, 0 from an IP line
    ipentry* next = nullptr;
};

// One user. A constructed record is cleared (the defaults below); the address list
// is owned by the record and freed by clear_user_struct and the destructor. Records
// are not copied by assignment: copy_user gives the copy its own list.
struct userrec {
    char name[24] = {};           // from the file name, never from the contents
    int16_t allot_section = 0;    // section (0-9) of the weekly allotment
    uint32_t allotment = 0;       // weekly allotment, KiB; 0 none
    int32_t idle_time = -1;       // seconds; < 0 site default, 0 no idle time-out
    uint32_t max_dlspeed = 0;     // bytes per second, 0 unlimited
    uint32_t max_ulspeed = 0;
    int16_t tf_start = 0;         // allowed login hours; start == end: no limit
    int16_t tf_end = 0;
    char flags[50] = {};
    char tagline[64] = {};
    char dir[65] = {};            // startup directory below the home directory
    int32_t added = 0;
    int32_t expires = 0;          // 0 never
    char added_by[24] = {};
    int32_t max_logins = 1;       // 0 unlimited
    int32_t max_ip_logins = 0;    // per client address, 0 unlimited
    usersection section[kUserSections];
    int32_t login_count = 0;
    int32_t last_login = 0;
    int32_t time_limit = 0;       // minutes per login, 0 unlimited
    int32_t time_today = 0;       // seconds online on the day of the last login
    char groups[kUserGroups][15] = {};   // slot 0 primary; first empty slot ends the list
    int16_t gadmin[kUserGroups] = {};    // 1: group administrator of the same slot's group
    char private_groups[kUserGroups][15] = {};
    ipentry* ip = nullptr;        // address masks in file order
    char comment[50] = {};
    int32_t max_sim_dl = -1;      // < 0 no per-user limit
    int32_t max_sim_ul = -1;

    userrec();
    ~userrec();
    userrec(const userrec&) = delete;
    userrec& operator=(const userrec&) = delete;
};

// The user of this connection, and the scratch record every load goes into. `comp_uf`
// is a further record for the nuke code.
extern userrec uf;
extern userrec ug;
extern userrec comp_uf;

// Set by the account-creating command before it loads a template; a HOMEDIR line
// turns "$bxuser" into this name and leaves the result in `defhomedir` (at most 254
// characters).
extern std::string newusername;
extern std::string defhomedir;

// --- Records ---------------------------------------------------------------------

// Every field back to its default; frees the address list.
void clear_user_struct(userrec* u);
// Prepares a record for first use. Records are constructed cleared, so this is
// clear_user_struct; it is kept for callers that reuse one record.
void init_user(userrec* u);
// Clears `dest` and copies `src` into it with its own address list (entries with an
// empty mask left out). Missing or identical records are a programming error.
void copy_user(userrec* dest, const userrec* src);
// Appends one address mask (at most 99 characters) at the end of the list.
void add_ipentry(userrec& u, std::string_view mask, int hostname);

// Leading and trailing white space removed, inner runs made one blank, in place.
void trim(char* text);
// The same on a string.
void trim(std::string& text);

// 1 when the configuration's first `tagline` line has a first argument equal to the
// current user's tagline; 0 otherwise.
int check_tagline();

// --- User files ------------------------------------------------------------------

// "<datapath>/users/<name>" and its lock "<datapath>/users/<name>.lock".
std::string userfile_path(std::string_view name);
std::string userlock_path(std::string_view name);

// Fills `u` from one line's keyword and words (at most kUserfileWords are looked at).
// USER and TAGLINE are not handled here: they take the line's rest as text.
void userfile_parseval(userrec& u, std::string_view keyword, std::span<const char* const> words);
// Fills `u` from a whole file's text, line by line; `u` keeps what the text lacks.
void parse_userfile(std::string_view text, userrec& u);
// The complete text update_user writes for `u`.
std::string format_userfile(const userrec& u);

// Loads the named user's file into `ug` (without locking). A name that breaks the
// name rule fails. Loading the current user's own file refreshes `uf` unless he is
// anonymous.
int load_userfile(std::string_view name);

// Writes `u` to the file of its name field (temporary file, flushed, renamed over,
// owner and mode kept) and releases that user's lock on every path.
int update_user(const userrec& u);

// 1 when the name passes the name rule and a regular file of that name is in the
// users directory.
int isuser(std::string_view name);

// --- Locks -----------------------------------------------------------------------

// Waits while another process holds the user's lock. A holder that is gone (or a
// lock without a valid process id) is forced after `dead_ms`; a live holder is waited
// for up to `live_ms`, then forced. Forcing removes the lock and logs a warning.
void wait_for_unlock(std::string_view name);
// Takes the user's lock: 0 locked (also when this process held it already), 1 not.
int lock_userfile(std::string_view name);
// lock_userfile, then load_userfile; a failed load keeps the lock.
int lockload_userfile(std::string_view name);
// Removes the user's lock when it is this process's: 0 removed, 1 otherwise.
int unlock_userfile(std::string_view name);

// The waits of the lock protocol; tests shorten them.
struct UserLockTiming {
    int poll_ms = 200;        // between looks at a foreign lock
    int dead_ms = 4000;       // a gone holder's lock is forced after this
    int live_ms = 60000;      // a live holder's lock is forced after this
    int create_attempts = 5;  // failed creations (other than contention) before giving up
    int retry_ms = 1000;      // between creations that failed for another reason
};
UserLockTiming& userlock_timing();

// --- Period starts ---------------------------------------------------------------

// Start of the current day, week (Sunday, or Monday with `euro`) and month of the
// site clock (now plus `zonecorr`), in seconds since the epoch.
time_t daystart();
time_t weekstart();
time_t monthstart();
// The same for a given site time.
time_t daystart_of(time_t site_time);
time_t weekstart_of(time_t site_time);
time_t monthstart_of(time_t site_time);

// For tests: clears uf, ug and comp_uf, the HOMEDIR globals and the lock timing.
void reset_userdb_state();

} // namespace brivex
