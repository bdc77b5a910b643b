// Access lists, path rules, private paths, hidden and unretrievable files, the
// upload-name filter, group-name lookups and the hidden-user test of the online table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "config/config.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/strings_file.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"
#include "userdb/groups.hpp"
#include "userdb/userrec.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

using test::DataArea;
using test::FakeControl;
using test::TempDir;
using test::write_file;

// Clears the record first, so flags or groups left by an earlier test are gone. Given groups fill
// slots from 0, and the first slot left empty ends the list. set_field truncates to the field
// size, so a 24-character name fills `name` with no NUL.
void make_user(userrec& u, const std::string& name, const std::string& flags, std::vector<std::string> groups,
               std::vector<std::string> private_groups = {}) {
    clear_user_struct(&u);
    set_field(u.name, name);
    set_field(u.flags, flags);
    for (size_t i = 0; i < groups.size(); ++i) set_field(u.groups[i], groups[i]);
    for (size_t i = 0; i < private_groups.size(); ++i) set_field(u.private_groups[i], private_groups[i]);
}

// Each test starts from an empty access configuration, cleared user globals, an empty reply buffer
// and no message strings. The group file path is saved and pointed into the data area before the
// group database is reset, so group lookups read the file a test writes there. bob, the current
// user `uf`, is the subject of every check that takes no record.
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        cleanup_acl();
        reset_userdb_state();
        reset_reply_state();
        strings_store.clear();
        // Restored in TearDown, so the global group path outlives the fixture unchanged.
        saved_grp_ = grp_path;
        grp_path = area.path() + "/etc/group";
        reset_group_db();
        // The users directory must exist for HiddenTest's user files, which the hidden-user hook
        // looks up by name.
        std::filesystem::create_directories(area.path() + "/users");
        // bob: site operator with the nuke flag, a courier, privately on the staff.
        make_user(uf, "bob", "1A", {"couriers", "friends"}, {"staff"});
    }
    void TearDown() override {
        cleanup_acl();
        reset_userdb_state();
        reset_reply_state();
        strings_store.clear();
        reset_group_db();
        grp_path = saved_grp_;
        // HiddenTest installs this hook. Clearing it keeps later tests from calling into a fixture
        // that is gone.
        online_hidden_from_viewer = nullptr;
    }
    // cleanup_acl runs before each load because several tests call config more than once, and the
    // old lines must not stay in the walk. readacl returns 1 when the file was read.
    void config(const std::string& text) {
        cleanup_acl();
        write_file(dir / "brivex.conf", text);
        ASSERT_EQ(readacl(dir / "brivex.conf"), 1);
    }
    // Registers a numbered message. Number 22 is the access refusal text, and 50 and 51 are the
    // upload-filter texts; the `%s` in those becomes the path.
    void add_string(int number, std::vector<std::string> lines) {
        strings_store.push_back(StringRecord{number, std::move(lines)});
    }

    DataArea area;
    TempDir dir;
    FakeControl ctl;

private:
    std::string saved_grp_;
};

// --- has_access ----------------------------------------------------------------

struct ListCase {
    const char* list;
    // Expected has_access results for bob (the current user) and for a separate record ann.
    int bob; // bob: name bob, flags 1A, groups couriers friends, private group staff
    int ann; // ann: flags 3, group friends, nothing private
};

class AccessListTest : public AccessTest, public ::testing::WithParamInterface<ListCase> {};

// Builds one line "-nuke <list>" and checks both users quietly: the second argument 1 suppresses
// any reply, so output must stay empty. ann is checked through has_access_for with her own record,
// leaving `uf` untouched.
TEST_P(AccessListTest, FirstMatchingTermDecides) {
    const ListCase& c = GetParam();
    config(std::string("-nuke ") + c.list + "\n");
    EXPECT_EQ(has_access("-nuke", 1), c.bob) << c.list;
    userrec ann;
    make_user(ann, "ann", "3", {"friends"});
    EXPECT_EQ(has_access_for(ann, "-nuke", 1), c.ann) << c.list;
    EXPECT_TRUE(ctl.output.empty());
}

// Exactly the size of userrec::name, so set_field leaves that field without a terminating NUL.
const std::string kLongName(24, 'n');

