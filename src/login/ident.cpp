// The ident query, the bouncer's IDNT line and the host-name look-ups behind them.
#include "login/ident.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "config/config.hpp"
#include "core/getline.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"

namespace brivex {

// Set once an IDNT line has been taken; it blocks a second IDNT and makes query_ident do nothing.
int bncused = 0;
// The bouncer's own address, saved before `remoteip` is replaced by the client's.
std::string bnchost;
// Seconds allowed for the whole ident exchange: connect, query and answer share one deadline.
int rfc931_timeout = 2;

namespace {

// Every failure of rfc931 returns this. query_ident compares it without regard to case, so an
// ident answer of "unknown" counts as no answer.
constexpr const char* kUnknown = "UNKNOWN";
constexpr size_t kIdentLineMax = 511;
constexpr size_t kIdntLineMax = 512; // bx_getline keeps one byte less
constexpr size_t kAuthuserMax = 255;
constexpr size_t kRemoteipMax = 16;
constexpr size_t kRemotehostMax = 63;

using Clock = std::chrono::steady_clock;

// IPv4 only. Results are appended to `addresses` without clearing it, and the return value is
// getaddrinfo's code (0 on success).
int system_forward(const std::string& name, std::vector<std::string>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return rc;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
        sockaddr_in sin;
        std::memcpy(&sin, a->ai_addr, sizeof sin);
        addresses.push_back(addr_text(sin));
    }
    freeaddrinfo(res);
    return 0;
}

// Created on first use. reset_ident_state assigns a fresh value through this reference, which
// replaces any look-up functions installed through name_service().
NameService& service_store() {
    static NameService s{system_lookup, system_forward, 3};
    return s;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        return (p.revents & (events | POLLERR | POLLHUP)) != 0;
    }
}

// Partial sends advance the data and loop. EAGAIN waits again for writability, and a zero-byte
// send counts as failure.
bool send_all_until(int fd, const char* data, size_t len, Clock::time_point deadline) {
    while (len > 0) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// One answer line (or what came of it before the peer closed).
std::string read_line_until(int fd, Clock::time_point deadline) {
    char buf[kIdentLineMax + 1];
    size_t len = 0;
    while (len < kIdentLineMax) {
        if (!wait_ready(fd, POLLIN, deadline)) return {};
        ssize_t n = recv(fd, buf + len, kIdentLineMax - len, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        bool done = std::memchr(buf + len, '\n', static_cast<size_t>(n)) != nullptr;
        len += static_cast<size_t>(n);
        if (done) break;
    }
    return std::string(buf, len);
}

bool is_dotted(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The name of `address` from a reverse look-up that its forward look-up confirms, or
// the address. Retries follow `resolve_dns`; 0 turns look-ups off.
std::string host_of(const std::string& address) {
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) return address;
    NameService& ns = name_service();
    std::string name = reverse_name(ss, resolve_dns, ns.reverse, ns.retry_delay);
    return confirmed_host(name, address);
}

// The IDNT line. A bouncer sends it at once; it gets the same minute a client has
// before it must log in, not the whole idle time.
constexpr int kPreLoginIdle = 60;

// The receive timeout is shortened only when nothing is already buffered, an idle timeout is set
// and the current value could be read; it is restored afterwards. With timeout 900 the wait is 60
// s; with 30 it is 30 s.
std::optional<std::string> read_idnt_line() {
    ControlChannel& ch = control();
    int fd = ch.input_fd();
    timeval saved{};
    socklen_t slen = sizeof saved;
    bool bounded = false;
    if (fd >= 0 && ch.pending() == 0 && timeout > 0 && getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, &slen) == 0) {
        timeval tv{timeout < kPreLoginIdle ? timeout : kPreLoginIdle, 0};
        bounded = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }
    std::optional<std::string> line = bx_getline(kIdntLineMax, ch);
    if (bounded) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof saved);
    return line;
}

// dologout does not return, so the first failed IDNT test ends the session and the later tests
// never run.
[[noreturn]] void bad_idnt(const char* what, const std::string& text) {
    bx_log(LOG_TIME_PID, "error.log", "%s (%s)", what, text.c_str());
    dologout(LOGOUT_OK);
}

} // namespace

NameService& name_service() { return service_store(); }

// A reverse name is kept only when its forward look-up lists `address`. An empty name, a look-up
// failure or no matching address all yield the address.
std::string confirmed_host(const std::string& name, const std::string& address) {
    if (name.empty() || name == address) return address;
    std::vector<std::string> addresses;
    if (name_service().forward(name, addresses) != 0) return address;
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end() ? name : address;
}

// Binding to the control connection's local address (port 0) makes the ident connection leave from
// the same local IP the client connected to.
int bind_connect(int sock, const sockaddr* local, const sockaddr* remote, socklen_t len) {
    if (bind(sock, local, len) < 0) return -1;
    return connect(sock, remote, len);
}

