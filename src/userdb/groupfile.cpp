// Per-group files: reader, writer, lock files and the lookups over them.
#include "userdb/groupfile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"
#include "userdb/flags.hpp"
#include "userdb/groups.hpp"
#include "userdb/lockfile.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

grouprec gf;

namespace {

constexpr int kPollMicros = 200000;  // between looks at a foreign lock
constexpr int kDeadHolderPolls = 20; // about four seconds
constexpr int kLiveHolderPolls = 300; // about 60 seconds
constexpr int kLockAttempts = 5;
constexpr size_t kMaxWords = 6;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Leading and trailing white space gone, inner runs one blank.
std::string trim_text(std::string_view s) {
    std::string out;
    bool pending = false;
    for (char c : s) {
        if (is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

// A text for a 63-character field: white space collapsed, cut, collapsed again so a
// cut never leaves a trailing blank.
template <size_t N>
void set_text_field(char (&dst)[N], std::string_view src) {
    std::string t = trim_text(src);
    if (t.size() > N - 1) t = trim_text(std::string_view(t).substr(0, N - 1));
    copy_field(dst, t);
}

// A text that goes on one line of the file: control characters become blanks, so a
// field can never start a line of its own.
std::string one_line(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

template <class T>
bool parse_number(std::string_view w, T& out) {
    if (w.empty() || w.front() == '+') return false;
    T v{};
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc() || p != w.data() + w.size()) return false;
    out = v;
    return true;
}

std::string lock_path(std::string_view name) { return groupfile_path(name) + ".lock"; }

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Puts a lock file holding our process id in place atomically: the id is written to
// a private file first and linked to the lock name, so no waiter ever reads a lock
// that is still empty and takes its holder for gone. Returns 0 or an errno value.
int create_lock(const std::string& lock) {
    PrivilegedStretch priv;
    std::string pid = std::to_string(getpid());
    std::string tmp = lock + "." + pid;
    unlink(tmp.c_str());
    UniqueFd fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!fd) return errno ? errno : EIO;
    bool written = sys_write_all(fd.get(), pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    fd.reset();
    int err = 0;
    if (!written) err = EIO;
    else if (link(tmp.c_str(), lock.c_str()) != 0) err = errno;
    unlink(tmp.c_str());
    return err;
}

// Unlocks on every path out of update_groupfile.
class GroupUnlock {
public:
    explicit GroupUnlock(std::string_view name) : name_(name) {}
    ~GroupUnlock() { unlock_groupfile(name_); }
    GroupUnlock(const GroupUnlock&) = delete;
    GroupUnlock& operator=(const GroupUnlock&) = delete;

private:
    std::string name_;
};

} // namespace

std::string groupfile_path(std::string_view name) { return datapath + "/groups/" + std::string(name); }

void parse_groupfile(std::string_view text, grouprec& g) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = line.substr(0, line.find('#'));

        size_t kw = 0;
        while (kw < line.size() && is_blank(line[kw])) ++kw;
        size_t kw_end = kw;
        while (kw_end < line.size() && !is_blank(line[kw_end])) ++kw_end;
        std::string_view keyword = line.substr(kw, kw_end - kw);
        if (keyword.empty()) continue;
        std::string_view rest = kw_end < line.size() ? line.substr(kw_end + 1) : std::string_view();

        std::string_view words[kMaxWords];
        size_t nwords = 0;
        for (size_t i = kw_end; i < line.size() && nwords < kMaxWords;) {
            while (i < line.size() && is_blank(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !is_blank(line[i])) ++i;
            if (i > start) words[nwords++] = line.substr(start, i - start);
        }

        if (keyword == "GROUP") {
            set_text_field(g.comment, rest);
        } else if (keyword == "GROUPNFO") {
            set_text_field(g.description, rest);
        } else if (keyword == "SLOTS") {
            // A word that is not a number, or does not fit, keeps the default.
            if (nwords > 0) parse_number(words[0], g.slots);
            if (nwords > 1) parse_number(words[1], g.leech_slots);
            if (nwords > 2) parse_number(words[2], g.allot_slots);
            if (nwords > 3) parse_number(words[3], g.max_allot_size);
        } else if (keyword == "SIMULT") {
            if (nwords > 0) parse_number(words[0], g.max_logins);
        }
    }
}

std::string format_groupfile(const grouprec& g) {
    std::string_view comment = field_view(g.comment);
    if (comment.empty()) comment = field_view(g.name);
    char slots[96];
    std::snprintf(slots, sizeof slots, "SLOTS %d %d %d %lu\n", g.slots, g.leech_slots, g.allot_slots,
                  static_cast<unsigned long>(g.max_allot_size));
    return "GROUP " + one_line(comment) + "\n" + slots + "GROUPNFO " + one_line(field_view(g.description)) +
           "\nSIMULT " + std::to_string(g.max_logins) + "\n";
}

int load_groupfile(std::string_view name) {
    gf = grouprec{};
    copy_field(gf.name, name.substr(0, sizeof gf.name - 1));
    // The name becomes part of a path: nothing outside the groups directory is read.
    if (!group_name_ok(name)) return 1;
    std::string text;
    int err = 0;
    const char* step = nullptr;
    if (!sys_read_file(groupfile_path(name), text, err, step)) {
        std::string_view s = step ? step : "";
        std::string shown(name);
        if (s == "open")
            bx_log(LOG_TIME_PID, "error.log", "Err: Groupfile for %s could not be opened.", shown.c_str());
        else if (s == "fstat")
            bx_log(LOG_TIME_PID, "error.log", "Err: Groupfile for %s is bad.", shown.c_str());
        return 1;
    }
    if (text.empty()) return 1;
    parse_groupfile(text, gf);
    return 0;
}

void wait_for_gunlock(std::string_view name) {
    std::string lock = lock_path(name);
    pid_t last = -1;
    int polls = 0;
    for (;;) {
        struct stat st {};
        if (lstat(lock.c_str(), &st) != 0) return;
        pid_t holder = read_lock_pid(lock, true);
        if (holder == getpid()) return;
        if (holder != last) { // a new holder gets its own time
            last = holder;
            polls = 0;
        }
        ++polls;
        bool gone = holder == 0 || !process_exists(holder);
        if ((gone && polls >= kDeadHolderPolls) || polls >= kLiveHolderPolls) {
            {
                PrivilegedStretch priv;
                unlink(lock.c_str());
            }
            std::string shown(name);
            bx_log(LOG_TIME_PID, "error.log", " --> WARNING: Forcing unlock for group %s! <--- ", shown.c_str());
            return;
        }
        usleep(kPollMicros);
    }
}

int lock_groupfile(std::string_view name) {
    if (!group_name_ok(name) || !gr_exists_exact(name)) return 1;
    std::string lock = lock_path(name);
    // Losing the race to another process is no failure: the next wait covers it, and
    // the wait's own rules decide when a holder's lock may be forced. Only errors
    // that are not contention give up, after a few tries.
    for (int failures = 0; failures < kLockAttempts;) {
        wait_for_gunlock(name);
        if (read_lock_pid(lock, true) == getpid()) return 0;
        int err = create_lock(lock);
        if (err == 0) return 0;
        if (err != EEXIST && ++failures < kLockAttempts) sleep(1);
    }
    return 1;
}

int lockload_groupfile(std::string_view name) {
    if (lock_groupfile(name) != 0) return 1;
    return load_groupfile(name);
}

int unlock_groupfile(std::string_view name) {
    if (!group_name_ok(name)) return 1;
    std::string lock = lock_path(name);
    // A lock that is no longer ours (forced and retaken) stays in place.
    if (read_lock_pid(lock, true) != getpid()) return 1;
    PrivilegedStretch priv;
    return unlink(lock.c_str()) == 0 ? 0 : 1;
}

int update_groupfile(grouprec g) {
    std::string name(field_view(g.name));
    GroupUnlock unlock(name);
    if (!group_name_ok(name)) return 1;
    std::string path = groupfile_path(name);
    std::string tmp = path + "." + std::to_string(static_cast<unsigned>(getpid()));

    uid_t owner = 0;
    gid_t group = 0;
    mode_t bits = 0644;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            bx_log(LOG_TIME_PID, "error.log", "Error: groupfile %s is not a regular file", path.c_str());
            return 1;
        }
        owner = st.st_uid;
        group = st.st_gid;
        bits = st.st_mode & 07777;
        if ((bits & 0644) != 0644) {
            bx_log(LOG_TIME_PID, "error.log", "Permissions on groupfile %s were %o instead of 644 or better",
                   path.c_str(), static_cast<unsigned>(bits & 0777));
            bits = 0644;
        }
    }
    std::string text = format_groupfile(g);

