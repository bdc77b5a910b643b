// The user-file reader and writer, and the save that replaces a user file whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/config.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"
#include "userdb/flags.hpp"
#include "userdb/names.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

// A user file is a few hundred bytes; anything this large is not one.
constexpr off_t kUserfileMaxSize = 4 << 20;

// Only space and tab separate words, so a carriage return or other whitespace stays part of the
// word it touches.
bool is_sep(char c) { return c == ' ' || c == '\t'; }

// The statistics sections the per-section lines carry: `stat_section` lines with at
// least two arguments, up to the first without, at most ten.
int stat_section_count() {
    int n = 0;
    aclentry* cursor = nullptr;
    // The count never exceeds kUserSections, so every caller can index u.section with any value
    // below it.
    while (n < kUserSections) {
        aclentry* e = getaclentry("stat_section", cursor);
        if (e == nullptr || e->nargs < 2) break;
        ++n;
    }
    return n;
}

// Base 10 here but base 0 in the *_any readers, which also take 0x hex and leading-zero octal:
// "010" reads as 10 through num10 and as 8 through unum_any. No end pointer is checked, so "12abc"
// gives 12 and a non-number gives 0.
long num10(const char* w) { return std::strtol(w, nullptr, 10); }
unsigned long unum10(const char* w) { return std::strtoul(w, nullptr, 10); }
unsigned long unum_any(const char* w) { return std::strtoul(w, nullptr, 0); }
unsigned long long unum64_any(const char* w) { return std::strtoull(w, nullptr, 0); }
long long num64_any(const char* w) { return std::strtoll(w, nullptr, 0); }

// Parallel to kXferKeywords: entry k of one belongs to entry k of the other. Parsing and
// formatting both walk them by index, so changing the order of one array alone would move each
// statistic under another keyword.
xferstat usersection::*const kXferFields[] = {
    &usersection::allup, &usersection::alldn, &usersection::wkup,    &usersection::wkdn,
    &usersection::dayup, &usersection::daydn, &usersection::monthup, &usersection::monthdn,
};
const char* const kXferKeywords[] = {"ALLUP", "ALLDN", "WKUP", "WKDN", "DAYUP", "DAYDN", "MONTHUP", "MONTHDN"};

// Three words per section: a short group takes only the words present and the next
// section's group begins after them.
void parse_xfer(userrec& u, xferstat usersection::*which, std::span<const char* const> w, int sections) {
    // Word i goes to section i/3, slot i%3. With 2 sections and 7 words the limit is 6: words 0–2
    // fill section 0, words 3–5 fill section 1, and word 6 is dropped.
    size_t limit = std::min(w.size(), static_cast<size_t>(sections) * 3);
    for (size_t i = 0; i < limit; ++i) {
        xferstat& x = u.section[i / 3].*which;
        switch (i % 3) {
        // The file count is read in base 10; the amount and time also accept hex or octal. The
        // casts keep only the low 32 bits.
        case 0: x.files = static_cast<uint32_t>(unum10(w[i])); break;
        case 1: x.amount = unum64_any(w[i]); break;
        default: x.time = static_cast<uint32_t>(unum_any(w[i])); break;
        }
    }
}

void parse_nuke(userrec& u, std::span<const char* const> w, int sections) {
    // Same layout as parse_xfer, with the slots last_nuked, times_nuked and amount.
    size_t limit = std::min(w.size(), static_cast<size_t>(sections) * 3);
    for (size_t i = 0; i < limit; ++i) {
        nukestat& n = u.section[i / 3].nukes;
        switch (i % 3) {
        case 0: n.last_nuked = static_cast<uint32_t>(unum10(w[i])); break;
        case 1: n.times_nuked = static_cast<uint32_t>(unum10(w[i])); break;
        default: n.amount = unum64_any(w[i]); break;
        }
    }
}

