// Privileged stretches: the uid switch, the delay of signals around it, and the
// diagnostics of a protocol that was not followed.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/control.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/session.hpp"
#include "core/signals.hpp"
#include "../support.hpp"
#include "child_process.hpp"

namespace brivex {
namespace {

// Tests privileged stretches, the spans in which the effective uid goes up to root and signals may
// be held back, under each of three process modes. Every scenario runs in a forked ChildProcess,
// because uid changes and signal masks belong to the process and some paths end it. The child's
// checks collect notes, and the parent expects those notes to be empty along with the exit code.
// SetUp resets session, signal and privilege state and points datapath at a fresh area, and
// enter() then sets up the child in the order start-up uses: handlers first, then ids. Stretches
// are opened either with sig_uid or with the scoped PrivilegedStretch, whose destructor restores
// the saved euid and the signal mask.
constexpr uid_t kNobody = 65534;

using test::log_texts;

// Passing a null set with SIG_BLOCK reads the current mask without changing it.
bool blocked(int sig) {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig) == 1;
}

// Builds the note a failed check leaves, for example "in the stretch: euid 0, delayed 1, SIGUSR1
// blocked 1".
std::string state(const char* where) {
    return std::string(where) + ": euid " + std::to_string(geteuid()) + ", delayed " +
           std::to_string(signals_delayed()) + ", SIGUSR1 blocked " + std::to_string(blocked(SIGUSR1));
}

// How the process runs: a logged-in user, one fixed account, or root before login.
struct Mode {
    const char* name;
    // Copied into the global userid by enter().
    uid_t user;     // userid
    uid_t euid;     // effective uid outside stretches
    // Copied into use_owner_perms; when 1, a stretch cannot reach root, so the tests expect the
    // euid to stay the mode's own.
    int owner_perms;
    bool delays;    // whether stretches hold signals back
};
// Only the before-login mode runs as uid 0, and it is the only one whose stretches hold no
// signals.
const Mode kModes[] = {
    {"logged-in user", kNobody, kNobody, 0, true},
    {"one fixed account", kNobody, kNobody, 1, true},
    {"before login", 0, 0, 0, false},
};

class PrivilegeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These globals persist across tests in the runner's process, so each test starts from
        // reset state.
        reset_session_state();
        reset_signal_state();
        reset_privilege_state();
        datapath = area.path();
        // Under one fixed account the logs are that account's, never root's.
        chmod(area.path().c_str(), 0755);
        // The logs directory is world-writable so an account other than root can create log files
        // in it.
        chmod((area.path() + "/logs").c_str(), 0777);
    }
    void TearDown() override {
        // The control pointer is cleared so no later test finds a channel left over from this one.
        set_control(nullptr);
        reset_signal_state();
        reset_privilege_state();
        reset_session_state();
    }
    // In the child: handlers as at start-up, then the mode's ids.
    static void enter(const Mode& m) {
        // Handlers go in before the ids change, matching start-up.
        install_signal_handlers();
        userid = m.user;
        use_owner_perms = m.owner_perms;
        // The fixed account drops real and effective uid alike, so it can never return to root;
        // exit 90 marks a setup failure, apart from the check results.
        if (m.owner_perms) {
            // As start-up does it: the fixed account for good, real uid included.
            if (setreuid(m.euid, m.euid) != 0) _exit(90);
            // Lets the leak checker of sanitizer builds inspect the process at exit.
            prctl(PR_SET_DUMPABLE, 1);
        } else if (m.euid != 0 && seteuid(m.euid) != 0) {
            // Only the effective uid changes here, so the real uid stays 0 and a stretch can still
            // switch back to root; before login, euid 0 needs no change.
            _exit(90);
        }
    }
    test::DataArea area;
};

