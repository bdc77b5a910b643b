// Start-up: the steps from the super-server's socket to the greeting, in order.
#include "core/startup.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.hpp"
#include "core/command_loop.hpp"
#include "core/getline.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/options.hpp"
#include "core/proctitle.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/signals.hpp"
#include "core/strings_file.hpp"
#include "login/address.hpp"
#include "login/ident.hpp"
#include "messages/color.hpp"
#include "messages/show.hpp"
#include "online/online.hpp"
#include "transfer/state.hpp"
#include "userdb/random.hpp"

namespace brivex {

namespace {

[[noreturn]] void refuse(const char* text, int status = 0) {
    reply(530, "%s", color_literal(text).c_str());
    bx_log(LOG_TIME_PID, "error.log", "%s", text);
    dologout(status);
}

bool local_address_allowed() {
    aclentry* entry = nullptr;
    if (getaclentry("valid_ip", entry) == nullptr || entry->argument(0) == nullptr) return true;
    std::string local = addr_text(ctrl_addr);
    for (int i = 0; entry->argument(i) != nullptr; ++i)
        if (local == entry->argument(i)) return true;
    return false;
}

void show_banner() {
    auto banner = get_from_acl("banner", nullptr);
    if (banner && !banner->empty()) show_message(220, *banner);
}

} // namespace

std::string greeting_text() {
    if (auto prompt = get_from_acl("login_prompt", nullptr)) return *prompt;
    if (auto site = get_from_acl("sitename_long", nullptr)) return *site + " (" + kVersion + ") ready.";
    return std::string("FTP (") + kVersion + ") ready.";
}

void brivex_main(int argc, char** argv, char** envp) {
    // 1. TLS library; the user records start cleared.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    // 2. Not started by a super-server: say so and leave.
    sockaddr_storage peer{}, local{};
    socklen_t len = sizeof peer;
    if (getpeername(0, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
        std::printf("%s\n\nThis application cannot be executed from commandline, you have to use inetd.\n", kVersion);
        std::fflush(stdout);
        exit(1);
    }
    // 3. Our end of the connection.
    len = sizeof local;
    if (getsockname(0, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
        bx_log(LOG_TIME_PID, "error.log", "getsockname (%s): %s", argc > 0 ? argv[0] : "brivex", std::strerror(errno));
        exit(1);
    }
    to_ipv4(peer, his_addr);
    to_ipv4(local, ctrl_addr);
    bx_set_proto_options(0, 1, 0);
    init_proctitle(argc, argv, envp);

    // 4. Command line.
    Options opts;
    parse_options(argc, argv, opts);

    // 5. Nothing may reach the client through standard error.
    if (!freopen("/dev/null", "w", stderr)) {
        bx_log(LOG_TIME_PID, "error.log", "unable to open /dev/null, bailing!");
        dologout(0);
    }

    // 6. Signals, out-of-band data on the control socket.
    if (!install_signal_handlers()) bx_log(LOG_TIME_PID, "error.log", "signal: %s", std::strerror(errno));
    on_interrupted_read = handle_pending_signals;
    int on = 1;
    if (setsockopt(0, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) < 0)
        bx_log(LOG_TIME_PID, "error.log", "setsockopt (SO_OOBINLINE): %s", std::strerror(errno));
    // Replies often go out as a continuation write followed by the final line; with
    // Nagle's algorithm the second would wait for the client's delayed ACK.
    if (setsockopt(0, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 && errno != ENOTSOCK && errno != EOPNOTSUPP)
        bx_log(LOG_TIME_PID, "error.log", "setsockopt (TCP_NODELAY): %s", std::strerror(errno));
    if (fcntl(0, F_SETOWN, getpid()) < 0) bx_log(LOG_TIME_PID, "error.log", "fcntl F_SETOWN: %s", std::strerror(errno));
    set_crash_log_path(datapath.c_str());

    // 7. Who is calling; initial transfer state; our host name.
    dolog(peer);
    reset_transfer_state();
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    hostname = std::string(host).substr(0, 63);
    if (debug) openlog("[brivex]", LOG_PID, LOG_DAEMON);

    // 8. Configuration.
    if (!readacl(opts.config_path)) refuse("Error reading config file");

    // 9. The TLS settings and contexts are read here once the TLS layer exists.
    if (seed_PRNG() != 0) {
        reply(530, "%s", color_literal("Wasn't able to properly seed the PRNG! Please report this problem...").c_str());
        syslog(LOG_NOTICE, "Wasn't able to properly seed the PRNG! Please report this problem...");
        dologout(0);
    }

    // 10. At most ten statistics sections.
    if (count_stat_sections() >= 11) {
        reply(530, "%s", color_literal("too many stat_sections in config file!!!").c_str());
        dologout(0);
    }

    // 11. Ownership settings and the download buffer.
    read_owner_settings();

    // 12. Only on the addresses this site is meant to answer.
    if (!local_address_allowed()) {
        bx_log(LOG_TIME_PID, "error.log", "Invalid site IP (valid_ip set to another interface)");
        dologout(0);
    }

    // 13-14. A bouncer names the real client in its IDNT line; everybody else is asked
    // through the ident service.
    authuser.assign(1, '*');
    check_bouncer();
    query_ident();

    // 15. Root path and the strings file.
    std::string rootpath = get_from_acl("rootpath", "/brivex").value_or("/brivex");
    std::string strings_path = opts.strings_path.empty() ? rootpath + "/bin/bxstrings.bin" : opts.strings_path;
    if (read_stringfile(strings_path) != 0) {
        std::string text = "Couldn't load strings file " + strings_path;
        refuse(text.c_str());
    }

    // 16. IPv6 data connections; the passive addresses are worked out here, while the
    // host's resolver is still reachable, once data connections exist.
    enable_ipv6 = get_from_acl_numeric("ipv6", 0) == 1;
    if (enable_ipv6) rfc2428response = get_from_acl_numeric("ipv6_rfc_response", 0) == 1;

    // 17. Into the site root. The process table stays reachable for the checks that
    // must tell a live brivex process from a stale slot.
    open_proc_dir();
    if (chroot(rootpath.c_str()) != 0 || chdir("/") != 0) refuse("Chroot failed. Bad rootpath in brivex.conf?", -1);
    if (use_owner_perms) {
        if (setregid(bx_runas_gid, bx_runas_gid) != 0 || setreuid(bx_runas_uid, bx_runas_uid) != 0) {
            bx_log(LOG_TIME_PID, "error.log", "could not switch to uid %d gid %d: %s", static_cast<int>(bx_runas_uid),
                   static_cast<int>(bx_runas_gid), std::strerror(errno));
            dologout(0);
        }
    }

    // 18. The data area and the paths inside it.
    auto dp = get_from_acl("datapath", nullptr);
    if (!dp || dp->empty()) refuse("Invalid DATAPATH");
    datapath = dp->substr(0, 4095);
    set_crash_log_path(datapath.c_str());
    pwd_path = get_from_acl("pwd_path", "/etc/passwd").value_or("/etc/passwd");
    zonecorr = get_from_acl_numeric("timezone", 0) * 3600;
    grp_path = get_from_acl("grp_path", "/etc/group").value_or("/etc/group");

    // 19. Some user's masks must admit the client.
    if (!connect_address_check()) dologout(LOGOUT_OK);

    // 20. The online table.
    init_shm();

    // 21. Banner and the values copied once.
    botscript_path = get_from_acl("botscript_path", "/bin/botscript").value_or("/bin/botscript").substr(0, 4095);
    show_banner();
    read_runtime_settings();

    // 22. TLS from the first byte joins here with the TLS layer.

    // 23. Greeting.
    reply(220, "%s", greeting_text().c_str());

    // 24-25.
    disable_logintime_update = get_from_acl("disable_logintime_update", "").value_or("") == "true";
    logintime = site_now();
    timeout = 60;
    alarm(60);

    // 26.
    command_loop();
}

} // namespace brivex