// Weekday, month and day of the month: the first ten characters of ctime.
bool same_day(time_t a, time_t b) {
    // ctime_r needs at least 26 bytes; 32 leaves room.
    char ta[32], tb[32];
    if (::ctime_r(&a, ta) == nullptr || ::ctime_r(&b, tb) == nullptr) return false;
    return std::memcmp(ta, tb, 10) == 0;
}

void parse_time(userrec& u, std::span<const char* const> w) {
    // A word that is missing leaves the value the record already had, which is the
    // clear_user_struct default when loading.
    if (w.size() > 0) u.login_count = static_cast<int32_t>(num10(w[0]));
    if (w.size() > 1) u.last_login = static_cast<int32_t>(num10(w[1]));
    if (w.size() > 2) u.time_limit = static_cast<int32_t>(num10(w[2]));
    if (w.size() > 3) u.time_today = static_cast<int32_t>(num10(w[3]));
    // Time online counts for the day of the last login only.
    time_t now = std::time(nullptr) + zonecorr;
    // A last_login of 0 or a different day zeroes time_today. The decision uses the time at which
    // the TIME line is parsed.
    if (u.last_login == 0 || !same_day(static_cast<time_t>(u.last_login), now)) u.time_today = 0;
}

void parse_general(userrec& u, std::span<const char* const> w) {
    // w[0] always exists, because userfile_parseval returns on an empty list.
    const char* a = w[0];
    // "2,1000" sets allot_section 2 and allotment 1000. "x,5" leaves allot_section as it was and
    // still reads 5. "12,5" fails the comma test, so strtoul reads 12.
    if (a[0] != '\0' && a[1] == ',') {
        if (a[0] >= '0' && a[0] <= '9') u.allot_section = static_cast<int16_t>(a[0] - '0');
        u.allotment = static_cast<uint32_t>(unum_any(a + 2));
    } else {
        u.allotment = static_cast<uint32_t>(unum_any(a));
    }
    if (w.size() > 1) u.idle_time = static_cast<int32_t>(num10(w[1]));
    if (w.size() > 2) u.max_dlspeed = static_cast<uint32_t>(unum_any(w[2]));
    if (w.size() > 3) u.max_ulspeed = static_cast<uint32_t>(unum_any(w[3]));
}

// Sets the global defhomedir, not the record. "/home/$bxuserX/ftp" becomes "/home/" + newusername
// + "/ftp": the rest of the placeholder's path component is dropped.
void parse_homedir(const char* word) {
    std::string_view w(word);
    size_t at = w.find("$bxuser");
    std::string out;
    if (at == std::string_view::npos) {
        out = w;
    } else {
        out = w.substr(0, at);
        out += newusername;
        // 7 is the length of "$bxuser". With no slash after it, everything after the placeholder
        // is dropped.
        size_t slash = w.find('/', at + 7);
        if (slash != std::string_view::npos) out += w.substr(slash);
    }
    if (out.size() > kDefHomedirMax) out.resize(kDefHomedirMax);
    defhomedir = out;
}

// A group name into the first empty slot of `slots`; -1 when all are full.
int add_group_slot(char (&slots)[kUserGroups][15], const char* name) {
    // Slots fill front to back with no gaps, which format_userfile relies on when it stops at the
    // first empty slot. A repeated group name takes another slot.
    for (int i = 0; i < kUserGroups; ++i) {
        if (slots[i][0] == '\0') {
            set_field(slots[i], std::string_view(name).substr(0, kGroupSlotMax));
            return i;
        }
    }
    return -1;
}

// USER and TAGLINE take the rest of the line after the keyword and one separator.
template <size_t N>
void set_text_line(char (&f)[N], std::string_view rest, size_t max) {
    // trim collapses inner whitespace and strips both ends. Cutting to max can leave a trailing
    // blank, so the text is trimmed a second time.
    std::string s(rest);
    trim(s);
    if (s.size() > max) {
        s.resize(max);
        trim(s);
    }
    set_field(f, s);
}

