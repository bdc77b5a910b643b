// Signals: crash lines and exit statuses, unexpected signals seen by the main flow,
// the reload on SIGHUP, the SIGALRM guard, and the fatal helpers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/alloc.hpp"
#include "core/control.hpp"
#include "core/getline.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/session.hpp"
#include "core/signals.hpp"
#include "../support.hpp"
#include "child_process.hpp"

namespace brivex {
namespace {

// Tests what signals do to a running session: crash lines and exit statuses, unexpected signals
// handled by the main flow, configuration reloads on SIGHUP, the SIGALRM guard, and the assertion
// and allocation failure helpers. Each scenario that can end the process runs in a forked
// ChildProcess. child_start sends replies to a ReplyPipe, sets the crash log path and installs the
// handlers, matching start-up. The parent then compares the exit status, the error.log lines
// returned by log_texts and the drained replies with what the case expects.
constexpr uid_t kNobody = 65534;
// Every case that expects this line also expects exit status 33; the other signal cases here
// expect 255.
constexpr const char* kSkipping =
    "ERROR:signal was received while we were blocking signals or while we were uid 0 -> "
    "skipping logout procedures and stoping brivex";

using test::log_texts;

// The child's replies go to a pipe the test reads; nothing reaches the runner's output.
class ReplyPipe {
public:
    // channel_ is declared after both pipes, so they already exist when it is built from their
    // ends.
    ReplyPipe() : channel_(input_.read_end(), output_.write_end()) {}
    void use() { set_control(&channel_); }
    std::string replies() { return output_.drain(); }
    void close_input() { input_.close_write(); }
    int input_fd() const { return input_.write_end(); }

private:
    test::Pipe input_, output_;
    FdControlChannel channel_;
};

class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_session_state();
        reset_signal_state();
        reset_privilege_state();
        // Clears any configuration that an earlier test read.
        cleanup_acl();
        datapath = area.path();
    }
    void TearDown() override {
        set_control(nullptr);
        crash_action_text = nullptr;
        cleanup_acl();
        reset_signal_state();
        reset_privilege_state();
        reset_session_state();
    }
    // What every child that meets a signal does first, as start-up does.
    void child_start() {
        replies.use();
        // Crash lines go to the area's logs instead of the default location.
        set_crash_log_path(datapath.c_str());
        install_signal_handlers();
    }
    void config(const std::string& text) {
        test::write_file(area.path() + "/brivex.conf", text);
        // readacl is expected to return 1 once it has read the file.
        ASSERT_EQ(readacl(area.path() + "/brivex.conf"), 1);
    }
    test::DataArea area;
    ReplyPipe replies;
};

// A plain function, because crash_action_text holds a function that returns the command text.
const char* action_stor() { return "STOR file.rar"; }

