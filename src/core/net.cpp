// Socket helpers and the connection's peer names.
#include "core/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/log.hpp"
#include "core/proctitle.hpp"
#include "core/session.hpp"

namespace brivex {

void bx_set_proto_options(int sock, int lowdelay, int throughput) {
    // Throughput wins when both flags are set; with neither, IP_TOS is left untouched.
    int tos = throughput ? IPTOS_THROUGHPUT : (lowdelay ? IPTOS_LOWDELAY : 0);
    if (tos != 0 && setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
        bx_log(LOG_TIME_PID, "error.log", "error setting IP_TOS: %s", std::strerror(errno));
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        bx_log(LOG_TIME_PID, "error.log", "error setting SO_KEEPALIVE: %s", std::strerror(errno));
}

bool to_ipv4(const sockaddr_storage& ss, sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    if (ss.ss_family == AF_INET) {
        std::memcpy(&out, &ss, sizeof out);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        sockaddr_in6 s6;
        std::memcpy(&s6, &ss, sizeof s6);
        // An IPv4-mapped address carries the IPv4 address in its last four bytes, which are copied
        // out along with the port.
        if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) {
            out.sin_family = AF_INET;
            out.sin_port = s6.sin6_port;
            std::memcpy(&out.sin_addr, s6.sin6_addr.s6_addr + 12, 4);
            return true;
        }
    }
    return false;
}

std::string addr_text(const sockaddr_in& sin) {
    // Starts empty, so a failed inet_ntop yields an empty string.
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return buf;
}

std::string addr_text(const sockaddr_storage& ss) {
    sockaddr_in v4;
    if (to_ipv4(ss, v4)) return addr_text(v4);
    char buf[INET6_ADDRSTRLEN] = "";
    // A family that is neither IPv4 nor IPv6 gives an empty string.
    if (ss.ss_family == AF_INET6) {
        sockaddr_in6 s6;
        std::memcpy(&s6, &ss, sizeof s6);
        inet_ntop(AF_INET6, &s6.sin6_addr, buf, sizeof buf);
    }
    return buf;
}

int system_lookup(const sockaddr_storage& peer, std::string& name) {
    char host[NI_MAXHOST];
    // getnameinfo needs the length that matches the family; NI_NAMEREQD makes it fail when there
    // is no name instead of returning the numeric form, so the caller can fall back on its own.
    socklen_t len = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&peer), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc == 0) name = host;
    return rc;
}

std::string reverse_name(const sockaddr_storage& peer, int retries, NameLookup lookup, unsigned retry_delay) {
    // With retries <= 0 no look-up is made at all. Otherwise only EAI_AGAIN is retried: retries 2
    // allows three look-ups with two sleeps between them, and any other error stops at once.
    if (retries > 0) {
        for (int attempt = 0;; ++attempt) {
            std::string name;
            int rc = lookup(peer, name);
            if (rc == 0) return name;
            if (rc != EAI_AGAIN || attempt >= retries) break;
            sleep(retry_delay);
        }
    }
    return addr_text(peer);
}

void dolog(const sockaddr_storage& peer) {
    // The name is cut to 63 characters, and temporary failures wait 3 seconds between tries.
    remotehost = reverse_name(peer, resolve_dns, system_lookup, 3).substr(0, 63);
    remoteip = addr_text(peer);
    bxsetproctitle("%s: connected", remotehost.c_str());
    if (debug) {
        time_t now = site_now();
        char stamp[64];
        // ctime_r's trailing '\n' stays in the stamp passed to syslog.
        ctime_r(&now, stamp);
        syslog(LOG_INFO, "connection from %s at %s", remotehost.c_str(), stamp);
    }
}

} // namespace brivex
