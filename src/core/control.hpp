// The control connection as the reply layer and the line reader see it.
//
// The plain form reads fd 0 and writes fd 1, as the super-server hands them to us.
// The TLS layer replaces it with a protected channel; tests replace it with a fake.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace brivex {

// Something bytes can be written to.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all bytes; returns len, or -1 when the write fails.
    virtual ssize_t write_bytes(const void* data, size_t len) = 0;
};

class ControlChannel : public ByteSink {
public:
    // Reads at most len bytes: >0 bytes read, 0 end of input, -1 error (errno set).
    virtual ssize_t read_bytes(void* data, size_t len) = 0;
    // Bytes already read from the connection but not yet consumed (a reader's or the
    // TLS layer's buffer): waiting for the descriptor would miss them.
    virtual size_t pending() const { return 0; }
    // Output a protecting layer still holds for the connection goes out first, so
    // lines leave in the order they were made.
    virtual void flush_pending() {}
    // Descriptor to wait on for input, or -1.
    virtual int input_fd() const { return -1; }
};

// The plain socket: reads ahead into a small buffer so a line costs one read, not one
// per byte; what was read ahead is the start of the next line.
class FdControlChannel : public ControlChannel {
public:
    FdControlChannel(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
    ssize_t read_bytes(void* data, size_t len) override;
    ssize_t write_bytes(const void* data, size_t len) override;
    size_t pending() const override { return end_ - start_; }
    int input_fd() const override { return in_; }

private:
    int in_, out_;
    char buf_[4096];
    size_t start_ = 0, end_ = 0;
};

// The channel in use (fds 0 and 1 unless replaced).
ControlChannel& control();
// Replaces the channel; nullptr goes back to fds 0 and 1. The caller keeps ownership.
void set_control(ControlChannel* channel);

} // namespace brivex
