// User flags: the flag table and flag-string operations.
#include "userdb/flags.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace brivex {

namespace {

// Listed in character order. '5' and 'J'-'N' have no name, so flag_by_name never returns them. '9'
// and 'O'-'Z' are absent altogether, so flag_type gives FLAG_NONE for them.
constexpr std::array<flag_entry, 22> kFlags{{
    {'1', FLAG_SITEOP, "siteop"},
    {'2', FLAG_GADMIN, "gadmin"},
    {'3', FLAG_GLOCK, "glock"},
    {'4', FLAG_EXEMPT, "exempt"},
    {'5', FLAG_COLOR, nullptr},
    {'6', FLAG_DELETED, "deleted"},
    {'7', FLAG_USEREDIT, "useredit"},
    {'8', FLAG_ANONYMOUS, "anonymous"},
    {'A', FLAG_NUKE, "nuke"},
    {'B', FLAG_UNNUKE, "unnuke"},
    {'C', FLAG_UNDUPE, "undupe"},
    {'D', FLAG_KICK, "kick"},
    {'E', FLAG_KILL, "kill"},
    {'F', FLAG_TAKE, "take"},
    {'G', FLAG_GIVE, "give"},
    {'H', FLAG_USERS, "users"},
    {'I', FLAG_IDLER, "idler"},
    {'J', 17, nullptr},
    {'K', 18, nullptr},
    {'L', 19, nullptr},
    {'M', 20, nullptr},
    {'N', 21, nullptr},
}};

const flag_entry* find_flag(char c) {
    for (const auto& f : kFlags)
        if (f.ch == c) return &f;
    return nullptr;
}

// Folds ASCII letters only, whatever the locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The change-text walk shared by both string forms: `add` and `remove` are the
// single-flag operations on whichever representation the caller holds.
template <class Add, class Remove>
int apply_change(std::string_view change, Add add, Remove remove) {
    // In "1+a-3", the '1' comes before any sign and is ignored, 'a' folds to 'A' and is added, and
    // '3' is removed. The count includes only real changes, so adding a flag already present
    // counts 0.
    enum { UNSET, ADDING, REMOVING } mode = UNSET;
    int changed = 0;
    for (char raw : change) {
        char c = upper(raw);
        if (c == '+') {
            mode = ADDING;
        } else if (c == '-') {
            mode = REMOVING;
        } else if (is_flag_char(c) && mode != UNSET) {
            changed += mode == ADDING ? add(c) : remove(c);
        }
    }
    return changed;
}

} // namespace

std::span<const flag_entry> flag_table() { return kFlags; }

// Accepts characters outside the table ('9', 'O'-'Z'), so change_flags can store them and
// has_type(flags, FLAG_NONE) finds them.
int is_flag_char(char c) { return ((c >= '1' && c <= '9') || (c >= 'A' && c <= 'Z')) ? 1 : 0; }

int flag_type(char c) {
    const flag_entry* f = find_flag(c);
    return f ? f->type : FLAG_NONE;
}

int has_type(std::string_view flags, int type) {
    for (char c : flags) {
        // Stops at a NUL, so a view that spans a NUL-padded fixed field only tests the characters
        // in use.
        if (c == '\0') break;
        if (flag_type(c) == type) return 1;
    }
    return 0;
}

const char* flag_name(char c) {
    const flag_entry* f = find_flag(c);
    return f ? f->name : nullptr;
}

char flag_by_name(std::string_view name) {
    for (const auto& f : kFlags)
        if (f.name && same_nocase(name, f.name)) return f.ch;
    return 0;
}

// Appends without sorting; change_flags sorts once after all its changes.
int add_flag(std::string& flags, char c) {
    if (flags.find(c) != std::string::npos) return 0;
    flags.push_back(c);
    return 1;
}

int remove_flag(std::string& flags, char c) {
    size_t pos = flags.find(c);
    if (pos == std::string::npos) return 0;
    flags.erase(pos, 1);
    return 1;
}

int change_flags(std::string& flags, std::string_view change) {
    int n = apply_change(
        change, [&](char c) { return add_flag(flags, c); }, [&](char c) { return remove_flag(flags, c); });
    // Digits sort before capital letters in ASCII, so "A3" changed by "+1" becomes "13A".
    std::sort(flags.begin(), flags.end());
    return n;
}

int add_flag(char* flags, size_t size, char c) {
    if (size == 0 || c == '\0') return 0;
    // strnlen stops at `size` when no NUL is found; len is then size, and the room test below
    // refuses the add.
    size_t len = strnlen(flags, size);
    if (std::memchr(flags, c, len) != nullptr) return 0;
    // A field of 3 bytes holding "AB" has len 2, and 2 + 1 >= 3, so it takes no third flag. A flag
    // already present returns 0 before this check.
    if (len + 1 >= size) return 0; // no room for the flag and the terminator
    flags[len] = c;
    flags[len + 1] = '\0';
    return 1;
}

int remove_flag(char* flags, size_t size, char c) {
    if (size == 0 || c == '\0') return 0;
    size_t len = strnlen(flags, size);
    void* at = std::memchr(flags, c, len);
    if (at == nullptr) return 0;
    size_t pos = static_cast<size_t>(static_cast<char*>(at) - flags);
    // Shifts the tail left over the removed byte, then ends the string one byte earlier. Removing
    // '3' from "13A" moves "A" to index 1 and writes NUL at index 2, giving "1A".
    std::memmove(flags + pos, flags + pos + 1, len - pos - 1);
    flags[len - 1] = '\0';
    return 1;
}

int change_flags(char* flags, size_t size, std::string_view change) {
    // A zero-sized field is left untouched and reports no change.
    if (size == 0) return 0;
    int n = apply_change(
        change, [&](char c) { return add_flag(flags, size, c); },
        [&](char c) { return remove_flag(flags, size, c); });
    // Sorts only the used part, up to the terminator, leaving the padding after it as it was.
    std::sort(flags, flags + strnlen(flags, size));
    return n;
}

} // namespace brivex
