// The group file: line reader and writer, continuation lines, and the locked,
// safely rewritten group database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "group_support.hpp"

namespace brivex {
namespace {

using test::read_file;
using test::write_file;

// Each line must parse to exactly the expected entry. A fourth field that is not a number gives 0,
// and fields after the fourth are ignored. The gid is a plain decimal that may reach 2147483647.
TEST(GroupLine, AcceptedLines) {
    struct Case {
        std::string line;
        grentry expected;
    } cases[] = {
        {"Staff::300:", {"Staff", "", 300, 0}},
        {"SiteOps:Site operators:101:", {"SiteOps", "Site operators", 101, 0}},
        {"grp:desc:100:7", {"grp", "desc", 100, 7}},
        {"grp:desc:100:-3", {"grp", "desc", 100, -3}},
        {"grp:desc:100:abc", {"grp", "desc", 100, 0}},   // fourth field not a number
        {"grp:desc:100:5:extra:stuff", {"grp", "desc", 100, 5}},
        {"grp:desc:0:", {"grp", "desc", 0, 0}},
        {"a.b_c:x y:2147483647:", {"a.b_c", "x y", 2147483647, 0}},
        {"grp:caf\xc3\xa9:100:", {"grp", "caf\xc3\xa9", 100, 0}},
    };
    for (const Case& c : cases) {
        auto e = sgetgrent(c.line);
        ASSERT_TRUE(e.has_value()) << c.line;
        EXPECT_EQ(*e, c.expected) << c.line;
    }
}

// Every line here must be refused: a wrong field count, a gid with a blank, a sign or letters, or
// one too large, and bad names (empty, holding a slash, blank or star, starting with a dot or
// dash, ending in .LOCK, or 24 characters long). Control bytes, an embedded NUL and a trailing
// carriage return are refused too.
TEST(GroupLine, RefusedLines) {
    const std::string cases[] = {
        "",
        "Staff",
        "Staff::",
        "Staff:desc:300",          // three fields
        "Staff:desc::",            // empty gid
        "Staff:desc: 300:",
        "Staff:desc:30x:",         // gid not a number
        "Staff:desc:abc:",
        "Staff:desc:-1:",
        "Staff:desc:+5:",
        "Staff:desc:99999999999:", // does not fit
        ":desc:100:",              // empty name
        "../etc:d:100:",
        "a/b:d:100:",
        "..:d:100:",
        ".:d:100:",
        ".hidden:d:100:",
        "-grp:d:100:",
        "grp.LOCK:d:100:",
        "gr p:d:100:",
        "gr*p:d:100:",
        "abcdefghijklmnopqrstuvwx:d:100:", // 24 characters
        "grp\x01:d:100:",
        "grp:d\x1b[2J:100:",
        std::string("grp:d\0x:100:", 12),
        "grp:d:100:\r",
    };
    for (const std::string& line : cases) EXPECT_FALSE(sgetgrent(line).has_value()) << line;
}

TEST(GroupLine, WriterFormats) {
    // A number of 0 leaves the fourth field empty, while any other value, negative included, is
    // written out.
    EXPECT_EQ(format_grent({"Staff", "Staff", 300, 0}), "Staff:Staff:300:\n");
    EXPECT_EQ(format_grent({"Old", "Imported", 42, 9}), "Old:Imported:42:9\n");
    EXPECT_EQ(putgrent({"Old", "", 42, -1}), "Old::42:-1\n");
}

TEST(GroupLine, ContinuationLinesAreJoined) {
    // There are two logical lines, each split by a backslash right before a newline. The reader
    // drops only the backslash and the newline, so the blank before the break stays.
    std::string text = "Staff:long \\\ndescription:300:\nNext:d:\\\n301:\n";
    GrLineReader r(text);
    std::string line;
    ASSERT_TRUE(r.fgetsx(line));
    EXPECT_EQ(line, "Staff:long description:300:");
    ASSERT_TRUE(r.fgetsx(line));
    EXPECT_EQ(line, "Next:d:301:");
    EXPECT_FALSE(r.fgetsx(line));

    // A backslash inside a line, or at the very end of the text, is no continuation
    // and stays in the line.
    GrLineReader r2("a\\b:d:1:\nlast\\");
    ASSERT_TRUE(r2.fgetsx(line));
    EXPECT_EQ(line, "a\\b:d:1:");
    ASSERT_TRUE(r2.fgetsx(line));
    EXPECT_EQ(line, "last\\");
    EXPECT_FALSE(r2.fgetsx(line));
}

TEST(GroupLine, OverlongLinesAreSkippedWhole) {
    // One physical line over the limit, then one made of continuations; neither may
    // leave a tail that is read as a group of its own.
    std::string evil_tail = ":evil:x:0:";
    // The first line is 9000 characters plus the tail. The second joins 5000 y and 5000 z plus the
    // tail. Both run past the limit, so only the valid group after them may come out.
    std::string text = std::string(9000, 'x') + evil_tail + "\n" + std::string(5000, 'y') + "\\\n" +
                       std::string(5000, 'z') + evil_tail + "\nok:d:100:\n";
    GrLineReader r(text);
    auto e = r.fgetgrent();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "ok");
    EXPECT_FALSE(r.fgetgrent().has_value());