void parse_line(std::string_view line, userrec& u) {
    size_t b = 0;
    while (b < line.size() && is_sep(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !is_sep(line[e])) ++e;
    std::string_view keyword = line.substr(b, e - b);
    if (keyword.empty()) return;
    if (keyword == "USER" || keyword == "TAGLINE") {
        std::string_view rest = line.substr(e);
        // Only one separator is skipped; any further leading blanks are removed by set_text_line's
        // trim.
        if (!rest.empty()) rest.remove_prefix(1);
        if (keyword == "USER")
            set_text_line(u.comment, rest, kCommentMax);
        else
            set_text_line(u.tagline, rest, kTaglineMax);
        return;
    }
    // The rest of the line is copied so that separators can be overwritten with NULs in place. The
    // word pointers point into buf, which lives until userfile_parseval returns.
    std::string buf(line.substr(e));
    std::vector<const char*> words;
    words.reserve(kUserfileWords);
    size_t i = 0;
    // Words beyond kUserfileWords are ignored.
    while (i < buf.size() && words.size() < static_cast<size_t>(kUserfileWords)) {
        while (i < buf.size() && is_sep(buf[i])) ++i;
        if (i >= buf.size()) break;
        words.push_back(buf.data() + i);
        while (i < buf.size() && !is_sep(buf[i])) ++i;
        // The last word needs no terminator written, because it ends at the string's own NUL.
        if (i < buf.size()) buf[i++] = '\0';
    }
    // A keyword with no words, such as a bare "FLAGS", changes nothing.
    if (words.empty()) return;
    userfile_parseval(u, keyword, words);
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted into a stack buffer first. When the output needs more room, vsnprintf
// still returns the full length: for n = 300, a 301-byte string is formatted and 300 bytes are
// appended. The argument list is consumed by the first pass and has to be restarted with va_start.
// A negative result appends nothing.
void appendf(std::string& out, const char* fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    out.append(big.data(), static_cast<size_t>(n));
}

// A field's text cut to `max` characters, as "%.<max>s" prints it.
template <size_t N>
std::string_view capped(const char (&f)[N], size_t max) {
    std::string_view v = field_text(f);
    return v.substr(0, std::min(v.size(), max));
}

// The %.*s precision must be an int.
int len(std::string_view v) { return static_cast<int>(v.size()); }

} // namespace

// The name is not checked here; callers run valid_name first.
std::string userfile_path(std::string_view name) {
    std::string p = datapath;
    p += "/users/";
    p += name;
    return p;
}

std::string userlock_path(std::string_view name) { return userfile_path(name) + ".lock"; }

void userfile_parseval(userrec& u, std::string_view keyword, std::span<const char* const> words) {
    if (words.empty()) return;
    // Words past kUserfileWords are dropped before any keyword sees them.
    if (words.size() > static_cast<size_t>(kUserfileWords)) words = words.first(kUserfileWords);
    const auto& w = words;
    size_t n = w.size();
    if (keyword == "GENERAL") {
        parse_general(u, w);
    } else if (keyword == "LOGINS") {
        u.max_logins = static_cast<int32_t>(num10(w[0]));
        if (n > 1) u.max_ip_logins = static_cast<int32_t>(num10(w[1]));
        if (n > 2) u.max_sim_dl = static_cast<int32_t>(num10(w[2]));
        if (n > 3) u.max_sim_ul = static_cast<int32_t>(num10(w[3]));
    } else if (keyword == "TIMEFRAME") {
        u.tf_start = static_cast<int16_t>(num10(w[0]));
        if (n > 1) u.tf_end = static_cast<int16_t>(num10(w[1]));
    } else if (keyword == "FLAGS") {
        set_field(u.flags, w[0]);
    } else if (keyword == "DIR") {
        set_field(u.dir, w[0]);
    } else if (keyword == "ADDED") {
        u.added = static_cast<int32_t>(num10(w[0]));
        if (n > 1) set_field(u.added_by, std::string_view(w[1]).substr(0, kUserNameMax));
    } else if (keyword == "EXPIRES") {
        u.expires = static_cast<int32_t>(num10(w[0]));
    } else if (keyword == "CREDITS") {
        // Values beyond the configured statistics sections are ignored.
        size_t k = std::min(n, static_cast<size_t>(stat_section_count()));
        for (size_t i = 0; i < k; ++i) u.section[i].credits = num64_any(w[i]);
    } else if (keyword == "RATIO") {
        size_t k = std::min(n, static_cast<size_t>(stat_section_count()));
        for (size_t i = 0; i < k; ++i) u.section[i].ratio = static_cast<int16_t>(num10(w[i]));
    } else if (keyword == "NUKE") {
        parse_nuke(u, w, stat_section_count());
    } else if (keyword == "TIME") {
        parse_time(u, w);
    } else if (keyword == "GROUP") {
        int slot = add_group_slot(u.groups, w[0]);
        // A second word sets the group-admin value of that slot, default 0. With every slot full,
        // the line is ignored.
        if (slot >= 0) u.gadmin[slot] = static_cast<int16_t>(n > 1 ? num10(w[1]) : 0);
    } else if (keyword == "PRIVATE") {
        add_group_slot(u.private_groups, w[0]);
    } else if (keyword == "IP" || keyword == "DNS") {
        // DNS entries are stored with hostname 1 and IP entries with 0, and format_userfile writes
        // the keyword back from that flag.
        add_ipentry(u, w[0], keyword == "DNS" ? 1 : 0);
    } else if (keyword == "HOMEDIR") {
        parse_homedir(w[0]);
    } else {
        // Keywords that match no table entry are ignored.
        for (size_t k = 0; k < std::size(kXferKeywords); ++k) {
            if (keyword == kXferKeywords[k]) {
                parse_xfer(u, kXferFields[k], w, stat_section_count());
                return;
            }
        }
    }
}

// A last line with no newline is still parsed. pos then runs past the end and stops the loop.
void parse_userfile(std::string_view text, userrec& u) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // A NUL ends the text of its line, as everywhere else in the file readers.
        size_t cut = line.find('\0');
        if (cut != std::string_view::npos) line = line.substr(0, cut);
        // '#' starts a comment anywhere on a line, including USER and TAGLINE: "TAGLINE best #1"
        // is read as "best".
        cut = line.find('#');
        if (cut != std::string_view::npos) line = line.substr(0, cut);
        parse_line(line, u);
    }
}

