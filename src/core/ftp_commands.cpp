// The commands the grammar answers itself, and dispatch to the subsystems.
//
// A command whose handler lives in a subsystem that does not exist yet answers 502
// (not implemented) rather than pretending: clients fall back or report it plainly.
#include "core/ftp_commands.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/access.hpp"
#include "core/grammar.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"
#include "login/login.hpp"
#include "messages/show.hpp"
#include "online/online.hpp"
#include "scripts/command_hooks.hpp"
#include "scripts/environ.hpp"
#include "scripts/site_cmd.hpp"
#include "transfer/state.hpp"
#include "userdb/flags.hpp"
#include "userdb/passwd.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

// Each feature line starts with a space, as FEAT's multi-line reply expects. The T_FEAT case sends
// this text through lreply and then closes it with "211 END".
constexpr const char* kFeatures =
    "Extensions supported:\r\n AUTH TLS\r\n AUTH SSL\r\n EPSV\r\n EPRT\r\n PBSZ\r\n PROT\r\n CPSV\r\n SSCN\r\n MDTM\r\n"
    " SIZE\r\n REST STREAM\r\n SYST";

// Upper-cases byte by byte through unsigned char, which keeps toupper defined for bytes above 127.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Commands without a handler of their own answer through nack.
void not_yet(const char* name) { nack(name); }

// Reads letters[0] without a size check, so callers pass at least one letter. "A N" is accepted
// and any other second letter gets 504. "L" is accepted with no byte size or with 8.
void type_command(const std::vector<char>& letters, const std::vector<uint64_t>& nums) {
    switch (letters[0]) {
    case 'A':
        if (letters.size() > 1 && letters[1] != 'N') {
            stringreply(504, 174, 0);
            return;
        }
        type = TYPE_A;
        stringreply(200, 16, 0, 'A');
        return;
    case 'E': stringreply(504, 175, 0); return;
    case 'I':
        type = TYPE_I;
        stringreply(200, 16, 0, 'I');
        return;
    case 'L':
        if (!nums.empty() && nums[0] != 8) {
            stringreply(504, 178, 0);
            return;
        }
        type = TYPE_L;
        stringreply(200, 177, 0);
        return;
    default: yyerror("syntax error");
    }
}

// The leading-digit test rejects forms that strtoull would accept, such as " 5" or "-1", the
// latter of which it would wrap. "123abc" fails the end test, and values past INT64_MAX fail as
// well. Every rejection echoes the argument under string 585, and restart_point is left unchanged.
void rest_command(const std::string& arg) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(arg.c_str(), &end, 10);
    bool digits = !arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]));
    if (!digits || *end != '\0' || errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) {
        stringreply(350, 585, 0, arg);
        return;
    }
    restart_point = static_cast<int64_t>(v);
    stringreply(350, 176, 0, restart_point);
}

void port_command(const std::vector<uint64_t>& n) {
    if (!require_login()) return;
    // Each of the six numbers is one byte; anything larger is not an address.
    if (std::any_of(n.begin(), n.end(), [](uint64_t v) { return v > 255; })) {
        yyerror("syntax error");
        return;
    }
    if (epsv_all) {
        reply(500, "EPSV ALL is set, please use EPSV");
        return;
    }
    std::memset(&data_dest, 0, sizeof data_dest);
    data_dest.sin_family = AF_INET;
    uint32_t addr = static_cast<uint32_t>(n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3]);
    data_dest.sin_addr.s_addr = htonl(addr);
    data_dest.sin_port = htons(static_cast<uint16_t>(n[4] << 8 | n[5]));
    usedefault = 0;
    // An open descriptor in pdata is closed and reset to -1, so the next transfer uses the address
    // just set.
    if (pdata >= 0) {
        close(pdata);
        pdata = -1;
    }
    stringreply(200, 9, 0, "PORT");
}

