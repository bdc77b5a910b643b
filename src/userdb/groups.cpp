// The group file: line format, continuation lines, and the locked, safely rewritten
// in-memory group database.
#include "userdb/groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"
#include "userdb/lockfile.hpp"
#include "userdb/names.hpp"

namespace brivex {

namespace {

// Holds all of the process-wide state: the parsed lines in file order, the gr_next cursor, the
// open mode, the dirty flag, and the held lock with the pid that took it. The pid lets own_lock
// tell a lock this process took from one a forked child inherited.
struct GroupDb {
    std::vector<grnode> nodes;
    size_t cursor = 0;
    bool open = false;
    int mode = GR_READONLY;
    bool changed = false;
    bool locked = false;
    pid_t lock_pid = 0;
};

GroupDb db;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A whole field as a decimal int; false for empty text, other characters or overflow.
bool parse_int(std::string_view s, int& out, bool allow_negative) {
    if (s.empty()) return false;
    if (!allow_negative && s.front() == '-') return false;
    if (s.front() == '+') return false;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    out = v;
    return true;
}

bool own_lock() { return db.locked && db.lock_pid == getpid(); }

// Leaves the lock fields alone, so dropping the list never releases the lock; the mode goes back
// to read-only.
void drop_list() {
    db.nodes.clear();
    db.cursor = 0;
    db.open = false;
    db.mode = GR_READONLY;
    db.changed = false;
}

std::string lock_path() { return grp_path + ".lock"; }

// Signal 0 only checks for the process. EPERM means it exists but may not be signalled, so it
// still counts as alive.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Links the lock name to our temporary file; the link count tells whether the link
// we made is really the one in place.
int link_lock(const std::string& tmp, const std::string& lock) {
    if (link(tmp.c_str(), lock.c_str()) != 0) return -1;
    struct stat st {};
    // After a successful link the temporary file has two names. Any other count, or a failed stat,
    // returns 0 so that the caller does not count the lock as taken.
    if (stat(tmp.c_str(), &st) != 0 || st.st_nlink != 2) return 0;
    return 1;
}

bool write_file_fd(int fd, const std::string& text) {
    return sys_write_all(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
}

// A fresh file with no permissions yet, replacing any earlier one of that name.
UniqueFd create_fresh(const std::string& path) {
    // Unlinking first and then creating with O_EXCL and O_NOFOLLOW means a symlink at the path is
    // removed rather than followed. Mode 0 keeps the file closed to everyone until fchmod gives it
    // the old file's bits.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return UniqueFd();
    return sys_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0);
}

void sync_parent_dir(const std::string& path) {
    size_t slash = path.rfind('/');
    // For "/data/group" the directory is "/data", for "/group" it is "/", and for a bare "group"
    // it is ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    UniqueFd fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    // Nothing to undo when this fails: the rename has happened, only its durability
    // is in doubt.
    bool synced = fd && fsync(fd.get()) == 0;
    (void)synced;
}

// Writes the database back: a backup of the current file, then the new file beside
// it, flushed and renamed over the old one. The group file is untouched on failure.
bool write_back() {
    struct stat st {};
    // A missing group file makes the whole write fail before anything is created. Its permission
    // bits are copied to both the backup and the new file.
    if (stat(grp_path.c_str(), &st) != 0) return false;
    mode_t bits = st.st_mode & 07777;

    std::string current;
    int err = 0;
    const char* step = nullptr;
    if (!sys_read_file(grp_path, current, err, step)) {
        errno = err;
        return false;
    }
    std::string backup = grp_path + "-";
    {
        UniqueFd fd = create_fresh(backup);
        if (!fd) return false;
        if (fchmod(fd.get(), bits) != 0) return false;
        // When use_owner_perms is false, the backup keeps the original owner and group, while the
        // new file below is given to uid and gid 0.
        if (!use_owner_perms && fchown(fd.get(), st.st_uid, st.st_gid) != 0) return false;
        if (!write_file_fd(fd.get(), current)) return false;
    }

    std::string text;
    // Unchanged entries are written from the text as read, so their original spelling survives;
    // only changed or added entries are formatted anew. Every line, old or new, is broken again by
    // fputsx, so the original continuation points are replaced by the writer's.
    for (const grnode& n : db.nodes) text += n.changed ? putgrent(n.entry) : fputsx(n.line + "\n");

    std::string fresh = grp_path + "+";
    UniqueFd fd = create_fresh(fresh);
    if (!fd) return false;
    bool ok = (use_owner_perms || fchown(fd.get(), 0, 0) == 0) && fchmod(fd.get(), bits) == 0 &&
              write_file_fd(fd.get(), text);
    // A failing close also stops the rename. Releasing the descriptor keeps UniqueFd from closing
    // it a second time.
    int closed = close(fd.release());
    if (!ok || closed != 0 || rename(fresh.c_str(), grp_path.c_str()) != 0) {
        // The half-written "+" file is removed, and errno is saved around the unlink so the caller
        // sees the first error. The group file itself is not touched.
        int saved = errno;
        unlink(fresh.c_str());
        errno = saved;
        return false;
    }
    sync_parent_dir(grp_path);
    return true;
}

} // namespace

bool group_name_ok(std::string_view name, size_t max) { return valid_name(name, max); }

std::optional<grentry> sgetgrent(std::string_view line) {
    // Control characters are refused before splitting, which also rejects a carriage return left
    // at the end of a line.
    for (char c : line)
        if (is_control(static_cast<unsigned char>(c))) return std::nullopt;
    std::string_view field[4];
    size_t start = 0;
    // Fields are cut at the first three colons, and the fourth runs to the next colon or the end.
    // For example, "a:b:5" is refused, "a:b:5:" has an empty fourth field, and "a:b:5:7:x" gives
    // number 7 and ignores "x".
    for (int i = 0; i < 4; ++i) {
        size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            if (i < 3) return std::nullopt; // fewer than four fields
            field[i] = line.substr(start);
            break;
        }
        field[i] = line.substr(start, colon - start);
        start = colon + 1;
    }
    grentry e;
    if (!group_name_ok(field[0])) return std::nullopt;
    // A gid that is not a number must not become 0, the super-user's group.
    if (!parse_int(field[2], e.gid, false)) return std::nullopt;
    // A non-numeric or overflowing fourth field is not an error. It becomes 0, which format_grent
    // then writes as an empty field.
    if (!parse_int(field[3], e.number, true)) e.number = 0;
    e.name = field[0];
    e.description = field[1];
    return e;
}

