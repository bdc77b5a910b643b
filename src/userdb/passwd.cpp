// The password file: line reader and writer, the in-memory database, the lock file
// and the safe rewrite.
#include "userdb/passwd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/privilege.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"
#include "config/access.hpp"
#include "userdb/flags.hpp"
#include "userdb/groupfile.hpp"
#include "userdb/pwhash.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct Node {
    std::string line;   // as read, without its newline
    pwentry ent;
    bool changed = false;
};

struct Database {
    std::vector<Node> nodes;
    long cursor = -1;   // index of the entry last returned; -1 before the first
    FilePtr file;
    int mode = PW_READONLY;
    bool open = false;
    bool changed = false;
};

struct LockState {
    bool held = false;
    pid_t pid = 0;
};

Database db;
LockState lk;
uid_t next_uid = 100;   // only grows, for the life of the process
FilePtr seqfile;
pwentry seqrec;

// Removes a path when it goes out of scope, unless disarmed.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        if (armed_) ::unlink(path_.c_str());
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void disarm() { armed_ = false; }

private:
    std::string path_;
    bool armed_ = true;
};

FilePtr open_passwd_file(bool update) {
    UniqueFd fd;
    {
        PrivilegedStretch root;
        fd = sys_open(pwd_path, update ? O_RDWR : O_RDONLY);
    }
    if (!fd) return nullptr;
    FILE* f = ::fdopen(fd.get(), update ? "r+" : "r");
    if (f == nullptr) return nullptr;
    fd.release();
    return FilePtr(f);
}

