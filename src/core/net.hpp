// Socket helpers of the session core: options, addresses, the peer's names.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace brivex {

// Type of service 16 (low delay) or 8 (throughput, wins when both are given), only
// when a flag is given; keep-alive always. Failures are logged and ignored.
void bx_set_proto_options(int sock, int lowdelay, int throughput);

// Converts an address the kernel gave us to IPv4; an IPv4-mapped IPv6 address counts.
bool to_ipv4(const sockaddr_storage& ss, sockaddr_in& out);

// Dotted (or, for native IPv6, textual) form of an address.
std::string addr_text(const sockaddr_storage& ss);
std::string addr_text(const sockaddr_in& sin);

// Sets remotehost, remoteip and the process title from the peer address. Reverse
// look-ups that fail with a temporary error are retried `resolve_dns` times.
void dolog(const sockaddr_storage& peer);

// The reverse look-up of dolog, with `lookup` standing in for getnameinfo (tests).
// Returns the name, or the dotted address when there is none.
using NameLookup = int (*)(const sockaddr_storage&, std::string& name);
// The resolver's reverse look-up: 0 and the name, or its EAI_* error.
int system_lookup(const sockaddr_storage& peer, std::string& name);
std::string reverse_name(const sockaddr_storage& peer, int retries, NameLookup lookup, unsigned retry_delay);

} // namespace brivex
