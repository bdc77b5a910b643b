// A data area with a users directory, a configuration, and a fake resolver for the
// address and ident tests.
#pragma once

#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../support.hpp"
#include "config/config.hpp"
#include "core/lifecycle.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "login/ident.hpp"
#include "userdb/userrec.hpp"

namespace brivex::test {

// Names the fake resolver knows. Reverse: address -> name; forward: name -> addresses.
struct FakeDns {
    static std::map<std::string, std::string>& reverse() {
        static std::map<std::string, std::string> m;
        return m;
    }
    static std::map<std::string, std::vector<std::string>>& forward() {
        static std::map<std::string, std::vector<std::string>> m;
        return m;
    }
    static int& reverse_calls() {
        static int n = 0;
        return n;
    }
    static int reverse_lookup(const sockaddr_storage& peer, std::string& name) {
        ++reverse_calls();
        auto it = reverse().find(addr_text(peer));
        if (it == reverse().end()) return EAI_NONAME;
        name = it->second;
        return 0;
    }
    static int forward_lookup(const std::string& name, std::vector<std::string>& addresses) {
        auto it = forward().find(name);
        if (it == forward().end()) return EAI_NONAME;
        addresses = it->second;
        return 0;
    }
    static void install() {
        reverse().clear();
        forward().clear();
        reverse_calls() = 0;
        name_service() = NameService{reverse_lookup, forward_lookup, 0};
    }
};

// A logout in these tests ends the process with this code plus the status, so a
// logout inside a forked child is told from any other end, and one that escapes into
// the test runner fails the run instead of ending it quietly.
inline constexpr int kLoggedOut = 100;

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_end_ = end_process;
        end_process = [](int status) { _exit(kLoggedOut + status); };
        reset_session_state();
        reset_userdb_state();
        reset_ident_state();
        reset_reply_state();
        cleanup_acl();
        datapath = data_.path();
        std::filesystem::create_directories(users());
        FakeDns::install();
    }
    void TearDown() override {
        end_process = saved_end_;
        cleanup_acl();
        reset_ident_state();
        reset_userdb_state();
        reset_reply_state();
        reset_session_state();
    }

    void config(const std::string& text) {
        cleanup_acl();
        std::string path = conf_dir_ / "brivex.conf";
        write_file(path, text);
        ASSERT_EQ(readacl(path), 1);
    }

    std::string users() const { return data_.path() + "/users"; }
    std::string dir(const std::string& rel) const { return conf_dir_ / rel; }
    // A user file with the given IP (and DNS) lines.
    void put_user(const std::string& name, const std::vector<std::string>& ip,
                  const std::vector<std::string>& dns = {}, const std::string& extra = {}) const {
        std::string text = "USER Test\nGENERAL 0,0 -1 0 0\nFLAGS 3\n" + extra;
        for (const auto& m : ip) text += "IP " + m + "\n";
        for (const auto& m : dns) text += "DNS " + m + "\n";
        write_file(users() + "/" + name, text);
    }
    std::string log(const std::string& name) const { return data_.log(name); }

private:
    void (*saved_end_)(int) = nullptr;
    DataArea data_;
    TempDir conf_dir_;
};

} // namespace brivex::test
