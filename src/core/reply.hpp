// Replies on the control connection: the output buffer, final and continuation
// lines, and replies whose text comes from the strings file.
//
// Everything the server says to the client goes through these functions, in order,
// through one 8192-byte buffer: a multi-line reply built with the _noflush forms
// leaves in one write when it fits.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/control.hpp"
#include "core/format.hpp"

namespace brivex {

inline constexpr size_t kReplyBufferSize = 8192;

struct OutBuffer {
    char data[kReplyBufferSize];
    uint64_t offset = 0;
};

extern OutBuffer cmdline_buffer;   // replies on the control connection
extern OutBuffer ascii_sendbuffer; // ASCII-mode data sent on a data connection

// Appends bytes; whenever the buffer fills to the brim it is written out. Returns the
// bytes taken, or -1 when a write failed.
ssize_t buffered_write(OutBuffer& buf, const char* bytes, size_t len, ByteSink& sink);
// Writes what is buffered and empties the buffer. Returns 0, or -1 on a failed write.
int flush_write_buffer(OutBuffer& buf, ByteSink& sink);
int buffered_printf(OutBuffer& buf, ByteSink& sink, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int ascii_buffered_printf(ByteSink& sink, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int reply_flush();

// Final line "<code> <text>\r\n", flushed. Formats are ours; site texts go through
// stringreply or as a "%s" argument.
int reply(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int reply_noflush(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vreply_noflush(int code, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Continuation line "<code>- <text>\r\n" (dropped while dolreplies is 0).
int lreply(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int lreply_noflush(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int lreply_always(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vlreply_noflush(int code, bool send, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

int perror_reply(int code, const char* text);
int stringperror_reply(int code, int number);
int nack(const char* command);
int nareply(const char* name);

// Reply `code` with strings-file text `number`; `continued` makes it a continuation
// line. Arguments are typed; each must be the kind the string-number table gives.
int stringreply_args(int code, int number, int continued, std::span<const FmtArg> args);

template <class... A>
int stringreply(int code, int number, int continued, const A&... a) {
    const FmtArg list[] = {FmtArg(a)..., FmtArg(0)};
    return stringreply_args(code, number, continued, std::span<const FmtArg>(list, sizeof...(A)));
}

// Resets buffers and reply state (tests).
void reset_reply_state();

} // namespace brivex
