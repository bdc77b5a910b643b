// Transfer state of the connection: data sockets, addresses, type/structure/mode,
// port tables and the download settings copied at start-up.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace brivex {

// Transfer types, structures and modes as the protocol names them.
enum { TYPE_A = 1, TYPE_E = 2, TYPE_I = 3, TYPE_L = 4 };
enum { STRU_F = 1, STRU_R = 2, STRU_P = 3 };
enum { MODE_S = 1, MODE_B = 2, MODE_C = 3 };

extern int type, form, stru, mode;
extern int data;        // active data socket, -1 when none
extern int pdata;       // passive socket (listening, then accepted), -1 when none
extern int usedefault;  // 1: no PORT/EPRT since the last transfer
extern sockaddr_in data_dest, sock_addr;
extern uint64_t byte_count;
extern int64_t file_size;
extern int transflag;   // a transfer is running

// Port tables: slot i from argument i of `pasv_ports` / `active_ports`; (low, high),
// high 0 for a single port, (0, 0) for an unused slot.
struct PortRange {
    int32_t low;
    int32_t high;
};
inline constexpr int kPortSlots = 50;
extern PortRange pasv_ports[kPortSlots], active_ports[kPortSlots];
extern int pasv_port_index, active_port_index; // -1: no table configured

// Settings copied from the configuration at start-up.
extern int dl_buffer_size;  // bytes per read/write of a download
extern int mmap_amount;     // 1..50
extern int file_dl_count;   // low 8 bits of the keyword's value
extern long min_freespace;
extern int enable_ipv6, rfc2428response;

void reset_transfer_state();

} // namespace brivex
