// Per-connection state of the session core: the globals that many subsystems read.
//
// One process serves one connection, so this state is process-wide. Each global is
// defined once in session.cpp; reset_session_state() puts every one back to its
// start-up value (tests call it between cases).
#pragma once

#include <netinet/in.h>

#include <csignal>
#include <ctime>
#include <string>

namespace brivex {

inline constexpr const char* kVersion = "Brivex 2.02+v6_20111227 32BiT Linux+TLS";
// Until the configuration names the data area, logs go below this directory of the
// real root.
inline constexpr const char* kDefaultDatapath = "/jail/brivex/ftp-data";

extern std::string remotehost;   // client's host name or dotted address (63 chars)
extern std::string remoteip;     // client's dotted IPv4 address (16 chars)
extern std::string authuser;     // ident answer, or "*"
extern int authenticated;        // ident answers accepted
extern std::string hostname;     // this machine's name
extern sockaddr_in his_addr, ctrl_addr, data_source;
extern time_t logintime;
extern long zonecorr;            // seconds added to every clock reading
extern int timeout, defaulttimeout, maxtimeout;
extern int logged_in, askpasswd;
extern std::string c_username, c_groupname; // the logged-in user and his primary group
extern int logging_out;
extern int connection_lost, connection_timeout;
extern std::string proctitle;

// Command-line settings.
extern int logging;              // -l 1, -L 2
extern int loglogins;            // -x 1, -X 2
extern int log_incoming_xfers, log_outbound_xfers;
extern int euro;                 // -e
extern int debug;                // -d, -v
extern int resolve_dns;          // -n
extern int get_ident;            // cleared by -I
extern int port_bouncer;         // -b 1, -B 2

// Values copied from the configuration at start-up.
extern std::string datapath;
extern std::string pwd_path, grp_path;
extern int use_owner, use_owner_perms;
extern uid_t bx_runas_uid;
extern gid_t bx_runas_gid;

// Reply layer state.
extern int dolreplies;           // 0 drops continuation lines
extern int usecolor;             // ANSI colour on the control connection

// The clock as the site sees it: now plus the configured correction.
time_t site_now();

void reset_session_state();

} // namespace brivex
