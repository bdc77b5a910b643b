// Values copied from the configuration once, at start-up, and their readers.
//
// Everything else is asked of the configuration store at the moment of use; these
// few are read once because they shape the process (paths, limits, tables) and a
// reload does not change them.
#pragma once

#include <string>
#include <vector>

#include "transfer/state.hpp"

namespace brivex {

// One `cscript` line: a script run before or after a command.
struct CommandScript {
    std::string command; // 20 characters
    std::string path;    // 50 characters
    int kind;            // 1 pre, 2 post, 0 any other word
};
enum { CSCRIPT_OTHER = 0, CSCRIPT_PRE = 1, CSCRIPT_POST = 2 };

extern std::vector<CommandScript> cscripts;
extern std::string botscript_path;
extern int use_dir_size;          // 0, 1 (B), 2 (K), 3 (M)
extern std::string switches;      // listing switches (30 characters)
extern int maxstars;
extern int total_sim_downloads, total_sim_uploads; // -1: no limit
extern int disable_logintime_update;

// Parses one port-table argument ("n" or "a-b") into `slot`. A reversed range is
// stored low to high and logged. The argument is cut at its '-', as later readers see it.
void parse_port_arg(std::string& arg, PortRange& slot, const char* keyword);

// Reads a `pasv_ports` or `active_ports` line into its table and sets its index to 0
// when the keyword is present.
void read_port_table(const char* keyword, PortRange (&table)[kPortSlots], int& index);

// Step 11: `ownerdb`, `ownerdb_invoke`, `brivex_user`, `dl_buffer_size`.
void read_owner_settings();
// Step 21 (without the banner): `botscript_path`, `mmap_amount`, `free_space`,
// `use_dir_size`, `lslong`, `file_dl_count`, `cscript`, port tables, `sim_xfers`.
void read_runtime_settings();

// The number of `stat_section` lines that carry a name and a pattern.
int count_stat_sections();

void reset_settings();

} // namespace brivex