std::string format_grent(const grentry& e) {
    std::string s = e.name + ":" + e.description + ":" + std::to_string(e.gid) + ":";
    // Zero is written as an empty field, so an entry read with an empty or unreadable fourth field
    // comes back as "name:desc:gid:".
    if (e.number != 0) s += std::to_string(e.number);
    return s + "\n";
}

std::string fputsx(std::string_view line) {
    // The trailing newline is held back so that it never counts towards a break, and it is put
    // back unchanged at the end.
    bool newline = !line.empty() && line.back() == '\n';
    if (newline) line.remove_suffix(1);
    std::string out;
    out.reserve(line.size() + 2);
    // The variable run counts the characters since the last break. For example, a 9000-character
    // line gets a single break after character 8189, leaving 811 characters, which is fewer than
    // 8188.
    size_t run = 0, limit = kGrBreakFirst;
    for (size_t i = 0; i < line.size(); ++i) {
        out.push_back(line[i]);
        // Never break after the last character: a trailing backslash line would join
        // the following entry.
        if (++run == limit && i + 1 < line.size()) {
            out += "\\\n";
            run = 0;
            limit = kGrBreakNext;
        }
    }
    if (newline) out.push_back('\n');
    return out;
}

std::string putgrent(const grentry& e) { return fputsx(format_grent(e)); }

namespace {

// One logical line; `overlong` when the joined text passed kGrLineMax (the text is
// then consumed but not kept).
bool read_logical(std::string_view text, size_t& pos, std::string& line, bool& overlong) {
    line.clear();
    overlong = false;
    // Empty or fully consumed text gives false, which ends every reader loop.
    if (pos >= text.size()) return false;
    for (;;) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view piece = text.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A backslash continues the line only when a newline follows it. A backslash on a final
        // piece with no newline stays part of the text.
        bool more = !piece.empty() && piece.back() == '\\' && nl != std::string_view::npos;
        if (more) piece.remove_suffix(1);
        if (!overlong) {
            // Once the joined text would pass 8191 characters, the rest of the logical line is
            // still consumed, so the next call starts at a real line start. For example, pieces of
            // 5000 and 4000 characters make the line overlong.
            if (line.size() + piece.size() > kGrLineMax) {
                overlong = true;
                line.clear();
            } else {
                line.append(piece);
            }
        }
        // A continued line also ends when the text runs out right after a backslash and newline.
        if (!more || pos >= text.size()) return true;
    }
}

} // namespace

bool GrLineReader::fgetsx(std::string& line) {
    bool overlong = false;
    // Overlong logical lines are skipped silently; only the end of the text stops the loop.
    while (read_logical(text_, pos_, line, overlong))
        if (!overlong) return true;
    return false;
}

std::optional<grentry> GrLineReader::fgetgrent() {
    std::string line;
    while (fgetsx(line))
        if (auto e = sgetgrent(line)) return e;
    return std::nullopt;
}

std::optional<grentry> GrLineReader::next_strict() {
    std::string line;
    bool overlong = false;
    // An overlong line ends the scan just like a line that does not parse, because read_logical
    // has already consumed it.
    if (!read_logical(text_, pos_, line, overlong) || overlong) return std::nullopt;
    return sgetgrent(line);
}

