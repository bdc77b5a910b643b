// Signal handling: handlers only note what arrived; the main flow does the work at
// the next safe point (a read that the signal interrupted, the top of the command
// loop). Crash signals are the exception: they write one line and end the process.
#pragma once

#include <csignal>

namespace brivex {

extern volatile sig_atomic_t pending_alarm;      // idle time-out
extern volatile sig_atomic_t pending_pipe;       // peer went away
extern volatile sig_atomic_t pending_reload;     // SIGHUP
extern volatile sig_atomic_t pending_urgent;     // out-of-band data
extern volatile sig_atomic_t pending_unexpected; // number of an unexpected signal, 0 none

// The signals held back during privileged stretches. SIGSEGV is not among them; the
// kernel ignores SIGKILL and SIGSTOP in a mask, they are listed for completeness.
const sigset_t& block_sigmask();

// Holds back the signals of block_sigmask (saving the mask in force) for a privileged
// stretch; only after login, or always under one fixed account. Returns 0, or -1 when
// the mask could not be changed. Entering with euid 0 and no delay ends the
// connection: root work was begun outside the protocol.
int delay_signaling();

// Ends the delay: the saved mask comes back and held signals are delivered. Returns 0,
// or -1 when the mask could not be changed.
int enable_signaling();

// True while signals are being delayed.
bool signals_delayed();

// Installs every handler of the start-up sequence (without SA_RESTART, so blocking
// reads return and the flag is seen). Returns false when SIGURG could not be set.
bool install_signal_handlers();

// From now on SIGALRM is the idle time-out rather than an unexpected signal.
void install_idle_handler();

// Makes sure SIGALRM is not blocked, so the idle time-out can fire; a blocked one is
// logged and unblocked.
void check_sigalrm();

// Does what the noted signals ask for: the idle time-out, the lost connection, the
// unexpected-signal logout, the reload. Any of these may end the process.
void handle_pending_signals();

// Re-reads the configuration named by `reload_config`, if any. A file that cannot be
// read ends the connection.
void reload_config_now();

// Current action text for crash lines; set by the online table once attached. It is
// called from the crash handler, so it may only read memory.
extern const char* (*crash_action_text)();

// Keeps the error.log path where the crash handler can use it without allocating.
void set_crash_log_path(const char* datapath_now);

// For tests: no delay, no pending signal, SIGALRM unexpected again.
void reset_signal_state();

} // namespace brivex