std::string format_userfile(const userrec& u) {
    std::string out;
    out.reserve(2048);
    int sections = stat_section_count();
    std::string_view comment = field_text(u.comment);
    // With no comment, the USER line carries the name, so the next load sets the comment to the
    // name.
    std::string_view user = comment.empty() ? field_text(u.name) : comment;
    appendf(out, "USER %.*s\n", len(user), user.data());
    appendf(out, "GENERAL %d,%lu %d %lu %lu\n", u.allot_section, static_cast<unsigned long>(u.allotment),
            u.idle_time, static_cast<unsigned long>(u.max_dlspeed), static_cast<unsigned long>(u.max_ulspeed));
    appendf(out, "LOGINS %d %d %d %d\n", u.max_logins, u.max_ip_logins, u.max_sim_dl, u.max_sim_ul);
    appendf(out, "TIMEFRAME %d %d\n", u.tf_start, u.tf_end);
    // FLAGS is cut to 100 characters, and TAGLINE and DIR to 64; USER is written uncut.
    std::string_view v = capped(u.flags, 100);
    appendf(out, "FLAGS %.*s\n", len(v), v.data());
    v = capped(u.tagline, 64);
    appendf(out, "TAGLINE %.*s\n", len(v), v.data());
    v = capped(u.dir, 64);
    appendf(out, "DIR %.*s\n", len(v), v.data());
    v = field_text(u.added_by);
    appendf(out, "ADDED %ld %.*s\n", static_cast<long>(u.added), len(v), v.data());
    appendf(out, "EXPIRES %ld\n", static_cast<long>(u.expires));
    out += "CREDITS ";
    // Only the configured sections are written, so values held in higher sections are not saved.
    for (int i = 0; i < sections; ++i) appendf(out, "%lld ", static_cast<long long>(u.section[i].credits));
    out += "\nRATIO ";
    for (int i = 0; i < sections; ++i) appendf(out, "%d ", u.section[i].ratio);
    out += '\n';
    for (size_t k = 0; k < std::size(kXferKeywords); ++k) {
        out += kXferKeywords[k];
        out += ' ';
        for (int i = 0; i < sections; ++i) {
            const xferstat& x = u.section[i].*kXferFields[k];
            // Three values per section, in the order parse_xfer reads them back.
            appendf(out, "%u %llu %lu ", x.files, static_cast<unsigned long long>(x.amount),
                    static_cast<unsigned long>(x.time));
        }
        out += '\n';
    }
    out += "NUKE ";
    for (int i = 0; i < sections; ++i) {
        const nukestat& n = u.section[i].nukes;
        appendf(out, "%lu %u %llu ", static_cast<unsigned long>(n.last_nuked), n.times_nuked,
                static_cast<unsigned long long>(n.amount));
    }
    out += '\n';
    appendf(out, "TIME %d %ld %d %ld\n", u.login_count, static_cast<long>(u.last_login), u.time_limit,
            static_cast<long>(u.time_today));
    for (int i = 0; i < kUserGroups && u.groups[i][0] != '\0'; ++i) {
        v = field_text(u.groups[i]);
        appendf(out, "GROUP %.*s %d\n", len(v), v.data(), u.gadmin[i]);
    }
    for (int i = 0; i < kUserGroups && u.private_groups[i][0] != '\0'; ++i) {
        v = field_text(u.private_groups[i]);
        appendf(out, "PRIVATE %.*s\n", len(v), v.data());
    }
    for (const ipentry* e = u.ip; e != nullptr; e = e->next) {
        // Empty masks are skipped, as in copy_user.
        if (e->mask[0] == '\0') continue;
        v = field_text(e->mask);
        appendf(out, e->hostname ? "DNS %.*s\n" : "IP %.*s\n", len(v), v.data());
    }
    return out;
}

