// Access lists, path rules, private paths, hidden and unretrievable files, the
// upload-name filter and the group-name lookup.
#include "config/access.hpp"

#include <regex.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/reply.hpp"
#include "fs/match.hpp"
#include "messages/show.hpp"
#include "userdb/flags.hpp"
#include "userdb/groups.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

// Each access-list term is read for at most 29 characters (strnlen), so a longer term is matched
// by its first 29 only.
constexpr size_t kTermMax = 29;
constexpr size_t kNameCompare = 24;
// The cap for a tested path and for a path pattern after each placeholder expansion.
constexpr size_t kPathMax = 4095;

// A name term against a record field: the first 24 characters decide. An empty name
// never matches, so a bare "-" or "=" does not pick out users with empty fields.
bool same_name(std::string_view want, std::string_view have) {
    if (want.empty() || have.empty()) return false;
    return want.substr(0, kNameCompare) == have.substr(0, kNameCompare);
}

// Looks in both the group and the private-group slots, comparing by same_name's 24-character
// prefix. "=staff" therefore matches a user holding "staff" in either kind of slot.
bool in_group(const userrec& u, std::string_view group) {
    for (int i = 0; i < kUserGroups; ++i) {
        if (same_name(group, field_text(u.groups[i]))) return true;
        if (same_name(group, field_text(u.private_groups[i]))) return true;
    }
    return false;
}

// '*' matches anyone, "-name" the user name and "=group" any group. Any other first character is
// taken as a flag and tested against the record's flags. An empty term matches nobody.
bool term_matches(const userrec& u, std::string_view term) {
    if (term.empty()) return false;
    switch (term[0]) {
    case '*': return true;
    case '-': return same_name(term.substr(1), field_text(u.name));
    case '=': return in_group(u, term.substr(1));
    default: return has_type(field_text(u.flags), flag_type(term[0])) != 0;
    }
}

// A fresh null cursor makes getaclentry start at the head, so this is always the keyword's first
// line.
const aclentry* first_line(const char* keyword) {
    aclentry* cursor = nullptr;
    return getaclentry(keyword, cursor);
}

// The first matching term decides. A plain term admits, while a "!" term ends the walk and
// refuses. Example: "!-joe *" refuses joe and admits everyone else, but "* !-joe" admits joe too,
// since "*" matches first. A negative `first`, a missing line or no matching term refuses.
int access_list(const userrec& u, const char* keyword, int quiet, int first, const aclentry* line) {
    if (line == nullptr) line = first_line(keyword);
    if (line != nullptr && first >= 0) {
        for (int i = first; const char* arg = line->argument(i); ++i) {
            std::string_view term(arg, ::strnlen(arg, kTermMax));
            bool negative = !term.empty() && term[0] == '!';
            if (negative) term.remove_prefix(1);
            if (!term_matches(u, term)) continue;
            if (!negative) return 1;
            break;
        }
    }
    if (!quiet) nareply(keyword);
    return 0;
}