// Traced examples follow. For "!-ann -ann *", bob matches neither ann term but matches "*", giving
// 1; ann hits "!-ann" first, giving 0. For "* !-bob", "*" comes first and admits bob. "=staff"
// admits bob through his private group. "-bo" and "-BOB" show that names must match whole and with
// the same case.
INSTANTIATE_TEST_SUITE_P(
    Terms, AccessListTest,
    ::testing::Values(ListCase{"*", 1, 1}, ListCase{"-bob", 1, 0}, ListCase{"-ann", 0, 1},
                      ListCase{"-bo", 0, 0}, ListCase{"-bobby", 0, 0}, ListCase{"-BOB", 0, 0},
                      ListCase{"!-bob *", 0, 1}, ListCase{"* !-bob", 1, 1}, ListCase{"!-ann -ann *", 1, 0},
                      ListCase{"=couriers", 1, 0}, ListCase{"=friends", 1, 1}, ListCase{"=staff", 1, 0},
                      ListCase{"!=staff *", 0, 1}, ListCase{"=nobody", 0, 0},
                      // Flag characters match by type: 1 is the site operator, 3 glock.
                      ListCase{"1", 1, 0}, ListCase{"3", 0, 1}, ListCase{"A", 1, 0}, ListCase{"B", 0, 0},
                      ListCase{"!1 *", 0, 1},
                      // 0 is outside the flag table; neither holds such a character.
                      ListCase{"0", 0, 0},
                      // Bare prefixes name nobody; "!" with nothing after it neither.
                      ListCase{"- =", 0, 0}, ListCase{"! -bob", 1, 0}, ListCase{"!", 0, 0},
                      // Nothing matches: refused.
                      ListCase{"-carl =couriers2 2", 0, 0}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return "case" + std::to_string(p.index); });

// The flag term 0 has no type, so it matches by character: "1Z" holds a character outside the
// table and is admitted, while "1A" is not.
TEST_F(AccessTest, CharacterOutsideFlagTableMatchesHoldersOfSuchCharacters) {
    config("-x 0\n");
    set_field(uf.flags, "1Z"); // Z carries no type
    EXPECT_EQ(has_access("-x", 1), 1);
    set_field(uf.flags, "1A");
    EXPECT_EQ(has_access("-x", 1), 0);
}

// A name term is compared over its first 24 characters, so "-b" and "-d" still match despite the
// text after them, and "-c", which differs at the 24th character, does not. A group term of 16 g's
// is refused against the full 15-character slot.
TEST_F(AccessTest, NamesCompareTheirFirst24Characters) {
    set_field(uf.name, kLongName); // fills the field, no NUL
    set_field(uf.groups[0], std::string(15, 'g'));
    config("-a -" + kLongName + "\n"
           "-b -" + kLongName + "EXTRA\n"
           "-c -" + std::string(23, 'n') + "m\n"
           "-d -" + kLongName + std::string(300, 'x') + "\n"
           "-e =" + std::string(15, 'g') + "\n"
           "-f =" + std::string(16, 'g') + "\n");
    EXPECT_EQ(has_access("-a", 1), 1);
    EXPECT_EQ(has_access("-b", 1), 1);
    EXPECT_EQ(has_access("-c", 1), 0);
    EXPECT_EQ(has_access("-d", 1), 1);
    EXPECT_EQ(has_access("-e", 1), 1);
    EXPECT_EQ(has_access("-f", 1), 0);
}

// The third argument is the position of the first term in the line. At 1 the message path is
// skipped; at 0 it is read as a term that admits nobody. getaclentry advances `cursor` through
// lines of one keyword, so its second call yields the bob line. Position 3 is past that line's
// words, and no terms means refusal.
TEST_F(AccessTest, FirstPositionAndExplicitLine) {
    config("welcome_msg /text/a.msg -ann\n"
           "welcome_msg /text/b.msg -bob\n");
    EXPECT_EQ(has_access("welcome_msg", 1, 1), 0); // first line, from argument 1
    EXPECT_EQ(has_access("welcome_msg", 1, 0), 0); // "/text/a.msg" is no term that admits bob
    aclentry* cursor = nullptr;
    getaclentry("welcome_msg", cursor);
    const aclentry* second = getaclentry("welcome_msg", cursor);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(has_access("welcome_msg", 1, 1, second), 1);
    EXPECT_EQ(has_access("welcome_msg", 1, 3, second), 0); // past the end: no terms
}