    // Exactly at the limit is still a line.
    std::string at_limit = "g:" + std::string(kGrLineMax - 5, 'd') + ":7:";
    ASSERT_EQ(at_limit.size(), kGrLineMax);
    std::string text2 = at_limit + "\n";
    GrLineReader r2(text2);
    std::string line;
    ASSERT_TRUE(r2.fgetsx(line));
    EXPECT_EQ(line, at_limit);
}

TEST(GroupLine, WriterBreaksLongLinesTheReaderJoins) {
    std::string body(20000, 'd');
    std::string out = fputsx(body + "\n");
    // 20000 characters get exactly two breaks of two bytes each, a backslash and a newline, plus
    // the final newline: 20000 + 4 + 1.
    ASSERT_EQ(out.size(), body.size() + 2 * 2 + 1);
    // The first break follows kGrBreakFirst characters. The second comes kGrBreakNext characters
    // after the first break's two bytes.
    EXPECT_EQ(out.substr(kGrBreakFirst, 2), "\\\n");
    EXPECT_EQ(out.substr(kGrBreakFirst + 2 + kGrBreakNext, 2), "\\\n");
    EXPECT_EQ(out.back(), '\n');

    // No break for a line that just fits, and never one right before the newline.
    std::string fits(kGrBreakFirst, 'f');
    EXPECT_EQ(fputsx(fits + "\n"), fits + "\n");

    // 8190 characters: broken once by the writer, joined back within the reader's limit.
    grentry e{"Long", std::string(8180, 'L'), 300, 0};
    std::string written = putgrent(e);
    EXPECT_NE(written.find("\\\n"), std::string::npos);
    GrLineReader r(written);
    auto back = r.fgetgrent();
    ASSERT_TRUE(back.has_value());
    // The entry read back must equal the one written, so the break leaves no trace in the
    // description.
    EXPECT_EQ(*back, e);
}

class GroupDb : public test::GroupSite {
protected:
    void write_groups(const std::string& text) { write_file(grp_path, text); }
};

// Six of these nine lines parse. The empty gid, the comment and the two-field line are dropped,
// and Couriers is one group over two physical lines.
const char* kRealistic =
    "NoGroup:Users without a group:100:\n"
    "SiteOps:Site operators:101:\n"
    "Staff::300:\n"
    "Broken:no gid::\n"
    "# not a group\n"
    "Imported:From the old box:250:17\n"
    "Couriers:Fast \\\nones:301:\n"
    "short:line\n"
    "Friends:Friends of the site:302:\n";

TEST_F(GroupDb, ReadsOnlyTheLinesThatParse) {
    write_groups(kRealistic);
    // Success is 1 even though three lines fail, so bad lines are skipped, not fatal.
    ASSERT_EQ(load_groups(), 1);
    std::vector<std::string> names;
    for (const grnode& n : gr_nodes()) names.push_back(n.entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"NoGroup", "SiteOps", "Staff", "Imported", "Couriers", "Friends"}));
    EXPECT_EQ(gr_nodes()[2].entry, (grentry{"Staff", "", 300, 0}));
    EXPECT_EQ(gr_nodes()[3].entry.number, 17);
    EXPECT_EQ(gr_nodes()[4].entry.description, "Fast ones");

    // Sequential access.
    ASSERT_EQ(gr_rewind(), 1);
    const grentry* e = gr_next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "NoGroup");
    // The count starts at 1 because the first gr_next after the rewind already gave NoGroup.
    int n = 1;
    while (gr_next()) ++n;
    EXPECT_EQ(n, 6);
}

