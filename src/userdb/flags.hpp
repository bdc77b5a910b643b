// User flags: the flag table and the operations on a user's flag string.
//
// A flag string holds distinct characters from 1-9 and A-Z. Some flags carry built-in
// behaviour (tested through their type, never their character); the others only
// matter where configuration rules or listings name them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brivex {

// Flag types the server tests. The values are fixed: configuration and listings
// refer to flags by these numbers' characters through the table.
enum FlagType : int {
    FLAG_NONE = -1,      // characters outside the table
    FLAG_SITEOP = 0,     // '1'
    FLAG_GADMIN = 1,     // '2'
    FLAG_GLOCK = 2,      // '3'
    FLAG_EXEMPT = 3,     // '4'
    FLAG_COLOR = 4,      // '5'
    FLAG_DELETED = 5,    // '6'
    FLAG_NUKE = 6,       // 'A'
    FLAG_UNNUKE = 7,     // 'B'
    FLAG_UNDUPE = 8,     // 'C'
    FLAG_IDLER = 9,      // 'I'
    FLAG_KICK = 10,      // 'D'
    FLAG_KILL = 11,      // 'E'
    FLAG_TAKE = 12,      // 'F'
    FLAG_GIVE = 13,      // 'G'
    FLAG_USEREDIT = 14,  // '7'
    FLAG_USERS = 15,     // 'H'
    FLAG_ANONYMOUS = 16, // '8'
};

struct flag_entry {
    char ch;
    int type;
    const char* name; // the name SITE USERS accepts, or nullptr
};

// The whole table, in character order.
std::span<const flag_entry> flag_table();

// 1 for the characters a flag string may hold: '1'-'9' and 'A'-'Z'.
int is_flag_char(char c);

// The type of a flag character, or -1 for a character outside the table.
int flag_type(char c);

// 1 when some character of `flags` has type `type`, else 0. Asking for -1 is true
// exactly when the string holds a character outside the table.
int has_type(std::string_view flags, int type);

// The table name of a flag character, or nullptr.
const char* flag_name(char c);
// The character whose table name is `name` (compared without regard to case), or 0.
char flag_by_name(std::string_view name);

// Appends `c` when it is not in `flags` yet: 1 when added, 0 when already there.
// The string is not re-sorted.
int add_flag(std::string& flags, char c);
// Removes `c` when present: 1 when removed, 0 when absent.
int remove_flag(std::string& flags, char c);

// Applies a change text ("+1A-3": '+' switches to adding, '-' to removing, flag
// characters folded to upper case are added or removed, anything else ignored; flag
// characters before the first sign change nothing), then sorts the string by
// character code. Returns the number of flags actually added or removed.
int change_flags(std::string& flags, std::string_view change);

// The same operations on a NUL-terminated flag field of `size` bytes (a record's
// fixed-size field). A flag that does not fit is not added.
int add_flag(char* flags, size_t size, char c);
int remove_flag(char* flags, size_t size, char c);
int change_flags(char* flags, size_t size, std::string_view change);

template <size_t N>
int add_flag(char (&flags)[N], char c) { return add_flag(flags, N, c); }
template <size_t N>
int remove_flag(char (&flags)[N], char c) { return remove_flag(flags, N, c); }
template <size_t N>
int change_flags(char (&flags)[N], std::string_view change) { return change_flags(flags, N, change); }

} // namespace brivex
