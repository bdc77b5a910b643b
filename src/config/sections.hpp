// Statistics sections (the `stat_section` lines) and the allowed-hours test.
//
// Sections are numbered by the position of their line among the `stat_section`
// lines, from 0; only 0 to 9 exist (the user record has ten section blocks), so a
// later line never yields a number past 9. Everything is read from the configuration
// at the moment of the call.
#pragma once

#include <string>

namespace brivex {

inline constexpr int kSectionCount = 10;

// The statistics section and the credit section of the current directory; set at
// login and at every directory change.
extern int SECTION;
extern int CSECTION;

// 1 when any of the "[:and:]"-separated alternatives of `patterns` matches `path`
// (letter case ignored). Empty alternatives match nothing.
int statsection_match(const char* patterns, const char* path);

// The section of the directory `path`: the last `stat_section` line whose patterns
// match; 0 when none does.
int get_section(const char* path);

// As get_section, and `name` becomes the name of that line ("DEFAULT" when none
// matches). A matching line past the tenth gives 0 with its own name.
int get_sect_name(const char* path, std::string& name);

// The block of the user record that credits earned or spent in `path` go to: the
// section of the last matching line when its third argument is "yes" (any case),
// else 0. The walk stops at the first line without a third argument, so the lines
// that may carry "yes" must come before any line that leaves it out.
int get_credit_section(const char* path);

// 1 when the site clock's current hour is within [start, end) (wrapping past
// midnight when end < start). Out-of-range hours, or start == end, allow every hour.
int in_timeframe(int start, int end);
// The same test for a given hour (0-23).
int in_timeframe_at(int start, int end, int hour);

} // namespace brivex
