// Per-group files: reader and writer, load and write with their lock, the
// no-lost-update guarantee across processes, and the lookups built on them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "group_support.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"
#include "userdb/userrec.hpp"

namespace brivex {
namespace {

using test::read_file;
using test::write_file;

// Each parse starts from a fresh grouprec, so missing lines leave its defaults.
grouprec parsed(const std::string& text) {
    grouprec g;
    parse_groupfile(text, g);
    return g;
}

// slots defaults to -1 and the other limits to 0.
TEST(GroupRecord, DefaultsWhenLinesAreMissing) {
    grouprec g = parsed("GROUP Staff\nGROUPNFO x\n");
    EXPECT_EQ(g.slots, -1);
    EXPECT_EQ(g.leech_slots, 0);
    EXPECT_EQ(g.allot_slots, 0);
    EXPECT_EQ(g.max_allot_size, 0u);
    EXPECT_EQ(g.max_logins, 0);
}

// The cases pin down these rules. Runs of blanks and tabs collapse to one blank. A "#" remark is
// cut from GROUP. Lines starting with "#", unknown keywords and lower-case keywords are ignored.
// Missing or non-numeric SLOTS values keep their defaults. 99999 slots, a negative maximum and
// SIMULT 70000 count as out of range and keep the defaults. Numbers past the fourth are ignored,
// and a carriage return inside text becomes a blank.
TEST(GroupRecord, ReaderRules) {
    struct Case {
        const char* text;
        const char* comment;
        const char* description;
        int slots, leech, allot;
        unsigned max_allot;
        int logins;
    } cases[] = {
        {"GROUPNFO   three   little\twords  \n", "", "three little words", -1, 0, 0, 0, 0},
        {"GROUP Added by root # a remark\n", "Added by root", "", -1, 0, 0, 0, 0},
        {"# GROUP hidden\n\nUNKNOWN 1 2\ngroup lower case\n", "", "", -1, 0, 0, 0, 0},
        {"SLOTS 5 -1 -2 1048576\nSIMULT 3\n", "", "", 5, -1, -2, 1048576, 3},
        {"SLOTS 7\n", "", "", 7, 0, 0, 0, 0},                      // missing numbers keep defaults
        {"  SLOTS\t2\t3 \n", "", "", 2, 3, 0, 0, 0},
        {"SLOTS x 4 y 9\n", "", "", -1, 4, 0, 9, 0},               // non-numbers keep defaults
        {"SLOTS 99999 1 1 -5\nSIMULT 70000\n", "", "", -1, 1, 1, 0, 0}, // out of range
        {"SLOTS 1 2 3 4 5 6 7 8 9\n", "", "", 1, 2, 3, 4, 0},
        {"SIMULT 4x\nSLOTS 0\n", "", "", 0, 0, 0, 0, 0},
        {"GROUP\nGROUPNFO\n", "", "", -1, 0, 0, 0, 0},
        {"GROUPNFO a\rb\n", "", "a b", -1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        grouprec g = parsed(c.text);
        EXPECT_EQ(field_view(g.comment), c.comment) << c.text;
        EXPECT_EQ(field_view(g.description), c.description) << c.text;
        EXPECT_EQ(g.slots, c.slots) << c.text;
        EXPECT_EQ(g.leech_slots, c.leech) << c.text;
        EXPECT_EQ(g.allot_slots, c.allot) << c.text;
        EXPECT_EQ(g.max_allot_size, c.max_allot) << c.text;
        EXPECT_EQ(g.max_logins, c.logins) << c.text;
    }
}

TEST(GroupRecord, LongTextsAreCutToTheirFields) {
    std::string words;
    // Forty repeats of "abcdefgh" plus two blanks make 400 characters before collapsing.
    for (int i = 0; i < 40; ++i) words += "abcdefgh  ";
    grouprec g = parsed("GROUP " + words + "\nGROUPNFO " + std::string(500, 'n') + "\n");
    // Collapsed to 9-character steps, so the cut at 63 ends on a blank that goes too.
    EXPECT_EQ(field_view(g.comment).size(), 62u);
    // Collapsed, the text is "abcdefgh " repeated. The 63-character field holds 7 × 9 = 63
    // characters, whose final blank is trimmed, leaving 62 ending in h.
    EXPECT_EQ(field_view(g.comment).back(), 'h');
    // The blank-free description is simply cut to 63 characters.
    EXPECT_EQ(field_view(g.description), std::string(63, 'n'));
    // Binary bytes do not upset the reader.
    std::string binary("SLOTS 3\0\xff\x01 9\nSIMULT 2\n", 23);
    grouprec b = parsed(binary);
    EXPECT_EQ(b.slots, -1); // "3\0\xff\x01" is no number
    // The token after the binary bytes still fills the second SLOTS value, and the next line is
    // read normally.
    EXPECT_EQ(b.leech_slots, 9);
    EXPECT_EQ(b.max_logins, 2);
}

TEST(GroupRecord, WriterFormat) {
    grouprec g;
    copy_field(g.name, "Staff");
    g.slots = 4;
    g.leech_slots = -1;
    g.allot_slots = -2;
    // 4000000000 exceeds the int range but fits the unsigned field and is written in full.
    g.max_allot_size = 4000000000u;
    copy_field(g.description, "The staff");
    g.max_logins = 3;
    // Lines come out in the order GROUP, SLOTS, GROUPNFO, SIMULT, and all four SLOTS numbers are
    // written.
    EXPECT_EQ(format_groupfile(g), "GROUP Staff\nSLOTS 4 -1 -2 4000000000\nGROUPNFO The staff\nSIMULT 3\n");
    // A comment can never start a line of its own.
    copy_field(g.comment, "Added by x\nSLOTS -1 -1 -1 0");
    // The newline in the comment must not survive as a line break, so no SLOTS line can be
    // injected.
    EXPECT_EQ(format_groupfile(g).find("\nSLOTS -1"), std::string::npos);
    // Reading back gives the real 4, not the -1 from the comment text.
    EXPECT_EQ(parsed(format_groupfile(g)).slots, 4);
}

class GroupFiles : public test::GroupSite {
protected:
    void SetUp() override {
        GroupSite::SetUp();
        // lock_groupfile accepts only names listed here with exactly this spelling, so the groups
        // under test must appear in this database.
        write_file(grp_path, "NoGroup:Users without a group:100:\nStaff::300:\nCounter:c:301:\nEmpty:e:302:\n");
        ASSERT_EQ(load_groups(), 1);
    }
    // Path of a group's own file in the test's groups directory; lock() appends ".lock".
    std::string path(const char* name) const { return groups_dir() + "/" + name; }
    std::string lock(const char* name) const { return path(name) + ".lock"; }
};

TEST_F(GroupFiles, RoundTripOfARealisticFile) {
    const std::string text =
        "# Staff of the site\n"
        "GROUP Added by root\n"
        "SLOTS 10 2 -1 512000\n"
        "GROUPNFO People who run the site\n"
        "SIMULT 4\n";
    // The leading comment line is not kept by the rewrite below.
    write_file(path("Staff"), text);
    // Success is 0. The shared gf record is filled and the lock, holding our pid, stays in place.
    ASSERT_EQ(lockload_groupfile("Staff"), 0);
    EXPECT_EQ(field_view(gf.name), "Staff");
    EXPECT_EQ(field_view(gf.comment), "Added by root");
    EXPECT_EQ(gf.slots, 10);
    EXPECT_EQ(gf.max_allot_size, 512000u);
    EXPECT_EQ(gf.max_logins, 4);
    EXPECT_EQ(read_file(lock("Staff")), std::to_string(getpid()));

    // A copy is kept so the reload can show that only slots changed.
    grouprec before = gf;
    gf.slots = 9;
    // update_groupfile writes gf and releases the lock.
    ASSERT_EQ(update_groupfile(gf), 0);
    EXPECT_FALSE(std::filesystem::exists(lock("Staff")));
    EXPECT_EQ(read_file(path("Staff")),
              "GROUP Added by root\nSLOTS 9 2 -1 512000\nGROUPNFO People who run the site\nSIMULT 4\n");

    ASSERT_EQ(load_groupfile("Staff"), 0);
    EXPECT_EQ(gf.slots, 9);
    EXPECT_EQ(gf.leech_slots, before.leech_slots);
    EXPECT_EQ(gf.allot_slots, before.allot_slots);
    EXPECT_EQ(field_view(gf.description), field_view(before.description));
    // Nothing but the group file is left in the directory.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(groups_dir())) {
        EXPECT_EQ(e.path().filename(), "Staff");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(GroupFiles, NewFileGetsRootAnd0644AndEmptyCommentGivesTheName) {
    grouprec g;
    copy_field(g.name, "Staff");
    // The lock is taken on a group with no file yet, and the update then creates it.
    ASSERT_EQ(lock_groupfile("Staff"), 0);
    ASSERT_EQ(update_groupfile(g), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("Staff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A new file is owned by uid and gid 0.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    ASSERT_EQ(load_groupfile("Staff"), 0);
    // g had an empty comment, and the reload shows the group name in its place.
    EXPECT_EQ(field_view(gf.comment), "Staff");
}

TEST_F(GroupFiles, WeakPermissionsAreRaisedAndLogged) {
    write_file(path("Staff"), "GROUP x\n");
    // 0600 lacks the read bits for group and others that 0644 sets.
    chmod(path("Staff").c_str(), 0600);
    ASSERT_EQ(lockload_groupfile("Staff"), 0);
    ASSERT_EQ(update_groupfile(gf), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("Staff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The log gives the old mode in octal.
    EXPECT_NE(error_log().find("Permissions on groupfile " + path("Staff") + " were 600 instead of 644 or better"),
              std::string::npos);

    // Stronger bits are kept.
    chmod(path("Staff").c_str(), 0664);
    ASSERT_EQ(lockload_groupfile("Staff"), 0);
    ASSERT_EQ(update_groupfile(gf), 0);
    ASSERT_EQ(stat(path("Staff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(GroupFiles, TargetThatIsNoRegularFileIsRefused) {
    // A directory takes the place of the group file.
    std::filesystem::create_directories(path("Staff"));
    ASSERT_EQ(lock_groupfile("Staff"), 0);
    grouprec g;
    copy_field(g.name, "Staff");
    // update_groupfile returns 1 on failure and logs the reason.
    EXPECT_EQ(update_groupfile(g), 1);
    EXPECT_NE(error_log().find("Error: groupfile " + path("Staff") + " is not a regular file"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(lock("Staff"))); // released on failure too
    EXPECT_TRUE(std::filesystem::is_directory(path("Staff")));
}

TEST_F(GroupFiles, LoadFailures) {
    // Loading a missing file returns 1 and logs, yet gf is reset to the requested name with
    // default limits.
    EXPECT_EQ(load_groupfile("Staff"), 1);
    EXPECT_NE(error_log().find("Err: Groupfile for Staff could not be opened."), std::string::npos);
    EXPECT_EQ(field_view(gf.name), "Staff");
    EXPECT_EQ(gf.slots, -1);

    write_file(path("Empty"), "");
    // An empty file is a failure too, not a record of defaults.
    EXPECT_EQ(load_groupfile("Empty"), 1);

    // Names that would leave the groups directory are never read.
    write_file(area.path() + "/secret", "GROUP secret\nSLOTS 77\n");
    for (const char* bad : {"../secret", "a/b", "..", ".", "", "x.lock", "-x"}) {
        EXPECT_EQ(load_groupfile(bad), 1) << bad;
        EXPECT_NE(gf.slots, 77) << bad;
        // The lock refuses the same names.
        EXPECT_EQ(lock_groupfile(bad), 1) << bad;
    }
}

TEST_F(GroupFiles, LockNeedsAGroupOfExactlyThatName) {
    // Case matters here, unlike in gr_locate. A name absent from the database is refused as well,
    // and neither attempt creates a lock file.
    EXPECT_EQ(lock_groupfile("staff"), 1);
    EXPECT_EQ(lock_groupfile("Nobody"), 1);
    EXPECT_FALSE(std::filesystem::exists(lock("staff")));
    ASSERT_EQ(lock_groupfile("Staff"), 0);
    // Taking a lock this process already holds succeeds again.
    EXPECT_EQ(lock_groupfile("Staff"), 0); // held already
    EXPECT_EQ(unlock_groupfile("Staff"), 0);
    EXPECT_FALSE(std::filesystem::exists(lock("Staff")));

    // Another process's lock is not ours to remove.
    write_file(lock("Staff"), std::to_string(getppid()));
    EXPECT_EQ(unlock_groupfile("Staff"), 1);
    EXPECT_TRUE(std::filesystem::exists(lock("Staff")));
}

TEST_F(GroupFiles, LockOfAVanishedHolderIsForcedAfterAboutFourSeconds) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    // The child has been reaped, so the pid in the lock names no running process.
    write_file(lock("Staff"), std::to_string(child));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(lock_groupfile("Staff"), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The forced takeover must come after more than three and fewer than six seconds.
    EXPECT_GT(waited, 3.0);
    EXPECT_LT(waited, 6.0);
    EXPECT_EQ(read_file(lock("Staff")), std::to_string(getpid()));
    EXPECT_NE(error_log().find(" --> WARNING: Forcing unlock for group Staff! <--- "), std::string::npos);
    EXPECT_EQ(unlock_groupfile("Staff"), 0);
}

TEST_F(GroupFiles, LiveHolderIsWaitedFor) {
    // A live holder that lets go after a second: the waiter takes over then, without
    // forcing anything.
    pid_t child = fork();
    // The child renames a temporary file onto the lock, so the lock never appears without its pid.
    // It then holds the lock for one second and removes it.
    if (child == 0) {
        std::string me = std::to_string(getpid());
        write_file(lock("Staff") + ".tmp", me);
        std::filesystem::rename(lock("Staff") + ".tmp", lock("Staff"));
        sleep(1);
        std::filesystem::remove(lock("Staff"));
        _exit(0);
    }
    ASSERT_GT(child, 0);
    while (!std::filesystem::exists(lock("Staff"))) usleep(10000);
    ASSERT_EQ(lock_groupfile("Staff"), 0);
    EXPECT_EQ(read_file(lock("Staff")), std::to_string(getpid()));
    EXPECT_EQ(error_log().find("Forcing unlock"), std::string::npos);
    EXPECT_EQ(unlock_groupfile("Staff"), 0);
    waitpid(child, nullptr, 0);
}

TEST_F(GroupFiles, NoUpdateIsLostBetweenProcesses) {
    write_file(path("Counter"), "GROUP Counter\nSLOTS -1 0 0 0\nGROUPNFO counts\nSIMULT 0\n");
    // 20 processes × 50 locked read-modify-write rounds must leave max_allot_size at exactly 1000.
    constexpr int kProcs = 20, kRounds = 50;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // The alarm kills a child stuck on the lock, so waitpid reports a failure instead of
            // blocking forever.
            alarm(120);
            for (int i = 0; i < kRounds; ++i) {
                // Exit code 1 marks a failed lock or load, and 2 a failed write.
                if (lockload_groupfile("Counter") != 0) _exit(1);
                gf.max_allot_size += 1;
                if (update_groupfile(gf) != 0) _exit(2);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    ASSERT_EQ(load_groupfile("Counter"), 0);
    // Any lost update would leave the count under 1000.
    EXPECT_EQ(gf.max_allot_size, static_cast<uint32_t>(kProcs * kRounds));
    // The other fields must survive all 1000 rewrites.
    EXPECT_EQ(field_view(gf.description), "counts");
    EXPECT_FALSE(std::filesystem::exists(lock("Counter")));
    // Every holder let go in time, so no lock was ever forced.
    EXPECT_EQ(error_log().find("Forcing unlock"), std::string::npos);
}

class GroupLookups : public GroupFiles {
protected:
    void SetUp() override {
        GroupFiles::SetUp();
        // Staff allows 2 simultaneous logins, and NoGroup's 0 means no limit.
        write_file(path("Staff"), "GROUP Staff\nSIMULT 2\n");
        write_file(path("NoGroup"), "GROUP NoGroup\nSIMULT 0\n");
        // There are seven online records with pids 1000 to 1006: three in gid 300, three in gid
        // 100 and one in gid 0.
        const int gids[] = {300, 300, 300, 100, 100, 100, 0};
        for (size_t i = 0; i < std::size(gids); ++i) {
            onlinerec r{};
            r.process_id = static_cast<int>(1000 + i);
            r.group_id = gids[i];
            table.push_back(r);
        }
        // The lookups read the table through these globals, and TearDown clears them before the
        // vector is destroyed.
        online = table.data();
        max_users = static_cast<int>(table.size());
        PID = 0;
    }
    void TearDown() override {
        online = nullptr;
        max_users = 0;
        PID = -1;
        GroupFiles::TearDown();
    }
    std::vector<onlinerec> table;
};

TEST_F(GroupLookups, Maxingroup) {
    EXPECT_EQ(maxingroup(300, "Staff"), 2); // three online, less this one, reach 2
    table[2].group_id = 5;
    EXPECT_EQ(maxingroup(300, "Staff"), 0); // two online, less this one: 1
    EXPECT_EQ(maxingroup(100, "NoGroup"), 0); // no limit
    // A group without a file gives 0.
    EXPECT_EQ(maxingroup(300, "Missing"), 0);
}

TEST_F(GroupLookups, IsGadminOf) {
    // Couriers gets a file with SLOTS 3. Ghost is added to the database only, with no file.
    write_file(path("Couriers"), "GROUP Couriers\nSLOTS 3\n");
    write_file(grp_path, read_file(grp_path) + "Couriers:c:303:\nGhost:g:304:\n");
    ASSERT_EQ(load_groups(), 1);

    // Each group_slots holds a flag string, group names and per-group admin marks, the shape
    // slots_of builds from a userrec below. admin marks Couriers and Ghost.
    group_slots admin{"23", {"Staff", "Couriers", "Ghost"}, {0, 1, 1}};
    group_slots plain{"3", {"Staff", "Couriers"}, {1, 1}};
    group_slots in_staff{"", {"Staff"}, {}};
    group_slots in_couriers{"", {"NoGroup", "Couriers"}, {}};
    group_slots in_ghost{"", {"Ghost"}, {}};
    group_slots no_groups{"", {}, {}};

    struct Case {
        const group_slots* admin;
        const group_slots* user;
        int mode;
        int expected;
    } cases[] = {
        {&plain, &in_couriers, 0, -1}, {&plain, &in_couriers, 1, -1},
        {&admin, &in_staff, 0, 0},     // member without admin marker
        {&admin, &in_couriers, 0, 1},  {&admin, &no_groups, 0, 0},
        {&admin, &in_staff, 1, 0},
        {&admin, &in_couriers, 2, 0},  // primary group is NoGroup
        {&admin, &no_groups, 2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_gadmin_of(*c.admin, *c.user, c.mode), c.expected) << "mode " << c.mode;
    // None of these cases leaves a lock on Couriers, not even the successful mode 0 check.
    EXPECT_FALSE(std::filesystem::exists(lock("Couriers")));

    // Mode 1 locks and loads the shared group.
    EXPECT_EQ(is_gadmin_of(admin, in_couriers, 1), 1);
    EXPECT_EQ(field_view(gf.name), "Couriers");
    EXPECT_EQ(gf.slots, 3);
    // After a mode 1 success the lock stays held for the caller, so it is released by hand.
    EXPECT_TRUE(std::filesystem::exists(lock("Couriers")));
    EXPECT_EQ(unlock_groupfile("Couriers"), 0);

    // A group without a file: 2, and no lock is left behind.
    EXPECT_EQ(is_gadmin_of(admin, in_ghost, 1), 2);
    EXPECT_FALSE(std::filesystem::exists(lock("Ghost")));

    // Mode 2: the administrator's own group, or any primary group for a non-admin.
    group_slots couriers_first{"", {"Couriers", "Staff"}, {}};
    // Couriers is the user's primary group and the admin marks it, so mode 2 succeeds and locks
    // it.
    EXPECT_EQ(is_gadmin_of(admin, couriers_first, 2), 1);
    EXPECT_EQ(unlock_groupfile("Couriers"), 0);
    // plain is no admin, so mode 2 loads and locks the user's primary group, Staff.
    EXPECT_EQ(is_gadmin_of(plain, in_staff, 2), 1);
    EXPECT_EQ(field_view(gf.name), "Staff");
    EXPECT_EQ(unlock_groupfile("Staff"), 0);
    // Mode 2 gives 3 when the group has no file, or when the user has no group at all.
    EXPECT_EQ(is_gadmin_of(admin, in_ghost, 2), 3);
    EXPECT_EQ(is_gadmin_of(plain, no_groups, 2), 3);
}

TEST_F(GroupLookups, IsGadminOfUserRecords) {
    auto admin = std::make_unique<userrec>();
    auto user = std::make_unique<userrec>();
    copy_field(admin->flags, "12");
    copy_field(admin->groups[0], "NoGroup");
    copy_field(admin->groups[1], "Staff");
    admin->gadmin[1] = 1;
    copy_field(user->groups[0], "NoGroup");
    // The user's only group is NoGroup, which the admin does not mark.
    EXPECT_EQ(is_gadmin_of(*admin, *user, 0), 0);
    copy_field(user->groups[3], "Staff"); // past an empty slot: every slot counts
    EXPECT_EQ(is_gadmin_of(*admin, *user, 0), 1);
    copy_field(admin->flags, "1");
    EXPECT_EQ(is_gadmin_of(*admin, *user, 0), -1);
    // slots_of copies the record's groups and admin marks index for index.
    group_slots s = slots_of(*admin);
    EXPECT_EQ(s.groups[1], "Staff");
    EXPECT_EQ(s.admin[1], 1);
}

} // namespace
} // namespace brivex
