// The end of a connection: dologout and the ways that lead to it.
#include "core/lifecycle.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/config.hpp"
#include "core/log.hpp"
#include "login/login.hpp"
#include "core/privilege.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "messages/color.hpp"
#include "online/online.hpp"
#include "transfer/state.hpp"

namespace brivex {

namespace {

[[noreturn]] void exit_process(int status) { exit(status); }

void close_data_sockets() {
    if (data >= 0) close(data);
    if (pdata >= 0) close(pdata);
    data = pdata = -1;
}

} // namespace

void (*end_process)(int status) = exit_process;

void dologout(int status) {
    {
        PrivilegedStretch root;
        if (is_brivex_locked()) {
            brivex_unlock();
            bx_log(LOG_TIME_PID, "error.log", "we were locked in logout... please report this if you can replicate");
        }
        if (logging_out) {
            bx_log(LOG_TIME_PID, "debug.log",
                   "we crashed during logout, avoiding loop... please report this if you can replicate");
            _exit(status);
        }
    }
    logging_out = 1;
    reply_flush();
    // A running upload is finished as an interrupted one and a running download is
    // charged here, once the transfer code exists to do it.
    transflag = 0;

    PrivilegedStretch root;
    logout_user(status);
    cleanup_acl();
    clear_pid();
    close_data_sockets();
    end_process(status == LOGOUT_IDLE ? 1 : status);
    exit(1); // end_process never returns; this keeps that promise if it did
}

void fatal(const char* message) {
    stringreply(451, 552, 0, message);
    stringreply(221, 553, 0);
    bx_log(LOG_TIME_PID, "error.log", "called fatal() with %s", message);
    dologout(0);
}

void toolong() {
    {
        PrivilegedStretch root;
        stringreply(421, 185, 0, timeout);
        if (logging) {
            const char* name = logged_in ? c_username.c_str() : "unknown";
            if (loglogins)
                bx_log(LOG_TIME_PID, "login.log",
                       "TIMEOUT: %s (disabled@disabled) timed out after being idle %d seconds.", name, timeout);
            else
                bx_log(LOG_TIME_PID, "login.log", "TIMEOUT: %s (%s@%s) timed out after being idle %d seconds.", name,
                       authuser.c_str(), remoteip.c_str(), timeout);
        }
        connection_timeout = 1;
    }
    dologout(LOGOUT_IDLE);
}

void lostconn() {
    if (logging_out || transflag) return;
    connection_lost = 1;
    dologout(LOGOUT_LOST);
}

void my_assert_fail(const char* expr, const char* file, int line, const char* function) {
    bx_log(LOG_TIME_PID, "error.log", "ASSERT: (%s) in file %s line %d inside function %s", expr, file, line,
           function);
    char text[1024];
    std::snprintf(text, sizeof text, "ASSERT: (%s) in file %s line %d inside function %s", expr, file, line,
                  function);
    // An expression such as "!locked" must reach the client as written, not as a colour.
    reply(550, "%s", color_literal(text).c_str());
    dologout(0);
}

} // namespace brivex