// A refusal replies with message 22 under code 200 only when the quiet argument is 0. A keyword
// with no line at all is refused in the same way.
TEST_F(AccessTest, RefusalRepliesUnlessQuiet) {
    add_string(22, {"Not for you."});
    config("-nuke -ann\n-wipe *\n");
    EXPECT_EQ(has_access("-nuke", 1), 0);
    EXPECT_EQ(has_access("-wipe", 0), 1);
    EXPECT_EQ(ctl.output, "");
    EXPECT_EQ(has_access("-nuke", 0), 0);
    EXPECT_EQ(ctl.output, "200 Not for you.\r\n");
    ctl.output.clear();
    // No line at all: refused, and answered unless quiet.
    EXPECT_EQ(has_access("-undupe", 1), 0);
    EXPECT_EQ(ctl.output, "");
    EXPECT_EQ(has_access("-undupe", 0), 0);
    EXPECT_EQ(ctl.output, "200 Not for you.\r\n");
}

// The ad file is named after the keyword without its leading dash. Its lines become "200-"
// continuation lines. With no message 22 registered, the final line carries only the code and
// blanks.
TEST_F(AccessTest, RefusalShowsTheKeywordsAdFile) {
    write_file(area.path() + "/misc/ad/nuke", "Nuking is for staff.\n");
    config("-nuke -ann\n");
    EXPECT_EQ(has_access("-nuke", 0), 0);
    EXPECT_EQ(ctl.output, "200- Nuking is for staff.\r\n200  \r\n");
}

// has_access_user returns 1 for rejected and judges only name and "*" terms. So "=staff 1 A"
// rejects bob even though he is in staff and holds both flags. "!* -bob" exempts everyone at its
// first term.
TEST_F(AccessTest, UserRejectListTakesNamesAndStarOnly) {
    struct Case {
        const char* list;
        const char* name;
        int rejected;
    } cases[] = {
        {"-bob", "bob", 1},     {"-bob", "bobby", 0},     {"-bob", "Bob", 0},
        {"!-bob *", "bob", 0},  {"!-bob *", "ann", 1},    {"* !-bob", "bob", 1},
        {"=staff 1 A", "bob", 0}, {"=staff *", "bob", 1}, {"!* -bob", "bob", 0},
    };
    // The configuration is reloaded for each case, so each list is the only deny_users line.
    for (const Case& c : cases) {
        config(std::string("deny_users ") + c.list + "\n");
        EXPECT_EQ(has_access_user("deny_users", c.name), c.rejected) << c.list << " / " << c.name;
    }
    // Only the first line counts; no line rejects nobody.
    config("deny_users -ann\ndeny_users -bob\n");
    EXPECT_EQ(has_access_user("deny_users", "bob"), 0);
    EXPECT_EQ(has_access_user("no_such_list", "bob"), 0);
    EXPECT_EQ(ctl.output, "");
}

// --- rights_check ----------------------------------------------------------------

TEST_F(AccessTest, UsernamePatternGrantsOwnDirectoryOnly) {
    // "[:username:]" stands for the current user's name and "[:groupname:]" for his group in slot
    // 0 only, so friends in slot 1 is refused. A trailing "*" also spans deeper directories, as
    // the deep/er case shows.
    config("download /site/private/[:username:]/* *\n"
           "download /site/groups/[:groupname:]/* *\n");
    EXPECT_EQ(rights_check("download", "/site/private/bob/file.zip", 0), 1);
    EXPECT_EQ(rights_check("download", "/site/private/bob/deep/er/file", 0), 1);
    EXPECT_EQ(rights_check("download", "/site/private/ann/file.zip", 0), 0);
    EXPECT_EQ(rights_check("download", "/site/private/bobby/file.zip", 0), 0);
    EXPECT_EQ(rights_check("download", "/site/groups/couriers/x", 0), 1);
    EXPECT_EQ(rights_check("download", "/site/groups/friends/x", 0), 0); // not his primary group
    EXPECT_EQ(rights_check("download", "/site/Private/bob/file.zip", 0), 0); // case respected
}