std::string rfc931(const sockaddr_in& peer, const sockaddr_in& local, unsigned short ident_port) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(rfc931_timeout);
    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return kUnknown;

    sockaddr_in here = local;
    here.sin_port = 0;
    sockaddr_in there = peer;
    there.sin_port = htons(ident_port);
    // The socket is non-blocking, so connect normally reports EINPROGRESS. Success then needs
    // writability before the deadline and a zero SO_ERROR.
    if (bind_connect(sock.get(), reinterpret_cast<const sockaddr*>(&here), reinterpret_cast<const sockaddr*>(&there),
                     sizeof there) < 0) {
        if (errno != EINPROGRESS || !wait_ready(sock.get(), POLLOUT, deadline)) return kUnknown;
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return kUnknown;
    }

    unsigned peer_port = ntohs(peer.sin_port), local_port = ntohs(local.sin_port);
    char query[32];
    // The query names the client's port and then ours, for example "51234,21\r\n".
    int qlen = std::snprintf(query, sizeof query, "%u,%u\r\n", peer_port, local_port);
    if (!send_all_until(sock.get(), query, static_cast<size_t>(qlen), deadline)) return kUnknown;

    std::string answer = read_line_until(sock.get(), deadline);
    unsigned rport = 0, lport = 0;
    char user[kAuthuserMax + 1] = "";
    // Expects "51234 , 21 : USERID : UNIX :bob". The field before the last colon is skipped, and
    // the user is read up to whitespace, at most 255 characters.
    if (std::sscanf(answer.c_str(), "%u , %u : USERID :%*[^:]:%255s", &rport, &lport, user) != 3) return kUnknown;
    // An answer echoing other ports concerns another connection and is rejected.
    if (rport != peer_port || lport != local_port) return kUnknown;
    if (char* cr = std::strchr(user, '\r')) *cr = '\0';
    return user;
}

// A missing line or one not starting with "IDNT " returns 0, which check_bouncer answers with a
// logout. Once the line end is stripped, the text must hold exactly one "@" and at most one ":" or
// the session ends.
int get_idnt_from_bnc() {
    std::optional<std::string> line = read_idnt_line();
    if (!line || line->size() <= 5 || line->compare(0, 5, "IDNT ") != 0) return 0;
    std::string text = line->substr(5);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    auto ats = std::count(text.begin(), text.end(), '@');
    if (ats == 0) bad_idnt("IDNT contains no @", text);
    if (ats > 1) bad_idnt("IDNT contains more than one @", text);
    if (std::count(text.begin(), text.end(), ':') > 1) bad_idnt("IDNT contains more than one :", text);
    extract_ident(text.c_str());
    return 1;
}

void extract_ident(const char* text) {
    if (bncused) {
        bx_log(LOG_TIME_PID, "error.log", "SECURITY : attempt to reissue IDNT command : %s", text);
        return;
    }
    std::string t(text ? text : "");
    size_t at = t.rfind('@');
    if (at == std::string::npos) return;
    authuser = t.substr(0, std::min(at, kAuthuserMax));
    bncused = 1;
    bnchost = remoteip;

    std::string rest = t.substr(at + 1);
    size_t colon = rest.rfind(':');
    remoteip = rest.substr(0, std::min(colon, rest.size())).substr(0, kRemoteipMax);
    std::string host = colon == std::string::npos ? std::string() : rest.substr(colon + 1).substr(0, kRemotehostMax);
    // A host name the bouncer names stands as given; a missing or numeric one is
    // looked up here, where the bouncer cannot vouch for it.
    remotehost = !host.empty() && !is_dotted(host) ? host : host_of(remoteip).substr(0, kRemotehostMax);

    // Clearing `port_bouncer` keeps connect_address_check from logging this client as a
    // non-bouncer.
    authenticated = 1;
    port_bouncer = 0;
}

// Only the first `bouncer_ip` line is read. For each of its names only the first forward address
// is compared with `remoteip`, and names that fail to resolve are logged and skipped.
int peer_is_bouncer() {
    aclentry* e = nullptr;
    if (getaclentry("bouncer_ip", e) == nullptr) return 0;
    for (int i = 0; e->argument(i) != nullptr; ++i) {
        std::vector<std::string> addresses;
        if (name_service().forward(e->argument(i), addresses) != 0 || addresses.empty()) {
            bx_log(LOG_TIME_PID, "error.log", "Can't resolve '%s' from the bouncer_ip line", e->argument(i));
            continue;
        }
        if (addresses.front() == remoteip) return 1;
    }
    return 0;
}

// Mode 1 lets non-bouncers through as plain clients; mode 2 logs them out. A control connection on
// the loopback address skips both the rejection and the IDNT. A recognised bouncer must always
// send IDNT.
void check_bouncer() {
    if (!port_bouncer) return;
    bool bouncer = peer_is_bouncer();
    if (port_bouncer == 1 && !bouncer) {
        port_bouncer = 0;
        return;
    }
    if (ctrl_addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return;
    if (port_bouncer == 2 && !bouncer) {
        bx_log(LOG_TIME_PID, "error.log", "Connection from non-bouncer (%s): rejecting.", remoteip.c_str());
        if (loglogins == 2)
            bx_log(LOG_TIME_PID, "login.log", "Connection attempt from non-bouncer: disabled");
        else
            bx_log(LOG_TIME_PID, "login.log", "Connection attempt from non-bouncer with -B used : %s",
                   remoteip.c_str());
        dologout(LOGOUT_OK);
    }
    if (!get_idnt_from_bnc()) {
        bx_log(LOG_TIME_PID, "error.log", "Bouncer did not specify IDNT user@host, rejecting.");
        dologout(LOGOUT_OK);
    }
}

// Without a bouncer, the host name is kept only once confirmed and the ident defaults to "*". A
// real ident answer replaces it and raises `authenticated`.
void query_ident() {
    if (bncused) return;
    remotehost = confirmed_host(remotehost, remoteip).substr(0, kRemotehostMax);
    authuser.assign(1, '*');
    if (!get_ident) return;
    std::string answer = rfc931(his_addr, ctrl_addr);
    if (strcasecmp(answer.c_str(), kUnknown) != 0) {
        authuser = answer.substr(0, kAuthuserMax);
        ++authenticated;
    }
}

// Restores the start-up values of the ident globals, including the default look-up functions.
void reset_ident_state() {
    bncused = 0;
    bnchost.clear();
    rfc931_timeout = 2;
    service_store() = NameService{system_lookup, system_forward, 3};
}

} // namespace brivex