TEST_F(GroupDb, LocateIgnoresCaseAndGivesTheStoredName) {
    write_groups(kRealistic);
    std::string name = "staff";
    // Before any load the lookup fails with EINVAL, not ENOENT.
    EXPECT_EQ(gr_locate(name), nullptr); // nothing open
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(load_groups(), 1);
    const grentry* e = gr_locate(name);
    ASSERT_NE(e, nullptr);
    // On a hit the caller's string is overwritten with the stored spelling.
    EXPECT_EQ(name, "Staff");
    EXPECT_EQ(e->gid, 300);
    const grentry* next = gr_next(); // the cursor sits on the located entry
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->name, "Imported");
    std::string absent = "nobody";
    EXPECT_EQ(gr_locate(absent), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // On a miss errno is ENOENT and the caller's string is untouched.
    EXPECT_EQ(absent, "nobody");
}

TEST_F(GroupDb, RoundTripDropsBadLinesAndKeepsTheRest) {
    write_groups(kRealistic);
    // The mode 0640 is checked after the rewrite, so the rewrite must carry it over.
    chmod(grp_path.c_str(), 0640);
    ASSERT_EQ(open_files(), 0);
    // open_files returns 0 on success, unlike the gr_ calls, which return 1. It leaves a non-empty
    // lock file.
    EXPECT_TRUE(test::read_file(grp_path + ".lock").size() > 0);
    ASSERT_EQ(gr_update({"Staff", "The staff", 300, 0}), 1);
    // gr_update returns 1 for an existing name, while grp_update returns 0 for a new one. The new
    // group ends up last in the written file.
    ASSERT_EQ(grp_update({"NewGroup", "NewGroup", 303, 0}), 0);
    ASSERT_EQ(gr_remove("Friends"), 1);
    EXPECT_EQ(gr_remove("friends"), 0); // exact names only
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(close_files(), 0);

    // Unparsed lines are gone, Couriers is on one line, Staff has its new description, Friends is
    // removed and NewGroup comes last.
    EXPECT_EQ(read_file(grp_path),
              "NoGroup:Users without a group:100:\n"
              "SiteOps:Site operators:101:\n"
              "Staff:The staff:300:\n"
              "Imported:From the old box:250:17\n"
              "Couriers:Fast ones:301:\n"
              "NewGroup:NewGroup:303:\n");
    // The previous file is kept verbatim under the name with a trailing dash.
    EXPECT_EQ(read_file(grp_path + "-"), kRealistic);
    struct stat st {};
    ASSERT_EQ(stat(grp_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(grp_path + ".lock"));
    EXPECT_FALSE(std::filesystem::exists(grp_path + "+"));
    EXPECT_FALSE(gr_is_open());

    // A second round trip changes nothing.
    ASSERT_EQ(load_groups(), 1);
    EXPECT_EQ(gr_nodes().size(), 6u);
    // The file now holds only parsed lines, so rewriting it with the same Staff entry must give
    // identical bytes.
    std::string once = read_file(grp_path);
    ASSERT_EQ(close_files(), 0);
    ASSERT_EQ(open_files(), 0);
    ASSERT_EQ(gr_update({"Staff", "The staff", 300, 0}), 1);
    ASSERT_EQ(close_files(), 0);
    EXPECT_EQ(read_file(grp_path), once);
}

TEST_F(GroupDb, UnchangedDatabaseIsNotWritten) {
    write_groups(kRealistic);
    ASSERT_EQ(open_files(), 0);
    ASSERT_EQ(close_files(), 0);
    // With no change the file stays as it was, bad lines included, and no backup is made.
    EXPECT_EQ(read_file(grp_path), kRealistic);
    EXPECT_FALSE(std::filesystem::exists(grp_path + "-"));
}

// These gr_ calls return 1 on success and 0 on failure with errno set.
TEST_F(GroupDb, ModesAreEnforced) {
    write_groups(kRealistic);
    EXPECT_EQ(gr_open(1), 0);
    // Update mode needs the lock taken first, so without it the open fails with EPERM.
    EXPECT_EQ(gr_open(GR_UPDATE), 0); // lock not held
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(gr_open(GR_READONLY), 1);
    EXPECT_EQ(gr_open(GR_READONLY), 0); // already open
    // A read-only database refuses changes with EINVAL.
    EXPECT_EQ(gr_update({"X", "X", 1, 0}), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gr_remove("Staff"), 0);
    EXPECT_EQ(gr_close(), 1);
    // A second close finds nothing open, and a rewind after close fails too.
    EXPECT_EQ(gr_close(), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gr_rewind(), 0);
    EXPECT_EQ(gr_unlock(), 0); // no lock held
}

TEST_F(GroupDb, LoadGroupsSeesTheCurrentFile) {
    write_groups("A:a:100:\n");
    ASSERT_EQ(load_groups(), 1);
    EXPECT_EQ(getgroup(100), "A");
    write_groups("B:b:100:\n");
    EXPECT_EQ(getgroup(100), "A"); // lookups use the copy in memory
    ASSERT_EQ(load_groups(), 1);
    EXPECT_EQ(getgroup(100), "B");
}

TEST_F(GroupDb, GetgroupFallsBackToTheNumber) {
    write_groups(kRealistic);
    // There is no explicit load first; the lookup must load the database itself.
    EXPECT_EQ(getgroup(300), "Staff"); // opens the database by itself
    EXPECT_TRUE(gr_is_open());
    // An unknown gid comes back as its digits padded with blanks to eight characters. 123456789
    // has nine digits and gets no padding.
    EXPECT_EQ(getgroup(12), "12      ");
    EXPECT_EQ(getgroup(123456789), "123456789");
    EXPECT_EQ(getgroup(0), "0       ");
    reset_group_db();
    std::filesystem::remove(grp_path);
    // With the database reset and the file removed, gid 101 (SiteOps before) can only come back as
    // the padded number.
    EXPECT_EQ(getgroup(101), "101     ");
}

TEST_F(GroupDb, GetgroupidStopsAtALineThatDoesNotParse) {
    write_groups(kRealistic);
    auto e = getgroupid(300);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "Staff");
    // getgroupid reads the file in order and gives up at "Broken:no gid::". Imported, gid 250,
    // comes after that line and is not found, although load_groups reads it.
    EXPECT_FALSE(getgroupid(250).has_value()); // behind the broken line
    EXPECT_FALSE(getgroupid(999).has_value());
}

