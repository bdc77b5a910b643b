// Who the client is: the ident (RFC 1413) query at connect time, the IDNT line a
// bouncer sends on behalf of the real client, and the host-name look-ups behind both.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/net.hpp"

namespace brivex {

extern int bncused;          // an IDNT was accepted on this connection
extern std::string bnchost;  // the bouncer's own address once an IDNT was accepted
extern int rfc931_timeout;   // seconds for the whole ident exchange; 2

inline constexpr unsigned short kIdentPort = 113;

// Asks the ident service of `peer` who owns the connection between `peer` and `local`
// (the control connection's ends). The whole exchange, connection set-up included,
// takes at most rfc931_timeout seconds. Returns the user name, or "UNKNOWN" on any
// failure or when the answer names other ports than the ones asked about. Tests point
// `ident_port` at their own server.
std::string rfc931(const sockaddr_in& peer, const sockaddr_in& local, unsigned short ident_port = kIdentPort);

// Binds `sock` to `local`, then connects it to `remote`: -1 when the bind fails,
// otherwise what connect returns (on a non-blocking socket -1 with EINPROGRESS).
int bind_connect(int sock, const sockaddr* local, const sockaddr* remote, socklen_t len);

// Reads the bouncer's "IDNT ident@address:host" line from the control connection,
// waiting at most the idle time. 1 when accepted (extract_ident has taken it over),
// 0 when no IDNT line came. A malformed IDNT text is logged and ends the connection.
int get_idnt_from_bnc();

// Takes over the identity an IDNT text names: `authuser`, `remoteip`, `remotehost`
// (a numeric or missing host is looked up), `bnchost`; marks the client as
// authenticated and switches bouncer mode off. A second IDNT changes nothing and is
// logged as an attack.
void extract_ident(const char* text);

// Start-up's bouncer step (with -b or -B): decides whether the peer is a bouncer from
// the first `bouncer_ip` line and, where the rules ask for it, waits for its IDNT.
// Refused connections are logged and end here.
void check_bouncer();

// 1 when the first address of some argument of the first `bouncer_ip` line is
// `remoteip`. Names that do not resolve are logged and passed over.
int peer_is_bouncer();

// Start-up's ident step, unless an IDNT already named the client: the host name from
// the reverse look-up is kept only when its forward look-up confirms it, and (unless
// -I) the ident answer becomes `authuser` ("*" without one).
void query_ident();

// The resolver as the identity checks use it; tests replace the look-ups.
// `forward` fills the IPv4 addresses of a name in dotted form and returns 0, or an
// EAI_* error.
using ForwardLookup = int (*)(const std::string& name, std::vector<std::string>& addresses);
struct NameService {
    NameLookup reverse;
    ForwardLookup forward;
    unsigned retry_delay = 3; // seconds between tries of a look-up that may succeed later
};
NameService& name_service();

// `name` when a forward look-up of it includes `address`; otherwise `address`. A name
// from a reverse look-up is only as trustworthy as the owner of the address's reverse
// zone, who can claim any name; the forward zone belongs to the name's owner.
std::string confirmed_host(const std::string& name, const std::string& address);

// For tests: no IDNT seen, the default time-out and the system resolver.
void reset_ident_state();

} // namespace brivex