// One piece as fgets(3) with a buffer of kPwLineMax + 1 would give it: up to the
// newline (kept) or kPwLineMax characters. False at end of file with nothing read.
bool read_piece(FILE* f, std::string& out) {
    out.clear();
    while (out.size() < kPwLineMax) {
        int c = std::getc(f);
        if (c == EOF) break;
        out.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !out.empty();
}

// Removes at most one trailing newline; a piece cut at kPwLineMax has none to remove.
void cut_newline(std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
}

// An id field as the reader takes it: decimal with strtol's leading blanks and sign;
// a value of 0 must be the whole field, a non-zero prefix may be followed by text.
bool parse_id(const std::string& field, uint32_t& out) {
    // An empty field must be refused here, because strtoll would give 0 with `end` already at the
    // terminator and pass the zero test below.
    if (field.empty()) return false;
    // Cleared first so that ERANGE can only come from this strtoll call.
    errno = 0;
    char* end = nullptr;
    // Examples: " 42abc" gives 42; "0abc" and "abc" are refused by the zero test; "-1" passes the
    // range test and is stored as 4294967295.
    long long v = std::strtoll(field.c_str(), &end, 10);
    if (v == 0 && *end != '\0') return false;
    // Wider values would wrap to another account's id, possibly 0.
    if (errno == ERANGE || v < INT_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The set is built with an explicit length of 3 so that the NUL byte is part of it; a plain
// literal would end at that NUL.
bool has_bad_char(const std::string& s) {
    return s.find_first_of(std::string_view(":\n\0", 3)) != std::string::npos;
}

// Comparing the pid means a forked child does not count its parent's lock as its own.
bool lock_held_here() { return lk.held && lk.pid == getpid(); }

// Opens the database read-only on demand; an already open database is used as it is, whatever its
// mode.
bool ensure_open() { return db.open || pw_open(PW_READONLY) != 0; }

// Resetting `file` closes the stream, and clearing `nodes` invalidates every entry pointer handed
// out so far.
void drop_database() {
    db.nodes.clear();
    db.cursor = -1;
    db.file.reset();
    db.mode = PW_READONLY;
    db.open = false;
    db.changed = false;
}

// A linear scan that returns the first node with that name, so a later duplicate name is never
// found.
long find_name(const char* name) {
    for (size_t i = 0; i < db.nodes.size(); ++i)
        if (db.nodes[i].ent.pw_name == name) return static_cast<long>(i);
    return -1;
}

// Copies the open password file byte for byte to `out`.
bool copy_open_file(int in, int out) {
    char buf[8192];
    off_t off = 0;
    for (;;) {
        ssize_t n = ::pread(in, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (sys_write_all(out, buf, static_cast<size_t>(n)) != n) return false;
        off += n;
    }
}

// A file created with no permissions at all; the caller gives it its final mode once
// its owner is right, so it is never readable by anyone it should not be.
UniqueFd create_private(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return UniqueFd();
    return sys_open(path, O_WRONLY | O_CREAT | O_EXCL, 0);
}

// The descriptor is released first so UniqueFd cannot close it a second time; close's own result
// is returned because it can report a failed write.
bool close_checked(UniqueFd& fd) { return ::close(fd.release()) == 0; }

void sync_directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    // Examples: "/etc/pw/passwd" gives "/etc/pw", "/passwd" gives "/", and "passwd" gives ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    UniqueFd d = sys_open(dir, O_RDONLY | O_DIRECTORY);
    // The rename has happened; a directory that cannot be synced only loses durability.
    if (d && ::fsync(d.get()) != 0) return;
}

// The order is fixed. First the current bytes are copied from the still-open descriptor into
// "<path>-". Then that stream is closed and the rebuilt text is written to "<path>+", synced and
// renamed over the file. Any failure before the rename returns false and leaves the password file
// as it was.
bool write_back() {
    struct stat st {};
    int in = ::fileno(db.file.get());
    if (::fstat(in, &st) != 0) return false;
    // The permission bits, including setuid, setgid and sticky, are copied from the current file
    // to both new files.
    const mode_t perms = st.st_mode & 07777;
    const std::string backup = pwd_path + "-";
    const std::string fresh = pwd_path + "+";

    {
        UniqueFd b = create_private(backup);
        if (!b) return false;
        // The backup takes the current file's owner and group; the new file below is given uid 0
        // and gid 0 instead. Both chowns are skipped when use_owner_perms is set.
        if (!use_owner_perms && ::fchown(b.get(), st.st_uid, st.st_gid) != 0) return false;
        if (::fchmod(b.get(), perms) != 0) return false;
        if (!copy_open_file(in, b.get())) return false;
        if (::fsync(b.get()) != 0 || !close_checked(b)) return false;
    }
    // The current file is closed only after the backup is safely on disk.
    db.file.reset();

    UniqueFd n = create_private(fresh);
    if (!n) return false;
    // Removes "<path>+" on every early return; the cleanup is disarmed only once the rename has
    // succeeded.
    RemoveOnExit cleanup(fresh);
    if (!use_owner_perms && ::fchown(n.get(), 0, 0) != 0) return false;
    if (::fchmod(n.get(), perms) != 0) return false;
    std::string text;
    // Nodes are written in their stored order. A changed node is formatted again, and an untouched
    // node gets its original line back byte for byte.
    for (const Node& node : db.nodes) {
        if (node.changed) {
            text += format_pwent(node.ent);
        } else {
            text += node.line;
            text += '\n';
        }
    }
    if (sys_write_all(n.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    // On disk before the rename: a crash must never leave a short password file.
    if (::fsync(n.get()) != 0 || !close_checked(n)) return false;
    if (::rename(fresh.c_str(), pwd_path.c_str()) != 0) return false;
    cleanup.disarm();
    sync_directory_of(pwd_path);
    return true;
}

enum class LinkResult { taken, exists, failed };

// Step 3 of the lock: the link worked when the file now has exactly two names.
LinkResult link_and_check(const std::string& tmp, const std::string& lockname) {
    if (::link(tmp.c_str(), lockname.c_str()) != 0)
        return errno == EEXIST ? LinkResult::exists : LinkResult::failed;
    struct stat st {};
    if (::stat(tmp.c_str(), &st) != 0 || st.st_nlink != 2) return LinkResult::failed;
    return LinkResult::taken;
}

// Step 4: a lock whose owner is gone is removed. 1 removed, 0 refused (errno set).
bool break_stale_lock(const std::string& lockname) {
    UniqueFd fd = sys_open(lockname, O_RDONLY);
    if (!fd) {
        // Released between our link and this look: free to try again.
        if (errno == ENOENT) return true;
        errno = EINVAL;
        return false;
    }
    char buf[32] = {};
    ssize_t n = sys_read_full(fd.get(), buf, sizeof buf - 1);
    struct stat held {};
    if (n < 0 || ::fstat(fd.get(), &held) != 0) {
        errno = EINVAL;
        return false;
    }
    // The pid is read as decimal, so "123\n" gives 123. Text that is not a number gives 0 and is
    // refused as EINVAL.
    long pid = std::strtol(buf, nullptr, 10);
    if (pid <= 0 || pid > INT_MAX) {
        errno = EINVAL;
        return false;
    }
    // Only ESRCH shows that the owner is gone. Success, or EPERM for a live process owned by
    // someone else, keeps the lock.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
        errno = EEXIST;
        return false;
    }
    // Only the file we read may go: another breaker may already have replaced it.
    struct stat now {};
    // The path must still name the inode that was opened and read. Otherwise another process
    // replaced the lock in the meantime, and its lock stays.
    if (::stat(lockname.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
        errno = EEXIST;
        return false;
    }
    return ::unlink(lockname.c_str()) == 0;
}

} // namespace

// The line is split at colons into at most seven fields. The seventh field ends at the next colon,
// so "a:b:1:2:g:/h:/sh:x" gives the shell "/sh" and drops ":x". A line with fewer than six colons
// is refused.
std::optional<pwentry> sgetpwent(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    std::string fields[7];
    size_t start = 0;
    int count = 0;
    while (count < 7) {
        size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            fields[count++] = std::string(line.substr(start));
            break;
        }
        fields[count++] = std::string(line.substr(start, colon - start));
        start = colon + 1;
    }
    if (count < 7) return std::nullopt;
    pwentry e;
    uint32_t uid = 0, gid = 0;
    if (!parse_id(fields[2], uid) || !parse_id(fields[3], gid)) return std::nullopt;
    e.pw_name = std::move(fields[0]);
    e.pw_passwd = std::move(fields[1]);
    e.pw_uid = uid;
    e.pw_gid = gid;
    e.pw_gecos = std::move(fields[4]);
    e.pw_dir = std::move(fields[5]);
    // One trailing slash is dropped from the home, so "/home/u/" becomes "/home/u" while "/"
    // stays. The stored line keeps the slash until the entry is changed.
    if (e.pw_dir.size() > 1 && e.pw_dir.back() == '/') e.pw_dir.pop_back();
    e.pw_shell = std::move(fields[6]);
    return e;
}

// The ids are printed as signed ints, so uid 4294967295 is written as "-1"; parse_id reads that
// back as the same value.
std::string format_pwent(const pwentry& e) {
    std::string s = e.pw_name + ":" + e.pw_passwd;
    s += ":" + std::to_string(static_cast<int>(e.pw_uid)) + ":" + std::to_string(static_cast<int>(e.pw_gid)) +
         ":" + e.pw_gecos;
    s += ":" + e.pw_dir + ":" + e.pw_shell + "\n";
    return s;
}

int putpwent(const pwentry& e, FILE* f) {
    std::string s = format_pwent(e);
    if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) return -1;
    return 0;
}

// The record is a single static object that every call overwrites. A piece that does not parse
// returns nullptr, exactly like end of file.
const pwentry* fgetpwent(FILE* f) {
    static pwentry rec;
    std::string piece;
    if (f == nullptr || !read_piece(f, piece)) return nullptr;
    cut_newline(piece);
    auto e = sgetpwent(piece);
    if (!e) return nullptr;
    rec = std::move(*e);
    return &rec;
}

// A second call only rewinds the open file. When the open fails, seqfile stays empty and getpwent
// returns nullptr.
void setpwent() {
    if (seqfile) {
        std::rewind(seqfile.get());
        return;
    }
    seqfile = open_passwd_file(false);
}

// The entry is copied into seqrec so the pointer stays valid while fgetpwent's static record is
// reused.
const pwentry* getpwent() {
    if (!seqfile) return nullptr;
    const pwentry* e = fgetpwent(seqfile.get());
    if (e == nullptr) return nullptr;
    seqrec = *e;
    return &seqrec;
}

int endpwent() {
    if (!seqfile) return 1;
    // release() hands the stream to fclose, so seqfile is empty afterwards and a later setpwent
    // opens the file again.
    return std::fclose(seqfile.release()) == 0 ? 1 : 0;
}

// Each lookup rewinds and scans from the first line, returns the first match, and leaves the
// sequential reader open.
const pwentry* getpwnam(const char* name) {
    setpwent();
    while (const pwentry* e = getpwent())
        if (e->pw_name == name) return e;
    return nullptr;
}

const pwentry* getpwuid(uid_t uid) {
    setpwent();
    while (const pwentry* e = getpwent())
        if (e->pw_uid == uid) return e;
    return nullptr;
}

// This call never waits. It writes this process's pid to "<path>.<pid>", links that file to
// "<path>.lock", breaks a stale lock at most once and links again. The temporary name is removed
// on every path, while the lock file keeps the inode. A process that already holds the lock gets 1
// at once.
int pw_lock() {
    const pid_t me = ::getpid();
    if (lock_held_here()) return 1;
    const std::string lockname = pwd_path + ".lock";
    const std::string tmp = pwd_path + "." + std::to_string(me);
    // A leftover of ours can only come from a dead process that had our pid.
    ::unlink(tmp.c_str());
    UniqueFd fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return 0;
    RemoveOnExit cleanup(tmp);
    const std::string text = std::to_string(me);
    if (sys_write_all(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 0;
    if (!close_checked(fd)) return 0;

    LinkResult r = link_and_check(tmp, lockname);
    if (r == LinkResult::exists) {
        if (!break_stale_lock(lockname)) return 0;
        r = link_and_check(tmp, lockname);
    }
    if (r != LinkResult::taken) return 0;
    lk.held = true;
    lk.pid = me;
    return 1;
}

// Any unsaved changes are discarded here, so pw_close must come first when they are to be kept.
int pw_unlock() {
    if (db.open) {
        db.mode = PW_READONLY;
        drop_database();
    }
    if (!lock_held_here()) return 0;
    lk.held = false;
    lk.pid = 0;
    const std::string lockname = pwd_path + ".lock";
    // A lock file that is already gone still counts as released.
    return ::unlink(lockname.c_str()) == 0 || errno == ENOENT ? 1 : 0;
}

// The database is dropped first, so a failed open leaves nothing open and an earlier database
// loses its unsaved changes. Pieces that do not parse are left out of nodes.
int pw_open(int mode) {
    if (mode != PW_READONLY && mode != PW_UPDATE) {
        errno = EINVAL;
        return 0;
    }
    drop_database();
    // An update without the lock could overwrite another changer's work.
    if (mode == PW_UPDATE && !lock_held_here()) {
        errno = EACCES;
        return 0;
    }
    FilePtr f = open_passwd_file(mode == PW_UPDATE);
    if (!f) return 0;
    std::string piece;
    while (read_piece(f.get(), piece)) {
        cut_newline(piece);
        auto e = sgetpwent(piece);
        if (!e) continue;
        db.nodes.push_back(Node{piece, std::move(*e), false});
    }
    // Tells a read error apart from the normal end of file that also ends the loop.
    if (std::ferror(f.get())) {
        drop_database();
        errno = EIO;
        return 0;
    }
    db.file = std::move(f);
    db.mode = mode;
    db.open = true;
    db.changed = false;
    db.cursor = -1;
    return 1;
}

// Refuses when the lock is recorded under another pid, which is the case in a forked child. A
// database that is open but unchanged, or read-only, is closed and returns 1.
int pw_close() {
    if (lk.held && lk.pid != ::getpid()) {
        errno = EACCES;
        return 0;
    }
    if (!db.open) {
        errno = EINVAL;
        return 0;
    }
    bool ok = true;
    if (db.mode == PW_UPDATE && db.changed) ok = write_back();
    // errno is saved across the close so that it still reports why write_back failed.
    int saved = errno;
    drop_database();
    errno = saved;
    return ok ? 1 : 0;
}

int pw_rewind() {
    if (!db.open) {
        errno = EINVAL;
        return 0;
    }
    db.cursor = -1;
    return 1;
}

const pwentry* pw_next() {
    if (!ensure_open()) return nullptr;
    // A cursor of -1 makes the first call return index 0; after the last entry the call returns
    // nullptr without moving.
    if (db.cursor + 1 >= static_cast<long>(db.nodes.size())) return nullptr;
    ++db.cursor;
    return &db.nodes[static_cast<size_t>(db.cursor)].ent;
}

const pwentry* pw_locate(const char* name) {
    if (!ensure_open()) return nullptr;
    long i = find_name(name);
    if (i < 0) {
        errno = ENOENT;
        return nullptr;
    }
    // Setting the cursor makes a following pw_next continue with the entry after the one found.
    db.cursor = i;
    return &db.nodes[static_cast<size_t>(i)].ent;
}

const pwentry* get_pw_uid(uid_t uid) {
    if (!ensure_open()) return nullptr;
    for (const Node& n : db.nodes)
        if (n.ent.pw_uid == uid) return &n.ent;
    return nullptr;
}

int pw_update(const pwentry& e) {
    if (!db.open || db.mode != PW_UPDATE) {
        errno = EINVAL;
        return 0;
    }
    if (has_bad_char(e.pw_name) || has_bad_char(e.pw_passwd) || has_bad_char(e.pw_gecos) ||
        has_bad_char(e.pw_dir) || has_bad_char(e.pw_shell)) {
        errno = EINVAL;
        return 0;
    }
    long i = find_name(e.pw_name.c_str());
    if (i >= 0) {
        Node& n = db.nodes[static_cast<size_t>(i)];
        // The entry is stored as a copy, and the node is marked so write_back formats it instead
        // of reusing its old line.
        n.ent = pw_dup(e);
        n.changed = true;
    } else {
        std::string line = format_pwent(e);
        cut_newline(line);
        // A new name is appended at the end. Growing the vector may move every node, so earlier
        // entry pointers are no longer valid.
        db.nodes.push_back(Node{std::move(line), pw_dup(e), true});
    }
    db.changed = true;
    return 1;
}

// Unlike pw_update, this does not check the mode; on a read-only database the change is simply
// never written back.
int pw_remove(const char* name) {
    if (!db.open) {
        errno = EINVAL;
        return 0;
    }
    long i = find_name(name);
    if (i < 0) {
        errno = ENOENT;
        return 0;
    }
    db.nodes.erase(db.nodes.begin() + i);
    // Keeps pw_next on the same following entry. For example, with the cursor at 3, removing index
    // 1 or 3 sets it to 2, so the next call returns what was at index 4.
    if (db.cursor >= i) --db.cursor;
    db.changed = true;
    return 1;
}

void pw_free(pwentry& e) { e = pwentry{}; }

void pw_free_all() { drop_database(); }

pwentry pw_dup(const pwentry& e) { return e; }

bool pw_changed() { return db.open && db.changed; }

// When no entry has the uid, it is printed left-aligned in eight columns, so uid 7 becomes "7"
// followed by seven blanks.
std::string getuser(uid_t uid) {
    if (const pwentry* e = get_pw_uid(uid)) return e->pw_name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%-8u", static_cast<unsigned>(uid));
    return buf;
}

int total_users() {
    if (!ensure_open()) return 65535;
    return static_cast<int>(db.nodes.size());
}

void reset_passwd_state() {
    drop_database();
    // Resetting closes the sequential file without the status check that endpwent makes.
    seqfile.reset();
    seqrec = pwentry{};
    lk = LockState{};
    next_uid = 100;
}

namespace {

// Writes the open, changed database back and releases the lock. False when the
// sequential reader or the write-back failed.
// Takes the lock and opens the file for update, as every field change begins; on
// failure the reply has been sent (unless quiet) and nothing is left held.
bool begin_change(int code, int continued, int open_failure, bool quiet = false) {
    if (!pw_lock()) {
        if (!quiet) stringreply(code, 93, continued);
        return false;
    }
    if (!pw_open(PW_UPDATE)) {
        if (!quiet) stringreply(code, open_failure, continued);
        pw_unlock();
        return false;
    }
    return true;
}

// The sequential reader is closed first, then the database is written back. On either failure the
// lock is released here, which also discards the database. A caller that calls pw_unlock again
// gets 0, because this process no longer holds the lock.
bool finish_update(int code, bool literal_errors) {
    if (!endpwent()) {
        if (literal_errors) lreply(code, "Failed endpwent().");
        pw_unlock();
        return false;
    }
    if (!pw_close()) {
        if (literal_errors) lreply(code, "Failed pw_close().");
        pw_unlock();
        return false;
    }
    pw_unlock();
    return true;
}

std::string creation_date() {
    time_t now = time(nullptr);
    tm t{};
    char buf[48] = {};
    if (localtime_r(&now, &t) == nullptr) return {};
    // "%m-%d-%y": the file has always held two-digit years.
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d", t.tm_mon + 1, t.tm_mday, (t.tm_year % 100 + 100) % 100);
    return buf;
}

// Splits the path at every slash and looks for a component that is exactly "..". "a/../b" and
// "/x/.." climb; "a/..b" and "..." do not.
bool climbs(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return true;
        start = slash + 1;
    }
    return false;
}

} // namespace

int pw_adduser(int code, const char* name, const char* password) {
    // The name length is checked before any privileges are raised or the lock is taken.
    if (std::strlen(name) > kPwNameMax) {
        stringreply(code, 52, 1);
        return 1;
    }
    PrivilegedStretch root;
    if (!begin_change(code, 1, 94)) return 1;
    while (const pwentry* e = pw_next()) {
        if (e->pw_name == name) {
            stringreply(code, 95, 1);
            // Releasing the lock discards the open database, so nothing is written for a duplicate
            // name.
            pw_unlock();
            return 1;
        }
        // Every uid in the file pushes next_uid past it; uids 100 and 105 give 106. Because
        // next_uid persists, a later call never hands out a lower uid, even after entries were
        // removed.
        if (e->pw_uid >= next_uid) next_uid = e->pw_uid + 1;
    }
    char hash[kPwHashLen + 1];
    if (pw_encrypt(password, hash) != 1) {
        stringreply(code, 96, 1);
        pw_unlock();
        return 1;
    }
    pwentry e;
    e.pw_name = name;
    e.pw_passwd = hash;
    e.pw_uid = next_uid;
    e.pw_gid = 100;
    e.pw_gecos = creation_date();
    e.pw_dir = defhomedir.empty() ? "/" : defhomedir;
    // The template home is used for this one account only; an earlier return leaves it in place.
    defhomedir.clear();
    e.pw_shell = "/bin/false";
    if (!pw_update(e)) {
        pw_unlock();
        stringreply(code, 96, 1);
        return 1;
    }
    return finish_update(code, true) ? 0 : 1;
}

int password_meets_policy(int code, const char* password) {
    std::vector<std::string> unmet;
    bool applied = false;
    aclentry* line = nullptr;
    // The loop stops at the first secure_pass line without a first argument. Lines that do not
    // apply to this session are skipped.
    while (getaclentry("secure_pass", line) && line->argument(1) != nullptr) {
        if (!has_access("secure_pass", 1, 1, line)) continue;
        applied = true;
        std::optional<std::string> need = secure_pass(password, *line);
        // Each applicable line is one alternative, and meeting any of them accepts the password.
        // When no line applies, the password is also accepted.
        if (!need) return 1;
        if (unmet.size() < 20) unmet.push_back(std::move(*need));
    }
    if (!applied) return 1;
    stringreply(code, 101, 1);
    for (size_t i = 0; i < unmet.size(); ++i) {
        // At most 20 requirement texts are sent: the first as it is, each later one with "OR" in
        // front.
        if (i == 0) lreply(code, "%s", unmet[i].c_str());
        else lreply(code, "OR %s", unmet[i].c_str());
    }
    return 0;
}

int userpass(int code, int mode, const char* text) {
    // The first word is the name, the second the password.
    std::string_view rest(text);
    // Words are separated by blanks only. " bob  secret more" gives the name "bob" and the
    // password "secret"; anything after the second word is ignored.
    auto word = [&rest]() {
        size_t b = rest.find_first_not_of(' ');
        if (b == std::string_view::npos) {
            rest = {};
            return std::string();
        }
        rest.remove_prefix(b);
        size_t e = rest.find(' ');
        std::string w(rest.substr(0, e));
        rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
        return w;
    };
    std::string name = word();
    if (name.size() > kPwNameMax) name.resize(kPwNameMax);
    std::string password = word();
    if (name.empty()) {
        stringreply(code, 240, 1);
        return 1;
    }
    if (password.empty()) {
        stringreply(code, 241, 1);
        return 1;
    }
    // An overlong password is not refused; after the warning it is cut to 20 characters and used.
    if (password.size() > 20) {
        stringreply(code, 100, 1, 20);
        password.resize(20);
    }
    const std::string_view caller_flags = field_text(uf.flags);
    const bool siteop = has_type(caller_flags, FLAG_SITEOP);
    // A site operator may store "*" or "@" as the password field itself; it is written as given
    // and never hashed.
    const bool marker = siteop && (password == "*" || password == "@");
    // In mode 1 such a marker gets reply 242 and skips the policy check. Every other password must
    // meet the policy.
    if (mode == 1 && marker) {
        stringreply(code, 242, 1);
    } else if (!password_meets_policy(code, password.c_str())) {
        return 1;
    }
    if (load_userfile(name) != 0) {
        stringreply(code, 370, 1, name.c_str());
        return 1;
    }
    // A group administrator acts only on members of his groups, and never on a site
    // operator; his own password is his to change.
    if (name != field_text(uf.name) && !siteop && has_type(caller_flags, FLAG_GADMIN) &&
        (is_gadmin_of(uf, ug, 0) == 0 || has_type(field_text(ug.flags), FLAG_SITEOP))) {
        stringreply(code, 308, 1, name.c_str());
        return 1;
    }
    PrivilegedStretch root;
    if (!begin_change(code, 1, 94)) return 1;
    const pwentry* found = pw_locate(name.c_str());
    if (found == nullptr) {
        stringreply(code, 99, 1);
        pw_unlock();
        return 1;
    }
    // A copy is changed instead of the stored entry, because pw_update replaces that entry.
    pwentry e = pw_dup(*found);
    if (marker) {
        e.pw_passwd = password;
    } else {
        char hash[kPwHashLen + 1];
        if (pw_encrypt(password, hash) != 1) {
            stringreply(code, 96, 1);
            pw_unlock();
            return 1;
        }
        e.pw_passwd = hash;
    }
    if (!pw_update(e) || !finish_update(code, false)) {
        stringreply(code, 96, 1);
        pw_unlock();
        return 1;
    }
    stringreply(code, 54, 1);
    return 0;
}

int ch_usergrp(int code, gid_t gid, const char* name) {
    PrivilegedStretch root;
    if (!begin_change(code, 1, 93)) return 1;
    const pwentry* found = pw_locate(name);
    if (found == nullptr) {
        stringreply(code, 99, 1);
        pw_unlock();
        return 1;
    }
    pwentry e = pw_dup(*found);
    e.pw_gid = gid;
    if (!pw_update(e)) {
        stringreply(code, 96, 1);
        pw_unlock();
        return 1;
    }
    // finish_update has already released the lock when it fails, so no further pw_unlock is needed
    // here.
    if (!finish_update(code, false)) {
        stringreply(code, 96, 1);
        return 1;
    }
    return 0;
}

int homedir(int code, int quiet, const char* name, const char* newhome) {
    // Without a min_homedir setting, no home can be shown or changed, and no lock is taken.
    std::optional<std::string> min = get_from_acl("min_homedir", nullptr);
    if (!min) {
        if (!quiet) stringreply(code, 97, 0);
        return 0;
    }
    const std::string_view wanted(newhome);
    // A ".." component would lead out of the permitted area after the prefix test.
    if (!wanted.empty() && (!wanted.starts_with(*min) || climbs(wanted))) {
        if (!quiet) stringreply(code, 98, 0);
        return 0;
    }
    PrivilegedStretch root;
    if (!begin_change(code, 0, 94, quiet != 0)) return 0;
    const pwentry* found = pw_locate(name);
    if (found == nullptr) {
        if (!quiet) stringreply(code, 99, 0);
        pw_unlock();
        return 0;
    }
    // An empty `newhome` only reports the current home; the lock is then released without writing.
    if (wanted.empty()) {
        if (!quiet) stringreply(code, 53, 0, found->pw_name, found->pw_dir);
        pw_unlock();
        return 0;
    }
    pwentry e = pw_dup(*found);
    e.pw_dir = std::string(wanted);
    if (!pw_update(e) || !finish_update(code, false)) {
        if (!quiet) stringreply(code, 96, 0);
        pw_unlock();
        return 0;
    }
    return 1;
}

} // namespace brivex
