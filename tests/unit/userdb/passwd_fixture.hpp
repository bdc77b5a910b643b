// A throwaway password file and data area for the password-file tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/session.hpp"
#include "../support.hpp"
#include "userdb/passwd.hpp"

namespace brivex::test {

class PasswdTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = pwd_path;
        std::filesystem::create_directories(dir_ / "etc");
        pwd_path = path();
        reset_passwd_state();
    }
    void TearDown() override {
        reset_passwd_state();
        pwd_path = saved_path_;
    }

    std::string path() const { return dir_ / "etc/passwd"; }
    std::string contents() const { return read_file(path()); }
    void write(const std::string& text) const { write_file(path(), text); }
    std::string log(const std::string& name) const { return data_.log(name); }

    // The line the writer produces for a plain account.
    static std::string line(const std::string& name, const std::string& pass, unsigned uid, unsigned gid = 100,
                            const std::string& home = "/site") {
        return name + ":" + pass + ":" + std::to_string(uid) + ":" + std::to_string(gid) + ":12-15-26:" + home +
               ":/bin/false\n";
    }

    // A pid that no process has any more.
    static pid_t dead_pid() {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        int status = 0;
        waitpid(pid, &status, 0);
        return pid;
    }

    // Names every password-file entry in order, read through a fresh database.
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        if (!pw_open(PW_READONLY)) return out;
        while (const pwentry* e = pw_next()) out.push_back(e->pw_name);
        EXPECT_EQ(pw_close(), 1);
        return out;
    }

private:
    TempDir dir_;
    DataArea data_;
    std::string saved_path_;
};

} // namespace brivex::test
