// Definitions of the session core's per-connection globals.
#include "core/session.hpp"

#include <cstring>

namespace brivex {

// authuser starts as "*" until an ident answer replaces it.
std::string remotehost, remoteip, authuser = "*", hostname, proctitle;
std::string c_username, c_groupname;
int authenticated = 0;
sockaddr_in his_addr{}, ctrl_addr{}, data_source{};
time_t logintime = 0;
long zonecorr = 0;
int timeout = 900, defaulttimeout = 900, maxtimeout = 7200;
int logged_in = 0, askpasswd = 0, logging_out = 0;
int connection_lost = 0, connection_timeout = 0;
int logging = 0, loglogins = 0, log_incoming_xfers = 0, log_outbound_xfers = 0;
int euro = 0, debug = 0, resolve_dns = 1, get_ident = 1, port_bouncer = 0;
std::string datapath = kDefaultDatapath;
std::string pwd_path = "/etc/passwd", grp_path = "/etc/group";
int use_owner = 0, use_owner_perms = 0;
// uid and gid 99 stay in force unless the configuration's brivex_user line supplies others.
uid_t bx_runas_uid = 99;
gid_t bx_runas_gid = 99;
// dolreplies 1 lets continuation lines through; usecolor 0 sends replies without colour escapes.
int dolreplies = 1, usecolor = 0;

// With zonecorr 3600, a system clock of 1000 reads as 4600.
time_t site_now() { return time(nullptr) + zonecorr; }

// Each assignment repeats a start value defined above; a global added there needs its line here
// too, or tests see state left over from an earlier case.
void reset_session_state() {
    remotehost.clear();
    remoteip.clear();
    authuser = "*";
    hostname.clear();
    proctitle.clear();
    c_username.clear();
    c_groupname.clear();
    authenticated = 0;
    std::memset(&his_addr, 0, sizeof his_addr);
    std::memset(&ctrl_addr, 0, sizeof ctrl_addr);
    std::memset(&data_source, 0, sizeof data_source);
    logintime = 0;
    zonecorr = 0;
    timeout = defaulttimeout = 900;
    maxtimeout = 7200;
    logged_in = askpasswd = logging_out = 0;
    connection_lost = connection_timeout = 0;
    logging = loglogins = log_incoming_xfers = log_outbound_xfers = 0;
    euro = debug = 0;
    resolve_dns = 1;
    get_ident = 1;
    port_bouncer = 0;
    datapath = kDefaultDatapath;
    pwd_path = "/etc/passwd";
    grp_path = "/etc/group";
    use_owner = use_owner_perms = 0;
    bx_runas_uid = 99;
    bx_runas_gid = 99;
    dolreplies = 1;
    usecolor = 0;
}

} // namespace brivex