// EPSV with an argument: the keyword forms; the protocol numbers open a passive
// socket, which belongs to the data connections.
void epsv_command(const std::optional<std::string>& arg) {
    if (!arg) {
        not_yet("EPSV");
        return;
    }
    const std::string& a = *arg;
    // Compares only the first n characters, ignoring case, so "ALLX" counts as ALL.
    auto is = [&a](const char* kw, size_t n) { return strncasecmp(a.c_str(), kw, n) == 0; };
    if (is("NORMAL", 6)) {
        rfc2428response = 1;
        reply(200, "Extended Passive Mode format (%s)", "NORMAL");
    } else if (is("EXTENDED", 7)) {
        rfc2428response = 0;
        reply(200, "Extended Passive Mode format (%s)", "EXTENDED");
    } else if (is("MODE", 4)) {
        // MODE only reports the current format, using the same flag that NORMAL and EXTENDED set.
        reply(200, "Extended Passive Mode format (%s)", rfc2428response ? "NORMAL" : "EXTENDED");
    } else if (is("ALL", 3)) {
        epsv_all = 1;
        reply(200, "EPSV ALL Set Successfully");
    } else if (std::isdigit(static_cast<unsigned char>(a[0]))) {
        not_yet("EPSV");
    } else {
        reply(500, "Command not understood: Malformed proto");
    }
}

// ON and OFF are matched exactly, ignoring case. With no argument the command only reports the
// current method.
void sscn_command(const std::optional<std::string>& arg) {
    if (!require_login()) return;
    if (arg) {
        std::string a = upper(*arg);
        if (a == "ON") sscn_on = 1;
        else if (a == "OFF") sscn_on = 0;
        else {
            reply(504, "Wrong SSCN command. Only supported are SSCN ON and SSCN OFF");
            return;
        }
    }
    reply(200, "%s", sscn_on ? "SSCN:CLIENT METHOD" : "SSCN:SERVER METHOD");
}

void quit_command() {
    if (logged_in) {
        aclentry* line = nullptr;
        // The walk stops at the first goodbye_msg entry without a second argument. Among the
        // entries before that, the first one the user has access to is shown. The session ends
        // after the 221 reply either way.
        while (getaclentry("goodbye_msg", line) && line->argument(1) != nullptr) {
            if (has_access("goodbye_msg", 1, 1, line)) {
                show_message(221, line->argument(0));
                break;
            }
        }
        reply(221, "%s", "");
        // Read messages are removed here once the message boxes exist.
    } else {
        stringreply(221, 173, 0);
    }
    dologout(0);
}

// Simultaneous-transfer limits before RETR, STOR and APPE. `upload` picks the
// direction. True when the transfer may go on.
bool simultaneous_ok(bool upload) {
    // A negative limit means no limit. The per-user check (by name) runs first and no flag skips
    // it. The FLAG_EXEMPT flag skips only the site-wide total. Each limit answers with its own
    // string number: 171/172 per user, 169/170 site-wide.
    int own = upload ? uf.max_sim_ul : uf.max_sim_dl;
    if (own >= 0 && check_simul_xfers(c_username.c_str(), own, upload ? 1 : 0)) {
        stringreply(553, upload ? 171 : 172, 0);
        commandret = 1;
        return false;
    }
    int total = upload ? total_sim_uploads : total_sim_downloads;
    if (total < 0 || has_type(field_text(uf.flags), FLAG_EXEMPT)) return true;
    if (check_simul_xfers(nullptr, total, upload ? 1 : 0)) {
        stringreply(553, upload ? 169 : 170, 0);
        commandret = 1;
        return false;
    }
    return true;
}

void alias_command(const std::optional<std::string>& arg) {
    aclentry* entry = nullptr;
    if (!arg) {
        stringreply(214, 239, 1);
        // Listing stops at the first alias entry missing either argument. Lines go out through
        // cmdline_buffer, and the closing 214 reply ends the multi-line answer.
        while (getaclentry("alias", entry) && entry->argument(0) && entry->argument(1)) {
            char line[600];
            // snprintf cuts an entry longer than the 599 characters the buffer holds.
            std::snprintf(line, sizeof line, "   %-8s %s\r\n", entry->argument(0), entry->argument(1));
            buffered_write(cmdline_buffer, line, std::strlen(line), control());
        }
        reply(214, "%s", "");
        return;
    }
    while (getaclentry("alias", entry) && entry->argument(0) && entry->argument(1)) {
        // The alias name must match the entry's first argument exactly, letter case included.
        if (*arg == entry->argument(0)) {
            stringreply(214, 237, 0, entry->argument(0), entry->argument(1));
            return;
        }
    }
    stringreply(502, 238, 0, *arg);
}

