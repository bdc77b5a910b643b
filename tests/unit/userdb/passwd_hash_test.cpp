// Password hashes: the server's own form, checking old crypt(3) hashes and converting
// them, and the secure_pass policy.
#include <cstring>
#include <optional>
#include <regex>
#include <string>

#include "config/config.hpp"
#include "passwd_fixture.hpp"
#include "userdb/passwd.hpp"
#include "userdb/pwhash.hpp"

namespace brivex {
namespace {

using test::PasswdTest;

// Expected keys computed outside this code base, with Python's hashlib:
//   "$" + salt.hex() + "$" + hashlib.pbkdf2_hmac("sha1", pw, salt, 100, 20).hex()
struct KnownAnswer {
    // Four raw salt bytes. The stored form is "$", 8 hex digits, "$", 40 hex digits: 50 characters
    // in all, the length the conversion test checks against kPwHashLen.
    const char* password;
    unsigned char salt[4];
    const char* hash;
};

const KnownAnswer kKnown[] = {
    {"password", {0x01, 0x02, 0x03, 0x04}, "$01020304$d5a0dfe57d3c52b8bf857e52315cd23559589ffe"},
    {"Secret#1", {0xde, 0xad, 0xbe, 0xef}, "$deadbeef$8354d46a51125b5f64605d5654593e952288fa74"},
    {"", {0x00, 0x00, 0x00, 0x00}, "$00000000$cca8334471a611eb60150ae1bea0159949178daf"},
};

// With a given salt pw_encrypt is deterministic. pw_check returns 0 for a match and 1 for a
// mismatch.
TEST(PasswdHash, KnownAnswers) {
    for (const KnownAnswer& k : kKnown) {
        char out[kPwHashLen + 1];
        ASSERT_EQ(pw_encrypt(k.password, out, k.salt), 1);
        EXPECT_STREQ(out, k.hash) << k.password;
        EXPECT_EQ(pw_check("nobody", k.password, k.hash), 0) << k.password;
        EXPECT_EQ(pw_check("nobody", "wrong", k.hash), 1) << k.password;
    }
}

// Without a salt argument each call draws a new one, so the same password gives two different
// strings that both verify.
TEST(PasswdHash, FreshSaltsDifferAndVerify) {
    char a[kPwHashLen + 1], b[kPwHashLen + 1];
    ASSERT_EQ(pw_encrypt("same", a), 1);
    ASSERT_EQ(pw_encrypt("same", b), 1);
    EXPECT_TRUE(std::regex_match(a, std::regex("\\$[0-9a-f]{8}\\$[0-9a-f]{40}")));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(pw_check("nobody", "same", a), 0);
    EXPECT_EQ(pw_check("nobody", "same", b), 0);
}

// Fields that are not in the written form never match, even when the password equals the field
// text.
TEST(PasswdHash, AnyFiftyCharacterFieldIsTakenAsOurForm) {
    // Upper-case hex reads the same salt, but the text differs from what we write.
    EXPECT_EQ(pw_check("nobody", "password", "$01020304$D5A0DFE57D3C52B8BF857E52315CD23559589FFE"), 1);
    EXPECT_EQ(pw_check("nobody", "password", std::string(50, 'z').c_str()), 1);
    EXPECT_EQ(pw_check("nobody", "", ""), 1);
    EXPECT_EQ(pw_check("nobody", "*", "*"), 1);
    EXPECT_EQ(pw_check("nobody", "@", "@"), 1);
}

// Hashes made with `openssl passwd -1/-5/-6 -salt saltsalt 'Secret#1'` and Python's
// crypt.crypt('Secret#1', 'ab').
struct OldHash {
    const char* kind;
    const char* hash;
};

// Combines the file fixture with one old hash per instance, placed in bob's line between two other
// accounts.
class PasswdOldHash : public PasswdTest, public ::testing::WithParamInterface<OldHash> {};

// A wrong or empty password returns 1 and leaves the file as written. The right password returns 0
// and rewrites only bob's field into the 50-character form, with nothing written to error.log.
TEST_P(PasswdOldHash, RightPasswordConvertsTheEntry) {
    const OldHash& h = GetParam();
    write(line("alice", "a", 100) + line("bob", h.hash, 101) + line("carol", "c", 102));
    EXPECT_EQ(pw_check("bob", "Secret#2", h.hash), 1);
    EXPECT_EQ(pw_check("bob", "", h.hash), 1);
    EXPECT_EQ(contents(), line("alice", "a", 100) + line("bob", h.hash, 101) + line("carol", "c", 102))
        << "a wrong password changes nothing";

    EXPECT_EQ(pw_check("bob", "Secret#1", h.hash), 0);
    // The loaded entries are freed before bob is looked up again, so the lookup shows the field as
    // converted.
    pw_free_all();
    const pwentry* bob = pw_locate("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->pw_passwd.size(), kPwHashLen);
    EXPECT_EQ(pw_check("bob", "Secret#1", bob->pw_passwd.c_str()), 0);
    EXPECT_EQ(pw_check("bob", "Secret#2", bob->pw_passwd.c_str()), 1);
    EXPECT_EQ(contents(), line("alice", "a", 100) + line("bob", bob->pw_passwd, 101) + line("carol", "c", 102));
    EXPECT_EQ(log("error.log"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PasswdOldHash,
    ::testing::Values(OldHash{"des", "abtI/yeGxSYxc"}, OldHash{"md5", "$1$saltsalt$lCLFoxsymXnDhqJkggGWe1"},
                      OldHash{"sha256", "$5$saltsalt$dY21QZKQuaKPBtURoy.sHsUWlSi5yCwptmoILTOuqLB"},
                      OldHash{"sha512", "$6$saltsalt$2WzlD/g26nBqXV2y6J52n0aswvRNkozVN0Gb6/1ps59xZAQXleQTrPtFKAL0KWn9"
                                        "kbZBilHDU.x.rXd2CsEY/0"}),
    [](const ::testing::TestParamInfo<OldHash>& i) { return std::string(i.param.kind); });

// Each failure path is checked through error.log in turn: no file, unknown user, then a lock held
// by pid 1. The file stays unchanged until the final call succeeds.
TEST_F(PasswdTest, AutoconvertLogsEachFailure) {
    const std::string hash = "$01020304$d5a0dfe57d3c52b8bf857e52315cd23559589ffe";
    pw_autoconvert("bob", hash.c_str());
    EXPECT_NE(log("error.log").find("AutoPassConverter: Failed to open password file."), std::string::npos);

    write(line("alice", "a", 100));
    pw_autoconvert("bob", hash.c_str());
    EXPECT_NE(log("error.log").find("AutoPassConverter: User Unknown."), std::string::npos);
    EXPECT_EQ(contents(), line("alice", "a", 100));

    // A lock held by a live process (init) is left alone.
    test::write_file(path() + ".lock", "1");
    pw_autoconvert("alice", hash.c_str());
    EXPECT_NE(log("error.log").find("AutoPassConverter: Lock on password file failed."), std::string::npos);
    EXPECT_EQ(contents(), line("alice", "a", 100));
    EXPECT_EQ(test::read_file(path() + ".lock"), "1");
    // The live lock has to be removed by hand, since pw_autoconvert leaves it in place.
    ASSERT_EQ(unlink((path() + ".lock").c_str()), 0);

    pw_autoconvert("alice", hash.c_str());
    EXPECT_EQ(contents(), line("alice", hash, 100));
    EXPECT_EQ(log("error.log").find("Failed to update"), std::string::npos);
}

struct PolicyCase {
    const char* pattern;
    const char* password;
    const char* requirement;  // nullptr when the password meets the pattern
};

class PasswdPolicy : public ::testing::TestWithParam<PolicyCase> {};

// The entry mirrors a "secure_pass <pattern> *" config line. secure_pass returns nothing when the
// password meets the pattern, and otherwise the requirement sentence.
TEST_P(PasswdPolicy, Requirements) {
    const PolicyCase& c = GetParam();
    aclentry entry;
    entry.keyword = "secure_pass";
    entry.arg[0] = c.pattern;
    entry.arg[1] = "*";
    entry.nargs = 2;
    std::optional<std::string> text = secure_pass(c.password, entry);
    if (c.requirement == nullptr) {
        EXPECT_FALSE(text) << c.pattern << " / " << c.password << ": " << text.value_or("");
    } else {
        ASSERT_TRUE(text) << c.pattern << " / " << c.password;
        EXPECT_EQ(*text, c.requirement);
    }
}

// Each "A" in a pattern asks for a capital, "a" a lowercase letter, "1" a digit and "!" another
// character; the pattern length sets the minimum length. "AA11!!" gives 2, 0, 2, 2, 6. "XY12#a"
// fails it because it has only one other character, while "XY12#." passes with "#" and ".".
INSTANTIATE_TEST_SUITE_P(
    Patterns, PasswdPolicy,
    ::testing::Values(
        PolicyCase{"Aa1.....", "Abcdefg1", nullptr},
        PolicyCase{"Aa1.....", "abcdefg1", "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 8 length."},
        PolicyCase{"Aa1.....", "Ab1", "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 8 length."},
        PolicyCase{"Aa1.....", "ABCDEFG1", "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 8 length."},
        PolicyCase{"AA11!!", "XY12#.", nullptr},
        PolicyCase{"AA11!!", "XY12#a", "2 capital letters, 0 lowercase letters, 2 digits, 2 others, 6 length."},
        PolicyCase{"a!", "a.", nullptr},
        PolicyCase{"..........", "short", "0 capital letters, 0 lowercase letters, 0 digits, 0 others, 10 length."}),
    [](const ::testing::TestParamInfo<PolicyCase>& i) { return "case" + std::to_string(i.index); });

} // namespace
} // namespace brivex
