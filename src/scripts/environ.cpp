// Script environment entries.
#include "scripts/environ.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/session.hpp"

namespace brivex {

// Null until installed; current_user then falls back to the session's user and group names.
ScriptUser (*script_user_source)() = nullptr;
// Kept outside entries so set_env_section can rewrite it; load_environ hands this same buffer to
// putenv.
char envsection[kEnvEntrySize] = "";

namespace {

// putenv keeps the pointer, so each entry has one buffer for the life of the process
// and is rewritten in place.
struct EnvEntry {
    const char* name;
    char text[kEnvEntrySize];
};

// Indexes into entries; E_COUNT sizes the table.
enum { E_USER, E_FLAGS, E_TAGLINE, E_GROUP, E_PGROUP, E_RATIO, E_HOST, E_HOME, E_SPEED, E_COUNT };

EnvEntry entries[E_COUNT] = {{"USER", ""},  {"FLAGS", ""}, {"TAGLINE", ""}, {"GROUP", ""}, {"PGROUP", ""},
                             {"RATIO", ""}, {"HOST", ""},  {"HOME", ""},    {"SPEED", ""}};

void put(int which, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void put(int which, const char* fmt, ...) {
    EnvEntry& e = entries[which];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts the text at kEnvEntrySize - 1 characters and always terminates it, so a long
    // value is shortened, never overflowed.
    std::vsnprintf(e.text, sizeof e.text, fmt, ap);
    va_end(ap);
    // Each entry always passes the same buffer, so repeated calls rewrite one environment slot
    // instead of adding new ones.
    putenv(e.text);
}

ScriptUser current_user() {
    if (script_user_source != nullptr) return script_user_source();
    ScriptUser u;
    u.name = c_username;
    u.group = c_groupname;
    return u;
}

} // namespace

void set_env_section(const char* section_name) {
    // A null name gives "SECTION=", which load_environ still puts because the buffer is no longer
    // empty.
    std::snprintf(envsection, sizeof envsection, "SECTION=%s", section_name != nullptr ? section_name : "");
}

void set_env_user(const char* name) { put(E_USER, "USER=%s", name != nullptr ? name : ""); }

void set_env_speed(double kib_per_second) { put(E_SPEED, "SPEED=%.0f", kib_per_second); }

void load_environ(int flag) {
    if (flag) {
        ScriptUser u = current_user();
        put(E_USER, "USER=%s", u.name.c_str());
        put(E_FLAGS, "FLAGS=%s", u.flags.c_str());
        put(E_TAGLINE, "TAGLINE=%s", u.tagline.c_str());
        put(E_GROUP, "GROUP=%s", u.group.c_str());
        put(E_PGROUP, "PGROUP=%s", u.pgroup.c_str());
        put(E_RATIO, "RATIO=%d", u.ratio);
        put(E_HOST, "HOST=%s@%s", authuser.c_str(), remoteip.c_str());
        put(E_HOME, "HOME=%s", u.home.c_str());
    }
    // Done even when flag is 0; brivex_args_popen calls load_environ(0) before every start for
    // exactly this.
    if (envsection[0] != '\0') putenv(envsection);
}

void reset_script_environ() {
    for (EnvEntry& e : entries) {
        // Removed from the environment before the buffer is emptied, so no empty text is left in
        // the environment.
        unsetenv(e.name);
        e.text[0] = '\0';
    }
    unsetenv("SECTION");
    envsection[0] = '\0';
}

} // namespace brivex
