// Who the client is: the ident query against a small ident server, the bouncer's IDNT
// line, and the bouncer rules of start-up.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "../core/child_process.hpp"
#include "core/getline.hpp"
#include "core/lifecycle.hpp"
#include "login/ident.hpp"
#include "login_fixture.hpp"

namespace brivex {
namespace {

using test::FakeDns;
using test::LoginTest;

sockaddr_in ipv4(const char* address, unsigned short port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    return sin;
}

// An ident server on 127.0.0.1 for one query.
class IdentServer {
public:
    enum Mode { Answer, WrongPorts, Silent, NoUser };

    // Binds to port 0 so the kernel picks a free port, then reads the chosen port back with
    // getsockname into the public port field. The serving thread starts last, after listener_ and
    // port are set. Any failure in bind, listen or getsockname is reported as a test failure
    // rather than thrown.
    explicit IdentServer(Mode mode) : mode_(mode) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = ipv4("127.0.0.1", 0);
        socklen_t len = sizeof sin;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            ADD_FAILURE() << "ident server: " << std::strerror(errno);
        port = ntohs(sin.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ before join lets serve leave its 20 ms poll loops, including the Silent mode's
    // endless wait, so the destructor ends even when no client ever connected. The listener is
    // closed only after the thread is done with it.
    ~IdentServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    // Returns the first line the client sent, copied under mu_ because serve writes query_ on its
    // own thread.
    std::string query() {
        std::lock_guard<std::mutex> lock(mu_);
        return query_;
    }

    // Host-order port the server listens on, set by the constructor before the thread starts.
    unsigned short port = 0;

private:
    // Polls in 20 ms steps so a stop request is noticed within about that time. Returns true once
    // fd is readable, and false only when stop_ was set first.
    bool wait_in(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    // Serves exactly one connection. It reads one byte at a time until a newline, stores the line,
    // parses two port numbers and answers by mode_. For the query "40001,2121\r\n" in Answer mode,
    // a=40001 and b=2121, and the reply is "40001 , 2121 : USERID : UNIX :alice\r\n".
    void serve() {
        if (!wait_in(listener_)) return;
        int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && wait_in(conn) && read(conn, &c, 1) == 1) line += c;
        {
            std::lock_guard<std::mutex> lock(mu_);
            query_ = line;
        }
        // Both start at 0, so a line sscanf cannot parse yields an answer for ports 0 and 0.
        unsigned a = 0, b = 0;
        std::sscanf(line.c_str(), "%u,%u", &a, &b);
        char answer[256] = "";
        switch (mode_) {
        case Answer: std::snprintf(answer, sizeof answer, "%u , %u : USERID : UNIX :alice\r\n", a, b); break;
        // Echoes the second port plus one, e.g. 2122 for 2121, so the reply no longer names the
        // pair that was asked.
        case WrongPorts: std::snprintf(answer, sizeof answer, "%u , %u : USERID : UNIX :alice\r\n", a, b + 1); break;
        case NoUser: std::snprintf(answer, sizeof answer, "%u , %u : ERROR : NO-USER\r\n", a, b); break;
        case Silent: break;
        }
        // Silent never answers and holds the connection open until the destructor sets stop_, so
        // the client has to give up on its own timeout.
        if (mode_ == Silent) {
            while (!stop_) wait_in(conn);
        } else if (write(conn, answer, std::strlen(answer)) < 0) {
            ADD_FAILURE() << "ident server write failed";
        }
        close(conn);
    }

    Mode mode_;
    int listener_ = -1;
    // Atomic because the destructor writes it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string query_;
    std::thread thread_;
};

using Seconds = std::chrono::duration<double>;

// Expects rfc931 to send "peer-port,local-port\r\n" and to accept the user name only when the
// reply echoes those same two ports. A mismatched pair or an ERROR reply gives "UNKNOWN". Each
// server lives in its own block, so its destructor joins the thread before the next server starts.
TEST(Rfc931, TheAnswerCountsOnlyForThePortsAsked) {
    reset_ident_state();
    const sockaddr_in peer = ipv4("127.0.0.1", 40001), local = ipv4("127.0.0.1", 2121);
    {
        IdentServer server(IdentServer::Answer);
        EXPECT_EQ(rfc931(peer, local, server.port), "alice");
        EXPECT_EQ(server.query(), "40001,2121\r\n");
    }
    {
        IdentServer server(IdentServer::WrongPorts);
        EXPECT_EQ(rfc931(peer, local, server.port), "UNKNOWN");
    }
    {
        IdentServer server(IdentServer::NoUser);
        EXPECT_EQ(rfc931(peer, local, server.port), "UNKNOWN");
    }
}

// With rfc931_timeout at 1 and a server that never answers, the call must return "UNKNOWN" after
// between 0.9 and 1.8 seconds. The closing reset_ident_state restores the timeout for later tests.
TEST(Rfc931, GivesUpAfterTheTimeout) {
    reset_ident_state();
    const sockaddr_in peer = ipv4("127.0.0.1", 40001), local = ipv4("127.0.0.1", 2121);
    rfc931_timeout = 1;
    IdentServer server(IdentServer::Silent);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rfc931(peer, local, server.port), "UNKNOWN");
    double took = Seconds(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.8);
    reset_ident_state();
}

// Binding and then closing a socket yields a port where nobody listens, so the connect is refused.
// That refusal must give "UNKNOWN" in under half a second rather than waiting out a timeout.
TEST(Rfc931, NoIdentServiceIsUnknownAtOnce) {
    reset_ident_state();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = ipv4("127.0.0.1", 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), len), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    close(s); // nobody listens on that port now
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rfc931(ipv4("127.0.0.1", 40001), ipv4("127.0.0.1", 2121), ntohs(sin.sin_port)), "UNKNOWN");
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 0.5);
    // A local address this host does not have: the bind fails.
    EXPECT_EQ(rfc931(ipv4("127.0.0.1", 40001), ipv4("192.0.2.1", 2121), ntohs(sin.sin_port)), "UNKNOWN");
}