// Replaces every occurrence of `token` by `value`, scanning on after each insertion
// so that a value holding the token is not expanded again.
void replace_all(std::string& text, std::string_view token, std::string_view value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

// Shortens `s` to `max` characters and leaves a shorter string as it is.
std::string cut(std::string s, size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

// Owns a compiled expression for the life of one filter test.
class Regex {
public:
    // REG_NOSUB is used because only match or no match is needed. rc_ is kept so the destructor
    // frees only an expression that compiled.
    explicit Regex(const char* pattern) : rc_(::regcomp(&re_, pattern, REG_NOSUB)) {}
    ~Regex() {
        if (rc_ == 0) ::regfree(&re_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool ok() const { return rc_ == 0; }
    // The message is cut to fit the 256-byte buffer.
    std::string error() const {
        char buf[256];
        ::regerror(rc_, &re_, buf, sizeof buf);
        return buf;
    }
    bool matches(const char* text) const { return ::regexec(&re_, text, 0, nullptr, 0) == 0; }

private:
    regex_t re_{};
    int rc_;
};

// Compiles `pattern` and runs it over `name`: 1 match, 0 no match, -1 after the
// refusal reply for an expression that does not compile.
int regex_test(const char* pattern, const char* name) {
    Regex re(pattern);
    if (!re.ok()) {
        reply(553, "%s", re.error().c_str());
        return -1;
    }
    return re.matches(name) ? 1 : 0;
}

// Unlike in_group, this compares whole names exactly and looks at the ordinary group slots only.
bool user_in_group_slots(const userrec& u, const char* group) {
    for (int i = 0; i < kUserGroups; ++i) {
        std::string_view g = field_text(u.groups[i]);
        if (!g.empty() && g == group) return true;
    }
    return false;
}

} // namespace

// Tests the current user's record uf.
int has_access(const char* keyword, int quiet, int first, const aclentry* line) {
    return access_list(uf, keyword, quiet, first, line);
}

int has_access_for(const userrec& u, const char* keyword, int quiet, int first, const aclentry* line) {
    return access_list(u, keyword, quiet, first, line);
}

// Only "*" and "-name" terms can hit here, and the name is compared whole. Every other term is
// skipped. The first hit decides: 1 for a plain term, 0 for a "!" term.
int has_access_user(const char* keyword, const char* name) {
    const aclentry* line = first_line(keyword);
    if (line == nullptr || name == nullptr) return 0;
    for (int i = 0; const char* arg = line->argument(i); ++i) {
        std::string_view term(arg);
        bool negative = !term.empty() && term[0] == '!';
        if (negative) term.remove_prefix(1);
        bool hit = !term.empty() && (term[0] == '*' || (term[0] == '-' && term.substr(1) == name));
        if (hit) return negative ? 0 : 1;
    }
    return 0;
}

// Kind 1 keeps the path up to and including its last slash: "/a/b/f.zip" becomes "/a/b/". A path
// without a slash stays whole. In each pattern, "[:username:]" becomes the user name and
// "[:groupname:]" the first group slot. The first line whose pattern matches passes its arguments,
// from position 1 on, to a quiet access test.
int rights_check(const char* keyword, const char* path, int kind) {
    if (path == nullptr) return 0;
    std::string tested(path, ::strnlen(path, kPathMax));
    if (kind == 1) {
        size_t slash = tested.rfind('/');
        if (slash != std::string::npos) tested.resize(slash + 1);
    } else if (kind == 2) {
        tested = cut(tested + "/", kPathMax);
    }
    const std::string user(field_text(uf.name));
    const std::string group(field_text(uf.groups[0]));
    aclentry* cursor = nullptr;
    while (const aclentry* line = getaclentry(keyword, cursor)) {
        // A line with fewer than two arguments ends the walk, so no later line is tested.
        if (line->argument(0) == nullptr || line->argument(1) == nullptr) break;
        std::string pattern = line->argument(0);
        replace_all(pattern, "[:username:]", user);
        pattern = cut(std::move(pattern), kPathMax);
        replace_all(pattern, "[:groupname:]", group);
        pattern = cut(std::move(pattern), kPathMax);
        if (compare(pattern.c_str(), tested.c_str(), 1)) return has_access(keyword, 1, 1, line);
    }
    return 0;
}

// The path must equal the trimmed directory or continue below it with a '/'. "/site/staff" covers
// "/site/staff/x" but not "/site/staffing", and "/" covers everything. The first covering line
// decides through its access list.
int check_gpath(const char* path) {
    if (path == nullptr) return 0;
    std::string_view p(path);
    aclentry* cursor = nullptr;
    while (const aclentry* line = getaclentry("privpath", cursor)) {
        if (line->argument(1) == nullptr) break;
        std::string_view dir(line->argument(0));
        // "/site/staff/" names the same directory as "/site/staff"; without this a
        // trailing slash would leave everything below it visible.
        while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
        if (p.substr(0, dir.size()) != dir) continue;
        if (p.size() == dir.size() || p[dir.size()] == '/' || dir == "/") return has_access("privpath", 1, 1, line);
    }
    return 1;
}

// Given a record, names must match exactly. Without one, gr_locate may find the name in another
// letter case. Private groups are tried only when privok is set. When needright is set, the
// record's owner or the current user must also pass "-chgrp-priv".
int isgroup(char* name, int privok, int needright, const userrec* u) {
    if (name == nullptr || *name == '\0') return 0;
    const bool exact = u != nullptr;
    // gr_is_open is asked again below because load_groups may leave the group file closed.
    if (!gr_is_open()) load_groups();
    if (exact) {
        if (gr_exists_exact(name)) return 1;
    } else if (gr_is_open()) {
        std::string found(name);
        // Copying back only when the lengths agree writes no more bytes than `name` already holds.
        if (gr_locate(found) != nullptr && found.size() == std::strlen(name)) {
            std::memcpy(name, found.data(), found.size());
            return 1;
        }
    }
    if (!privok) return 0;
    if (needright && !(exact ? has_access_for(*u, "-chgrp-priv", 1) : has_access("-chgrp-priv", 1))) return 0;
    aclentry* cursor = nullptr;
    while (const aclentry* line = getaclentry("privgroup", cursor)) {
        const char* priv = line->argument(0);
        if (priv == nullptr) break;
        if (exact ? std::strcmp(priv, name) == 0 : ::strcasecmp(priv, name) == 0) {
            // The names are equal apart from case, so strlen(name) bytes is exactly the length of
            // priv.
            if (!exact) std::memcpy(name, priv, std::strlen(name));
            return 2;
        }
    }
    return 0;
}

// The first argument is a plain prefix of `dir`, so "/pub" also covers "/public". The remaining
// arguments are patterns tested against the name, and any match hides the file.
int check_lfile(const char* name, const char* dir) {
    if (name == nullptr || dir == nullptr) return 0;
    std::string_view d(dir);
    aclentry* cursor = nullptr;
    while (const aclentry* line = getaclentry("hidden_files", cursor)) {
        const char* prefix = line->argument(0);
        if (prefix == nullptr) break;
        if (d.substr(0, std::strlen(prefix)) != prefix) continue;
        for (int i = 1; const char* pattern = line->argument(i); ++i)
            if (match(name, pattern)) return 0;
    }
    return 1;
}

// Every argument of every noretrieve line, up to 50 per line, is compared with the name, case
// included.
int check_noretrieve(const char* name) {
    if (name == nullptr) return 0;
    aclentry* cursor = nullptr;
    while (const aclentry* line = getaclentry("noretrieve", cursor)) {
        if (line->argument(0) == nullptr) break;
        for (int i = 0; i < kAclMaxArgs && line->argument(i) != nullptr; ++i)
            if (std::strcmp(line->argument(i), name) == 0) return 0;
    }
    return 1;
}

// uf is copied into ug first, overwriting whatever ug held, and ug serves the group test. Only the
// part after the last slash is filtered. Argument 1 names the message shown on refusal, argument 2
// is the required expression and arguments 3 on are forbidden ones. With "* m ^[a-z.]+$ ^\.", the
// name "a.zip" passes while ".x" hits the forbidden "^\." and is refused with reply 51.
int fn_check(const char* path) {
    if (path == nullptr) return 0;
    copy_user(&ug, &uf);
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    aclentry* cursor = nullptr;
    while (const aclentry* line = getaclentry("path-filter", cursor)) {
        const char* group = line->argument(0);
        if (group == nullptr) break;
        // Lines lacking a message or a required expression are passed over, and the walk goes on.
        if (line->argument(1) == nullptr || line->argument(2) == nullptr) continue;
        if (std::strcmp(group, "*") != 0 && !user_in_group_slots(ug, group)) continue;

        int required = regex_test(line->argument(2), name);
        if (required < 0) return 0;
        if (required == 0) {
            show_message(553, line->argument(1));
            stringreply(553, 50, 0, path);
            return 0;
        }
        for (int i = 3; i < kAclMaxArgs && line->argument(i) != nullptr; ++i) {
            int forbidden = regex_test(line->argument(i), name);
            if (forbidden < 0) return 0;
            if (forbidden > 0) {
                show_message(553, line->argument(1));
                stringreply(553, 51, 0, path);
                return 0;
            }
        }
        // Only the first line that applies to the user is tested; later lines are ignored.
        return 1;
    }
    return 1;
}

} // namespace brivex