TEST_F(PrivilegeTest, SigUidSwitchesAndDelaysByDirection) {
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        test::ChildProcess child([&](test::ChildChecks& checks) {
            enter(m);
            // The euid expected inside a stretch: 0, except under the fixed account, where it
            // stays the account's.
            uid_t root_euid = m.owner_perms ? m.euid : 0;
            checks.check(sig_uid(0, 0) == 0, "sig_uid(0, 0) failed");
            // The delay must block ordinary signals such as SIGUSR1 but never SIGSEGV, so real
            // faults still arrive.
            checks.check(geteuid() == root_euid && signals_delayed() == m.delays && blocked(SIGUSR1) == m.delays &&
                             !blocked(SIGSEGV),
                         state("in the stretch"));
            // A direction of 2 or -1 is expected to neither end the stretch nor lift the delay.
            for (int other : {2, -1}) {
                checks.check(sig_uid(m.euid, other) == 0, "other direction failed");
                checks.check(geteuid() == root_euid && signals_delayed() == m.delays, state("other direction"));
            }
            // Direction 1 with the saved euid closes the stretch and unblocks signals.
            checks.check(sig_uid(m.euid, 1) == 0, "sig_uid(saved, 1) failed");
            checks.check(geteuid() == m.euid && !signals_delayed() && !blocked(SIGUSR1), state("after the stretch"));
        });
        EXPECT_EQ(child.exit_code(), 0);
        EXPECT_EQ(child.notes, "");
    }
}

TEST_F(PrivilegeTest, SignalInsideAStretchIsHeldThenHandledByTheMainFlow) {
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.name);
        // Clears the previous mode's log, so the comparison below sees only this round.
        std::remove((area.path() + "/logs/error.log").c_str());
        // The channel reads from control_in and writes replies to control_out.
        test::Pipe control_in, control_out;
        test::ChildProcess child([&](test::ChildChecks& checks) {
            FdControlChannel channel(control_in.read_end(), control_out.write_end());
            set_control(&channel);
            enter(m);
            {
                PrivilegedStretch root;
                raise(SIGUSR1);
                // In the delaying modes SIGUSR1 stays pending here; before login it is delivered
                // at once and noted in pending_unexpected.
                checks.check((pending_unexpected == SIGUSR1) == !m.delays, "SIGUSR1 delivered inside the stretch");
                bx_log(LOG_TIME_PID, "error.log", "written as root");
            }
            // When the stretch ends, the unblocked SIGUSR1 is delivered and noted.
            checks.check(pending_unexpected == SIGUSR1, "SIGUSR1 not delivered after the stretch");
            // Handling the noted signal logs a warning and logs out, so the next line is never
            // reached and the parent expects status 255.
            handle_pending_signals();
            checks.check(false, "the main flow did not log out");
        });
        EXPECT_EQ(child.exit_code(), 255);
        EXPECT_EQ(child.notes, "");
        // The line written inside the stretch must come before the warning, which shows an empty
        // command.
        EXPECT_EQ(log_texts(area.log("error.log")),
                  (std::vector<std::string>{"written as root", "WARNING : brivex received signal 10. Command: ''"}));
    }
}

TEST_F(PrivilegeTest, NestedStretchesLeaveTheDelayToTheOuterOne) {
    for (const auto& m : kModes) {
        // Nesting only matters in modes that delay.
        if (!m.delays) continue;
        SCOPED_TRACE(m.name);
        test::ChildProcess child([&](test::ChildChecks& checks) {
            enter(m);
            uid_t root_euid = m.owner_perms ? m.euid : 0;
            {
                PrivilegedStretch outer;
                // The outer stretch saves the mode's euid; the inner one, opened already raised,
                // saves root_euid.
                checks.check(outer.saved_euid() == m.euid, "outer stretch noted the wrong uid");
                {
                    PrivilegedStretch inner;
                    checks.check(inner.saved_euid() == root_euid, "inner stretch noted the wrong uid");
                    bx_log(LOG_TIME_PID, "error.log", "nested line");
                }
                // Closing the inner stretch must leave the euid and the delay that the outer one
                // owns.
                checks.check(geteuid() == root_euid && signals_delayed() && blocked(SIGUSR1),
                             state("after the inner stretch"));
            }
            checks.check(geteuid() == m.euid && !signals_delayed() && !blocked(SIGUSR1), state("after both"));
        });
        EXPECT_EQ(child.exit_code(), 0);
        EXPECT_EQ(child.notes, "");
        EXPECT_EQ(log_texts(area.log("error.log")), std::vector<std::string>{"nested line"});
        std::remove((area.path() + "/logs/error.log").c_str());
    }
}