class IdntTest : public LoginTest {
protected:
    void SetUp() override {
        LoginTest::SetUp();
        remoteip = "192.0.2.7"; // the bouncer
        remotehost = "bnc.example.net";
        port_bouncer = 1;
    }
};

// A host name after ':' must be taken verbatim, with no reverse lookup (reverse_calls stays 0).
// The bouncer's own address moves to bnchost, bncused is set and port_bouncer is cleared.
TEST_F(IdntTest, NamedHostIsTakenAsGiven) {
    extract_ident("alice@10.1.2.3:shell.example.com");
    EXPECT_EQ(authuser, "alice");
    EXPECT_EQ(remoteip, "10.1.2.3");
    EXPECT_EQ(remotehost, "shell.example.com");
    EXPECT_EQ(bnchost, "192.0.2.7");
    EXPECT_EQ(bncused, 1);
    EXPECT_NE(authenticated, 0);
    EXPECT_EQ(port_bouncer, 0);
    EXPECT_EQ(FakeDns::reverse_calls(), 0);
}

TEST_F(IdntTest, NumericOrMissingHostIsLookedUp) {
    FakeDns::reverse()["10.1.2.3"] = "shell.example.com";
    FakeDns::forward()["shell.example.com"] = {"10.1.2.3"};
    FakeDns::reverse()["10.6.6.6"] = "trusted.example.com";
    FakeDns::forward()["trusted.example.com"] = {"10.1.1.1"};
    struct Case {
        const char* text;
        int resolve;
        const char* host;
    };
    const Case cases[] = {
        {"alice@10.1.2.3:10.1.2.3", 1, "shell.example.com"},
        {"alice@10.1.2.3", 1, "shell.example.com"},
        {"alice@10.1.2.3:", 1, "shell.example.com"},
        {"alice@10.1.2.3:10.1.2.3", 0, "10.1.2.3"},
        {"alice@10.9.9.9:10.9.9.9", 1, "10.9.9.9"},  // no name
        {"alice@10.6.6.6:10.6.6.6", 1, "10.6.6.6"},  // a name its forward zone denies
    };
    for (const auto& c : cases) {
        // bncused is cleared each round because a second IDNT would otherwise be ignored. remoteip
        // is put back to the bouncer address for the same reason.
        bncused = 0;
        resolve_dns = c.resolve;
        remoteip = "192.0.2.7";
        extract_ident(c.text);
        EXPECT_EQ(remotehost, c.host) << c.text << " resolve_dns " << c.resolve;
        EXPECT_EQ(authuser, "alice") << c.text;
    }
}

// Once an IDNT has been taken, a later one changes no identity field. It instead logs a SECURITY
// line to error.log quoting the full rejected text.
TEST_F(IdntTest, SecondIdntChangesNothing) {
    extract_ident("alice@10.1.2.3:shell.example.com");
    extract_ident("mallory@10.6.6.6:evil.example.com");
    EXPECT_EQ(authuser, "alice");
    EXPECT_EQ(remoteip, "10.1.2.3");
    EXPECT_EQ(remotehost, "shell.example.com");
    EXPECT_EQ(bnchost, "192.0.2.7");
    EXPECT_NE(log("error.log").find("] SECURITY : attempt to reissue IDNT command : mallory@10.6.6.6:evil.example.com\n"),
              std::string::npos)
        << log("error.log");
}