    PrivilegedStretch priv;
    AtomicFile file(path, tmp);
    if (!file.is_open()) {
        bx_log(LOG_TIME_PID, "error.log", "Unable to create groupfile %s", tmp.c_str());
        return 1;
    }
    bool perms_ok = use_owner_perms || file.set_owner(owner, group);
    if (!file.set_mode(bits)) perms_ok = false;
    if (!file.write(text)) {
        if (int err = file.discard(); err != 0)
            bx_log(LOG_TIME_PID, "error.log", "Unable to remove temp groupfile %s: %d", tmp.c_str(), err);
        bx_log(LOG_TIME_PID, "error.log", "Creation of groupfile for %s failed.", path.c_str());
        return 1;
    }
    if (int err = file.commit(); err != 0) {
        bx_log(LOG_TIME_PID, "error.log", "Couldn't update groupfile for %s, rename error is %d", path.c_str(), err);
        return 1;
    }
    if (!perms_ok) bx_log(LOG_TIME_PID, "error.log", "Chmod on groupfile %s failed", path.c_str());
    return 0;
}

int maxingroup(int gid, std::string_view group) {
    if (load_groupfile(group) != 0) return 0;
    int limit = gf.max_logins;
    if (limit > 0 && howmanygrp(gid) - 1 >= limit) return limit;
    return 0;
}

