// The log writer: one time-stamped line per call, appended to a file in the logs
// directory of the data area ("error.log", "login.log", "sysop.log", ...).
#pragma once

#include <cstdarg>
#include <string>

namespace brivex {

enum LogKind {
    LOG_PLAIN = 0,      // no prefix
    LOG_TIME = 1,       // "<ctime> "
    LOG_TIME_PID = 2,   // "<ctime> [pid   ] "
};

// Appends one line to "<datapath>/logs/<name>". The format is ours, never site data.
// Written as root in one write(2), so lines from many processes never interleave.
void bx_log(int kind, const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void bx_vlog(int kind, const char* name, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// The line bx_log would write, without writing it (the prefix uses `when`).
std::string bx_log_line(int kind, long when, const std::string& text);

} // namespace brivex