// Fields are cut to fixed lengths. The 300 ident characters become 255, the 17-character address
// "10.100.200.250999" keeps its first 16, and the 100 host characters become 63.
TEST_F(IdntTest, LongFieldsAreCut) {
    std::string ident(300, 'i'), host(100, 'h');
    extract_ident((ident + "@10.100.200.250999:" + host).c_str());
    EXPECT_EQ(authuser, std::string(255, 'i'));
    EXPECT_EQ(remoteip, "10.100.200.25099");
    EXPECT_EQ(remotehost, std::string(63, 'h'));
}

// get_idnt_from_bnc consumes only the IDNT line, leaving "USER bob\r\n" for bx_getline. A line
// ending in a bare "\n" is accepted too. bncused is cleared between the two parts so the second
// IDNT is not treated as a repeat.
TEST_F(IdntTest, IdntLineIsReadAndTheRestStaysForTheCommandReader) {
    test::FakeControl ctl("IDNT bob@10.1.2.3:shell.example.com\r\nUSER bob\r\n");
    EXPECT_EQ(get_idnt_from_bnc(), 1);
    EXPECT_EQ(authuser, "bob");
    EXPECT_EQ(remotehost, "shell.example.com");
    EXPECT_EQ(bx_getline(kCommandLineMax).value_or("none"), "USER bob\r\n");

    bncused = 0;
    test::FakeControl bare("IDNT carol@10.1.2.4:host\n");
    EXPECT_EQ(get_idnt_from_bnc(), 1);
    EXPECT_EQ(authuser, "carol");
    EXPECT_EQ(remotehost, "host");
}

// Empty input, another command, IDNT with no argument, a lowercase "idnt" or no space after IDNT
// must all return 0. Each leaves authuser at "*" and bncused at 0.
TEST_F(IdntTest, NoIdntLine) {
    for (const char* input : {"", "USER bob\r\n", "IDNT\r\n", "IDNT\n", "idnt bob@10.1.2.3:h\r\n", "IDNTbob@10.1.2.3\r\n"}) {
        test::FakeControl ctl(input);
        EXPECT_EQ(get_idnt_from_bnc(), 0) << '"' << input << '"';
        EXPECT_EQ(bncused, 0);
        EXPECT_EQ(authuser, "*");
    }
}

// A malformed IDNT must end the process through the logout path, so each case runs in a forked
// ChildProcess. The expected exit code is kLoggedOut, plus status 0. The check(false) note is
// reached only if get_idnt_from_bnc returned.
TEST_F(IdntTest, MalformedIdntEndsTheConnection) {
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        {"IDNT bob.example.com\r\n", "IDNT contains no @ (bob.example.com)"},
        {"IDNT a@b@10.0.0.1:h\r\n", "IDNT contains more than one @ (a@b@10.0.0.1:h)"},
        {"IDNT a@10.0.0.1:h:x\r\n", "IDNT contains more than one : (a@10.0.0.1:h:x)"},
    };
    for (const auto& c : cases) {
        // Removed each round so the search below can only match this case's line.
        std::filesystem::remove(datapath + "/logs/error.log");
        test::ChildProcess child([&](test::ChildChecks& checks) {
            test::FakeControl ctl(c.line);
            get_idnt_from_bnc();
            checks.check(false, "the connection went on");
        });
        EXPECT_EQ(child.exit_code(), test::kLoggedOut) << c.line;
        EXPECT_EQ(child.notes, "") << c.line;
        EXPECT_NE(log("error.log").find(std::string("] ") + c.logged + "\n"), std::string::npos)
            << c.line << ": " << log("error.log");
    }
}

class BouncerTest : public LoginTest {
protected:
    void SetUp() override {
        LoginTest::SetUp();
        FakeDns::forward()["bnc.example.net"] = {"192.0.2.7", "192.0.2.8"};
        FakeDns::forward()["other.example.net"] = {"192.0.2.9"};
        config("bouncer_ip nowhere.invalid other.example.net bnc.example.net\n");
        remoteip = "192.0.2.7";
        ctrl_addr = ipv4("198.51.100.1", 21);
    }