namespace {

// The steps of gr_lock; runs as root. Returns 1 or 0 with `err` set.
int take_lock(int& err) {
    pid_t pid = getpid();
    // The temporary file is named by pid next to the group file. Because of O_EXCL, a leftover
    // file from an earlier process with the same pid makes the attempt fail.
    std::string tmp = grp_path + "." + std::to_string(pid);
    std::string lock = lock_path();
    {
        UniqueFd fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!fd) {
            err = errno;
            return 0;
        }
        std::string text = std::to_string(pid);
        if (sys_write_all(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            err = errno;
            fd.reset();
            unlink(tmp.c_str());
            return 0;
        }
    }
    int rc = link_lock(tmp, lock);
    // When the lock name already exists, a file without a positive pid gives EINVAL and is left in
    // place, and a live holder gives EEXIST. A holder that is gone has its lock removed, and the
    // link is tried once more.
    if (rc < 0 && errno == EEXIST) {
        pid_t holder = read_lock_pid(lock, false);
        if (holder == 0) {
            errno = EINVAL;
        } else if (process_exists(holder)) {
            errno = EEXIST;
        } else if (unlink(lock.c_str()) == 0) {
            rc = link_lock(tmp, lock);
        }
    }
    // errno is captured before the temporary file is unlinked, which could otherwise overwrite it.
    // The temporary file is removed on every path after linking.
    err = errno;
    unlink(tmp.c_str());
    return rc == 1 ? 1 : 0;
}

} // namespace

int gr_lock() {
    // A lock already held by this pid counts as taken again without touching the file.
    if (own_lock()) return 1;
    int err = 0;
    int rc;
    {
        // err carries the failure reason out of the privileged block and is put back into errno
        // after it.
        PrivilegedStretch priv;
        rc = take_lock(err);
    }
    if (!rc) {
        errno = err;
        return 0;
    }
    db.locked = true;
    db.lock_pid = getpid();
    return 1;
}

int gr_unlock() {
    // Any open list is dropped unwritten, so changes not yet passed through gr_close are lost.
    if (db.open) {
        db.mode = GR_READONLY;
        drop_list();
    }
    if (!own_lock()) return 0;
    PrivilegedStretch priv;
    // The in-memory lock state is cleared before the file check, so this process stops treating
    // the lock as its own even when the file stays in place.
    db.locked = false;
    db.lock_pid = 0;
    // Leave a lock alone that is no longer ours (it was broken and retaken).
    if (read_lock_pid(lock_path(), false) != getpid()) return 0;
    return unlink(lock_path().c_str()) == 0 ? 1 : 0;
}

int gr_open(int mode) {
    if (db.open || (mode != GR_READONLY && mode != GR_UPDATE)) {
        errno = EINVAL;
        return 0;
    }
    if (mode == GR_UPDATE && !own_lock()) {
        errno = EPERM;
        return 0;
    }
    std::string text;
    int err = 0;
    const char* step = nullptr;
    bool read_ok;
    {
        PrivilegedStretch priv;
        read_ok = sys_read_file(grp_path, text, err, step);
    }
    if (!read_ok) {
        errno = err;
        return 0;
    }
    // The list is rebuilt from scratch only after a successful read, so a failed read leaves the
    // database closed as it was.
    drop_list();
    GrLineReader reader(text);
    std::string line;
    while (reader.fgetsx(line)) {
        // Lines that do not parse are dropped, so a rewrite leaves them out.
        if (auto e = sgetgrent(line)) db.nodes.push_back(grnode{line, std::move(*e), false});
    }
    db.open = true;
    db.mode = mode;
    return 1;
}

int gr_close() {
    if (!db.open) {
        errno = EINVAL;
        return 0;
    }
    // A database whose lock was taken by another pid, such as a parent before a fork, is discarded
    // without being written.
    if (db.locked && db.lock_pid != getpid()) {
        drop_list();
        errno = EACCES;
        return 0;
    }
    bool ok = true;
    int err = 0;
    if (db.mode == GR_UPDATE && db.changed) {
        if (!own_lock()) {
            err = EACCES;
            ok = false;
        } else {
            PrivilegedStretch priv;
            ok = write_back();
            err = errno;
        }
    }
    // The errno from write_back is saved across drop_list and restored only on failure.
    int saved = ok ? 0 : err;
    drop_list();
    if (!ok) errno = saved;
    return ok ? 1 : 0;
}

int gr_rewind() {
    if (!db.open) {
        errno = EINVAL;
        return 0;
    }
    db.cursor = 0;
    return 1;
}

