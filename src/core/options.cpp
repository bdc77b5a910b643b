// Command-line options.
#include "core/options.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/log.hpp"
#include "core/session.hpp"

namespace brivex {

void parse_options(int argc, char** argv, Options& opts) {
    optind = 0; // full re-initialisation of getopt, so a second parse starts afresh
    opterr = 0;
    int c;
    // With opterr 0 and the leading ':' in the option string, getopt prints nothing and returns
    // ':' for a missing argument and '?' for an unknown option; both are logged below.
    while ((c = getopt(argc, argv, ":vdebBxXlLiIon:t:T:u:r:s:")) != -1) {
        switch (c) {
        case 'v':
        case 'd': debug = 1; break;
        case 'e': euro = 1; break;
        case 'b': port_bouncer = 1; break;
        case 'B': port_bouncer = 2; break;
        case 'x': loglogins = 1; break;
        case 'X': loglogins = 2; break;
        case 'l': logging = 1; break;
        case 'L': logging = 2; break;
        case 'i': log_incoming_xfers = 1; break;
        case 'I': get_ident = 0; break;
        case 'o': log_outbound_xfers = 1; break;
        // atoi gives 0 for text that is not a number.
        case 'n': resolve_dns = std::atoi(optarg); break;
        // -t and -T keep defaulttimeout <= maxtimeout, and the later option wins: "-t 900 -T 600"
        // ends with both at 600, while "-T 600 -t 900" ends with both at 900.
        case 't':
            defaulttimeout = timeout = std::atoi(optarg);
            if (maxtimeout < defaulttimeout) maxtimeout = defaulttimeout;
            break;
        case 'T':
            maxtimeout = std::atoi(optarg);
            if (defaulttimeout > maxtimeout) defaulttimeout = maxtimeout;
            timeout = defaulttimeout;
            break;
        case 'r': opts.config_path = optarg; break;
        case 's': opts.strings_path = optarg; break;
        case ':': bx_log(LOG_TIME_PID, "error.log", "option -%c requires an argument", optopt); break;
        // Letters in the option string that have no case here also reach this branch and are
        // logged with their own letter.
        default: bx_log(LOG_TIME_PID, "error.log", "unknown option -%c ignored", c == '?' ? optopt : c); break;
        }
    }
}

} // namespace brivex
