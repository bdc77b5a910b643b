// The name rule shared by users and groups.
#include "userdb/names.hpp"

#include <strings.h>

namespace brivex {

bool valid_name(std::string_view name, size_t max) {
    if (name.empty() || name.size() > max) return false;
    if (name == "." || name == "..") return false;
    char first = name.front();
    if (first == '!' || first == '=' || first == '-' || first == '.') return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
        switch (c) {
        case '/': case '\\': case ':': case '\'': case '%': case ' ':
        case '*': case '?': case '[': case ']':
            return false;
        default:
            break;
        }
    }
    // A name ending in ".lock" would share its path with another user's lock file.
    if (name.size() >= 5 && ::strncasecmp(name.data() + name.size() - 5, ".lock", 5) == 0) return false;
    return true;
}

} // namespace brivex
