// Expansion of a client's shell-style pattern (LIST and NLST arguments) into the path
// names it stands for, with the work and the result bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brivex {

// Error of the last `ftpglob`: nullptr, or one of the three texts below (the caller
// sends it as the reply text).
extern const char* globerr;
inline constexpr const char glob_err_pathname[] = "Pathname too long";
inline constexpr const char glob_err_directory[] = "Bad directory components";
inline constexpr const char glob_err_arguments[] = "Arguments too long";

// Glob metacharacters: "`", "{", "[", "*", "?" (the backquote matches only itself).
inline constexpr const char globchars[] = "`{[*?";

using GlobList = std::vector<std::string>;

// Decides whether a path may be revealed or entered. It receives the file-system path
// the expansion is about to use: `GlobOptions::home` joined with the client's path for
// patterns beginning with "/" or "~", otherwise a path relative to the process's working
// directory ("." for the working directory itself). The path may hold ".." components,
// symbolic links, a trailing "/", and may not exist (names built from braces alone are
// never looked up), so a containment check must resolve it before judging it.
//
// It is asked for every directory before it is read (refused: as if it could not be
// opened) and for every result before it is added (refused: silently left out and not
// counted as found). The LIST/NLST caller passes check_home && check_gpath here.
using GlobFilter = std::function<bool(const std::string& path)>;

struct GlobOptions {
    // Where patterns beginning with "/" (or "~", which stands for "/") are anchored:
    // the user's home directory. Empty or "/" leaves them at the root of the process.
    std::string home;
    GlobFilter filter; // empty: everything passes

    // Argument space for the results; 0 takes the system's ARG_MAX, at most 2 MiB.
    // At most arg_max / 6 - 1 results, whose lengths plus one fit in arg_max - 4.
    size_t arg_max = 0;

    // Work bounds, whatever the pattern: steps of name matching, directory entries
    // read and pattern text copied together; and the brace alternatives expanded into
    // separate patterns. Running out of either is "Arguments too long".
    int64_t work_limit = 50'000'000;
    int max_alternatives = 4096;
};

// Expands `pattern`. Returns the path names, in the client's form (relative to the
// working directory, or beginning with "/" when anchored), or std::nullopt when the
// pattern has a metacharacter other than "{" and matched no existing name (a pattern
// of braces alone yields its expansions whether they exist or not), and also when the
// filter left nothing.
//
// When `globerr` is set afterwards the list (if any) is partial and must be discarded.
//
// Braces: when the first metacharacter of what is left is a "{", each alternative
// (with the text around the braces) is expanded as a pattern of its own, so "{x,y}.zip"
// and "a{x,y}" give their names whether they exist or not. Braces after another
// metacharacter ("*.{txt,nfo}") are alternatives of the match against each entry.
//
// Order: the names of one directory, with everything found below them, are sorted by
// byte value; the alternatives of an expanded brace keep their written order, each
// sorted within itself. A pattern without metacharacters comes back as it is, as do
// "{" and "{}".
//
// Entries are tested with lstat: a symbolic link to a directory is a result but is not
// descended into by a wildcard ("*/x"); a link named literally is opened as named.
// The "." and ".." entries can be results (".*") but are never descended into.
std::optional<GlobList> ftpglob(const char* pattern, const GlobOptions& options = {});

// The ARG_MAX that `ftpglob` uses when GlobOptions::arg_max is 0.
size_t glob_arg_max();

} // namespace brivex
