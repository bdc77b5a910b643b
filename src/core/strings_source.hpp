// The strings-kit source format (*.bxs): the readable form of the strings file.
//
//   # comment            a '#' in the first column, anywhere
//   @550   # comment     begins record 550 (1..20000); blanks and a comment may follow
//   Status of %s:        every other non-empty line is one text line, stored as written
//   \#1 in the list      a leading backslash before '@', '#' or '\' is dropped
//
// Empty lines are ignored (the binary form cannot hold them), a trailing CR of a
// CR-LF file is dropped. Only the last line of a record is a format.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings_file.hpp"

namespace brivex {

// One problem found in source text. `line` 0 means the problem has no line (a file
// that cannot be read); an empty `file` means it belongs to no file at all (a number
// the server uses that no file defines).
struct SourceDiag {
    std::string file;
    int line = 0;
    bool warning = false;
    std::string message;

    // "file:line: message", with "warning: " before the message for warnings.
    std::string text() const;
};

// Where a record was defined: its '@' line and the line of its last text line.
struct RecordPlace {
    std::string file;
    int header_line = 0;
    int last_line = 0;
};

// Records parsed from any number of source files. A record with an error is not
// kept, but its error is; the result may only be used when `errors` is empty.
class StringsSource {
public:
    // Parses one file's text and appends its records. Numbers are unique across
    // every file added.
    void add(std::string_view file, std::string_view text);

    // Reads a file and adds it; a file that cannot be read is an error.
    void add_file(const std::string& path);

    const std::vector<StringRecord>& records() const { return records_; }
    // Parallel to records().
    const std::vector<RecordPlace>& places() const { return places_; }
    const std::vector<SourceDiag>& errors() const { return errors_; }

private:
    struct Pending;
    void finish(Pending& p);
    void error(std::string_view file, int line, std::string message);

    std::vector<StringRecord> records_;
    std::vector<RecordPlace> places_;
    std::vector<SourceDiag> errors_;
    std::map<int, RecordPlace> seen_; // every number with a header, also dropped ones
};

// Writes records as source text, escaping lines that would otherwise read as headers,
// comments or escapes. Parsing the result gives the same records, as long as no line
// is empty, holds a newline or NUL, or ends in a carriage return.
std::string write_strings_source(const std::vector<StringRecord>& records);

// Why a line cannot be written as source text unchanged, or empty when it can.
std::string source_line_problem(std::string_view line);

// Checks the last line of every record against the argument kinds of its number
// (check_format in exact mode): a text whose conversions do not match is an error.
// Numbers of the table without a record are warnings; with `strict`, numbers that
// the server does not use are warnings too. A last line that names a message file
// ("%file:/...") is not a format and is not checked.
std::vector<SourceDiag> check_strings(const StringsSource& src, bool strict);

// The check of one text against the kinds of `number`: empty when it passes, else
// what is wrong. Unknown numbers pass (the caller decides what they mean).
std::string check_string_text(int number, std::string_view last_line);

} // namespace brivex