void cdpath_command() {
    stringreply(214, 236, 1);
    aclentry* entry = nullptr;
    while (getaclentry("cdpath", entry) && entry->argument(0)) {
        std::string line = std::string("  ") + entry->argument(0) + "\r\n";
        buffered_write(cmdline_buffer, line.data(), line.size(), control());
    }
    reply(214, "%s", "");
}

void idle_command(const std::vector<uint64_t>& nums) {
    if (nums.empty()) {
        // With no number the reply shows the current timeout and the maximum.
        stringreply(200, 210, 0, timeout, maxtimeout);
        return;
    }
    // Only a user with the idler flag may set his idle time.
    bool idler = has_type(field_text(uf.flags), FLAG_IDLER);
    // The new value must lie in 1..maxtimeout, and alarm is re-armed with it. With maxtimeout
    // 3600, a request for 7200 gets 501 and commandret is set.
    if (idler && nums[0] >= 1 && nums[0] <= static_cast<uint64_t>(maxtimeout)) {
        timeout = static_cast<int>(nums[0]);
        alarm(static_cast<unsigned>(timeout));
        stringreply(200, 212, 0, timeout);
        return;
    }
    stringreply(501, 211, 0, maxtimeout);
    commandret = 1;
}

// SITE PASSWD (mode 0, the caller's own name first) and SITE CHPASS (mode 1).
void password_change(int mode, const std::string& text) {
    // Mode 0 is given "<own name> <text>" by the SITE PASSWD case. A nonzero result from userpass
    // counts as failure.
    if (userpass(200, mode, text.c_str()) != 0) {
        stringreply(200, 200, 0);
        commandret = 1;
    } else {
        stringreply(200, 7, 0);
    }
}

void color_command(const std::optional<std::string>& arg) {
    // The caller's own record is loaded with a lock before it is changed. If loading fails, the
    // command stops and nothing is written.
    if (lockload_userfile(c_username) != 0) {
        stringreply(200, 370, 0, c_username.c_str());
        return;
    }
    bool on = usecolor != 0;
    // No argument toggles colour. Any word other than "on" or "off" keeps the current state; the
    // record is still written back and the reply reports that state. Flag '5' mirrors usecolor.
    if (!arg) on = !on;
    else if (*arg == "off") on = false;
    else if (*arg == "on") on = true;
    if (!arg || *arg == "on" || *arg == "off") {
        usecolor = on ? 1 : 0;
        if (on) add_flag(ug.flags, '5');
        else remove_flag(ug.flags, '5');
    }
    update_user(ug);
    if (field_text(uf.name) == c_username) copy_user(&uf, &ug); // an emulated record stays as it is
    stringreply(200, on ? 206 : 205, 0);
}

void emulate_command(const std::optional<std::string>& arg) {
    // Allowed when a user is already emulating, or has the -emulate permission.
    if (!emulator && !has_access("-emulate", 1)) {
        stringreply(200, 22, 0);
        return;
    }
    std::string name = arg.value_or("");
    if (load_userfile(name) != 0) {
        stringreply(200, 370, 0, name.c_str());
        return;
    }
    emulator = 1;
    bx_log(LOG_TIME_PID, "sysop.log", "User '%s' is now emulating '%s'", c_username.c_str(), name.c_str());
    // After the record loads, copy_user and load_environ(1) rebuild the session's view from it.
    // The change is logged to sysop.log under the caller's real name.
    copy_user(&uf, &ug);
    load_environ(1);
    reply(200, "You are now %s.", name.c_str());
}

