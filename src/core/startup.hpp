// Start-up of a connection process, from the super-server's socket to the greeting.
#pragma once

#include <string>

namespace brivex {

// The whole life of the process: start-up in order, then the command loop.
[[noreturn]] void brivex_main(int argc, char** argv, char** envp);

// The greeting line's text: login_prompt, or sitename_long with the version, or the
// version alone.
std::string greeting_text();

} // namespace brivex
