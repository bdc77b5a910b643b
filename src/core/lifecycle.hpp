// The end of a connection: every way out goes through dologout.
#pragma once

namespace brivex {

// Statuses of dologout. 10 (idle timeout) leaves with exit code 1 and no LOGOUT line.
enum LogoutStatus { LOGOUT_OK = 0, LOGOUT_LOST = -1, LOGOUT_FAILURE = 1, LOGOUT_IDLE = 10 };

// Ends the connection: charges or finishes a running transfer, writes the logout line
// and the user file, frees the online slot, and exits with the status.
[[noreturn]] void dologout(int status);

// How the process ends once dologout is done: exit(3). A harness that drives the
// command reader inside one long-lived process replaces it with one that throws.
extern void (*end_process)(int status);

// Replies 451 and 221, logs "called fatal() with %s", logs out.
[[noreturn]] void fatal(const char* message);

// The idle time-out: 421, the TIMEOUT line, logout with status 10.
[[noreturn]] void toolong();

// The peer went away: logs out with status -1, unless a transfer or the logout
// itself will notice the failed write (then it returns).
void lostconn();

// An internal consistency check failed: logged, replied 550, logged out.
[[noreturn]] void my_assert_fail(const char* expr, const char* file, int line, const char* function);

} // namespace brivex

#define BX_ASSERT(expr, source) \
    ((expr) ? (void)0 : ::brivex::my_assert_fail(#expr, source, __LINE__, __func__))
