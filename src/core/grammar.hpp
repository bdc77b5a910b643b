// The command grammar: one command line at a time, read, checked and dispatched.
//
// Steps around every line (idle timer, guards, current action, hooks) run in
// read_command_line; parse_command_line checks the line against the grammar of its
// command and runs the handler. Handlers that must abandon a line throw
// AbandonLine, caught at the one recovery point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brivex {

// Per-connection parser state.
extern std::string cbuf;       // the line as read (1024)
extern std::string mystatus;   // the line as received, without its line end
extern int commandret;         // 0 when the last command succeeded
extern int yyerrorcalled;      // a reply for this line's error was sent
extern std::optional<std::string> fromname; // RNFR source, for the next command only
extern int64_t restart_point;  // REST offset, for the next command only
extern unsigned oldalarm;      // idle seconds left before this command
extern int epsv_all, sscn_on, emulator, icandositestat;
extern int tls_on_control;     // the control connection is protected

// Thrown by a handler that must leave the current line; the parser goes on with the
// next line.
struct AbandonLine {};

// The error reply of a line: 500 with string 5 when logged in, 530 with string 8
// otherwise. Nothing when a reply for this line was already sent.
void yyerror(const char* message);

// Reads one line (with every step around it) and handles it. Returns when the line
// is done; never returns when the connection ends.
void read_command_line();

// Handles one line that has already been read (the steps from the line's
// normalisation on). Exposed for tests and the fuzzer.
void parse_command_line(const std::string& line);

// HELP and SITE HELP output for one table; `word` may be empty.
void help(bool site_table, const std::string& word);

void reset_parser_state();

} // namespace brivex
