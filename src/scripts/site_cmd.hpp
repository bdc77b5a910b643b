// Custom SITE commands ("site_cmd" lines of kind EXEC or TEXT) and the command lines
// that message templates run.
#pragma once

#include <string>

#include "config/config.hpp"

namespace brivex {

inline constexpr long kSiteCmdLinesDefault = 9999;
inline constexpr int kExecCookieLinesMax = 999;

// Tests the permission keyword of a custom command ("custom-" and the name in lower
// case) with reporting on: a refusal has sent the not-allowed display. The default
// is `has_access`; tests put their own decision here.
extern int (*custom_cmd_access)(const char* keyword);

// Reloads the current user's file after an EXEC command (the script may have changed
// it). Installed by the user database; nullptr does nothing.
extern void (*custom_cmd_reload_user)();

// Runs the custom command of `entry` (argument 0 the name, 1 the kind, 2 the script
// or file, 3 optional fixed arguments) for the user's `text` (the rest of the line
// after the command word), answering with `code`. Returns 0 on success, 1 on failure.
//
// TEXT shows the file and ends with string 7. EXEC splits the script text, the fixed
// arguments and the trimmed user text into words, runs them, and sends each output
// line as a continuation line, at most "max_sitecmd_lines" of them (then "***
// Truncated ***" and reading stops); exit code 0 ends with string 7, anything else
// with string 467 (code 530 when the script printed nothing). Any other kind sends
// nothing and fails.
int custom_cmd(int code, const char* text, const aclentry* entry);

// Runs a template's command line (split at blanks, no shell) and sends up to 999
// output lines as continuation lines with `code`, flushed once at the end. Returns 0
// when it ran, 1 when it could not be started.
int exec_cookie(int code, const std::string& command);

} // namespace brivex
