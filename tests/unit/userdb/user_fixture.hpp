// A throwaway data area with a users directory and a configuration for the
// user-file tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "../support.hpp"
#include "config/config.hpp"
#include "core/session.hpp"
#include "userdb/userrec.hpp"

namespace brivex::test {

class UserTest : public ::testing::Test {
protected:
    // Creates the users directory, clears the configuration and the user-database state, and saves
    // zonecorr and logged_in before zeroing them. TearDown restores them, so a test that shifts
    // the time zone or logs in does not affect later tests.
    void SetUp() override {
        std::filesystem::create_directories(data_.path() + "/users");
        cleanup_acl();
        reset_userdb_state();
        saved_zonecorr_ = zonecorr;
        saved_logged_in_ = logged_in;
        zonecorr = 0;
        logged_in = 0;
    }
    void TearDown() override {
        cleanup_acl();
        reset_userdb_state();
        zonecorr = saved_zonecorr_;
        logged_in = saved_logged_in_;
    }

    // Replaces the configuration by `text`.
    void config(const std::string& text) {
        // The old configuration is cleared before readacl, which the tests expect to return 1 on
        // success.
        cleanup_acl();
        std::string path = conf_dir_ / "brivex.conf";
        write_file(path, text);
        ASSERT_EQ(readacl(path), 1);
    }
    // The sections are DEFAULT, MP3 and ISO, which become section indexes 0, 1 and 2 in that
    // order.
    void three_sections() { config("stat_section DEFAULT *\nstat_section MP3 /mp3/*\nstat_section ISO /iso/*\n"); }

    std::string users() const { return data_.path() + "/users"; }
    std::string userpath(const std::string& name) const { return users() + "/" + name; }
    void put_user(const std::string& name, const std::string& text) const { write_file(userpath(name), text); }
    std::string log(const std::string& name = "error.log") const { return data_.log(name); }

    // A pid that no process has any more.
    static pid_t dead_pid() {
        // The child exits at once and is reaped, so its pid is no longer held by any process the
        // test started.
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        int status = 0;
        waitpid(pid, &status, 0);
        return pid;
    }

private:
    // data_ supplies the users directory and the log files, and conf_dir_ holds brivex.conf.
    DataArea data_;
    TempDir conf_dir_;
    long saved_zonecorr_ = 0;
    int saved_logged_in_ = 0;
};

} // namespace brivex::test
