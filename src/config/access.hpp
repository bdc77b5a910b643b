// Access lists, path rules and the other site-policy tests read from the
// configuration at the moment they are asked, so a reload takes effect at once.
#pragma once

namespace brivex {

struct aclentry;
struct userrec;

// Whether the current user `uf` is admitted by an access list: the arguments of
// `line` (or of the keyword's first line when `line` is null) from position `first`
// on. 1 admitted, 0 refused. A refusal with `quiet` 0 has been answered with the
// "not allowed" display. A keyword without any line refuses.
int has_access(const char* keyword, int quiet, int first = 0, const aclentry* line = nullptr);

// The same test for another user's record (hidden users, SITE USER listings).
int has_access_for(const userrec& u, const char* keyword, int quiet, int first = 0,
                   const aclentry* line = nullptr);

// The reject lists tested by USER before the password: "-name" and "*" terms only;
// 1 when the name is rejected.
int has_access_user(const char* keyword, const char* name);

// Path rules: 1 when the first line of `keyword` whose pattern matches the tested path
// admits the current user. Kind 0 tests the path, 1 its directory part, 2 the path
// with "/" appended.
int rights_check(const char* keyword, const char* path, int kind);

// 1 when no private path hides `path` from the current user.
int check_gpath(const char* path);

// 1 when `name` is a group of the group file, 2 a private group, 0 otherwise. Without
// a record the comparison ignores case and `name` takes the letter case found.
int isgroup(char* name, int privok, int needright, const userrec* u);

// 1 when no hidden_files line hides `name` in `dir`.
int check_lfile(const char* name, const char* dir);

// 0 when a noretrieve line names `name` exactly, else 1.
int check_noretrieve(const char* name);

// The upload-name filter: 1 accepted, 0 refused after replying.
int fn_check(const char* path);

// Points the online table's hidden-user test (online_hidden_from_viewer) at the
// hideinwho / hideuser / -showhiddenusers rules. Called once at start-up.
void install_access_hooks();

} // namespace brivex
