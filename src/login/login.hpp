// USER, PASS and the checks between a correct password and the 230 reply; the
// session's identity, home and current directory; the end-of-session bookkeeping.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "userdb/passwd.hpp"

namespace brivex {

// The password-file entry found by USER: a private copy, none before USER and after
// a failed password.
extern std::unique_ptr<pwentry> pw;
extern int login_attempts;   // failed passwords on this connection
extern int ghostuser;        // USER was given as "!name": kill an older connection
extern gid_t groupid;
extern uid_t old_siguid;
extern std::string home;     // every client path stays below it
extern std::string currentdir;
extern int color_mode;       // colour codes allowed in templates

// The saved copy of the named entry, or none.
std::unique_ptr<pwentry> sgetpwnam(const char* name);

void user(const char* name);
void pass(const char* password);

// 1 when `path` is `home` or lies below it (a component test: "/site/bob" does not
// admit "/site/bobby"); with home "/" every path passes.
int check_home(const char* path);

// The client path resolved with links followed, when it stays inside the home tree;
// otherwise `home`. Keeps listings from leaving the home tree.
std::string restrict_home(const char* client_path);

// The logged-in part of logging out: the LOGOUT line and the time online of today.
// Called by dologout; does nothing before a login.
void logout_user(int status);

// For tests: back to the state before USER.
void reset_login_state();

} // namespace brivex
