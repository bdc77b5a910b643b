// Scripts run before and after FTP commands ("cscript" lines).
//
// A line of the command-script list applies to a command line when its command text
// equals the beginning of the line without regard to case and the line goes on with
// a blank or ends there. Only the first applicable script of the wanted kind runs.
// Its arguments: the command line as received without its line end (at most 1023
// characters), the user name and the primary group name.
#pragma once

#include <string>

#include "core/settings.hpp"

namespace brivex {

inline constexpr size_t kCommandScriptLineMax = 1023;

// True when the command-script entry applies to `line`.
bool command_script_applies(const CommandScript& script, const std::string& line);

// Before a command (kind "pre"), with the line just read. Every output line is a
// three-digit reply code and a text (from the fourth character on); all lines but the
// last become continuation lines with their own codes. Exit code 0: the last line
// too, and the result is 0 (the command runs). Anything else: the last line becomes
// the final reply with its code (500 with string 227 when there is no line or its
// code is 0), and the result is 1: the command is refused and no after-script runs
// for it. A script that cannot be started lets the command run.
int run_command_pre_script(const std::string& line);

// After a command (kind "post"): the command reader calls it, before reading the next
// line, with the previous line when that command succeeded and was not refused. The
// output is read and dropped.
void run_command_post_script(const std::string& line);

} // namespace brivex
