// USER before the password: the look-up, the ghost marker and the reject lists that
// depend on whether the control connection is protected.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "core/grammar.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/strings_file.hpp"
#include "login/login.hpp"
#include "userdb/passwd.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// Points pwd_path at a temporary passwd holding bob and carol, restoring it in TearDown. TearDown
// also clears tls_on_control so a protected-connection case cannot leak into later tests.
class UserCommand : public ::testing::Test {
protected:
    void SetUp() override {
        reset_session_state();
        reset_reply_state();
        reset_login_state();
        reset_passwd_state();
        // No strings file: a reply names the number of the string it wanted.
        strings_store.clear();
        saved_pwd_ = pwd_path;
        std::filesystem::create_directories(dir_.path() + "/etc");
        pwd_path = dir_.path() + "/etc/passwd";
        test::write_file(pwd_path, "bob:$00000000$0000000000000000000000000000000000000000:100:100:01-01-24:/site:/bin/false\n"
                                   "carol:*:101:100:01-01-24:/site:/bin/false\n");
    }
    void TearDown() override {
        tls_on_control = 0;
        cleanup_acl();
        reset_login_state();
        reset_passwd_state();
        pwd_path = saved_pwd_;
        reset_session_state();
    }
    void config(const std::string& text) {
        std::string path = dir_.path() + "/brivex.conf";
        test::write_file(path, text);
        // readacl must report success with 1, or the rules under test were never loaded.
        ASSERT_EQ(readacl(path), 1);
    }
    // Captures the replies of user into a FakeControl. reply_flush is needed so buffered replies
    // reach out.output before it is returned.
    std::string run_user(const char* name) {
        test::FakeControl out;
        user(name);
        reply_flush();
        return out.output;
    }

    test::TempDir dir_;
    std::string saved_pwd_;
};

// userrejectsecure applies when tls_on_control is 1, and userrejectinsecure when it is 0. Entries
// are checked in order, so "!-carol" exempts carol before "*" rejects everyone else. A rejection
// answers 530 citing string 500 or 501 and leaves pw null; an acceptance answers 331.
TEST_F(UserCommand, RejectListsFollowTheProtectionOfTheConnection) {
    config("userrejectsecure -bob\nuserrejectinsecure !-carol *\n");
    struct Case {
        int tls;
        const char* name;
        bool rejected;
        const char* string_number;
    };
    const Case cases[] = {
        {1, "bob", true, "500"},   // named on the list for protected connections
        {1, "carol", false, ""},
        {0, "bob", true, "501"},   // "*" on the plain list
        {0, "carol", false, ""},   // "!-carol" comes first
    };
    for (const Case& c : cases) {
        tls_on_control = c.tls;
        // Reset each round so an earlier acceptance cannot carry over into a rejected case.
        askpasswd = 0;
        std::string out = run_user(c.name);
        if (c.rejected) {
            EXPECT_EQ(out.substr(0, 4), "530 ") << c.name << " tls=" << c.tls;
            EXPECT_NE(out.find(c.string_number), std::string::npos) << out;
            EXPECT_EQ(askpasswd, 0);
            EXPECT_EQ(pw, nullptr);
        } else {
            EXPECT_EQ(out.substr(0, 4), "331 ") << c.name << " tls=" << c.tls << ": " << out;
            EXPECT_EQ(askpasswd, 1);
            ASSERT_NE(pw, nullptr);
            EXPECT_EQ(pw->pw_name, c.name);
        }
    }
}

// A leading '!' is stripped and sets ghostuser while "bob" is looked up. An unknown name gets 530
// and clears ghostuser. While logged_in is 1, USER is refused with 530 even for a known name.
TEST_F(UserCommand, GhostMarkerAndUnknownNames) {
    config("# nothing rejected\n");
    std::string out = run_user("!bob");
    EXPECT_EQ(out.substr(0, 4), "331 ");
    EXPECT_EQ(ghostuser, 1);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_name, "bob");

    out = run_user("nobody");
    EXPECT_EQ(out.substr(0, 4), "530 ");
    EXPECT_EQ(askpasswd, 0);
    EXPECT_EQ(ghostuser, 0);

    logged_in = 1;
    out = run_user("bob");
    EXPECT_EQ(out.substr(0, 4), "530 ");
    logged_in = 0;
}

} // namespace
} // namespace brivex
