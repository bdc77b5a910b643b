// STAT without an argument.
#include "core/status.hpp"

#include <arpa/inet.h>

#include <cstdio>

#include "config/config.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "transfer/state.hpp"

namespace brivex {

namespace {

// Every value other than TYPE_A, TYPE_E and TYPE_L is shown as Image, so an unexpected type still
// yields text.
const char* type_name(int t) {
    switch (t) {
    case TYPE_A: return "ASCII";
    case TYPE_E: return "EBCDIC";
    case TYPE_L: return "Local";
    default: return "Image";
    }
}
const char* stru_name(int s) { return s == STRU_R ? "Record" : s == STRU_P ? "Page" : "File"; }
const char* mode_name(int m) { return m == MODE_B ? "Block" : m == MODE_C ? "Compressed" : "Stream"; }

std::string address_text(const sockaddr_in& sin) {
    auto a = reinterpret_cast<const unsigned char*>(&sin.sin_addr);
    auto p = reinterpret_cast<const unsigned char*>(&sin.sin_port);
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], p[0], p[1]);
    return buf;
}

} // namespace

// The vector's order is the argument order of string 550. The data-connection case is picked in
// priority order: an open data socket, then a passive listener, then the default port, else PORT;
// the address text stays empty except in the passive and PORT cases.
std::vector<std::string> status_fields() {
    std::string site = get_from_acl("sitename_long", "FTP").value_or("FTP");
    std::string state;
    if (logged_in) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Logged in as %.23s", c_username.c_str());
        state = buf;
    } else {
        state = askpasswd ? "Waiting for password" : "Waiting for user name";
    }
    std::string conn, addr;
    if (data >= 0) {
        conn = "Data connection open";
    } else if (pdata >= 0) {
        conn = "in Passive mode";
        addr = address_text(sock_addr);
    } else if (usedefault) {
        conn = "No data connection";
    } else {
        conn = "PORT";
        addr = address_text(data_dest);
    }
    return {site, kVersion, remotehost, remoteip, state, type_name(type), stru_name(stru), mode_name(mode), conn,
            addr};
}

void statcmd() {
    auto f = status_fields();
    stringreply(211, 550, 1, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]);
    stringreply(211, 551, 0);
}

} // namespace brivex