// The first line whose path matches decides, even when its list refuses. bob is stopped on
// incoming by the "-ann" line and never reaches the "*" line. ann, put into `uf` after bob is
// saved with copy_user, shows the reverse. copy_user restores bob afterwards.
TEST_F(AccessTest, FirstMatchingPathLineDecidesEvenWhenItRefuses) {
    config("upload /site/incoming/* -ann\n"
           "upload /site/incoming/* *\n"
           "upload /site/* -bob\n");
    EXPECT_EQ(rights_check("upload", "/site/incoming/x.zip", 0), 0);
    EXPECT_EQ(rights_check("upload", "/site/other/x.zip", 0), 1);
    userrec saved;
    copy_user(&saved, &uf);
    make_user(uf, "ann", "3", {"friends"});
    EXPECT_EQ(rights_check("upload", "/site/incoming/x.zip", 0), 1);
    EXPECT_EQ(rights_check("upload", "/site/other/x.zip", 0), 0);
    copy_user(&uf, &saved);
    EXPECT_EQ(ctl.output, "");
}

// The third argument chooses the tested text. 0 uses the path as given, 2 appends "/", and 1 takes
// the directory part up to and including the last slash. A path with no slash has no directory
// part and is refused.
TEST_F(AccessTest, KindChoosesTheTestedPath) {
    config("makedir /site/hidden/* *\n");
    struct Case {
        const char* path;
        int kind;
        int granted;
    } cases[] = {
        {"/site/hidden", 0, 0},      // the directory itself, unchanged
        {"/site/hidden", 2, 1},      // with "/" appended
        {"/site/hidden/file", 0, 1}, // below it
        {"/site/hidden/file", 1, 1}, // directory part "/site/hidden/"
        {"/site/hiddenfile", 1, 0},  // directory part "/site/"
        {"/site/hidden/a/b", 1, 1},
        {"noslash", 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rights_check("makedir", c.path, c.kind), c.granted) << c.path << " kind " << c.kind;
}

// A matching path line without an access list ends the walk with a refusal, so the later "*" line
// is never reached. A keyword with no lines is refused too.
TEST_F(AccessTest, PathLineWithoutAccessListEndsTheWalk) {
    config("rename /site/*\n"
           "rename /site/* *\n");
    EXPECT_EQ(rights_check("rename", "/site/x", 0), 0);
    EXPECT_EQ(rights_check("nostats", "/site/x", 0), 0); // no lines at all
}

// --- check_gpath ----------------------------------------------------------------------

TEST_F(AccessTest, PrivatePathHidesTheDirectoryAndBelowOnly) {
    config("privpath /site/staff =staff\n"
           "privpath /site/vault/ -carl\n"
           "privpath /site * \n");
    userrec saved;
    copy_user(&saved, &uf);
    make_user(uf, "ann", "3", {"friends"});
    struct Case {
        const char* path;
        int visible;
    } cases[] = {
        {"/site/staff", 0}, {"/site/staff/", 0}, {"/site/staff/x", 0}, {"/site/staffroom", 1},
        {"/site/vault", 0}, {"/site/vault/y", 0}, {"/site/vaults", 1},
        {"/site", 1},       {"/other/staff", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(check_gpath(c.path), c.visible) << c.path;
    copy_user(&uf, &saved);
    EXPECT_EQ(check_gpath("/site/staff/x"), 1); // bob is privately on the staff
    EXPECT_EQ(check_gpath("/site/vault/y"), 0);
}

// The walk stops at the first line with no access list, so the later "-carl" line never hides
// /site/staff.
TEST_F(AccessTest, PrivatePathWalkEndsAtLineWithoutAccessList) {
    config("privpath /site/early\n"
           "privpath /site/staff -carl\n");
    EXPECT_EQ(check_gpath("/site/staff"), 1);
}

// --- isgroup ----------------------------------------------------------------------

TEST_F(AccessTest, GroupLookupByCaseAndKind) {
    // Group file lines have the form name:description:gid:. privgroup lines define private groups
    // by their first word, and the bare "privgroup" line ends that list, so "After" is never
    // found.
    write_file(grp_path, "Staff::300:\nCouriers:Fast ones:301:\n");
    config("privgroup VIP Very important\n"
           "privgroup Hidden\n"
           "privgroup\n"
           "privgroup After the end\n");

    // The buffer is rewritten in place with the spelling found, so it needs room for the stored
    // name.
    char name[24] = "staff";
    // The return value means 1 for an ordinary group, 2 for a private one and 0 for none. The
    // second argument admits private groups. Without a record, names match regardless of case.
    EXPECT_EQ(isgroup(name, 0, 0, nullptr), 1);
    EXPECT_STREQ(name, "Staff"); // rewritten in the case found
    std::strcpy(name, "vip");
    EXPECT_EQ(isgroup(name, 0, 0, nullptr), 0); // private groups not admitted
    EXPECT_EQ(isgroup(name, 1, 0, nullptr), 2);
    EXPECT_STREQ(name, "VIP");
    std::strcpy(name, "After");
    EXPECT_EQ(isgroup(name, 1, 0, nullptr), 0); // past the line without a name
    std::strcpy(name, "nope");
    EXPECT_EQ(isgroup(name, 1, 0, nullptr), 0);

    // With a record the comparison is exact.
    std::strcpy(name, "staff");
    EXPECT_EQ(isgroup(name, 1, 0, &uf), 0);
    std::strcpy(name, "Staff");
    EXPECT_EQ(isgroup(name, 1, 0, &uf), 1);
    std::strcpy(name, "vip");
    EXPECT_EQ(isgroup(name, 1, 0, &uf), 0);
    std::strcpy(name, "VIP");
    EXPECT_EQ(isgroup(name, 1, 0, &uf), 2);
}

// With the third argument set, a private group also requires "-chgrp-priv" access for the given
// record, or for `uf` when the record is null. bob passes, ann fails, and ann passes again once
// the check is off. An ordinary group ignores the right.
TEST_F(AccessTest, PrivateGroupRightComesFromChgrpPriv) {
    write_file(grp_path, "Staff::300:\n");
    config("privgroup VIP Very important\n-chgrp-priv -bob\n");
    char name[24] = "VIP";
    EXPECT_EQ(isgroup(name, 1, 1, nullptr), 2);
    userrec ann;
    make_user(ann, "ann", "3", {"friends"});
    EXPECT_EQ(isgroup(name, 1, 1, &ann), 0);
    EXPECT_EQ(isgroup(name, 1, 0, &ann), 2);
    make_user(uf, "ann", "3", {"friends"});
    EXPECT_EQ(isgroup(name, 1, 1, nullptr), 0);
    // The right only matters for private groups.
    std::strcpy(name, "Staff");
    EXPECT_EQ(isgroup(name, 1, 1, &ann), 1);
    EXPECT_EQ(ctl.output, "");
}

// --- check_lfile, check_noretrieve --------------------------------------------------

TEST_F(AccessTest, HiddenFilesByDirectoryPrefixAndPattern) {
    // Each hidden_files line is a directory prefix followed by shell-style name patterns. The
    // directory is matched as a plain text prefix, so "/siteX" counts as "/site". The bare line
    // ends the walk, so the "/" line never hides "visible". check_lfile returns 1 for visible.
    config("hidden_files /site .message *.nfo [a-c]*.tmp\n"
           "hidden_files /other secret\n"
           "hidden_files\n"
           "hidden_files / visible\n");
    struct Case {
        const char* name;
        const char* dir;
        int visible;
    } cases[] = {
        {".message", "/site/x", 0},   {"rel.nfo", "/site", 0},    {"b1.tmp", "/site/a/b", 0},
        {"d1.tmp", "/site", 1},       {".hidden.nfo", "/site", 1}, // "*" does not take a leading dot
        {"rel.nfo", "/siteX", 0},     // plain prefix of the directory text
        {"rel.nfo", "/pub", 1},       {"secret", "/other", 0},     {"secret", "/site", 1},
        {"visible", "/site", 1},      // after the line that ends the walk
    };
    for (const Case& c : cases) EXPECT_EQ(check_lfile(c.name, c.dir), c.visible) << c.name << " in " << c.dir;
}

TEST_F(AccessTest, NoretrieveNamesFilesExactly) {
    // Names are matched whole and with case. The empty line ends the walk, so "core" remains
    // retrievable.
    config("noretrieve passwd group\n"
           "noretrieve .ftpaccess\n"
           "noretrieve\n"
           "noretrieve core\n");
    EXPECT_EQ(check_noretrieve("passwd"), 0);
    EXPECT_EQ(check_noretrieve("group"), 0);
    EXPECT_EQ(check_noretrieve(".ftpaccess"), 0);
    EXPECT_EQ(check_noretrieve("passwd2"), 1);
    EXPECT_EQ(check_noretrieve("PASSWD"), 1);
    EXPECT_EQ(check_noretrieve("core"), 1);
}

// --- fn_check --------------------------------------------------------------------------

class FilterTest : public AccessTest {
protected:
    // Message 50 answers a name that fails the required expression, and 51 answers one that
    // matches a forbidden expression. Both print the full path, after the message file's lines
    // shown as "553-" continuations.
    void SetUp() override {
        AccessTest::SetUp();
        add_string(50, {"%s: bad file name."});
        add_string(51, {"%s: forbidden file name."});
        msg = area.path() + "/text/filter.msg";
        write_file(msg, "Allowed: letters, digits, . _ -\n");
    }
    std::string msg;
};

TEST_F(FilterTest, RequiredAndForbiddenExpressions) {
    // A path-filter line holds a group, a message file, one required expression and any number of
    // forbidden ones. Only the name after the last slash is tested. "bad name.zip" fails the
    // required expression because of its space; ".hidden" passes it but matches "^[.]".
    config("path-filter * " + msg + " ^[-A-Za-z0-9_.()]*$ ^[.] ^-\n");
    EXPECT_EQ(fn_check("/site/up/good-name_1.zip"), 1);
    EXPECT_EQ(ctl.output, "");

    EXPECT_EQ(fn_check("/site/up/bad name.zip"), 0);
    EXPECT_EQ(ctl.output, "553- Allowed: letters, digits, . _ -\r\n553 /site/up/bad name.zip: bad file name.\r\n");
    ctl.output.clear();

    EXPECT_EQ(fn_check("/site/up/.hidden"), 0);
    EXPECT_EQ(ctl.output, "553- Allowed: letters, digits, . _ -\r\n553 /site/up/.hidden: forbidden file name.\r\n");
    ctl.output.clear();

    EXPECT_EQ(fn_check("/site/-rf"), 0);
    EXPECT_NE(ctl.output.find("553 /site/-rf: forbidden file name."), std::string::npos);
    ctl.output.clear();

    // Only the name is tested: a dot in a directory is fine.
    EXPECT_EQ(fn_check("/site/.up/ok"), 1);
    EXPECT_EQ(fn_check("plain"), 1);
}

// An expression that does not compile refuses with a single "553" line. No message file lines and
// neither filter text appear. A broken forbidden expression, after a valid required one, refuses
// the same way.
TEST_F(FilterTest, BadExpressionRefusesWithCompilerMessage) {
    config("path-filter * " + msg + " ^[a-z\n");
    EXPECT_EQ(fn_check("/site/x"), 0);
    ASSERT_GE(ctl.output.size(), 5u);
    EXPECT_EQ(ctl.output.substr(0, 4), "553 ");
    EXPECT_EQ(ctl.output.find("553-"), std::string::npos); // no message file for this one
    EXPECT_EQ(ctl.output.find("bad file name"), std::string::npos);
    ctl.output.clear();

    config("path-filter * " + msg + " ^[a-z]*$ \\(\n");
    EXPECT_EQ(fn_check("/site/x"), 0);
    EXPECT_EQ(ctl.output.substr(0, 4), "553 ");
}

TEST_F(FilterTest, FirstApplicableLineDecidesByGroup) {
    // The bare path-filter line ends the walk, so nothing is filtered.
    config("path-filter\n"
           "path-filter * " + msg + " ^x\n");
    EXPECT_EQ(fn_check("/site/abc"), 1); // the empty line ended the walk

    // Lines for a group bob lacks, and lines with no expression, are skipped. The couriers line
    // therefore decides for bob: lowercase names pass and "ABC" fails.
    config("path-filter nogroup " + msg + " ^x\n"   // not his group: skipped
           "path-filter * " + msg + "\n"              // no expression: skipped
           "path-filter couriers " + msg + " ^[a-z]*$\n"
           "path-filter * " + msg + " ^x\n");
    EXPECT_EQ(fn_check("/site/abc"), 1);
    EXPECT_EQ(fn_check("/site/ABC"), 0);
    EXPECT_NE(ctl.output.find("553 /site/ABC: bad file name."), std::string::npos);

    // For a user outside couriers the last line applies; private groups do not count.
    make_user(uf, "ann", "3", {"friends"}, {"couriers"});
    EXPECT_EQ(fn_check("/site/abc"), 0);
    EXPECT_EQ(fn_check("/site/xyz"), 1);
}

// --- Hidden users in the online table -------------------------------------------------

class HiddenTest : public AccessTest {
protected:
    // carol is in friends and so hidden by hideuser; dave is in couriers and hidden only by path.
    // Memberships come from the user files written here. install_access_hooks must set the hook
    // before any check. The viewer is bob, who lacks "-showhiddenusers".
    void SetUp() override {
        AccessTest::SetUp();
        write_file(area.path() + "/users/carol", "FLAGS 3\nGROUP friends 0\n");
        write_file(area.path() + "/users/dave", "FLAGS 3\nGROUP couriers 0\n");
        config("-showhiddenusers -admin\n"
               "hideinwho /site/secret/* *\n"
               "hideuser =friends\n");
        install_access_hooks();
        ASSERT_NE(online_hidden_from_viewer, nullptr);
    }
    // Only the name and current path are filled, which is all the hidden-user check reads here.
    static onlinerec slot(const std::string& user, const std::string& path) {
        onlinerec r{};
        copy_field(r.user_name, user);
        copy_field(r.current_path, path);
        return r;
    }
};

TEST_F(HiddenTest, HideinwhoPathsAndHideuserUsers) {
    EXPECT_FALSE(online_hidden_from_viewer(slot("dave", "/site/pub")));
    EXPECT_TRUE(online_hidden_from_viewer(slot("dave", "/site/secret/stuff")));
    EXPECT_TRUE(online_hidden_from_viewer(slot("dave", "/site/secret/")));
    EXPECT_FALSE(online_hidden_from_viewer(slot("dave", "/site/secret")));  // directory part "/site/"
    EXPECT_TRUE(online_hidden_from_viewer(slot("carol", "/site/pub")));     // a friend: hideuser
    EXPECT_FALSE(online_hidden_from_viewer(slot("nobody", "/site/pub")));   // no user file
    EXPECT_FALSE(online_hidden_from_viewer(slot("-NEW-", "/site/pub")));    // not logged in yet
    EXPECT_EQ(ctl.output, "");
}

// A viewer admitted by "-showhiddenusers" sees slots that path and group rules would otherwise
// hide.
TEST_F(HiddenTest, ShowhiddenusersSeesEverybody) {
    set_field(uf.name, "admin");
    EXPECT_FALSE(online_hidden_from_viewer(slot("dave", "/site/secret/stuff")));
    EXPECT_FALSE(online_hidden_from_viewer(slot("carol", "/site/pub")));
}

// Both fields are filled to their full size with no NUL, so the checks must bound their reads by
// the array sizes. The first path still falls under /site/secret and is hidden; the second lies
// under /site/pub and is shown.
TEST_F(HiddenTest, FullFieldsAreReadWithinTheirBounds) {
    onlinerec r{};
    std::memset(r.user_name, 'c', sizeof r.user_name);
    std::string deep = "/site/secret/" + std::string(sizeof r.current_path, 'p');
    std::memcpy(r.current_path, deep.data(), sizeof r.current_path);
    EXPECT_TRUE(online_hidden_from_viewer(r));
    std::memcpy(r.current_path, "/site/pub/", 10);
    std::memset(r.current_path + 10, 'p', sizeof r.current_path - 10);
    EXPECT_FALSE(online_hidden_from_viewer(r));
}

} // namespace
} // namespace brivex
