// The environment every script inherits: the connection's user, groups, ratio,
// client, home, current section and last transfer speed.
//
// The entries live in the process's own environment (putenv over fixed 60-byte
// buffers owned here), so a script started at any moment sees the state of that
// moment. Each whole "NAME=value" text is cut at 59 characters.
#pragma once

#include <cstddef>
#include <string>

namespace brivex {

inline constexpr size_t kEnvEntrySize = 60;

// The fields of the current user record that scripts see.
struct ScriptUser {
    std::string name;    // USER
    std::string flags;   // FLAGS: the flag string
    std::string tagline; // TAGLINE
    std::string group;   // GROUP: group slot 0
    std::string pgroup;  // PGROUP: first private group
    std::string home;    // HOME: the home directory of the login
    int ratio = 0;       // RATIO: ratio of statistics section 0
};

// Where load_environ(1) takes the user's fields from. The login installs a function
// that reads the current user record; until then (nullptr) USER and GROUP come from
// c_username and c_groupname and the other fields are empty or 0.
extern ScriptUser (*script_user_source)();

// "SECTION=<name of the current directory's section>"; empty until the first
// set_env_section. Re-applied before every script start.
extern char envsection[kEnvEntrySize];

// Sets envsection; called whenever the current directory's section changes. The
// environment sees it at the next load_environ.
void set_env_section(const char* section_name);

// "USER=<name>", set by the USER command before the password is known.
void set_env_user(const char* name);

// "SPEED=%.0f" with the average KiB/s of the transfer that just ended.
void set_env_speed(double kib_per_second);

// With `flag` set, rebuilds USER, FLAGS, TAGLINE, GROUP, PGROUP, RATIO, HOST
// (ident answer "@" client address) and HOME; in every case puts envsection.
void load_environ(int flag);

// Removes every entry set here and empties envsection (tests).
void reset_script_environ();

} // namespace brivex
