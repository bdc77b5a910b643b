// Pattern expansion over the file system, driven by an explicit task stack so that no
// pattern can drive the call depth, with every result and every step counted.
#include "fs/glob.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "fs/match.hpp"

namespace brivex {

// Cleared by each ftpglob and set by the first step that fails; run() stops taking tasks as soon
// as it is non-null.
const char* globerr = nullptr;

namespace {

// The path buffer holds 8192 bytes; anything past 8190 characters does not fit.
constexpr size_t kPathLimit = 8190;
// glob_arg_max clamps the system value into 4096 .. 2 MiB.
constexpr size_t kArgMaxCeiling = 2 * 1024 * 1024;
constexpr size_t kArgMaxFloor = 4096;

bool is_globchar(char c) {
    // The '\0' test is needed because strchr also finds the terminator of globchars, which would
    // make NUL a metacharacter.
    return c != '\0' && std::strchr(globchars, c) != nullptr;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class Expander {
public:
    Expander(const GlobOptions& options, size_t arg_max) : options_(options), budget_(options.work_limit) {
        // For example, arg_max 4096 allows at most 681 results, whose lengths plus one must fit in
        // 4092 bytes.
        max_entries_ = arg_max / 6 - 1;
        space_ = arg_max - 4;
        std::string_view home = options.home;
        while (!home.empty() && home.back() == '/') home.remove_suffix(1);
        // Trailing slashes are cut so that anchor_ + "/x" holds one slash; a home of "/" becomes
        // empty and leaves patterns at the process root.
        anchor_ = home;
    }

    void run(std::string pattern) {
        // tasks_ is taken last-in first-out. A begin task notes where a group's results start, and
        // the matching end task sorts only that range, so each brace alternative and each
        // directory listing is sorted on its own without moving earlier results.
        tasks_.push_back(Task{Task::expand, std::move(pattern), std::string(), false});
        while (!tasks_.empty() && globerr == nullptr) {
            Task t = std::move(tasks_.back());
            tasks_.pop_back();
            switch (t.kind) {
            case Task::begin:
                starts_.push_back(results_.size());
                break;
            case Task::end:
                std::sort(results_.begin() + static_cast<std::ptrdiff_t>(starts_.back()), results_.end());
                starts_.pop_back();
                break;
            case Task::expand:
                expand(t.rest, std::move(t.path), t.in_match);
                break;
            }
        }
    }

    // Adds one result, through the filter. Returns false once the list is full.
    bool add(const std::string& path, bool counted) {
        // A refused path returns true: it is left out and not counted, but expansion goes on.
        if (options_.filter && !options_.filter(fs_path(path))) return true;
        // A full list or exhausted byte space stops the whole expansion with "Arguments too long".
        if (results_.size() >= max_entries_ || path.size() + 1 > space_) {
            globerr = glob_err_arguments;
            return false;
        }
        results_.push_back(path);
        space_ -= path.size() + 1;
        // found_ counts only names proven to exist; ftpglob uses it to tell a wildcard that
        // matched nothing.
        if (counted) ++found_;
        return true;
    }

    GlobList& results() { return results_; }
    int found() const { return found_; }

private:
    struct Task {
        enum Kind { expand, begin, end } kind;
        std::string rest;  // what is left of the pattern
        std::string path;  // the client's path built so far
        bool in_match;     // below a directory that a wildcard matched
    };

    // The path the file system sees for a client path.
    std::string fs_path(const std::string& path) const {
        // An empty client path stands for the working directory.
        if (path.empty()) return ".";
        if (path[0] == '/') return anchor_ + path;
        return path;
    }

    // The same budget_ is also lowered by WildcardPattern::run during matching, so matching steps,
    // entries read and text copied all draw on one limit.
    bool charge(int64_t work) {
        budget_ -= work;
        if (budget_ >= 0) return true;
        globerr = glob_err_arguments;
        return false;
    }

    bool append(std::string& path, std::string_view text) {
        if (path.size() + text.size() > kPathLimit) {
            globerr = glob_err_pathname;
            return false;
        }
        path.append(text);
        return true;
    }

    void expand(const std::string& rest, std::string path, bool in_match) {
        // Charging the length of what is left bounds the copying that repeated brace expansion can
        // cause.
        if (!charge(1 + static_cast<int64_t>(rest.size()))) return;
        std::vector<int> pair, owner;
        find_braces(rest, pair, owner);

        // Copy up to the first metacharacter (a "{" without its "}" is none), noting
        // where the component that holds it begins.
        size_t component_path = path.size();
        size_t component_rest = 0;
        size_t i = 0;
        for (; i < rest.size(); ++i) {
            const char c = rest[i];
            // A "{" without a partner (pair < 0) is copied as plain text.
            if (is_globchar(c) && !(c == '{' && pair[i] < 0)) break;
            if (!append(path, std::string_view(&c, 1))) return;
            if (c == '/') {
                component_path = path.size();
                component_rest = i + 1;
            }
        }
        // Nothing left to expand: outside a wildcard match the path is added unchecked (so
        // brace-only names appear whether they exist or not); below a match it must exist per
        // lstat.
        if (i == rest.size()) {
            struct stat st;
            if (!in_match)
                add(path, false);
            else if (lstat(fs_path(path).c_str(), &st) == 0)
                add(path, true);
            return;
        }
        // The path is cut back to where the component holding the metacharacter begins, so the
        // whole component is matched; e.g. rest "src/a*.c" with path "" leaves path "src/" and
        // pattern "a*.c".
        path.resize(component_path);
        if (rest[i] == '{')
            expand_braces(rest, component_rest, i, pair, owner, path, in_match);
        else
            read_directory(std::string_view(rest).substr(component_rest), path, in_match);
    }

    // Each alternative, between the component's text before the "{" and the text after
    // the "}", becomes a pattern of its own.
    void expand_braces(const std::string& rest, size_t component, size_t open, const std::vector<int>& pair,
                       const std::vector<int>& owner, const std::string& path, bool in_match) {
        // Example: rest "d/a{x,y}b" with component 2 and open 3 gives prefix "a", alternatives "x"
        // and "y", suffix "b", so "axb" and "ayb" are expanded from path "d/". Only commas owned
        // by this brace split; nested braces stay inside their alternative.
        const size_t close = static_cast<size_t>(pair[open]);
        const std::string_view prefix = std::string_view(rest).substr(component, open - component);
        std::vector<std::string_view> alternatives;
        size_t from = open + 1;
        for (size_t j = open + 1; j < close; ++j)
            if (owner[j] == static_cast<int>(open)) {
                alternatives.push_back(std::string_view(rest).substr(from, j - from));
                from = j + 1;
            }
        alternatives.push_back(std::string_view(rest).substr(from, close - from));
        // alternatives_ accumulates over the whole run, not per brace.
        alternatives_ += static_cast<int64_t>(alternatives.size());
        if (alternatives_ > options_.max_alternatives) {
            globerr = glob_err_arguments;
            return;
        }
        const std::string_view suffix = std::string_view(rest).substr(close + 1);
        // For each alternative end, expand and begin are pushed, so begin is taken first, then the
        // expansion and every task it pushes, then end; pushing in reverse makes the first
        // alternative run first.
        for (auto a = alternatives.rbegin(); a != alternatives.rend(); ++a) {
            std::string text;
            text.reserve(prefix.size() + a->size() + suffix.size());
            text.append(prefix).append(*a).append(suffix);
            if (!charge(static_cast<int64_t>(text.size()))) return;
            tasks_.push_back(Task{Task::end, {}, {}, false});
            tasks_.push_back(Task{Task::expand, std::move(text), path, in_match});
            tasks_.push_back(Task{Task::begin, {}, {}, false});
        }
    }

    void read_directory(std::string_view pattern, const std::string& path, bool in_match) {
        const std::string dir = fs_path(path);
        DirHandle d;
        // A directory the filter refuses is treated exactly like one that opendir could not open.
        if (!options_.filter || options_.filter(dir)) d.reset(opendir(dir.c_str()));
        if (!d) {
            // Below a wildcard an unreadable directory just has nothing to offer.
            if (!in_match) globerr = glob_err_directory;
            return;
        }
        // The pattern holds this component and any later "/" parts; run() reports whether a name
        // matches it entirely and which text after a "/" goes on inside it.
        WildcardPattern compiled(pattern);
        if (!charge(static_cast<int64_t>(compiled.size()))) return;

        struct Hit {
            std::string name;
            std::vector<std::string> continuations;
        };
        std::vector<Hit> descend;
        // begin is done here and end is pushed beneath the descent tasks, so one sort covers this
        // directory's hits and everything later found below them.
        starts_.push_back(results_.size());
        tasks_.push_back(Task{Task::end, {}, {}, false});
        while (const dirent* e = readdir(d.get())) {
            if (!charge(1)) return;
            if (e->d_ino == 0) continue;
            std::string_view name = e->d_name;
            WildcardPattern::Outcome o = compiled.run(name, &budget_);
            if (o.out_of_work) {
                globerr = glob_err_arguments;
                return;
            }
            if (o.whole) {
                std::string full = path;
                // A full match is added as a counted result; a path too long or a full list ends
                // the listing.
                if (!append(full, name) || !add(full, true)) return;
            }
            if (!o.continuations.empty() && name != "." && name != "..")
                descend.push_back(Hit{std::string(name), std::move(o.continuations)});
        }
        // The directory is closed before the lstat calls; descent happens later through the task
        // stack, so handles are not held across tasks.
        d.reset();

        // Pushed in reverse so the directory's entries are taken in the order read.
        for (auto h = descend.rbegin(); h != descend.rend(); ++h) {
            std::string sub = path;
            if (!append(sub, h->name)) return;
            struct stat st;
            // lstat, not stat: a symbolic link to a directory is not descended, and
            // non-directories are skipped.
            if (lstat(fs_path(sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            if (!append(sub, "/")) return;
            for (std::string& next : h->continuations) {
                // An empty continuation means the pattern ended in "/" right after this component,
                // so the directory itself, with its slash, is the result.
                if (next.empty()) {
                    if (!add(sub, true)) return;
                } else {
                    if (!charge(static_cast<int64_t>(next.size() + sub.size()))) return;
                    // in_match is true below a wildcard, so literal parts further down must exist
                    // to be added.
                    tasks_.push_back(Task{Task::expand, std::move(next), sub, true});
                }
            }
        }
    }

    const GlobOptions& options_;
    std::string anchor_;
    GlobList results_;
    std::vector<Task> tasks_;
    std::vector<size_t> starts_;
    size_t max_entries_ = 0;
    size_t space_ = 0;
    int64_t budget_;
    int64_t alternatives_ = 0;
    int found_ = 0;
};

} // namespace

size_t glob_arg_max() {
    long v = sysconf(_SC_ARG_MAX);
    // If sysconf fails or reports no limit, 131072 is used before clamping.
    size_t n = v > 0 ? static_cast<size_t>(v) : 131072;
    return std::clamp(n, kArgMaxFloor, kArgMaxCeiling);
}

std::optional<GlobList> ftpglob(const char* pattern, const GlobOptions& options) {
    globerr = nullptr;
    if (pattern == nullptr) return std::nullopt;
    std::string text(pattern);

    int flags = 0;
    // Bit 1 marks a metacharacter other than "{"; bit 2 marks a "{" or a leading "~".
    if (!text.empty() && text[0] == '~') flags |= 2;
    for (char c : text)
        if (is_globchar(c)) flags |= (c == '{') ? 2 : 1;

    // The floor of 8 keeps arg_max / 6 - 1 from going below zero: with 8 it is 0, while a value
    // under 6 would wrap the unsigned result.
    Expander ex(options, options.arg_max != 0 ? std::max(options.arg_max, size_t{8}) : glob_arg_max());
    // No metacharacter, or just "{" or "{}": the text itself is the only result, checked by the
    // filter but never looked up.
    if (flags == 0 || text == "{" || text == "{}") {
        // When the one result does not fit, the empty list is returned with globerr set.
        if (!ex.add(text, false)) return std::move(ex.results());
    } else {
        // "~" stands for "/"; "~/x" becomes "/x" rather than "//x".
        if (text[0] == '~') {
            // "~" stands for "/": "~/x" loses the tilde, and "~x" becomes "/x".
            if (text.size() > 1 && text[1] == '/')
                text.erase(0, 1);
            else
                text[0] = '/';
        }
        ex.run(std::move(text));
        if (globerr != nullptr) return std::move(ex.results());
        // Only a pattern with a real wildcard needs a found name; brace-only patterns return their
        // written-out names.
        if ((flags & 1) != 0 && ex.found() == 0) return std::nullopt;
    }
    // Reached also when the filter refused every result.
    if (ex.results().empty()) return std::nullopt;
    return std::move(ex.results());
}

} // namespace brivex
