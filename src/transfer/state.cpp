// Definitions of the connection's transfer state.
#include "transfer/state.hpp"

#include <unistd.h>

#include <cstring>

namespace brivex {

// These start values must match those reset_transfer_state restores; a changed default has to be
// changed in both places.
int type = TYPE_I, form = 0, stru = STRU_F, mode = MODE_S;
int data = -1, pdata = -1, usedefault = 1, transflag = 0;
sockaddr_in data_dest{}, sock_addr{};
uint64_t byte_count = 0;
int64_t file_size = -1;
PortRange pasv_ports[kPortSlots]{}, active_ports[kPortSlots]{};
int pasv_port_index = -1, active_port_index = -1;
int dl_buffer_size = 8192, mmap_amount = 4, file_dl_count = 1;
long min_freespace = 0;
int enable_ipv6 = 0, rfc2428response = 0;

// Puts every variable defined above back to its start value. The port tables become all-zero
// (unused) slots, and both indexes go to -1 (no table configured).
void reset_transfer_state() {
    type = TYPE_I;
    form = 0;
    stru = STRU_F;
    mode = MODE_S;
    data = pdata = -1;
    usedefault = 1;
    transflag = 0;
    // The data and local socket addresses are zeroed with memset, not by assigning a new value.
    std::memset(&data_dest, 0, sizeof data_dest);
    std::memset(&sock_addr, 0, sizeof sock_addr);
    byte_count = 0;
    file_size = -1;
    std::memset(pasv_ports, 0, sizeof pasv_ports);
    std::memset(active_ports, 0, sizeof active_ports);
    pasv_port_index = active_port_index = -1;
    dl_buffer_size = 8192;
    mmap_amount = 4;
    file_dl_count = 1;
    min_freespace = 0;
    enable_ipv6 = rfc2428response = 0;
}

} // namespace brivex
