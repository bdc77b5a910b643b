// Shared set-up for the script tests: real /bin/sh scripts in a throwaway directory,
// a fake control connection, a data area for logs, and strings-file texts that show
// their number ("S55 name").
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/privilege.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings_file.hpp"
#include "scripts/environ.hpp"
#include "../support.hpp"

namespace brivex::test {

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_reply_state();
        cleanup_acl();
        reset_script_environ();
        reset_privilege_state();
        cscripts.clear();
        strings_store.clear();
        for (int n : {7, 8, 22, 227, 467, 560, 561}) strings_store.push_back({n, {"S" + std::to_string(n)}});
        for (int n : {55, 56, 480}) strings_store.push_back({n, {"S" + std::to_string(n) + " %s"}});
        logged_in = 1;
        c_username = "alice";
        c_groupname = "staff";
    }
    void TearDown() override {
        reset_reply_state();
        cleanup_acl();
        reset_script_environ();
        reset_privilege_state();
        cscripts.clear();
        strings_store.clear();
        logged_in = 0;
        c_username.clear();
        c_groupname.clear();
        authuser = "*";
        remoteip.clear();
    }

    // Writes an executable /bin/sh script and returns its path.
    std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        std::string path = dir / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), mode);
        return path;
    }

    void config(const std::string& text) {
        write_file(dir / "brivex.conf", text);
        ASSERT_EQ(readacl(dir / "brivex.conf"), 1);
    }

    // error.log lines without their time and process prefix.
    std::vector<std::string> errors() const {
        return log_texts(area.log("error.log"));
    }

    DataArea area;
    FakeControl ctl;
    TempDir dir;
};

// Sanitizer runtimes open files of their own while checking a call (type checks of a
// virtual call read the process's maps), so a starved descriptor table makes them
// report faults that are not there; tests that reply while starved skip under them.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// Lowers the open-file limit so that exactly one descriptor is free: a script start
// (which needs a pipe, two descriptors) fails, while a log line (one) is still written.
class OneFreeDescriptor {
public:
    OneFreeDescriptor() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(probe, 0);
        close(probe);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(probe) + 1;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~OneFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }
    OneFreeDescriptor(const OneFreeDescriptor&) = delete;
    OneFreeDescriptor& operator=(const OneFreeDescriptor&) = delete;

private:
    rlimit saved_{};
};

} // namespace brivex::test
