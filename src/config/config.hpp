// The configuration store (the lines of the configuration file, asked keyword by
// keyword at the moment of use) and the template-line store (the lines of message
// template files from the "text" directory of the data area).
//
// Both stores are process-wide and single-threaded. Entries stay valid, at fixed
// addresses, until cleanup_acl() (or cleanup_cookies()) drops the whole store.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace brivex {

inline constexpr int kAclMaxArgs = 50;
// An argument is cut to this many characters behind an escape (see readacl).
inline constexpr size_t kAclEscapedArgMax = 200;

// One line of the configuration file: a keyword and up to 50 arguments.
struct aclentry {
    aclentry* next = nullptr;
    std::string keyword;                       // first word, kept whole
    std::array<std::string, kAclMaxArgs> arg;  // arg[0..nargs-1]; the rest empty
    int nargs = 0;

    // Argument `i` (0-based) as C text, or nullptr past the last argument. The first
    // nullptr ends the list. Reflects any in-place change made through arg_data().
    const char* argument(int i) const {
        return i >= 0 && i < nargs ? arg[static_cast<size_t>(i)].c_str() : nullptr;
    }
    // Writable text of argument `i`, or nullptr past the last argument. A reader may
    // cut the argument by writing a NUL into it (the passive-port reader cuts "a-b" at
    // the '-'); every later reader, through argument(), sees the cut text until the
    // store is dropped.
    char* arg_data(int i) {
        return i >= 0 && i < nargs ? arg[static_cast<size_t>(i)].data() : nullptr;
    }
};

// Reads the configuration file at `path` and appends its lines to the store. Returns
// 1 on success, 0 on failure; failures are logged to error.log, and lines stored
// before a failure stay. Handles `include` (recursively; a file already being read,
// or an include nested more than 16 deep, is refused), comments, `ifip`/`elseip`/
// `endifip` against `remoteip`, and the "[:space:]" and "[:hash:]" escapes.
//
// Lines end only at '\n' (a CR stays part of the last word). A NUL byte ends the text
// of its line: the rest of that line is dropped and reading goes on at the next line,
// so no argument ever holds a NUL and nothing past the file's bytes is read.
int readacl(const std::string& path);

// Steps to the next entry whose keyword equals `keyword` without regard to case. An
// empty (nullptr) cursor starts at the head; otherwise the search starts after it.
// The entry found, or nullptr, is stored in the cursor and returned.
aclentry* getaclentry(const char* keyword, aclentry*& cursor);

// The first argument of the first line with `keyword`; otherwise `def` (nullopt when
// `def` is nullptr). The caller owns the copy.
std::optional<std::string> get_from_acl(const char* keyword, const char* def);

// The first argument of the first line with `keyword` read as strtol(3) reads a
// decimal number ("  -12abc" is -12, "abc" is 0); `def` when there is no such line or
// the line has no argument.
long get_from_acl_numeric(const char* keyword, long def);

// The head of the store, for walks over every line whatever its keyword (dumps,
// tests); nullptr when the store is empty.
const aclentry* acl_first();

// Frees every entry; the store is empty afterwards.
void cleanup_acl();

// One line of a message template file.
inline constexpr size_t kCookieNameMax = 19;
inline constexpr size_t kCookieTextMax = 255;

struct cookieline {
    cookieline* next = nullptr;
    std::string name;  // file name as passed to readcookies, at most 19 characters
    std::string text;  // the line without its newline, at most 255 characters
};

// Loads "<datapath>/text/<name>" into the template-line store. A file that cannot be
// opened, whose size cannot be taken, or that is empty, is replaced by the one line
// "Can't read <name>". Empty lines are skipped; longer lines are cut to 255
// characters; a NUL ends the text of its line, as in readacl. Returns 1 when it added
// lines, 0 otherwise (a failed read adds nothing).
int readcookies(const char* name);

// Like getaclentry over the template-line store; the name is compared exactly, case
// included, with the (at most 19-character) name the line was stored under.
cookieline* getacookie(const char* name, cookieline*& cursor);

// Empties the template-line store. A login never needs it (the store lives as long as
// the process); tests and tools use it to start afresh.
void cleanup_cookies();

} // namespace brivex
