// Reading command lines from the control connection, with telnet handling, and the
// classification of lines that arrive while a transfer runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/control.hpp"

namespace brivex {

inline constexpr size_t kCommandLineMax = 1024; // the command reader keeps 1023 bytes
inline constexpr size_t kOobLineMax = 512;      // lines read during a transfer

// Called when a read was interrupted by a signal and nothing was stored yet, before the
// read is retried: the signal layer does the work its handlers flagged (the idle
// timeout, a lost connection). Unset, the read is simply retried.
extern void (*on_interrupted_read)();

// Reads one line of at most size - 1 bytes (newline included when it fits). Bytes
// beyond stay unread and begin the next line. Telnet commands are answered or dropped.
// Returns nothing at end of input (or on a read error) with no byte stored.
std::optional<std::string> bx_getline(size_t size, ControlChannel& in = control());

// The line as the debug log shows it: passwords replaced by "password".
std::string mask_secret_line(std::string_view line);

enum class OobCommand { Abor, Stat, Noop, Other };

// What a line read during a transfer asks for. The whole line, line end included, is
// compared without regard to case: "ABOR\r\n" aborts, "ABOR \r\n" is another command.
OobCommand classify_oob_line(std::string_view line);

} // namespace brivex
