// Glob matching with *, ? and bracket classes, in time linear in the pattern per
// string position.
#include "fs/match.hpp"

#include <cstddef>

namespace brivex {
namespace {

// Tests `c` against the class that opens at `p` (just past the '['). Returns the
// position just past the closing ']', or nullptr when the class is unterminated (the
// '[' is then an ordinary character). `hit` tells whether `c` is a member.
const char* match_class(const char* p, unsigned char c, bool& hit) {
    bool negate = false;
    if (*p == '!' || *p == '^') {
        negate = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    while (*p != '\0' && (*p != ']' || first)) {
        first = false;
        auto lo = static_cast<unsigned char>(*p);
        if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
            auto hi = static_cast<unsigned char>(p[2]);
            if (lo <= c && c <= hi) found = true;
            p += 3;
        } else {
            if (lo == c) found = true;
            ++p;
        }
    }
    if (*p != ']') return nullptr;
    hit = found != negate;
    return p + 1;
}

} // namespace

int match(const char* pattern, const char* string) {
    if (pattern == nullptr || string == nullptr) return 0;
    const char* p = pattern;
    const char* s = string;
    // Where to resume after the most recent star: only that star ever needs to take
    // one more character, because earlier stars can absorb anything it could.
    const char* star_p = nullptr;
    const char* star_s = nullptr;

    while (*s != '\0') {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return 1;
            star_p = p;
            star_s = s;
            continue;
        }
        const char* next = nullptr;
        if (*p == '?') {
            next = p + 1;
        } else if (*p == '[') {
            bool hit = false;
            const char* after = match_class(p + 1, static_cast<unsigned char>(*s), hit);
            if (after == nullptr) {
                if (*s == '[') next = p + 1;
            } else if (hit) {
                next = after;
            }
        } else if (*p != '\0' && *p == *s) {
            next = p + 1;
        }
        if (next != nullptr) {
            p = next;
            ++s;
        } else if (star_p != nullptr) {
            p = star_p;
            s = ++star_s;
        } else {
            return 0;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0' ? 1 : 0;
}

} // namespace brivex
