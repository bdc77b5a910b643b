// The password file: line reader rules, the writer, the database and the sequential
// reader.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "passwd_fixture.hpp"
#include "userdb/passwd.hpp"

namespace brivex {
namespace {

using test::PasswdTest;

// One parser case: the line, whether sgetpwent accepts it, and the fields expected when it does.
// The defaults matter only for refused lines.
struct ReaderCase {
    const char* what;
    std::string line;
    bool parses;
    std::string name = {};
    unsigned uid = 0;
    unsigned gid = 0;
    std::string home = {};
    std::string shell = {};
};

class PasswdReader : public ::testing::TestWithParam<ReaderCase> {};

// sgetpwent returns an empty optional for a refused line.
TEST_P(PasswdReader, ParsesOrRefuses) {
    const ReaderCase& c = GetParam();
    std::optional<pwentry> e = sgetpwent(c.line);
    ASSERT_EQ(e.has_value(), c.parses) << c.what;
    if (!c.parses) return;
    EXPECT_EQ(e->pw_name, c.name) << c.what;
    EXPECT_EQ(e->pw_uid, c.uid) << c.what;
    EXPECT_EQ(e->pw_gid, c.gid) << c.what;
    EXPECT_EQ(e->pw_dir, c.home) << c.what;
    EXPECT_EQ(e->pw_shell, c.shell) << c.what;
}

// As the cases show, at least seven colon fields are needed and extra ones are ignored. One
// trailing slash is dropped ("/site//" becomes "/site/") but "/" alone is kept. Ids take a leading
// decimal prefix ("12abc" gives 12), and -1 wraps to 4294967295. An empty id, a non-numeric id,
// "0x", a value above 32 bits or a NUL byte refuses the line.
INSTANTIATE_TEST_SUITE_P(
    Lines, PasswdReader,
    ::testing::Values(
        ReaderCase{"plain", "bob:$x$y:100:200:12-15-26:/site/bob:/bin/false", true, "bob", 100, 200, "/site/bob", "/bin/false"},
        ReaderCase{"one trailing slash dropped", "bob:x:1:2:g:/site//:/sh", true, "bob", 1, 2, "/site/", "/sh"},
        ReaderCase{"root home kept", "bob:x:1:2:g:/:/sh", true, "bob", 1, 2, "/", "/sh"},
        ReaderCase{"extra fields ignored", "bob:x:1:2:g:/h:/sh:more:fields", true, "bob", 1, 2, "/h", "/sh"},
        ReaderCase{"empty text fields", "bob:x:1:2:::", true, "bob", 1, 2, "", ""},
        ReaderCase{"zero id", "root:x:0:0:g:/:/sh", true, "root", 0, 0, "/", "/sh"},
        ReaderCase{"non-zero prefix", "bob:x:12abc:7z:g:/h:/sh", true, "bob", 12, 7, "/h", "/sh"},
        ReaderCase{"negative id wraps as the writer writes it", "bob:x:-1:2:g:/h:/sh", true, "bob", 4294967295u, 2, "/h", "/sh"},
        ReaderCase{"high bytes are text", "b\xe9\xff:x:5:6:g:/h:/sh", true, "b\xe9\xff", 5, 6, "/h", "/sh"},
        ReaderCase{"six fields", "bob:x:1:2:g:/h", false},
        ReaderCase{"empty line", "", false},
        ReaderCase{"comment-looking line", "# the site's accounts", false},
        ReaderCase{"empty uid", "bob:x::2:g:/h:/sh", false},
        ReaderCase{"empty gid", "bob:x:1::g:/h:/sh", false},
        ReaderCase{"uid not a number", "bob:x:abc:2:g:/h:/sh", false},
        ReaderCase{"gid not a number", "bob:x:1:abc:g:/h:/sh", false},
        ReaderCase{"zero followed by text", "bob:x:0x:2:g:/h:/sh", false},
        ReaderCase{"uid wider than 32 bits", "bob:x:4294967296:2:g:/h:/sh", false},
        ReaderCase{"NUL byte", std::string("bob:x:1:2:g:/h\0:/sh", 19), false}),
    [](const ::testing::TestParamInfo<ReaderCase>& i) { return "case" + std::to_string(i.index); });

// format_pwent joins the seven fields with ":" and adds a newline. Stripping the newline and
// parsing again must reproduce the same text.
TEST(PasswdWriter, WritesTheFixedLayoutAndReadsBack) {
    pwentry e{"bob", "$01020304$d5a0dfe57d3c52b8bf857e52315cd23559589ffe", 341, 100, "12-15-26", "/site", "/bin/false"};
    const std::string text = format_pwent(e);
    EXPECT_EQ(text, "bob:$01020304$d5a0dfe57d3c52b8bf857e52315cd23559589ffe:341:100:12-15-26:/site:/bin/false\n");
    std::optional<pwentry> back = sgetpwent(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(format_pwent(*back), text);
}

// The six-field line and the line with uid "abc" are skipped, so only two entries count. Name
// lookup is exact: "bo" does not find bob.
TEST_F(PasswdTest, LookupsOpenTheFileAndSkipBadLines) {
    write(line("alice", "a", 100) + "broken:x:1:2:g:/h\n" + line("bob", "b", 12) + "carol:x:abc:1:g:/h:/sh\n");
    EXPECT_EQ(total_users(), 2);
    const pwentry* bob = pw_locate("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->pw_uid, 12u);
    errno = 0;
    EXPECT_EQ(pw_locate("broken"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pw_locate("bo"), nullptr);
    EXPECT_EQ(getuser(100), "alice");
    EXPECT_EQ(getuser(12), "bob");
    // An unknown uid comes back as its number padded with spaces to eight characters: "57" plus
    // six spaces.
    EXPECT_EQ(getuser(57), "57      ");
    ASSERT_NE(get_pw_uid(12), nullptr);
    EXPECT_EQ(get_pw_uid(12)->pw_name, "bob");
}

// With no password file, total_users returns 65535.
TEST_F(PasswdTest, TotalUsersWithoutAFile) { EXPECT_EQ(total_users(), 65535); }

// pw_locate also sets the cursor, so pw_next after "b" gives "c" and then null. pw_rewind restarts
// the walk, but after pw_close it fails with EINVAL.
TEST_F(PasswdTest, CursorWalksFromTheLocatedEntry) {
    write(line("a", "x", 1) + line("b", "x", 2) + line("c", "x", 3));
    ASSERT_NE(pw_locate("b"), nullptr);
    const pwentry* next = pw_next();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->pw_name, "c");
    EXPECT_EQ(pw_next(), nullptr);
    ASSERT_EQ(pw_rewind(), 1);
    ASSERT_NE(pw_next(), nullptr);
    EXPECT_EQ(pw_close(), 1);
    errno = 0;
    EXPECT_EQ(pw_rewind(), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(PasswdTest, OpenAndCloseRefuseWhatTheyCannotDo) {
    write(line("a", "x", 1));
    errno = 0;
    EXPECT_EQ(pw_close(), 0);
    EXPECT_EQ(errno, EINVAL);
    // A mode value of 1 is refused.
    EXPECT_EQ(pw_open(1), 0);
    errno = 0;
    EXPECT_EQ(pw_open(PW_UPDATE), 0) << "an update needs the lock";
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(pw_open(PW_READONLY), 1);
    errno = 0;
    EXPECT_EQ(pw_update(pwentry{"a", "y", 1, 1, "", "/", "/sh"}), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pw_close(), 1);
}

// The odd but valid alice line is kept byte for byte and the six-field line is dropped. Bob is
// rewritten with both changes, dave is appended as a name not yet present, and carol is removed;
// removing her again fails with ENOENT.
TEST_F(PasswdTest, UpdateRewritesChangedLinesKeepsOthersAndDropsBadOnes) {
    const std::string kept = "alice:a:100:100:odd gecos:/site/:/bin/sh:extra\n";
    const std::string before = kept + "sixfields:x:1:2:g:/h\n" + line("bob", "b", 101) + line("carol", "c", 102);
    write(before);
    // Mode 0640 is set so the checks below show both the rewritten file and its backup keep it.
    ASSERT_EQ(chmod(path().c_str(), 0640), 0);
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(PW_UPDATE), 1);
    const pwentry* bob = pw_locate("bob");
    ASSERT_NE(bob, nullptr);
    pwentry changed = pw_dup(*bob);
    changed.pw_passwd = "new";
    changed.pw_dir = "/site/bob";
    ASSERT_EQ(pw_update(changed), 1);
    ASSERT_EQ(pw_update(pwentry{"dave", "d", 103, 100, "12-15-26", "/site", "/bin/false"}), 1);
    ASSERT_EQ(pw_remove("carol"), 1);
    errno = 0;
    EXPECT_EQ(pw_remove("carol"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(pw_changed());
    ASSERT_EQ(pw_close(), 1);
    EXPECT_EQ(pw_unlock(), 1);

    EXPECT_EQ(contents(), kept + line("bob", "new", 101, 100, "/site/bob") + line("dave", "d", 103));
    // The previous text is saved as path- . After the rewrite no path+ file remains, which the
    // check further down confirms.
    EXPECT_EQ(test::read_file(path() + "-"), before);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat((path() + "-").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(access((path() + "+").c_str(), F_OK), 0);
    EXPECT_NE(access((path() + ".lock").c_str(), F_OK), 0);
}

// A newline or a colon in a field would add a line or shift fields when written. pw_update refuses
// these with EINVAL, and pw_changed stays false.
TEST_F(PasswdTest, UpdateRefusesTextsThatWouldSplitTheLine) {
    write(line("bob", "b", 101));
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(PW_UPDATE), 1);
    for (const char* home : {"/site\nroot2::0:0::/:/bin/sh", "/a:b"}) {
        errno = 0;
        EXPECT_EQ(pw_update(pwentry{"bob", "b", 101, 100, "", home, "/bin/false"}), 0) << home;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(pw_changed());
    EXPECT_EQ(pw_close(), 1);
    EXPECT_EQ(pw_unlock(), 1);
    EXPECT_EQ(contents(), line("bob", "b", 101));
}

// Closing an update that changed nothing writes nothing, so no path- backup appears.
TEST_F(PasswdTest, UnchangedDatabaseIsNotRewritten) {
    write(line("bob", "b", 101));
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(PW_UPDATE), 1);
    ASSERT_EQ(pw_close(), 1);
    EXPECT_NE(access((path() + "-").c_str(), F_OK), 0);
    // pw_unlock drops an open database without writing it.
    ASSERT_EQ(pw_open(PW_UPDATE), 1);
    ASSERT_EQ(pw_remove("bob"), 1);
    EXPECT_EQ(pw_unlock(), 1);
    EXPECT_EQ(contents(), line("bob", "b", 101));
    EXPECT_EQ(pw_unlock(), 0) << "no lock held any more";
}

TEST_F(PasswdTest, OverlongLinesAreReadInPieces) {
    // "fit:x:7:7:" is 10 characters and ":/h:/sh" is 7, so 8173 "g"s make 8190, which is read as
    // one line.
    std::string fits = "fit:x:7:7:" + std::string(8190 - 10 - 7, 'g') + ":/h:/sh";
    ASSERT_EQ(fits.size(), 8190u);
    // The first 8191 characters have five fields; the rest is read as its own line.
    std::string split = "a:b:1:2:" + std::string(8191 - 8, 'x') + "eve:pw:5:5:g:/h:/sh";
    write(fits + "\n" + split + "\n" + line("bob", "b", 9));
    EXPECT_EQ(names(), (std::vector<std::string>{"fit", "eve", "bob"}));
}

// getpwent stops at "bad", so "c" is never reached. getpwuid and getpwnam start again from the top
// and stop at the same line: "b" and "a" are found, but "c" is not. After endpwent, getpwent
// returns null.
TEST_F(PasswdTest, SequentialReaderStopsAtABadLine) {
    write(line("a", "x", 1) + line("b", "x", 2) + "bad\n" + line("c", "x", 3));
    setpwent();
    const pwentry* e = getpwent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pw_name, "a");
    ASSERT_NE(getpwent(), nullptr);
    EXPECT_EQ(getpwent(), nullptr);
    const pwentry* b = getpwuid(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pw_name, "b");
    EXPECT_EQ(getpwnam("c"), nullptr);
    ASSERT_NE(getpwnam("a"), nullptr);
    EXPECT_EQ(endpwent(), 1);
    EXPECT_EQ(getpwent(), nullptr);
}

} // namespace
} // namespace brivex
