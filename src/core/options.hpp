// The command line the super-server starts us with.
#pragma once

#include <string>

namespace brivex {

struct Options {
    std::string config_path = "/etc/brivex.conf"; // -r
    std::string strings_path;                     // -s; empty: <root>/bin/bxstrings.bin
};

// Parses ":vdebBxXlLiIon:t:T:u:r:s:" into the session globals and `opts`. Problems
// are logged to error.log and otherwise ignored.
void parse_options(int argc, char** argv, Options& opts);

} // namespace brivex
