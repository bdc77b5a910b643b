// Values copied from the configuration at start-up.
#include "core/settings.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/session.hpp"

namespace brivex {

std::vector<CommandScript> cscripts;
std::string botscript_path = "/bin/botscript";
int use_dir_size = 0;
std::string switches;
int maxstars = 2;
int total_sim_downloads = -1, total_sim_uploads = -1;
int disable_logintime_update = 0;

// Examples: "5000" gives {5000,0}; "6000-6000" gives {6000,0}; "3000-2000" is logged, gives
// {2000,3000} and leaves arg as "3000". atoi turns text that is not a number into 0.
void parse_port_arg(std::string& arg, PortRange& slot, const char* keyword) {
    size_t dash = arg.find('-');
    if (dash == std::string::npos) {
        slot = {std::atoi(arg.c_str()), 0};
        return;
    }
    std::string low_text = arg.substr(0, dash), high_text = arg.substr(dash + 1);
    int32_t a = std::atoi(low_text.c_str()), b = std::atoi(high_text.c_str());
    // Later readers see the argument cut at its '-', as they always have.
    arg.resize(dash);
    if (a == b) {
        slot = {a, 0};
    } else if (b < a) {
        bx_log(LOG_TIME_PID, "error.log", "Incorrect %s range %s-%s: reversing", keyword, low_text.c_str(),
               high_text.c_str());
        slot = {b, a};
    } else {
        slot = {a, b};
    }
}

void read_port_table(const char* keyword, PortRange (&table)[kPortSlots], int& index) {
    // Slots are cleared even when the keyword is absent, but in that case the index is left as it
    // was.
    for (auto& slot : table) slot = {0, 0};
    aclentry* entry = nullptr;
    if (getaclentry(keyword, entry) == nullptr) return;
    index = 0;
    // Stops at the first missing argument or after kPortSlots slots.
    for (int i = 0; i < kPortSlots && entry->argument(i) != nullptr; ++i) parse_port_arg(entry->arg[i], table[i], keyword);
}

void read_owner_settings() {
    // Only the value 1 turns either switch on; ownerdb_invoke is not read unless ownerdb is 1.
    use_owner = get_from_acl_numeric("ownerdb", 0) == 1;
    if (use_owner) use_owner_perms = get_from_acl_numeric("ownerdb_invoke", 0) == 1;
    if (use_owner_perms) {
        aclentry* entry = nullptr;
        // Both numbers must be present, or the uid and gid 99 defaults stay.
        if (getaclentry("brivex_user", entry) && entry->argument(0) && entry->argument(1)) {
            bx_runas_uid = static_cast<uid_t>(std::atoi(entry->argument(0)));
            bx_runas_gid = static_cast<gid_t>(std::atoi(entry->argument(1)));
        }
    }
    long size = get_from_acl_numeric("dl_buffer_size", 0);
    // Values below 1 leave dl_buffer_size as it was.
    if (size >= 1) dl_buffer_size = static_cast<int>(size);
}

void read_runtime_settings() {
    long amount = get_from_acl_numeric("mmap_amount", 4);
    // A value outside 1..50 falls back to 4, so 60 gives 4.
    mmap_amount = amount >= 1 && amount <= 50 ? static_cast<int>(amount) : 4;
    min_freespace = get_from_acl_numeric("free_space", 0);

    auto unit = get_from_acl("use_dir_size", "").value_or("");
    // Only the first letter counts, in either case: "kb" gives 2, while "x" or an empty value
    // gives 0.
    switch (unit.empty() ? 0 : std::toupper(static_cast<unsigned char>(unit[0]))) {
    case 'K': use_dir_size = 2; break;
    case 'B': use_dir_size = 1; break;
    case 'M': use_dir_size = 3; break;
    default: use_dir_size = 0; break;
    }

    aclentry* entry = nullptr;
    if (getaclentry("lslong", entry)) {
        if (entry->argument(0)) switches = std::string(entry->argument(0)).substr(0, 30);
        // The mask 0xff keeps the low byte, so 300 becomes 44.
        if (entry->argument(1)) maxstars = std::atoi(entry->argument(1)) & 0xff;
    }
    file_dl_count = static_cast<int>(get_from_acl_numeric("file_dl_count", 1) & 0xff);

    // Cleared first so that a second call does not add every line again.
    cscripts.clear();
    entry = nullptr;
    // Reading stops at the first cscript entry without a third argument; "pre" and "post" must
    // match exactly, and any other word becomes CSCRIPT_OTHER.
    while (getaclentry("cscript", entry) && entry->argument(2) != nullptr) {
        std::string when = entry->argument(1);
        int kind = when == "pre" ? CSCRIPT_PRE : when == "post" ? CSCRIPT_POST : CSCRIPT_OTHER;
        // Command and path are cut to 20 and 50 characters.
        cscripts.push_back({std::string(entry->argument(0)).substr(0, 20), std::string(entry->argument(2)).substr(0, 50),
                            kind});
    }

    read_port_table("pasv_ports", pasv_ports, pasv_port_index);
    read_port_table("active_ports", active_ports, active_port_index);

    entry = nullptr;
    // A missing argument keeps -1, meaning no limit, for that direction.
    if (getaclentry("sim_xfers", entry)) {
        if (entry->argument(0)) total_sim_downloads = std::atoi(entry->argument(0));
        if (entry->argument(1)) total_sim_uploads = std::atoi(entry->argument(1));
    }
}

// Counting stops at the first stat_section entry without a second argument.
int count_stat_sections() {
    int count = 0;
    aclentry* entry = nullptr;
    while (getaclentry("stat_section", entry) && entry->argument(1) != nullptr) ++count;
    return count;
}

// Restores the start values defined above; the port tables, dl_buffer_size, mmap_amount and the
// other values the readers set outside this list are not touched.
void reset_settings() {
    cscripts.clear();
    botscript_path = "/bin/botscript";
    use_dir_size = 0;
    switches.clear();
    maxstars = 2;
    total_sim_downloads = total_sim_uploads = -1;
    disable_logintime_update = 0;
}

} // namespace brivex
