// The command loop: reads command lines for ever; every way out is dologout.
#pragma once

#include <string>

namespace brivex {

[[noreturn]] void command_loop();

// Handles one command line (with its line end). Exposed for tests.
void handle_command_line(const std::string& line);

} // namespace brivex