const grentry* gr_next() {
    if (!db.open && !gr_open(GR_READONLY)) return nullptr;
    if (db.cursor >= db.nodes.size()) return nullptr;
    // The returned pointer points into the vector, so a later append, removal or close can
    // invalidate it.
    return &db.nodes[db.cursor++].entry;
}

const grentry* gr_locate(std::string& name) {
    if (!db.open) {
        errno = EINVAL;
        return nullptr;
    }
    for (size_t i = 0; i < db.nodes.size(); ++i) {
        if (equal_nocase(db.nodes[i].entry.name, name)) {
            name = db.nodes[i].entry.name;
            // The cursor is left after the match, so gr_next continues with the following entry.
            db.cursor = i + 1;
            return &db.nodes[i].entry;
        }
    }
    errno = ENOENT;
    return nullptr;
}

int gr_update(const grentry& e) {
    if (!db.open || db.mode != GR_UPDATE) {
        errno = EINVAL;
        return 0;
    }
    // The dirty flag is set even when nothing differs, so any successful call rewrites the file on
    // close.
    db.changed = true;
    for (grnode& n : db.nodes) {
        // Matching here is case-sensitive, unlike gr_locate, so a name that differs only in case
        // is appended as a new line.
        if (n.entry.name == e.name) {
            n.entry = e;
            n.changed = true;
            return 1;
        }
    }
    // A new entry's line is stored without its newline, the same way lines that are read are
    // stored.
    std::string line = format_grent(e);
    line.pop_back();
    db.nodes.push_back(grnode{std::move(line), e, true});
    return 1;
}

int gr_remove(std::string_view name) {
    if (!db.open || db.mode != GR_UPDATE) {
        errno = EINVAL;
        return 0;
    }
    for (auto it = db.nodes.begin(); it != db.nodes.end(); ++it) {
        if (it->entry.name == name) {
            size_t index = static_cast<size_t>(it - db.nodes.begin());
            db.nodes.erase(it);
            // The cursor moves back when the removed entry lay before it, so gr_next skips
            // nothing. For example, cursor 3 and a removal at index 1 give cursor 2.
            if (db.cursor > index) --db.cursor;
            db.changed = true;
            return 1;
        }
    }
    errno = ENOENT;
    return 0;
}

const std::vector<grnode>& gr_nodes() { return db.nodes; }
bool gr_is_open() { return db.open; }
bool gr_changed() { return db.changed; }

int gr_exists_exact(std::string_view name) {
    if (!db.open && !gr_open(GR_READONLY)) return 0;
    for (const grnode& n : db.nodes)
        if (n.entry.name == name) return 1;
    return 0;
}

int load_groups() {
    // A read-only list must be dropped first because gr_open refuses an already open database.
    // When an update is open, gr_open fails with EINVAL and the list stays as it is.
    if (db.open && db.mode == GR_READONLY) drop_list();
    return gr_open(GR_READONLY);
}

int open_files() {
    if (db.open && db.mode == GR_READONLY) drop_list();
    if (!gr_lock()) {
        bx_log(LOG_TIME_PID, "error.log", "Unable to lock group file");
        return 1;
    }
    if (!gr_open(GR_UPDATE)) {
        bx_log(LOG_TIME_PID, "error.log", "Unable to open group file");
        // Holding the lock until this process ends would stop every other change.
        gr_unlock();
        return 1;
    }
    return 0;
}

int close_files() {
    if (!gr_close()) {
        bx_log(LOG_TIME_PID, "error.log", "Unable to close group file");
        return 1;
    }
    // The unlock result is not checked. By this point the file is written, and gr_unlock leaves
    // alone a lock that is no longer this process's.
    gr_unlock();
    return 0;
}

int grp_update(const grentry& e) {
    if (!gr_update(e)) {
        // Releasing the lock also drops the open list unwritten, so the database must be locked
        // and opened again before any further change.
        gr_unlock();
        return 1;
    }
    return 0;
}

std::string getgroup(unsigned gid) {
    // A failed open is not reported, and the gid is then formatted instead. For example, gid 42
    // gives "42" padded with blanks to eight characters.
    if (!db.open) gr_open(GR_READONLY);
    for (const grnode& n : db.nodes)
        if (static_cast<unsigned>(n.entry.gid) == gid) return n.entry.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%-8u", gid);
    return buf;
}

// Reads the file afresh rather than using the loaded list, so it works while nothing is open and
// does not see unwritten changes.
std::optional<grentry> getgroupid(int gid) {
    std::string text;
    int err = 0;
    const char* step = nullptr;
    {
        PrivilegedStretch priv;
        if (!sys_read_file(grp_path, text, err, step)) return std::nullopt;
    }
    GrLineReader reader(text);
    while (auto e = reader.next_strict())
        if (e->gid == gid) return e;
    return std::nullopt;
}

// Assigning a fresh GroupDb forgets a held lock without removing its file.
void reset_group_db() { db = GroupDb{}; }

} // namespace brivex