TEST_F(GroupDb, LockRules) {
    write_groups(kRealistic);
    std::string lock = grp_path + ".lock";
    ASSERT_EQ(gr_lock(), 1);
    // The lock file holds this process's pid in decimal.
    EXPECT_EQ(read_file(lock), std::to_string(getpid()));
    EXPECT_EQ(gr_lock(), 1); // held already
    EXPECT_FALSE(std::filesystem::exists(grp_path + "." + std::to_string(getpid())));
    EXPECT_EQ(gr_unlock(), 1);
    EXPECT_FALSE(std::filesystem::exists(lock));

    // A live holder keeps the lock; an unreadable one is refused.
    write_file(lock, std::to_string(getppid()));
    EXPECT_EQ(gr_lock(), 0);
    EXPECT_EQ(errno, EEXIST);
    // Content that is not a pid gives EINVAL rather than counting as a stale lock.
    write_file(lock, "junk");
    EXPECT_EQ(gr_lock(), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(std::filesystem::exists(grp_path + "." + std::to_string(getpid())));

    // A holder that is gone is replaced.
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    write_file(lock, std::to_string(child));
    EXPECT_EQ(gr_lock(), 1);
    EXPECT_EQ(read_file(lock), std::to_string(getpid()));
    EXPECT_EQ(gr_unlock(), 1);
}

TEST_F(GroupDb, FailedOpenReleasesTheLock) {
    // Without a group file open_files returns 1 and logs, and the lock it took must be gone.
    EXPECT_EQ(open_files(), 1); // no group file
    EXPECT_NE(error_log().find("Unable to open group file"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(grp_path + ".lock"));

    write_groups(kRealistic);
    // The parent's pid keeps the lock held, so open_files now fails at locking instead.
    write_file(grp_path + ".lock", std::to_string(getppid()));
    EXPECT_EQ(open_files(), 1);
    EXPECT_NE(error_log().find("Unable to lock group file"), std::string::npos);
}

} // namespace
} // namespace brivex