// The permission keyword of a SITE command; nullptr for those tested elsewhere.
const char* site_keyword(Token t, bool has_args) {
    switch (t) {
    case S_HELP: return "-help";
    case S_FLAGS: return "-flags";
    case S_KILL: return "-kill";
    case S_KICK: return "-kick";
    case S_GRPDEL: return "-grpdel";
    case S_GRPREN: return "-grpren";
    case S_GRPADD: return "-grpadd";
    case S_GRPNFO: return "-grpnfo";
    case S_GRP: return "-grp";
    case S_GRPCHANGE: return "-grpchange";
    case S_ADDUSER: return "-adduser";
    case S_GADDUSER: return "-gadduser";
    case S_RENUSER: return "-renuser";
    case S_DELUSER: return "-deluser";
    case S_READD: return "-readd";
    case S_PURGE: return "-purge";
    case S_ADDIP: return "-addip";
    case S_CHGRP: return "-chgrp";
    case S_CHGADMIN: return "-chgadmin";
    case S_GINFO: return "-ginfo";
    case S_GROUP: return "-group";
    case S_GROUPS: return "-groups";
    case S_USER: return has_args ? "-user" : "-users";
    case S_USERS: return "-users";
    case S_SHOW: return "-show";
    case S_SEEN: return "-seen";
    case S_PASSWD: return "-passwd";
    case S_CHPASS: return "-chpass";
    case S_GIVE: return "-give";
    case S_TAKE: return "-take";
    case S_STATS:
    case S_WKUP: case S_WKDN: case S_ALUP: case S_ALDN: case S_MONTHUP: case S_MONTHDN: case S_DAYUP:
    case S_DAYDN: case S_GPAL: case S_GPWK: case S_GPWD: case S_GPAD: case S_GPMONTHUP: case S_GPMONTHDN:
    case S_NUKETOP: return "-stats";
    case S_TRAFFIC: return "-traffic";
    case S_NUKE: return "-nuke";
    case S_UNNUKE: return "-unnuke";
    case S_NUKES: case S_UNNUKES: case S_NEW: case S_SEARCH: case S_DUPE: case S_FDUPE: case S_ALIAS:
    case S_CDPATH: return "-dirs";
    case S_UNDUPE: return "-undupe";
    case S_PREDUPE: return "-predupe";
    case S_WIPE: return "-wipe";
    case S_WHO: return "-who";
    case S_SWHO: return "-swho";
    case S_MSG: return "-msg";
    case S_ONEL: return has_args ? "-oneladd" : "-onel";
    case S_REQUEST: return has_args ? "-requestadd" : "-request";
    case S_REQFILLED: return "-request";
    case S_LASTON: return "-laston";
    case S_TAGLINE: return "-user";
    case S_SYSLOG: return "-syslog";
    case S_ERRLOG: return "-errlog";
    case S_LOGINS: return "-logins";
    case S_REQLOG: return "-reqlog";
    case S_WELCOME: return "-info";
    case S_VERS: case S_TIME: case S_COLOR: case S_IDLE: return "-misc";
    case S_CHMOD: return "-chmod";
    default: return nullptr; // EMULATE, DELIP, CHANGE, STAT, XDUPE decide for themselves
    }
}

} // namespace