    // Runs check_bouncer in a child; true when it returned (the connection went on).
    bool goes_on(const std::string& control_input = {}) {
        // Exit code 42 marks that check_bouncer returned, and it differs from kLoggedOut plus a
        // status, so the parent can tell a connection that went on from a logout. Any other code
        // fails the test.
        test::ChildProcess child([&](test::ChildChecks&) {
            test::FakeControl ctl(control_input);
            check_bouncer();
            _exit(42);
        });
        int code = child.exit_code();
        EXPECT_TRUE(code == test::kLoggedOut || code == 42) << code;
        return code == 42;
    }
};

TEST_F(BouncerTest, BouncersAreKnownByTheFirstAddressOfTheirNames) {
    EXPECT_EQ(peer_is_bouncer(), 1);
    EXPECT_NE(log("error.log").find("] Can't resolve 'nowhere.invalid' from the bouncer_ip line\n"), std::string::npos);
    remoteip = "192.0.2.8"; // the name's second address
    EXPECT_EQ(peer_is_bouncer(), 0);
    remoteip = "192.0.2.9";
    EXPECT_EQ(peer_is_bouncer(), 1);
    config("bouncer_ip\n");
    EXPECT_EQ(peer_is_bouncer(), 0);
}

// Runs in-process because in mode 1 a non-bouncer peer goes on, with bouncer mode switched off.
TEST_F(BouncerTest, LooseModeServesOthersWithoutBouncerMode) {
    port_bouncer = 1;
    remoteip = "203.0.113.5";
    check_bouncer();
    EXPECT_EQ(port_bouncer, 0);
    EXPECT_EQ(bncused, 0);
}

// In mode 2 the same peer is logged out. With loglogins at 0 the address appears in login.log; at
// 2 the line omits it. login.log is removed each round so each check sees only its own line.
TEST_F(BouncerTest, StrictModeRejectsOthers) {
    port_bouncer = 2;
    remoteip = "203.0.113.5";
    for (int hide : {0, 2}) {
        std::filesystem::remove(datapath + "/logs/login.log");
        loglogins = hide;
        EXPECT_FALSE(goes_on());
        EXPECT_NE(log("error.log").find("] Connection from non-bouncer (203.0.113.5): rejecting.\n"), std::string::npos);
        const char* line = hide ? "] Connection attempt from non-bouncer: disabled\n"
                                : "] Connection attempt from non-bouncer with -B used : 203.0.113.5\n";
        EXPECT_NE(log("login.log").find(line), std::string::npos) << log("login.log");
    }
}

// In both modes a bouncer that sends no IDNT is logged out, and one that does goes on. The last
// part runs in-process to inspect the state: remoteip becomes the client's address and bnchost
// keeps the bouncer's.
TEST_F(BouncerTest, BouncerMustSendIdnt) {
    for (int mode : {1, 2}) {
        port_bouncer = mode;
        EXPECT_FALSE(goes_on());
        EXPECT_NE(log("error.log").find("] Bouncer did not specify IDNT user@host, rejecting.\n"), std::string::npos);
        EXPECT_TRUE(goes_on("IDNT alice@10.1.2.3:shell.example.com\r\n"));
    }
    port_bouncer = 2;
    test::FakeControl ctl("IDNT alice@10.1.2.3:shell.example.com\r\n");
    check_bouncer();
    EXPECT_EQ(bncused, 1);
    EXPECT_EQ(port_bouncer, 0);
    EXPECT_EQ(remoteip, "10.1.2.3");
    EXPECT_EQ(bnchost, "192.0.2.7");
    // After a good IDNT the ident step leaves the identity alone.
    query_ident();
    // query_ident, run after a good IDNT, must not replace authuser or remotehost.
    EXPECT_EQ(authuser, "alice");
    EXPECT_EQ(remotehost, "shell.example.com");
}

TEST_F(BouncerTest, OnTheLoopbackAddressTheBouncerStepEnds) {
    ctrl_addr = ipv4("127.0.0.1", 21);
    port_bouncer = 2;
    remoteip = "203.0.113.5";
    EXPECT_TRUE(goes_on());
    remoteip = "192.0.2.7";
    EXPECT_TRUE(goes_on()); // no IDNT is waited for
    test::ChildProcess child([](test::ChildChecks& checks) {
        test::FakeControl ctl;
        check_bouncer();
        checks.check(port_bouncer == 2, "bouncer mode stays on for the address check");
    });
    EXPECT_EQ(child.exit_code(), 0) << "the connection went on";
    EXPECT_EQ(child.notes, "");
    EXPECT_EQ(log("login.log"), "");
}

} // namespace
} // namespace brivex
