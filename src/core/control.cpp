// Control connection channels.
#include "core/control.hpp"

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "core/sys.hpp"

namespace brivex {

ssize_t FdControlChannel::read_bytes(void* data, size_t len) {
    if (len == 0) return 0;
    if (start_ == end_) {
        // EINTR goes back to the caller: a signal's flag may need the main flow's attention.
        ssize_t n = ::read(in_, buf_, sizeof buf_);
        if (n <= 0) return n;
        start_ = 0;
        end_ = static_cast<size_t>(n);
    }
    size_t take = std::min(len, end_ - start_);
    std::memcpy(data, buf_ + start_, take);
    start_ += take;
    return static_cast<ssize_t>(take);
}

ssize_t FdControlChannel::write_bytes(const void* data, size_t len) { return sys_write_all(out_, data, len); }

namespace {
FdControlChannel& default_channel() {
    static FdControlChannel channel(0, 1);
    return channel;
}
ControlChannel* current = nullptr;
} // namespace

ControlChannel& control() { return current ? *current : default_channel(); }

void set_control(ControlChannel* channel) { current = channel; }

} // namespace brivex