// Column width is the longest name plus at least one blank, rounded up to a multiple of 8: a
// longest name of 4 gives 8, and 9 gives 16. Entries run down the columns: with 56 names at width
// 8 there are 9 columns of 7 rows, and entry j lands in row j % 7.
void help(bool site_table, const std::string& word_in) {
    auto table = site_table ? sitetab() : cmdtab();
    const char* prefix = site_table ? "SITE " : "";
    size_t longest = 0;
    for (const auto& e : table) longest = std::max(longest, std::strlen(e.name));
    int width = static_cast<int>((longest + 8) / 8 * 8);
    if (!word_in.empty()) {
        std::string word = upper(word_in);
        const CommandEntry* e = lookup(table, word);
        // The word must match a table name exactly once upper-cased. Unimplemented commands get
        // string 233, which also takes the column width.
        if (e == nullptr) stringreply(502, 231, 0, word);
        else if (e->implemented) stringreply(214, 232, 0, prefix, e->name, e->help ? e->help : "");
        else stringreply(214, 233, 0, prefix, width, e->name, e->help ? e->help : "");
        return;
    }
    stringreply(214, 228, 1, prefix);
    size_t n = table.size();
    size_t columns = std::max<size_t>(1, 76 / static_cast<size_t>(width));
    size_t rows = (n + columns - 1) / columns;
    for (size_t row = 0; row < rows; ++row) {
        std::string text;
        for (size_t j = row; j < n; j += rows) {
            const CommandEntry& e = table[j];
            // A '*' after the name marks an unimplemented command. Cells in the last column are
            // not padded, so lines carry no trailing blanks.
            std::string cell = std::string(e.name) + (e.implemented ? " " : "*");
            if (j + rows < n) cell.resize(std::max(cell.size(), static_cast<size_t>(width)), ' ');
            text += cell;
        }
        text += "\r\n";
        buffered_write(cmdline_buffer, text.data(), text.size(), control());
    }
    stringreply(214, 229, 1);
    aclentry* entry = nullptr;
    // A custom site command is listed only when the user has the permission "custom-" plus its
    // name in lower case.
    while (getaclentry("site_cmd", entry) && entry->argument(0) != nullptr) {
        std::string keyword = "custom-";
        for (const char* p = entry->argument(0); *p; ++p)
            keyword += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        if (has_access(keyword.c_str(), 1)) lreply(214, "  %s", entry->argument(0));
    }
    std::string email = get_from_acl("email", "root@localhost").value_or("root@localhost");
    stringreply(214, 230, 0, email);
}

// USER, IDNT, REST and AUTH dereference `arg`, and TYPE, STRU, MODE and PBSZ read the first letter
// or number without a check. The grammar must supply these for their commands.
void run_ftp_command(const CommandEntry& e, const std::optional<std::string>& arg, const std::vector<uint64_t>& nums,
                     const std::vector<char>& letters) {
    switch (e.token) {
    case T_USER: user(arg->c_str()); return;
    case T_PASS: pass(arg ? arg->c_str() : ""); return;
    case T_IDNT:
        bx_log(LOG_TIME_PID, "error.log", "SECURITY : attempt to reissue IDNT command : %s", arg->c_str());
        return;
    case T_QUIT: quit_command(); return;
    case T_PORT: port_command(nums); return;
    case T_EPRT: not_yet("EPRT"); return;
    case T_PASV:
        if (!require_login()) return;
        if (epsv_all) reply(500, "EPSV ALL is set, please use EPSV");
        else not_yet("PASV");
        return;
    case T_EPSV: epsv_command(arg); return;
    case T_CPSV:
        if (require_login()) not_yet("CPSV");
        return;
    case T_SSCN: sscn_command(arg); return;
    case T_TYPE: type_command(letters, nums); return;
    case T_STRU:
        if (letters[0] == 'F') stringreply(200, 179, 0);
        else stringreply(504, 180, 0);
        return;
    case T_MODE:
        if (letters[0] == 'S') stringreply(200, 181, 0);
        else stringreply(502, 182, 0);
        return;
    case T_ALLO: stringreply(202, 183, 0); return;
    case T_REST: rest_command(*arg); return;
    case T_RETR:
        // require_login runs first, so the simultaneous-transfer checks and their replies only
        // happen for a logged-in user.
        if (require_login() && simultaneous_ok(false)) not_yet("RETR");
        return;
    case T_STOR:
    case T_APPE:
        if (require_login() && simultaneous_ok(true)) not_yet(e.name);
        return;
    case T_STOU: reply(504, "STOU is not a supported command"); return;
    case T_LIST:
    case T_NLST:
    case T_DELE:
    case T_RMD:
    case T_MKD:
    case T_CWD:
    case T_CDUP:
    case T_PWD:
    case T_SIZE:
    case T_MDTM:
        if (require_login()) not_yet(e.name);
        return;
    case T_STAT:
        if (!require_login()) return;
        if (arg) not_yet("STAT");
        else statcmd();
        return;
    case T_RNFR:
        if (require_login()) not_yet("RNFR");
        return;
    case T_RNTO:
        if (!require_login()) return;
        // RNTO needs an earlier RNFR; without one it answers 503.
        if (!fromname) stringreply(503, 184, 0);
        else not_yet("RNTO");
        return;
    case T_ABOR: stringreply(225, 9, 0, "ABOR"); return;
    case T_NOOP: stringreply(200, 9, 0, "NOOP"); return;
    case T_SYST: stringreply(215, 213, 0); return;
    case T_FEAT:
        lreply(211, "%s", kFeatures);
        reply(211, "END");
        return;
    case T_HELP: {
        if (!require_login()) return;
        std::string word = arg.value_or("");
        // The "SITE" prefix is matched ignoring case, and one blank after it is dropped: "site
        // who" gives help(true, "who"), which upper-cases the word.
        if (strncasecmp(word.c_str(), "SITE", 4) == 0) {
            if (!has_access("-help", 0)) return;
            std::string rest = word.substr(4);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            help(true, rest);
        } else {
            help(false, word);
        }
        return;
    }
    case T_AUTH: {
        std::string mech = upper(*arg);
        if (mech == "TLS" || mech == "TLS-C" || mech == "SSL" || mech == "TLS-S") not_yet("AUTH");
        else stringreply(504, 218, 0, *arg);
        return;
    }
    case T_PBSZ:
        if (nums[0] == 0) stringreply(200, 220, 0);
        else stringreply(504, 221, 0, static_cast<int>(std::min<uint64_t>(nums[0], INT32_MAX)));
        return;
    // PROT turns data protection on and off; until data connections can be protected
    // it must not claim they are.
    case T_PROT: not_yet("PROT"); return;
    default: nack(e.name); return;
    }
}

