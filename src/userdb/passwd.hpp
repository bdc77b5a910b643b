// The server's own password file: one line per account, its reader and writer, the
// in-memory database used to change it, and the lock file that serialises changers.
//
// Line format (seven fields separated by ':'):
//   name:password:uid:gid:gecos:home:shell
//
// Every change goes: pw_lock, pw_open(2), pw_locate/pw_next, pw_update or pw_remove,
// pw_close, pw_unlock. pw_close writes a backup "<path>-", then the new file
// "<path>+", flushes it to disk and renames it over the password file, so readers
// (which take no lock) see either the old or the new file, never a mix.
//
// The database and the sequential reader are process-wide and single-threaded.
// Entries returned as pointers stay valid until the database changes (pw_update,
// pw_remove, pw_open, pw_close, pw_unlock, pw_free_all) or, for the sequential reader,
// until the next call.
//
// These names shadow the C library's <pwd.h> functions inside namespace brivex on
// purpose; code that needs the system's account database calls them as ::getpwnam.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace brivex {

inline constexpr size_t kPwNameMax = 23;      // longest user name
inline constexpr size_t kPwLineMax = 8191;    // longer lines are read in pieces

struct pwentry {
    std::string pw_name;
    std::string pw_passwd;
    uid_t pw_uid = 0;
    gid_t pw_gid = 0;
    std::string pw_gecos;
    std::string pw_dir;
    std::string pw_shell;
};

// Mode for pw_open.
inline constexpr int PW_READONLY = 0;
inline constexpr int PW_UPDATE = 2;

// Parses one line (without its newline). nullopt when it has fewer than seven
// fields, an empty or non-numeric id, an id that does not fit 32 bits, or a NUL byte.
std::optional<pwentry> sgetpwent(std::string_view line);
// The line the writer produces for `e`, with its newline.
std::string format_pwent(const pwentry& e);
// Writes format_pwent(e) to `f`. 0 on success, -1 on failure.
int putpwent(const pwentry& e, FILE* f);
// Reads one piece of at most kPwLineMax characters (a newline ends it early), cuts
// the newline and parses it. nullptr at end of file or when the piece does not
// parse; the record is shared and valid until the next call.
const pwentry* fgetpwent(FILE* f);

// Sequential reading straight from the file, without the database.
void setpwent();
const pwentry* getpwent();   // a line that does not parse ends the scan
int endpwent();              // 1, or 0 when closing the file failed
const pwentry* getpwnam(const char* name);
const pwentry* getpwuid(uid_t uid);

// Lock file "<path>.lock" holding the owner's pid. 1 when this process holds it.
int pw_lock();
// Closes the database without writing, then removes the lock when this process
// holds it. 0 when no lock was held here.
int pw_unlock();

// Reads the whole file (as root). Mode PW_READONLY or PW_UPDATE; PW_UPDATE needs the
// lock held by this process (EACCES otherwise). 1 on success, 0 on failure.
int pw_open(int mode);
// Writes the file back when opened for update and changed; closes in every case.
// EACCES when the lock is recorded under another pid, EINVAL when nothing is open.
int pw_close();
int pw_rewind();
// Each opens the database read-only when nothing is open.
const pwentry* pw_next();
const pwentry* pw_locate(const char* name);  // sets the cursor; ENOENT when absent
const pwentry* get_pw_uid(uid_t uid);
// Replaces the entry with e's name, or appends it. Needs the database open for
// update (EINVAL otherwise); refuses texts holding ':' or a newline (EINVAL), which
// would change the file's lines.
int pw_update(const pwentry& e);
int pw_remove(const char* name);            // ENOENT when absent

void pw_free(pwentry& e);
void pw_free_all();
pwentry pw_dup(const pwentry& e);
// Whether the open database has unsaved changes.
bool pw_changed();

// The name of `uid`, or the uid as "%-8u" when no entry has it.
std::string getuser(uid_t uid);
// Number of entries; 65535 when the file cannot be opened.
int total_users();

// Changes of one field of an entry. Each takes the lock, opens the database for
// update, changes the field and writes the file back, as root, and ends with the
// caller's privileges. Replies are strings-file texts sent with `code`.

// Adds `name` with `password` hashed, the next free uid (at least 100), gid 100, the
// creation date, the template's default home (`defhomedir`, cleared after use) or "/".
// 0 on success, 1 on failure with a reply sent.
int pw_adduser(int code, const char* name, const char* password);
// SITE PASSWD (mode 0) and SITE CHPASS (mode 1): `text` is the user name, a blank and
// the new password. 0 on success, 1 on failure with the reason sent as continuation
// lines of `code`.
int userpass(int code, int mode, const char* text);
// The `secure_pass` policy for a new password: 1 accepted; 0 refused after the
// requirement texts went out as continuation lines of `code`.
int password_meets_policy(int code, const char* password);
// Sets `name`'s gid. 0 on success, 1 on failure.
int ch_usergrp(int code, gid_t gid, const char* name);
// Sets `name`'s home to `newhome` (which must begin with the `min_homedir` text and
// climb no "..") or, with an empty `newhome`, shows the current one. Replies only when
// `quiet` is 0. 1 when the home was changed, 0 otherwise.
int homedir(int code, int quiet, const char* name, const char* newhome);

// Tests: forgets the database, the sequential reader, the lock state (does not
// remove any lock file) and the next uid of pw_adduser.
void reset_passwd_state();

} // namespace brivex
