// The per-path hook scripts (before an upload, after an upload, before MKD, before
// DELE and RMD) and the bot script of directory and nuke events.
//
// Each per-path keyword ("pre_check", "post_check", "pre_dir_check",
// "pre_del_check") names a script and an optional path pattern; the first line whose
// pattern is absent or matches the target path (`compare`, letters exact) wins, and
// the walk ends at a line without a script. A chosen script that does not exist lets the operation go on.
//
// A script killed by a signal, or one whose end could not be waited for, never
// counts as an acceptance: the pre-hooks refuse, and the post-upload check reports
// it as not run (127).
#pragma once

#include <cstdint>
#include <string>

namespace brivex {

// The script of the first line of `keyword` that applies to `target`, or empty.
std::string find_path_hook(const char* keyword, const std::string& target);

// Splits a path into its last component and its directory ("/" when there is none).
void split_hook_path(const std::string& path, std::string& name, std::string& dir);

// Before an upload of a new file: arguments the file name and its directory. Output
// lines beginning with "#0" become 150 continuation lines (without the "#0"), others
// 553 continuation lines. Returns 0 when the upload may go on, 1 when the script
// refused it (the refusal has been replied: 553 with string 56 for exit code 1,
// string 55 otherwise). A script that cannot be started is logged and accepts.
int run_pre_check(const std::string& path);

// After an upload: arguments the file name, its directory and the CRC as eight
// upper-case hex digits. After a successful transfer output lines become 226
// continuation lines; otherwise they are dropped. Returns the script's exit code; 0
// when no script applies or it cannot be started; 127 when it was killed or its end
// could not be waited for.
int check_file(const std::string& path, uint32_t crc, int success);

// Before MKD: arguments the new directory's name and its parent. "#0" lines become
// 257 continuation lines, others 550. Returns 0 when allowed, 1 when refused
// (replied: 550 with string 560 for exit code 2, string 561 otherwise, string 480
// with the script's file name when it cannot be started).
int run_pre_dir_check(const std::string& name, const std::string& parent);

// Before DELE and RMD: arguments the name and its directory; output as for MKD.
// Returns 0 when allowed, 1 when refused (replied: 550 "Denied by delscript." for
// exit code 2, 550 "Delscript could not be executed!." otherwise, string 480 when it
// cannot be started).
int run_pre_del_check(const std::string& name, const std::string& dir);

// Runs the program at `botscript_path` with an event ("NEWDIR", "DELDIR", "NUKE",
// "UNNUKE") and a path; its output is read and dropped. Skipped when the program does
// not exist or the path holds any of "&;|`" (logged). Returns 0 when it ran, 1 when
// it was skipped or could not be started.
//
// Call it only after the site-wide lock and any privileged stretch are released: the
// program runs with the identity of the call and may take as long as it likes.
int botscript_exec(const char* event, const std::string& path);

} // namespace brivex