TEST_F(PrivilegeTest, StretchLeftByAnExceptionGivesTheUidBack) {
    test::ChildProcess child([&](test::ChildChecks& checks) {
        enter(kModes[0]);
        // The destructor runs while the exception unwinds, which must restore the euid and unmask
        // signals.
        try {
            PrivilegedStretch root;
            throw std::runtime_error("abort point");
        } catch (const std::runtime_error&) {
        }
        checks.check(geteuid() == kNobody && !signals_delayed() && !blocked(SIGUSR1), state("after the throw"));
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.notes, "");
}

TEST_F(PrivilegeTest, StretchOpenedTwiceIsReportedAndGoesOn) {
    test::ChildProcess child([&](test::ChildChecks& checks) {
        enter(kModes[0]);
        // The delay is started by hand, so the stretch opened next finds it already on; that is
        // logged and the stretch goes on.
        checks.check(delay_signaling() == 0, "first delay failed");
        {
            PrivilegedStretch again;
            checks.check(geteuid() == 0, state("in the second stretch"));
        }
        // The delay belongs to whoever began it.
        checks.check(geteuid() == kNobody && signals_delayed() && blocked(SIGUSR1), state("after it"));
        checks.check(enable_signaling() == 0, "enable failed");
        checks.check(!signals_delayed() && !blocked(SIGUSR1), state("after enable"));
        enable_signaling(); // once too often
        // The extra enable is logged and leaves the state as it was.
        checks.check(!signals_delayed() && !blocked(SIGUSR1), state("after the second enable"));
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.notes, "");
    // Each misuse gives exactly one log line, in call order.
    EXPECT_EQ(log_texts(area.log("error.log")),
              (std::vector<std::string>{"called delay_signaling again without calling enable_signaling",
                                        "called enable_signaling again without calling delay_signaling"}));
}

TEST_F(PrivilegeTest, RootWorkOutsideTheProtocolEndsTheConnection) {
    struct Case {
        int (*call)();
        const char* function;
        const char* line;
    };
    const Case cases[] = {
        {delay_signaling, "delay_signaling", "delay_signaling was called with euid=0, but delaying wasnt turned on !!!"},
        {enable_signaling, "enable_signaling",
         "enable_signaling was called with euid=0, but delaying wasnt turned on !!!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        std::remove((area.path() + "/logs/error.log").c_str());
        test::Pipe control_in, control_out;
        // The child is expected to end inside c.call(); exit 91 marks a call that returned.
        test::ChildProcess child([&](test::ChildChecks&) {
            FdControlChannel channel(control_in.read_end(), control_out.write_end());
            set_control(&channel);
            install_signal_handlers();
            userid = kNobody; // logged in, yet still root: the protocol was skipped
            // Running as root while logged in, with no delay started, breaks the protocol; the
            // parent expects exit status 0.
            c.call();
            _exit(91);
        });
        EXPECT_EQ(child.exit_code(), 0);
        auto lines = log_texts(area.log("error.log"));
        ASSERT_EQ(lines.size(), 2u) << area.log("error.log");
        EXPECT_EQ(lines[0], c.line);
        // The source line number in the assertion text is not fixed, so only its prefix and suffix
        // are compared.
        std::string assert_prefix = "ASSERT: (geteuid() != 0 || delaying) in file sigfix line ";
        std::string assert_suffix = std::string(" inside function ") + c.function;
        EXPECT_EQ(lines[1].rfind(assert_prefix, 0), 0u) << lines[1];
        EXPECT_TRUE(lines[1].ends_with(assert_suffix)) << lines[1];
        std::string replies = control_out.drain();
        // The client gets the assertion text once, as a final 550 reply ending in CRLF.
        EXPECT_EQ(replies, "550 " + lines[1] + "\r\n");
    }
}

} // namespace
} // namespace brivex