TEST_F(SignalsTest, CrashSignalsWriteTheirLineAndEndAtOnce) {
    struct Case {
        const char* name;
        int sig;
        // in_stretch opens a stretch before the signal; real_fault makes a true memory fault in
        // place of raise.
        bool logged_in, in_stretch, real_fault;
        const char* (*action)();
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"segv as root in a stretch", SIGSEGV, true, true, false, nullptr, 33,
         {"ERROR : brivex crashed while initializing", kSkipping}},
        {"segv with a current action", SIGSEGV, true, true, false, action_stor, 33,
         {"ERROR : brivex crashed while processing STOR file.rar !!! please report this to the developers ASAP",
          kSkipping}},
        {"fpe before login (uid 0)", SIGFPE, false, false, false, nullptr, 33,
         {"WARNING : brivex received signal 8. Command: ''", kSkipping}},
        {"bus outside a stretch", SIGBUS, true, false, false, action_stor, 255,
         {"WARNING : brivex received signal 7. Command: 'STOR file.rar'"}},
        // Held back by the stretch, delivered once it has ended and the uid is the user's.
        {"bus raised inside a stretch", SIGBUS, true, true, false, nullptr, 255,
         {"WARNING : brivex received signal 7. Command: ''"}},
        {"real fault outside a stretch", SIGSEGV, true, false, true, nullptr, 255,
         {"ERROR : brivex crashed while initializing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((area.path() + "/logs/error.log").c_str());
        // The crash may land on either side of a second boundary, so every second from before to
        // after is tried as the stamp.
        time_t before = time(nullptr);
        test::ChildProcess child([&](test::ChildChecks&) {
            child_start();
            crash_action_text = c.action;
            if (c.logged_in) {
                userid = kNobody;
                // Only the euid drops, so the stretch below can still return to root.
                if (seteuid(kNobody) != 0) _exit(90);
            }
            // Allocated on the heap so the stretch stays open through the signal and closes only
            // at delete.
            PrivilegedStretch* stretch = c.in_stretch ? new PrivilegedStretch : nullptr;
            if (c.real_fault) {
                // Writing to address 16 makes a real SIGSEGV in place of a raised one.
                volatile uintptr_t bad = 16;
                *reinterpret_cast<volatile int*>(bad) = 1;
            } else {
                raise(c.sig);
            }
            // Closing the stretch releases a held SIGBUS, which then ends the process with the
            // user's uid.
            delete stretch;
            _exit(91); // the signal should have ended the process
        });
        EXPECT_EQ(child.exit_code(), c.status);
        time_t after = time(nullptr);
        std::string log = area.log("error.log");
        EXPECT_EQ(log_texts(log), c.lines) << log;
        // The crash line looks like every other log line: local ctime, pid field.
        ASSERT_GE(log.size(), 35u);
        bool stamp_ok = false;
        for (time_t t = before; t <= after; ++t)
            stamp_ok |= log.compare(0, 24, bx_log_line(LOG_TIME, t, "x"), 0, 24) == 0;
        EXPECT_TRUE(stamp_ok) << log;
        char pid_field[16];
        // Pads or cuts the child's pid to six characters, matching the log's pid field.
        std::snprintf(pid_field, sizeof pid_field, " [%-6.6s] ", std::to_string(child.pid()).c_str());
        EXPECT_EQ(log.substr(24, 10), pid_field) << log;
    }
}

TEST_F(SignalsTest, UnexpectedSignalDuringIdleWaitLogsOutAsLostConnection) {
    struct Case {
        int sig;
        const char* line;
    };
    const Case cases[] = {
        {SIGTERM, "WARNING : brivex was terminated from outside by other process"},
        {SIGUSR2, "WARNING : brivex received signal 12. Command: 'RETR a.zip'"},
        {SIGQUIT, "WARNING : brivex received signal 3. Command: 'RETR a.zip'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::remove((area.path() + "/logs/error.log").c_str());
        ReplyPipe idle;
        // The child writes one byte once its handlers are in place, so the parent never signals a
        // child that is still setting up.
        test::Pipe ready;
        test::ChildProcess child([&](test::ChildChecks& checks) {
            idle.use();
            set_crash_log_path(datapath.c_str());
            install_signal_handlers();
            install_idle_handler();
            crash_action_text = [] { return "RETR a.zip"; };
            // When a signal interrupts the idle read, the main flow handles it through
            // handle_pending_signals.
            on_interrupted_read = handle_pending_signals;
            userid = kNobody;
            logged_in = 1;
            if (seteuid(kNobody) != 0) _exit(90);
            checks.check(write(ready.write_end(), "r", 1) == 1, "ready");
            // Nobody writes to the control input, so this read waits until a signal arrives.
            bx_getline(kCommandLineMax);
            checks.check(false, "the idle wait returned");
            _exit(92);
        });
        char byte;
        ASSERT_EQ(read(ready.read_end(), &byte, 1), 1);
        // The signal may still come before the child reaches its read; it is sent again
        // until the child goes.
        for (int i = 0; i < 400 && !child.ended(); ++i) {
            kill(child.pid(), c.sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(child.exit_code(), 255);
        EXPECT_EQ(child.notes, "");
        auto lines = log_texts(area.log("error.log"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.line);
        // The main flow is not in a stretch, so it logs out normally with status 255 and never
        // writes the skipping line.
        for (const auto& l : lines) EXPECT_NE(l, kSkipping);
    }
}

TEST_F(SignalsTest, UnexpectedSignalInsideAnOpenStretchSkipsTheLogout) {
    test::ChildProcess child([&](test::ChildChecks&) {
        child_start();
        userid = kNobody;
        if (seteuid(kNobody) != 0) _exit(90);
        PrivilegedStretch root; // a wait inside a stretch that saw a signal noted before it
        // Stands in for a signal noted before the stretch began.
        pending_unexpected = SIGINT;
        handle_pending_signals();
        _exit(91);
    });
    // Handling it with euid 0 inside the stretch skips the logout and ends with status 33.
    EXPECT_EQ(child.exit_code(), 33);
    EXPECT_EQ(log_texts(area.log("error.log")),
              (std::vector<std::string>{"WARNING : brivex received signal 2. Command: ''", kSkipping}));
}

TEST_F(SignalsTest, ReloadOnSighup) {
    struct Case {
        const char* name;
        std::string conf;
        bool second_file;
        int status;                    // -1: the child goes on
        const char* sitename;          // after the reload
        const char* reply;
        const char* log;
    };
    // The second file named by reload_config; it is written only for the case that needs it.
    const std::string other = area.path() + "/other.conf";
    const Case cases[] = {
        {"no reload_config line", "sitename_long Old\n", false, -1, "Old", "", ""},
        {"reload_config without argument", "reload_config\nsitename_long Old\n", false, -1, "Old", "", ""},
        {"reload_config names a new file", "reload_config " + other + "\nsitename_long Old\n", true, -1, "New", "",
         ""},
        {"reload_config names a missing file", "reload_config " + area.path() + "/missing.conf\nsitename_long Old\n",
         false, 0, nullptr, "530 Error reading config file\r\n", "Error reading config file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((area.path() + "/logs/error.log").c_str());
        std::remove(other.c_str());
        // Each case starts from empty configuration and reads its own file first.
        if (c.second_file) test::write_file(other, "sitename_long New\n");
        cleanup_acl();
        config(c.conf);
        ReplyPipe out;
        test::ChildProcess child([&](test::ChildChecks& checks) {
            out.use();
            set_crash_log_path(datapath.c_str());
            install_signal_handlers();
            raise(SIGHUP);
            // The handler only notes the reload; handle_pending_signals carries it out.
            checks.check(pending_reload == 1, "SIGHUP did not note a reload");
            handle_pending_signals();
            auto name = get_from_acl("sitename_long", "");
            // c.sitename is null only for the missing file, and that case checks only the status,
            // the reply and the log.
            checks.check(c.sitename != nullptr && name == std::string(c.sitename),
                         "sitename_long is " + name.value_or("(none)"));
            _exit(0);
        });
        int status = child.exit_code();
        if (c.status < 0) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(child.notes, "");
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(out.replies(), c.reply);
        std::string log = area.log("error.log");
        // The configuration reader adds its own line on why the file could not be read.
        if (*c.log) {
            ASSERT_FALSE(log.empty());
            // Only the last line is compared, because the reader logs its own reason before it.
            EXPECT_EQ(log_texts(log).back(), c.log) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST_F(SignalsTest, CheckSigalrmUnblocksABlockedAlarm) {
    sigset_t alrm, before, now;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    // Blocks SIGALRM and keeps the previous mask so it can be restored at the end.
    sigprocmask(SIG_BLOCK, &alrm, &before);

    check_sigalrm();
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGALRM), 0);
    // With the alarm already unblocked, this call must neither log nor change anything, so the log
    // holds exactly one line.
    check_sigalrm(); // nothing to fix the second time
    sigprocmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(log_texts(area.log("error.log")),
              std::vector<std::string>{"ALRM is BLOCKED !!! fixing... maybe we should clean all blocks on brivex "
                                       "start, report this to bx devs"});
}

TEST_F(SignalsTest, AssertionFailureLogsRepliesAndLogsOut) {
    struct Case {
        const char* expr;
        const char* source;
        int line;
        const char* function;
        const char* text;
    };
    const Case cases[] = {
        {"fd >= 0", "userfile", 120, "load_userfile",
         "ASSERT: (fd >= 0) in file userfile line 120 inside function load_userfile"},
        {"!is_brivex_locked()", "pids", 7, "brivex_lock",
         "ASSERT: (!is_brivex_locked()) in file pids line 7 inside function brivex_lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::remove((area.path() + "/logs/error.log").c_str());
        ReplyPipe out;
        test::ChildProcess child([&](test::ChildChecks&) {
            out.use();
            // Expected to log the assertion text, send it as a 550 reply and end the child with
            // status 0.
            my_assert_fail(c.expr, c.source, c.line, c.function);
        });
        EXPECT_EQ(child.exit_code(), 0);
        EXPECT_EQ(out.replies(), std::string("550 ") + c.text + "\r\n");
        EXPECT_EQ(log_texts(area.log("error.log")), std::vector<std::string>{c.text});
    }
}

TEST_F(SignalsTest, SafeMallocGivesMemoryOrEndsTheConnection) {
    // An ordinary request returns memory that can be written in full.
    void* p = s_malloc(64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, 64);
    free(p);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer ends the process itself on an impossible allocation";
#else
    ReplyPipe out;
    test::ChildProcess child([&](test::ChildChecks&) {
        out.use();
        // Half the address space cannot be allocated, so the child is expected to log the byte
        // count and end with status 0; exit 91 marks a return.
        void* q = s_malloc(SIZE_MAX / 2);
        free(q);
        _exit(91);
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(log_texts(area.log("error.log")),
              std::vector<std::string>{"Unable to allocate " + std::to_string(SIZE_MAX / 2) +
                                       " bytes, but failed. Bailing"});
#endif
}

} // namespace
} // namespace brivex