void run_site_command(const CommandEntry& e, const std::optional<std::string>& arg, const std::vector<uint64_t>& nums,
                      bool) {
    bool has_args = arg.has_value() || !nums.empty();
    const char* keyword = site_keyword(e.token, has_args);
    // The permission test comes before any handler runs. A refusal sets commandret and returns
    // without a reply of its own.
    if (keyword != nullptr && !has_access(keyword, 0)) {
        commandret = 1;
        return;
    }
    std::string name = std::string("SITE ") + e.name;
    switch (e.token) {
    case S_HELP: {
        std::string file = datapath + "/help/site.help";
        struct stat st {};
        // The help file is shown only when no word was given and the file exists; otherwise the
        // command table is listed as for HELP SITE.
        if (!arg && stat(file.c_str(), &st) == 0) {
            show_message(200, file);
            stringreply(200, 187, 0);
        } else {
            help(true, arg.value_or(""));
        }
        return;
    }
    case S_VERS: stringreply(200, 194, 0, kVersion); return;
    case S_IDLE: idle_command(nums); return;
    case S_ALIAS: alias_command(arg); return;
    case S_CDPATH: cdpath_command(); return;
    case S_COLOR: color_command(arg); return;
    case S_EMULATE: emulate_command(arg); return;
    case S_PASSWD: {
        if (!arg) {
            stringreply(200, 198, 0);
            return;
        }
        // Passwords of 21 or more characters are refused, and the reply names the limit of 20.
        if (arg->size() >= 21) {
            stringreply(200, 199, 0, 20);
            return;
        }
        password_change(0, c_username + " " + *arg);
        return;
    }
    case S_CHPASS:
        if (!arg) {
            stringreply(200, 201, 0);
            return;
        }
        password_change(1, *arg);
        return;
    default: nack(name.c_str()); return;
    }
}

int run_custom_command(aclentry* entry, const std::string& rest, const std::string&) {
    // Custom commands always reply with code 200; the text after the command word goes to
    // custom_cmd.
    return custom_cmd(200, rest.c_str(), entry);
}

bool run_pre_command_script(const std::string& line) {
    // The pre-command script runs only when cscripts is not empty; the result is true when it
    // returns nonzero.
    if (cscripts.empty()) return false;
    return run_command_pre_script(line) != 0;
}

} // namespace brivex
