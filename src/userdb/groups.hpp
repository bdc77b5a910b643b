// The group file (`grp_path`): its line format with continuation lines, and the
// in-memory group database with its lock file and safe rewrite.
//
// Line: "name:description:gid:number". The database is process-wide: open it
// read-only for lookups (`load_groups`), or take the lock and open it for update to
// change it (`open_files` ... `close_files`). Functions answer 1 for success and 0 for
// failure with errno set, unless noted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivex {

// Longest logical line the reader accepts (continuation lines joined).
inline constexpr size_t kGrLineMax = 8191;
// The writer breaks a line after this many characters, then after every kGrBreakNext.
inline constexpr size_t kGrBreakFirst = 8189;
inline constexpr size_t kGrBreakNext = 8188;
// Longest group name the reader keeps (the width of a group record's name field).
inline constexpr size_t kGrNameMax = 23;

// The shared name rule (userdb/names.hpp) for group names that become part of a
// path, with the group name's length.
bool group_name_ok(std::string_view name, size_t max = kGrNameMax);

struct grentry {
    std::string name;
    std::string description;
    int gid = 0;
    int number = 0; // carried along unchanged; written empty when 0

    bool operator==(const grentry&) const = default;
};

// One line of the database: the text as read, the parsed entry and whether the
// entry was changed since it was read.
struct grnode {
    std::string line;
    grentry entry;
    bool changed = false;
};

// Parses one line (without its newline). Refused: fewer than four fields, an empty
// or non-numeric gid, a name that could not be a file name (empty, "/", "..",
// control characters ...), control characters anywhere. An empty or non-numeric
// fourth field reads as 0; text after a fifth ':' is ignored.
std::optional<grentry> sgetgrent(std::string_view line);

// The line of an entry with its newline, before continuation breaks.
std::string format_grent(const grentry& e);

// Reads logical lines from a group file's text: a line ending in a backslash is
// joined with the next one. A logical line longer than kGrLineMax is skipped whole.
class GrLineReader {
public:
    explicit GrLineReader(std::string_view text) : text_(text) {}
    // The next logical line without its newline; false at the end of the text.
    bool fgetsx(std::string& line);
    // The next line that parses, skipping lines that do not; none at the end.
    std::optional<grentry> fgetgrent();
    // Like fgetgrent, but a line that does not parse ends the scan.
    std::optional<grentry> next_strict();

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// A line (with its newline) as the writer emits it, with a backslash and newline
// inserted after the 8189th character and every further 8188 characters.
std::string fputsx(std::string_view line);
// `fputsx(format_grent(e))`.
std::string putgrent(const grentry& e);

// --- The group database --------------------------------------------------------

enum GrMode { GR_READONLY = 0, GR_UPDATE = 2 };

int gr_lock();
// Closes the database without writing, then removes the lock when this process
// holds it. 0 when no lock was held or it belongs to another process.
int gr_unlock();
// Reads the whole group file. Update mode needs the lock held by this process; an
// already open database or another mode fails.
int gr_open(int mode);
// Writes the file back when opened for update and changed (backup "-", new file
// "+", flushed, renamed over), then drops the list in every case.
int gr_close();
int gr_rewind();
// The next entry, or nullptr at the end. Opens read-only when nothing is open.
const grentry* gr_next();
// The entry whose name equals `name` without regard to case; on success `name` is
// replaced by the name as stored. nullptr with ENOENT or EINVAL (nothing open).
const grentry* gr_locate(std::string& name);
// Replaces the entry of exactly that name, or appends it. Update mode only.
int gr_update(const grentry& e);
// Removes the entry of exactly that name. Update mode only.
int gr_remove(std::string_view name);

// The database as loaded (empty when nothing is open), for walks such as the group
// test of the access rules.
const std::vector<grnode>& gr_nodes();
bool gr_is_open();
bool gr_changed();
// 1 when a group of exactly that name is loaded; loads read-only when nothing is open.
int gr_exists_exact(std::string_view name);

// Read-only open for lookups. A read-only copy already in memory is dropped and
// read again, so that lookups see the current file.
int load_groups();
// Lock and open for update: 0, or 1 with a line in error.log.
int open_files();
// Close (writing back) and unlock: 0, or 1 with a line in error.log (lock kept).
int close_files();
// gr_update of a new or changed entry: 0, or 1 after releasing the lock.
int grp_update(const grentry& e);

// The name of the group with that gid, or the gid as "%-8u". Opens read-only when
// nothing is open.
std::string getgroup(unsigned gid);
// A separate scan of the file: the first entry with that gid. A line that does not
// parse ends the scan.
std::optional<grentry> getgroupid(int gid);

// For tests: closes the database and forgets the lock state.
void reset_group_db();

} // namespace brivex
