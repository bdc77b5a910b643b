// The configuration store: reading the configuration file into an ordered list of
// keyword lines, and looking lines up by keyword.
#include "config/config.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"
#include "fs/match.hpp"

namespace brivex {
namespace {

// Owns every entry; the `next` links give the walking order, which is this order.
std::vector<std::unique_ptr<aclentry>> acl_entries;
aclentry* acl_head = nullptr;
aclentry* acl_tail = nullptr;

// The files of the current include chain, outermost first. An include of one of them
// would recurse for ever, and a chain deeper than this is refused as well.
struct FileId {
    dev_t dev;
    ino_t ino;
};
std::vector<FileId> files_being_read;
constexpr size_t kMaxIncludeDepth = 16;

class ReadingFile {
public:
    explicit ReadingFile(FileId id) { files_being_read.push_back(id); }
    ~ReadingFile() { files_being_read.pop_back(); }
    ReadingFile(const ReadingFile&) = delete;
    ReadingFile& operator=(const ReadingFile&) = delete;
};

bool being_read(const struct stat& st) {
    for (const FileId& f : files_being_read)
        if (f.dev == st.st_dev && f.ino == st.st_ino) return true;
    return false;
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

enum class Phase { none, in_ifip, in_elseip };

// Conditional-block state; each file (an included one too) starts with its own.
struct Conditional {
    bool skipping = false;
    Phase phase = Phase::none;
};

bool word_is(std::string_view word, std::string_view directive) {
    return word.size() == directive.size() && strncasecmp(word.data(), directive.data(), word.size()) == 0;
}

std::string_view cut_comment(std::string_view line) {
    size_t hash = line.find('#');
    // A '#' in the first column, or escaped by a backslash, leaves the line whole; only
    // the first '#' counts, so one escaped '#' protects every later one.
    if (hash != std::string_view::npos && hash > 0 && line[hash - 1] != '\\') line = line.substr(0, hash);
    return line;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

// Replaces every `escape` in `arg` with `ch`. The text behind each replaced escape is
// kept only up to a total of kAclEscapedArgMax characters; an argument without
// escapes keeps its length.
void unescape(std::string& arg, std::string_view escape, char ch) {
    size_t pos = 0;
    while ((pos = arg.find(escape, pos)) != std::string::npos) {
        std::string rest = arg.substr(pos + escape.size());
        arg.resize(pos);
        arg += ch;
        if (arg.size() < kAclEscapedArgMax) arg.append(rest, 0, kAclEscapedArgMax - arg.size());
        pos += 1;
    }
}

void store_line(const std::vector<std::string_view>& words) {
    auto entry = std::make_unique<aclentry>();
    entry->keyword.assign(words[0]);
    size_t nargs = words.size() - 1;
    if (nargs > static_cast<size_t>(kAclMaxArgs)) nargs = kAclMaxArgs;
    for (size_t i = 0; i < nargs; ++i) entry->arg[i].assign(words[i + 1]);
    entry->nargs = static_cast<int>(nargs);
    if (words.size() - 1 > static_cast<size_t>(kAclMaxArgs))
        bx_log(LOG_TIME_PID, "error.log", "Too many args (>%d) in config file: %s %s %s %s %s ...",
               kAclMaxArgs - 1, entry->keyword.c_str(), entry->arg[0].c_str(), entry->arg[1].c_str(),
               entry->arg[2].c_str(), entry->arg[3].c_str());
    for (size_t i = 0; i < nargs; ++i) {
        unescape(entry->arg[i], "[:space:]", ' ');
        unescape(entry->arg[i], "[:hash:]", '#');
    }

    aclentry* raw = entry.get();
    acl_entries.push_back(std::move(entry));
    if (acl_tail != nullptr)
        acl_tail->next = raw;
    else
        acl_head = raw;
    acl_tail = raw;
}

void read_line(std::string_view line, Conditional& cond) {
    line = line.substr(0, line.find('\0'));
    std::vector<std::string_view> words = split_words(cut_comment(line));
    if (words.empty()) return;
    std::string_view keyword = words[0];

    // Tested before the conditionals, so an include inside a skipped block is read.
    if (word_is(keyword, "include")) {
        if (words.size() < 2) {
            bx_log(LOG_TIME_PID, "error.log", "Missing filename for `include' in config file");
            return;
        }
        std::string name(words[1]);
        if (readacl(name) == 0) bx_log(LOG_TIME_PID, "error.log", "Error including file %s in config file", name.c_str());
        return;
    }
    if (word_is(keyword, "ifip")) {
        if (cond.skipping) return;
        cond.skipping = true;
        for (size_t i = 1; i < words.size() && cond.skipping; ++i)
            if (match(remoteip.c_str(), std::string(words[i]).c_str())) cond.skipping = false;
        cond.phase = Phase::in_ifip;
        return;
    }
    if (word_is(keyword, "elseip")) {
        if (!cond.skipping)
            cond.skipping = true;
        else if (cond.phase == Phase::in_ifip)
            cond.skipping = false;
        cond.phase = Phase::in_elseip;
        return;
    }
    if (word_is(keyword, "endifip")) {
        cond.skipping = false;
        cond.phase = Phase::none;
        return;
    }
    if (!cond.skipping) store_line(words);
}

} // namespace

int readacl(const std::string& path) {
    if (files_being_read.size() > kMaxIncludeDepth) return 0;

    UniqueFd fd = sys_open(path, O_RDONLY);
    if (!fd) {
        bx_log(LOG_TIME_PID, "error.log", "cannot open config file: %s", errno_text(errno).c_str());
        return 0;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) {
        bx_log(LOG_TIME_PID, "error.log", "cannot fstat config file: %s", errno_text(errno).c_str());
        return 0;
    }
    if (being_read(st)) return 0;
    if (st.st_size <= 0) return 0;

    auto size = static_cast<unsigned long long>(st.st_size);
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!buf) {
        bx_log(LOG_TIME_PID, "error.log", "could not malloc aclbuf (%llu bytes)", size + 1);
        return 0;
    }
    ssize_t got = sys_read_full(fd.get(), buf.get(), static_cast<size_t>(size));
    if (got < 0) {
        bx_log(LOG_TIME_PID, "error.log", "error reading config file: %s", errno_text(errno).c_str());
        return 0;
    }
    if (got == 0) return 0; // emptied since the fstat
    buf.get()[got] = '\0';
    fd.reset();

    // Only the bytes read are parsed, whatever NULs they hold.
    std::string_view text(buf.get(), static_cast<size_t>(got));
    ReadingFile guard(FileId{st.st_dev, st.st_ino});
    Conditional cond;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        read_line(text.substr(pos, end - pos), cond);
        pos = end + 1;
    }
    return 1;
}

aclentry* getaclentry(const char* keyword, aclentry*& cursor) {
    aclentry* e = cursor != nullptr ? cursor->next : acl_head;
    if (keyword == nullptr) e = nullptr;
    while (e != nullptr && strcasecmp(e->keyword.c_str(), keyword) != 0) e = e->next;
    cursor = e;
    return e;
}

std::optional<std::string> get_from_acl(const char* keyword, const char* def) {
    aclentry* cursor = nullptr;
    aclentry* e = getaclentry(keyword, cursor);
    if (e != nullptr && e->argument(0) != nullptr) return std::string(e->argument(0));
    if (def != nullptr) return std::string(def);
    return std::nullopt;
}

long get_from_acl_numeric(const char* keyword, long def) {
    aclentry* cursor = nullptr;
    aclentry* e = getaclentry(keyword, cursor);
    if (e == nullptr || e->argument(0) == nullptr) return def;
    return std::strtol(e->argument(0), nullptr, 10);
}

const aclentry* acl_first() { return acl_head; }

void cleanup_acl() {
    acl_head = nullptr;
    acl_tail = nullptr;
    acl_entries.clear();
}

} // namespace brivex