namespace {

// The first group `admin` administers that is also one of `user`'s groups.
std::string_view shared_admin_group(const group_slots& admin, const group_slots& user) {
    for (size_t i = 0; i < admin.groups.size() && !admin.groups[i].empty(); ++i) {
        if (admin.admin[i] != 1) continue;
        for (std::string_view g : user.groups)
            if (!g.empty() && g == admin.groups[i]) return admin.groups[i];
    }
    return {};
}

bool administers(const group_slots& admin, std::string_view group) {
    for (size_t i = 0; i < admin.groups.size() && !admin.groups[i].empty(); ++i)
        if (admin.admin[i] == 1 && admin.groups[i] == group) return true;
    return false;
}

// Locks and loads a group for the caller; a failed load gives the lock back, since
// the caller only learns that the step failed.
bool lock_and_load(std::string_view group) {
    if (lock_groupfile(group) != 0) return false;
    if (load_groupfile(group) != 0) {
        unlock_groupfile(group);
        return false;
    }
    return true;
}

} // namespace

int is_gadmin_of(const group_slots& admin, const group_slots& user, int mode) {
    bool gadmin = has_type(admin.flags, FLAG_GADMIN) != 0;
    if (mode == 2) {
        std::string_view primary = user.groups[0];
        if (gadmin && (primary.empty() || !administers(admin, primary))) return 0;
        return lock_and_load(primary) ? 1 : 3;
    }
    if (!gadmin) return -1;
    std::string_view match = shared_admin_group(admin, user);
    if (match.empty()) return 0;
    if (mode == 1) return lock_and_load(match) ? 1 : 2;
    return 1;
}

group_slots slots_of(const userrec& u) {
    group_slots s;
    s.flags = field_view(u.flags);
    for (size_t i = 0; i < s.groups.size() && i < static_cast<size_t>(kUserGroups); ++i) {
        s.groups[i] = field_view(u.groups[i]);
        s.admin[i] = u.gadmin[i];
    }
    return s;
}

int is_gadmin_of(const userrec& admin, const userrec& user, int mode) {
    return is_gadmin_of(slots_of(admin), slots_of(user), mode);
}

void reset_groupfile_state() { gf = grouprec{}; }

} // namespace brivex
