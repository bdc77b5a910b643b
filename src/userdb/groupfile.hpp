// Per-group files ("<datapath>/groups/<name>"): the limits group administrators work
// under, their load, write and lock, and the lookups built on them.
//
// A change follows lockload_groupfile, change `gf`, update_groupfile (which unlocks)
// or unlock_groupfile. Functions return 0 for success and 1 for failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivex {

struct userrec;

struct grouprec {
    char name[24] = {};        // set from the file name on load
    char comment[64] = {};     // at most 63 characters
    int16_t slots = -1;        // users its administrators may still add; < 0 no limit
    int16_t leech_slots = 0;   // leech ratios they may still give; -1 no limit, -2 none
    int16_t allot_slots = 0;   // weekly allotments they may still give; -1 no limit, -2 none
    uint32_t max_allot_size = 0; // largest weekly allotment they may give, KiB
    char description[64] = {}; // at most 63 characters
    int16_t max_logins = 0;    // simultaneous logins of the group's members; <= 0 no limit
};

// The group loaded last.
extern grouprec gf;

// "<datapath>/groups/<name>".
std::string groupfile_path(std::string_view name);

// Fills `g` from a group file's text (g keeps its defaults for what the text lacks).
void parse_groupfile(std::string_view text, grouprec& g);
// The text update_groupfile writes.
std::string format_groupfile(const grouprec& g);

// Loads that group's file into `gf`. Does not lock.
int load_groupfile(std::string_view name);
// Takes the group's lock. Fails for a name that is not exactly a group of the group
// database (loaded read-only when nothing is open).
int lock_groupfile(std::string_view name);
// Lock, then load; 1 when locking failed, else the load's result (a failed load
// keeps the lock).
int lockload_groupfile(std::string_view name);
// Removes the lock when it is this process's.
int unlock_groupfile(std::string_view name);
// Waits for another process's lock on the group to go away. A lock whose holder is
// gone (or that holds no valid id) is forced after about four seconds, a live
// holder's after 60, each with a warning in error.log.
void wait_for_gunlock(std::string_view name);
// Writes the record to its group's file (temporary file, flushed, renamed over) and
// releases that group's lock on every path.
int update_groupfile(grouprec g);

// The group's max logins when it is above 0 and the connections online with that
// primary gid, less this one, reach it; otherwise 0. Loads the group into `gf`.
int maxingroup(int gid, std::string_view group);

// The parts of a user record that the administrator test reads: the flags and the
// ten group slots with their admin markers (an empty slot ends the list).
struct group_slots {
    std::string_view flags;
    std::array<std::string_view, 10> groups{};
    std::array<int, 10> admin{};
};

// Whether an administrator may act on a user.
// Modes 0 and 1: -1 when the administrator lacks flag 2; else 1 when a group he
// administers is one of the user's groups, 0 otherwise. Mode 1 also locks and loads
// the matching group into `gf`: 2 when that failed (the lock is then released).
// Mode 2: the user's first group must be one the administrator administers (else 0)
// when he has flag 2; that group's file is locked and loaded: 1, or 3 on failure.
int is_gadmin_of(const group_slots& admin, const group_slots& user, int mode);
// The same over two user records.
int is_gadmin_of(const userrec& admin, const userrec& user, int mode);
// The flags and group slots of a record, viewing its fields.
group_slots slots_of(const userrec& u);

// For tests: puts `gf` back to its defaults.
void reset_groupfile_state();

} // namespace brivex