int load_userfile(std::string_view name) {
    if (!valid_name(name, kUserNameMax)) return 1;
    // Loading goes into the global ug, cleared first, so lines missing from the file keep their
    // defaults.
    clear_user_struct(&ug);
    set_field(ug.name, name);
    std::string path = userfile_path(name);
    std::string shown(name);
    // O_NONBLOCK keeps the open from waiting on a non-regular file, which fstat then rejects.
    UniqueFd fd = sys_open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        bx_log(LOG_TIME_PID, "error.log", "Err: Userfile for %s could not be opened.", shown.c_str());
        return 1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        bx_log(LOG_TIME_PID, "error.log", "Err: Userfile for %s is bad.", shown.c_str());
        return 1;
    }
    // An empty file or one over 4 MiB fails without a log entry.
    if (st.st_size <= 0 || st.st_size > kUserfileMaxSize) return 1;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    // A short read fails the load.
    if (sys_read_full(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    fd.reset();

    parse_userfile(text, ug);

    std::string_view flags = field_text(ug.flags);
    if (has_type(flags, FLAG_ANONYMOUS) && (has_type(flags, FLAG_SITEOP) || has_type(flags, FLAG_GADMIN))) {
        bx_log(LOG_TIME_PID, "error.log",
               "Err : tried to load userfile for \"%s\" with both anonymous and siteop or gadmin flag", shown.c_str());
        return 1;
    }
    // When the loaded user is the session's own user and is not anonymous, uf is refreshed with
    // the new contents too.
    if (field_text(uf.name) == field_text(ug.name) && !has_type(field_text(uf.flags), FLAG_ANONYMOUS))
        copy_user(&uf, &ug);
    return 0;
}

namespace {

// Releases the user's lock however update_user leaves.
class UnlockOnExit {
public:
    // Copying is deleted so that the lock is released exactly once.
    explicit UnlockOnExit(std::string name) : name_(std::move(name)) {}
    ~UnlockOnExit() { unlock_userfile(name_); }
    UnlockOnExit(const UnlockOnExit&) = delete;
    UnlockOnExit& operator=(const UnlockOnExit&) = delete;

private:
    std::string name_;
};

} // namespace

int update_user(const userrec& u) {
    std::string name(field_text(u.name));
    // Every return below releases the lock. unlock_userfile only removes a lock holding this
    // process's id.
    UnlockOnExit unlock(name);
    // An anonymous session writes nothing and reports success.
    if (logged_in && has_type(field_text(uf.flags), FLAG_ANONYMOUS)) return 0;
    if (!valid_name(name, kUserNameMax)) return 1;

    std::string path = userfile_path(name);
    // A name with a leading dot can never be another user's file ("joe.123" can).
    std::string tmp = datapath + "/users/." + name + "." + std::to_string(static_cast<unsigned>(::getpid()));
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0644;
    struct stat st {};
    // lstat does not follow links, so a symlink at the user file's path is refused. A missing file
    // is created owned by 0:0 with mode 0644.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            bx_log(LOG_TIME_PID, "error.log", "Error: userfile %s is not a regular file", path.c_str());
            return 1;
        }
        owner = st.st_uid;
        group = st.st_gid;
        mode = st.st_mode & 0777;
        // Each of the 0644 bits must be present. 0600 is logged and replaced by 0644; 0664 passes
        // and is kept.
        if ((mode & 0644) != 0644) {
            bx_log(LOG_TIME_PID, "error.log", "Permissions on userfile %s were %o instead of 644 or better", path.c_str(),
                   static_cast<unsigned>(mode));
            mode = 0644;
        }
    }
    // The text is formatted before privileges are raised.
    std::string text = format_userfile(u);

    PrivilegedStretch root;
    AtomicFile file(path, tmp);
    if (!file.is_open()) {
        bx_log(LOG_TIME_PID, "error.log", "Unable to create userfile %s", tmp.c_str());
        return 1;
    }
    auto discard = [&file] {
        int err = file.discard();
        if (err != 0 && err != ENOENT)
            bx_log(LOG_TIME_PID, "error.log", "Unable to remove temp userfile %s: %d", file.temp_path().c_str(), err);
    };
    bool perms_ok = true;
    // Failing chown or chmod does not stop the write; it is logged only after a successful commit.
    if (!use_owner_perms && !file.set_owner(owner, group)) perms_ok = false;
    if (!file.set_mode(mode)) perms_ok = false;
    if (!file.write(text)) {
        discard();
        bx_log(LOG_TIME_PID, "error.log", "Creation of userfile for %s failed.", path.c_str());
        return 1;
    }
    // A non-zero result from commit is the rename's error number.
    if (int err = file.commit(); err != 0) {
        discard();
        bx_log(LOG_TIME_PID, "error.log", "Couldn't update userfile for %s, rename error is %d", path.c_str(), err);
        return 1;
    }
    if (!perms_ok) bx_log(LOG_TIME_PID, "error.log", "Chmod on userfile %s failed", path.c_str());

    // copy_user refuses dest == src, hence the address check; when u is uf there is nothing to
    // refresh.
    if (&u != &uf && field_text(uf.name) == name) copy_user(&uf, &u);
    return 0;
}

int isuser(std::string_view name) {
    if (!valid_name(name, kUserNameMax)) return 0;
    struct stat st {};
    // Unlike update_user's lstat, stat follows symlinks.
    if (::stat(userfile_path(name).c_str(), &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

} // namespace brivex
