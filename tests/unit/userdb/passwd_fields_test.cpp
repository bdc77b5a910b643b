// Changes of one field of a password-file entry: new accounts, primary group and
// home directory, with their replies.
#include <regex>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "core/reply.hpp"
#include "core/strings_file.hpp"
#include "passwd_fixture.hpp"
#include "userdb/passwd.hpp"
#include "userdb/pwhash.hpp"
#include "userdb/userrec.hpp"

namespace brivex {
namespace {

// Adds the strings file, reply state, ACL config and default home to the password fixture. Each
// global changed in SetUp, including dolreplies forced to 1, is reset in TearDown so no state
// leaks between tests.
class PasswdFields : public test::PasswdTest {
protected:
    void SetUp() override {
        PasswdTest::SetUp();
        ASSERT_EQ(read_stringfile(BRIVEX_BINARY_DIR "/site/bxstrings.bin"), 0);
        reset_reply_state();
        cleanup_acl();
        defhomedir.clear();
        saved_dolreplies_ = dolreplies;
        dolreplies = 1;
    }
    void TearDown() override {
        cleanup_acl();
        defhomedir.clear();
        reset_reply_state();
        dolreplies = saved_dolreplies_;
        PasswdTest::TearDown();
    }
    // Writes the text to a config file beside the password file and loads it with readacl, which
    // must return 1.
    void config(const std::string& text) {
        const std::string conf = path() + ".conf";
        test::write_file(conf, text);
        ASSERT_EQ(readacl(conf), 1);
    }
    // What was sent since the last call.
    std::string said() {
        // Flushes pending replies first, then takes and empties control_.output, so each call
        // returns only text sent since the previous call.
        reply_flush();
        return std::exchange(control_.output, std::string());
    }

    test::FakeControl control_;
    int saved_dolreplies_ = 0;
};

// The new uid is one past the highest existing uid but never below 100. A highest uid of 57 gives
// 100, and 340 gives 341. The highest entry sits in the middle, so the whole file is scanned.
TEST_F(PasswdFields, AddUserTakesTheNextUidAfterTheHighest) {
    struct Case {
        unsigned highest;
        unsigned expected;
    };
    for (Case c : {Case{57, 100}, Case{340, 341}}) {
        reset_passwd_state();
        write(line("a", "x", 5) + line("b", "x", c.highest) + line("c", "x", 12));
        ASSERT_EQ(pw_adduser(200, "newbie", "Secret#1"), 0) << said();
        const pwentry* e = pw_locate("newbie");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->pw_uid, c.expected);
        EXPECT_EQ(e->pw_gid, 100u);
        EXPECT_EQ(e->pw_dir, "/");
        EXPECT_EQ(e->pw_shell, "/bin/false");
        // The gecos field holds a two-digit, date-shaped value such as 12-15-26.
        EXPECT_TRUE(std::regex_match(e->pw_gecos, std::regex("[01][0-9]-[0-3][0-9]-[0-9][0-9]"))) << e->pw_gecos;
        EXPECT_EQ(pw_check("newbie", "Secret#1", e->pw_passwd.c_str()), 0);
        // Three existing entries plus the new one.
        EXPECT_EQ(total_users(), 4);
    }
}

// defhomedir applies only to the next added account and is then cleared. The uids 101 and 102
// follow from the highest existing uid, 100.
TEST_F(PasswdFields, AddUserUsesAndClearsTheTemplateHome) {
    write(line("a", "x", 100));
    defhomedir = "/site/incoming";
    ASSERT_EQ(pw_adduser(200, "newbie", "pw"), 0);
    EXPECT_TRUE(defhomedir.empty());
    ASSERT_EQ(pw_adduser(200, "second", "pw"), 0);
    EXPECT_EQ(pw_locate("newbie")->pw_dir, "/site/incoming");
    EXPECT_EQ(pw_locate("newbie")->pw_uid, 101u);
    EXPECT_EQ(pw_locate("second")->pw_dir, "/");
    EXPECT_EQ(pw_locate("second")->pw_uid, 102u);
}

TEST_F(PasswdFields, AddUserRefusals) {
    write(line("bob", "x", 100));
    // The name has 24 characters. Each refusal returns 1, sends a "200-" reply line and leaves the
    // file unchanged. The last refusal comes from a lock held by pid 1.
    EXPECT_EQ(pw_adduser(200, "abcdefghijklmnopqrstuvwx", "pw"), 1);
    EXPECT_NE(said().find("200- User name too long"), std::string::npos);
    EXPECT_EQ(pw_adduser(200, "bob", "pw"), 1);
    EXPECT_NE(said().find("200- User already exists in the password file."), std::string::npos);
    test::write_file(path() + ".lock", "1");
    EXPECT_EQ(pw_adduser(200, "carol", "pw"), 1);
    EXPECT_NE(said().find("200- Unable to lock the password file."), std::string::npos);
    EXPECT_EQ(contents(), line("bob", "x", 100));
}

// Only carol's gid field changes. An unknown user returns 1 with a reply, and no lock file remains
// afterwards.
TEST_F(PasswdFields, ChangeGroupId) {
    write(line("bob", "x", 100) + line("carol", "y", 101));
    EXPECT_EQ(ch_usergrp(200, 300, "carol"), 0);
    EXPECT_EQ(contents(), line("bob", "x", 100) + line("carol", "y", 101, 300));
    EXPECT_EQ(ch_usergrp(200, 300, "dave"), 1);
    EXPECT_NE(said().find("200- User not found in the password file."), std::string::npos);
    EXPECT_NE(access((path() + ".lock").c_str(), F_OK), 0);
}

// Without min_homedir in the config, homedir refuses, returns 0 and leaves the file as it was.
TEST_F(PasswdFields, HomeDirectoryNeedsMinHomedir) {
    write(line("bob", "x", 100));
    EXPECT_EQ(homedir(200, 0, "bob", "/site/bob"), 0);
    EXPECT_NE(said().find("200 Changing home directories is not enabled"), std::string::npos);
    EXPECT_EQ(contents(), line("bob", "x", 100));
}

// homedir returns 1 on success and 0 on refusal, unlike pw_adduser and ch_usergrp, which return 0
// on success.
TEST_F(PasswdFields, HomeDirectoryChanges) {
    write(line("bob", "x", 100));
    config("min_homedir /site\n");
    EXPECT_EQ(homedir(200, 0, "bob", "/site/bob"), 1);
    EXPECT_EQ(contents(), line("bob", "x", 100, 100, "/site/bob"));
    EXPECT_EQ(said(), "");

    // An empty path changes nothing and reports the current home.
    EXPECT_EQ(homedir(200, 0, "bob", ""), 0);
    EXPECT_NE(said().find("200 Home directory of bob left unchanged: /site/bob"), std::string::npos);

    // All three are refused. The last two begin with /site but contain "..".
    for (const char* bad : {"/etc", "/site/../etc", "/site/a/.."}) {
        EXPECT_EQ(homedir(200, 0, "bob", bad), 0) << bad;
        EXPECT_NE(said().find("200 The new home directory is outside the permitted area."), std::string::npos);
    }
    EXPECT_EQ(homedir(200, 0, "nobody", "/site/x"), 0);
    EXPECT_NE(said().find("200 User not found in the password file."), std::string::npos);
    // A newline would add a line to the file.
    EXPECT_EQ(homedir(200, 0, "bob", "/site/x\nroot:x:0:0::/:/bin/sh"), 0);
    EXPECT_NE(said().find("200 Unable to update the password file."), std::string::npos);
    EXPECT_EQ(contents(), line("bob", "x", 100, 100, "/site/bob"));

    // A second argument of 1 suppresses the replies both on refusal and on success, while the
    // change itself still happens.
    EXPECT_EQ(homedir(200, 1, "bob", "/etc"), 0);
    EXPECT_EQ(homedir(200, 1, "bob", "/site/quiet"), 1);
    EXPECT_EQ(said(), "") << "quiet";
    EXPECT_EQ(pw_locate("bob")->pw_dir, "/site/quiet");
}

} // namespace
} // namespace brivex
