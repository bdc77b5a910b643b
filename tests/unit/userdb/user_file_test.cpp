// The user-file reader and writer: round trips, hostile input, the per-section lines,
// the save with its owner and mode, and the record helpers.
#include <sys/stat.h>

#include <ctime>
#include <functional>

#include "user_fixture.hpp"

namespace brivex::test {
namespace {

// A user file as the writer produces it for three statistics sections.
std::string sample(long last_login) {
    // The last-login time is spliced into the TIME line so a test can put it on today's date,
    // which is the only case in which the 1800 seconds of time today survive a load. The trailing
    // space after each per-section line is part of the writer's output, and the round trip
    // compares byte for byte.
    return "USER Senior courier, since 2009\n"
           "GENERAL 1,2097152 600 512000 0\n"
           "LOGINS 3 2 2 -1\n"
           "TIMEFRAME 8 23\n"
           "FLAGS 13AB\n"
           "TAGLINE Keep it clean & fast\n"
           "DIR /incoming\n"
           "ADDED 1262304000 admin\n"
           "EXPIRES 0\n"
           "CREDITS 15728640 -2048 0 \n"
           "RATIO 3 -1 0 \n"
           "ALLUP 1200 83886080 7200 3 3072 12 0 0 0 \n"
           "ALLDN 800 41943040 3600 0 0 0 0 0 0 \n"
           "WKUP 12 524288 60 0 0 0 0 0 0 \n"
           "WKDN 4 1024 2 0 0 0 0 0 0 \n"
           "DAYUP 1 2048 1 0 0 0 0 0 0 \n"
           "DAYDN 0 0 0 0 0 0 0 0 0 \n"
           "MONTHUP 40 1048576 300 1 1 1 0 0 0 \n"
           "MONTHDN 20 524288 100 0 0 0 0 0 0 \n"
           "NUKE 1700000000 2 350 0 0 0 0 0 0 \n"
           "TIME 412 " + std::to_string(last_login) + " 0 1800\n"
           "GROUP staff 1\n"
           "GROUP couriers 0\n"
           "PRIVATE vip\n"
           "IP *@10.0.0.*\n"
           "DNS ident@*.example.net\n";
}

// A literal with its embedded NULs, without the terminating one.
template <size_t N>
std::string bytes(const char (&s)[N]) {
    // N counts the literal's final NUL, so N - 1 keeps every embedded NUL but drops that last one.
    // For example, bytes("a\0b") has N = 4 and gives 3 characters, whereas std::string(s) would
    // stop at the first NUL.
    return std::string(s, N - 1);
}

// Walks the ip list from its head in order. Each entry gets the keyword its hostname flag selects,
// so the result compares directly with the IP and DNS lines of a file.
std::vector<std::string> masks(const userrec& u) {
    std::vector<std::string> out;
    for (const ipentry* e = u.ip; e != nullptr; e = e->next)
        out.push_back(std::string(e->hostname ? "DNS " : "IP ") + std::string(field_text(e->mask)));
    return out;
}

TEST_F(UserTest, SampleFileRoundTripsExactly) {
    three_sections();
    // The current time puts the last login on today's date, so time_today keeps its 1800 and the
    // written text still matches sample(now).
    long now = static_cast<long>(std::time(nullptr));
    put_user("joe", sample(now));
    ASSERT_EQ(load_userfile("joe"), 0);

    EXPECT_EQ(field_text(ug.name), "joe");
    EXPECT_EQ(field_text(ug.comment), "Senior courier, since 2009");
    // "1,2097152" splits at the comma into the allotment section 1 and the allotment 2097152.
    EXPECT_EQ(ug.allot_section, 1);
    EXPECT_EQ(ug.allotment, 2097152u);
    EXPECT_EQ(ug.idle_time, 600);
    EXPECT_EQ(ug.max_dlspeed, 512000u);
    EXPECT_EQ(ug.max_sim_dl, 2);
    EXPECT_EQ(ug.max_sim_ul, -1);
    EXPECT_EQ(ug.tf_start, 8);
    EXPECT_EQ(ug.tf_end, 23);
    EXPECT_EQ(field_text(ug.flags), "13AB");
    EXPECT_EQ(field_text(ug.tagline), "Keep it clean & fast");
    EXPECT_EQ(field_text(ug.dir), "/incoming");
    EXPECT_EQ(ug.added, 1262304000);
    EXPECT_EQ(field_text(ug.added_by), "admin");
    // The columns of CREDITS and RATIO go to sections 0, 1 and 2 in the order of the configured
    // stat_section list.
    EXPECT_EQ(ug.section[0].credits, 15728640);
    EXPECT_EQ(ug.section[1].credits, -2048);
    EXPECT_EQ(ug.section[1].ratio, -1);
    EXPECT_EQ(ug.section[2].ratio, 0);
    // ALLUP carries one files, amount, time triple per section, so section 1 takes the 4th to 6th
    // numbers: 3, 3072 and 12.
    EXPECT_EQ(ug.section[1].allup.files, 3u);
    EXPECT_EQ(ug.section[1].allup.amount, 3072u);
    EXPECT_EQ(ug.section[1].allup.time, 12u);
    EXPECT_EQ(ug.section[0].monthup.amount, 1048576u);
    EXPECT_EQ(ug.section[2].monthup.files, 0u);
    EXPECT_EQ(ug.section[0].nukes.last_nuked, 1700000000u);
    EXPECT_EQ(ug.section[0].nukes.times_nuked, 2u);
    EXPECT_EQ(ug.section[0].nukes.amount, 350u);
    EXPECT_EQ(ug.login_count, 412);
    EXPECT_EQ(ug.last_login, now);
    EXPECT_EQ(ug.time_today, 1800);
    EXPECT_EQ(field_text(ug.groups[0]), "staff");
    EXPECT_EQ(ug.gadmin[0], 1);
    EXPECT_EQ(field_text(ug.groups[1]), "couriers");
    // Only two GROUP lines are present, so the third slot stays empty.
    EXPECT_EQ(ug.groups[2][0], '\0');
    EXPECT_EQ(field_text(ug.private_groups[0]), "vip");
    EXPECT_EQ(masks(ug), (std::vector<std::string>{"IP *@10.0.0.*", "DNS ident@*.example.net"}));

    // Formatting reproduces the input exactly, and update_user then writes that same text to disk.
    EXPECT_EQ(format_userfile(ug), sample(now));
    ASSERT_EQ(update_user(ug), 0);
    EXPECT_EQ(read_file(userpath("joe")), sample(now));
}

TEST_F(UserTest, MissingLinesKeepTheDefaults) {
    three_sections();
    put_user("ann", "FLAGS 3\n");
    ASSERT_EQ(load_userfile("ann"), 0);
    // With no RATIO line, section 0 defaults to 3 and the others to -1, including index 9, which
    // lies beyond the three configured sections.
    EXPECT_EQ(ug.section[0].ratio, 3);
    EXPECT_EQ(ug.section[1].ratio, -1);
    EXPECT_EQ(ug.section[9].ratio, -1);
    EXPECT_EQ(field_text(ug.tagline), "No TagLine Set");
    EXPECT_EQ(field_text(ug.dir), "/");
    EXPECT_EQ(ug.idle_time, -1);
    EXPECT_EQ(ug.max_logins, 1);
    EXPECT_EQ(ug.max_sim_dl, -1);
    EXPECT_EQ(ug.ip, nullptr);
    // The comment is empty, so the writer names the user on the USER line.
    std::string text = format_userfile(ug);
    // "USER ann\n" is exactly 9 characters long.
    EXPECT_EQ(text.substr(0, 9), "USER ann\n");
    ASSERT_EQ(update_user(ug), 0);
    ASSERT_EQ(load_userfile("ann"), 0);
    // After the write and a reload, the user's name has become the comment.
    EXPECT_EQ(field_text(ug.comment), "ann");
}

// One hostile file: the label names it in the failure trace, the text is written as the user file,
// and check asserts the fields after loading.
struct BadInput {
    const char* label;
    std::string text;
    std::function<void(const userrec&)> check;
};

TEST_F(UserTest, HostileInputIsReadWithinBounds) {
    three_sections();
    std::string eleven_groups;
    // Eleven GROUP lines whose admin flag alternates 0, 1, 0 and so on, one more than the ten
    // slots that the check at 209 reads.
    for (int i = 0; i < 11; ++i) eleven_groups += "GROUP g" + std::to_string(i) + " " + std::to_string(i % 2) + "\n";
    std::string many_words = "CREDITS";
    // One CREDITS line with 5000 numeric words.
    for (int i = 1; i <= 5000; ++i) many_words += " " + std::to_string(i);

    // In the last three cases, a lowercase keyword and a keyword with extra letters are ignored.
    // Leading blanks and a tab separator are accepted, only the first word of FLAGS is kept, and a
    // final line without a newline is still read.
    const BadInput cases[] = {
        {"overlong tagline", "TAGLINE " + std::string(5000, 'x') + "\nFLAGS 1\n",
         [](const userrec& u) {
             // The reader keeps 63 characters of the tagline and drops the rest of the line, and
             // the following FLAGS line is still parsed. copy_user at 441 carries the full 64.
             EXPECT_EQ(field_text(u.tagline), std::string(63, 'x'));
             EXPECT_EQ(field_text(u.flags), "1");
         }},
        {"overlong words fill their fields exactly",
         "FLAGS " + std::string(200, 'A') + "\nDIR /" + std::string(300, 'd') + "\nIP " + std::string(500, 'm') +
             "\nGROUP " + std::string(40, 'g') + " 1\nADDED 5 " + std::string(90, 'c') + "\n",
         [](const userrec& u) {
             // Each overlong word is cut to its field's capacity: flags 50, dir 65, mask 99, group
             // 15 and added_by 24 characters.
             EXPECT_EQ(field_text(u.flags), std::string(50, 'A'));
             EXPECT_EQ(field_text(u.dir).size(), 65u);
             ASSERT_NE(u.ip, nullptr);
             EXPECT_EQ(field_text(u.ip->mask), std::string(99, 'm'));
             EXPECT_EQ(field_text(u.groups[0]), std::string(15, 'g'));
             EXPECT_EQ(u.gadmin[0], 1);
             EXPECT_EQ(field_text(u.added_by), std::string(24, 'c'));
         }},
        {"words beyond the thirtieth are ignored", many_words + "\nRATIO 7\n",
         [](const userrec& u) {
             // Only three sections are configured, so just the first three numbers are read and
             // section 3 stays 0. The RATIO line after the 5000-word line still parses.
             EXPECT_EQ(u.section[0].credits, 1);
             EXPECT_EQ(u.section[2].credits, 3);
             EXPECT_EQ(u.section[3].credits, 0);
             EXPECT_EQ(u.section[0].ratio, 7);
         }},
        {"missing trailing values leave fields alone", "GENERAL 5\nLOGINS 4\nTIME 9\nTIMEFRAME 2\nLOGINS\n",
         [](const userrec& u) {
             // "GENERAL 5" sets the allotment and leaves idle_time at its default. The bare LOGINS
             // at the end does not undo the earlier 4, and TIMEFRAME with one value leaves tf_end
             // at 0.
             EXPECT_EQ(u.allotment, 5u);
             EXPECT_EQ(u.idle_time, -1);
             EXPECT_EQ(u.max_logins, 4);
             EXPECT_EQ(u.max_ip_logins, 0);
             EXPECT_EQ(u.max_sim_ul, -1);
             EXPECT_EQ(u.login_count, 9);
             EXPECT_EQ(u.tf_start, 2);
             EXPECT_EQ(u.tf_end, 0);
         }},
        {"non-numbers read as far as they are numbers", "LOGINS abc 7x -3 +4\nCREDITS zz 12k\n",
         [](const userrec& u) {
             // Each word is read up to its first non-digit: "abc" gives 0, "7x" gives 7, and signs
             // are honoured, so "-3" gives -3 and "+4" gives 4.
             EXPECT_EQ(u.max_logins, 0);
             EXPECT_EQ(u.max_ip_logins, 7);
             EXPECT_EQ(u.max_sim_dl, -3);
             EXPECT_EQ(u.max_sim_ul, 4);
             EXPECT_EQ(u.section[0].credits, 0);
             EXPECT_EQ(u.section[1].credits, 12);
         }},
        {"any base where the format says so, base 10 elsewhere", "GENERAL 0x10 010 0x20 010\nCREDITS 0x10 010 -0x2\nRATIO 010\n",
         [](const userrec& u) {
             // The allotment and both speeds accept 0x and a leading 0 as base prefixes, so 0x10
             // is 16, 0x20 is 32 and 010 is 8. idle_time and RATIO are base 10, so there 010 is
             // 10. CREDITS also accepts prefixes, so -0x2 is -2.
             EXPECT_EQ(u.allotment, 16u);
             EXPECT_EQ(u.idle_time, 10);
             EXPECT_EQ(u.max_dlspeed, 32u);
             EXPECT_EQ(u.max_ulspeed, 8u);
             EXPECT_EQ(u.section[0].credits, 16);
             EXPECT_EQ(u.section[1].credits, 8);
             EXPECT_EQ(u.section[2].credits, -2);
             EXPECT_EQ(u.section[0].ratio, 10);
         }},
        {"allotment section only from a digit before the comma", "GENERAL 7,0x20\nGENERAL x,64\n",
         [](const userrec& u) {
             // The section before the comma is taken only when it starts with a digit. "x,64"
             // therefore keeps section 7 from the first line but still replaces the allotment 32
             // with 64.
             EXPECT_EQ(u.allot_section, 7);
             EXPECT_EQ(u.allotment, 64u);
         }},
        {"binary bytes", bytes("TAGLINE ab\0cd\nFLAGS 1\x01\xff\nDIR /x\0y\n\x7f\x80 junk\nEXPIRES 42\n"),
         [](const userrec& u) {
             // A NUL ends the value on that line, bytes 0x01 and 0xff are kept as they are, a line
             // starting with 0x7f 0x80 is ignored, and the EXPIRES line after it is still read.
             EXPECT_EQ(field_text(u.tagline), "ab");
             EXPECT_EQ(field_text(u.flags), "1\x01\xff");
             EXPECT_EQ(field_text(u.dir), "/x");
             EXPECT_EQ(u.expires, 42);
         }},
        {"eleven GROUP lines keep the first ten", eleven_groups,
         [](const userrec& u) {
             for (int i = 0; i < 10; ++i) {
                 EXPECT_EQ(field_text(u.groups[i]), "g" + std::to_string(i));
                 EXPECT_EQ(u.gadmin[i], i % 2);
             }
         }},
        {"hash in a tagline ends it", "TAGLINE  Fast  #not this\nUSER   a \t b # c\n",
         [](const userrec& u) {
             // Leading blanks are dropped, a '#' ends the value and the remaining trailing blanks
             // are trimmed. In the USER comment, runs of spaces and tabs collapse to one space.
             EXPECT_EQ(field_text(u.tagline), "Fast");
             EXPECT_EQ(field_text(u.comment), "a b");
         }},
        {"empty TAGLINE does not take the next line", "TAGLINE\nFLAGS 3\n",
         [](const userrec& u) {
             // An empty TAGLINE gives an empty tagline rather than the default, and the next line
             // is parsed on its own.
             EXPECT_EQ(field_text(u.tagline), "");
             EXPECT_EQ(field_text(u.flags), "3");
         }},
        {"keywords are exact and unknown lines ignored", "flags 1\nFLAGSX 2\n  FLAGS\t4 5\nNONSENSE 1 2 3\n\n#\n",
         [](const userrec& u) { EXPECT_EQ(field_text(u.flags), "4"); }},
        {"no newline at the end", "EXPIRES 77", [](const userrec& u) { EXPECT_EQ(u.expires, 77); }},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.label);
        put_user("joe", c.text);
        // Each case must load, pass its check, and then reach a fixed point: formatting, writing
        // and reloading gives back the same text.
        ASSERT_EQ(load_userfile("joe"), 0);
        c.check(ug);
        // Whatever was read writes out and reads back to the same text.
        std::string out = format_userfile(ug);
        put_user("joe", out);
        ASSERT_EQ(load_userfile("joe"), 0);
        EXPECT_EQ(format_userfile(ug), out);
    }
}

TEST_F(UserTest, NamesThatBreakTheRuleNeverReachTheFileSystem) {
    put_user("joe", "FLAGS 1\n");
    // Real files are placed where the traversal names would lead, so a result of 1 shows that the
    // name was refused, not that it was missing.
    write_file(users() + "/../secret", "FLAGS 1\n");
    write_file(users() + "/a/b", "FLAGS 1\n");
    for (const char* name : {"../secret", "a/b", "..", ".", "", "joe.lock", "x%n", "a b", "-joe", "j*",
                             "nametoolongnametoolong123"}) {
        SCOPED_TRACE(name);
        // Every rejected name makes load_userfile return 1 and isuser return 0. The last name is
        // 25 characters long.
        EXPECT_EQ(load_userfile(name), 1);
        EXPECT_EQ(isuser(name), 0);
    }
    EXPECT_EQ(load_userfile("joe"), 0);
    // A valid name with no file also returns 1, and it logs the open error that the rejected names
    // do not produce.
    EXPECT_EQ(load_userfile("nobody"), 1);
    EXPECT_NE(log().find("Err: Userfile for nobody could not be opened."), std::string::npos);
}

TEST_F(UserTest, IsuserWantsARegularFileAndAnAcceptableName) {
    put_user("joe", "FLAGS 1\n");
    // A regular file whose name ends in .LOCK is not counted as a user.
    put_user("joe.LOCK", "1");
    std::filesystem::create_directories(users() + "/dir");
    EXPECT_EQ(isuser("joe"), 1);
    // default.user counts as a user only once its file exists.
    EXPECT_EQ(isuser("default.user"), 0);
    put_user("default.user", "FLAGS 3\n");
    EXPECT_EQ(isuser("default.user"), 1);
    EXPECT_EQ(isuser("joe.LOCK"), 0);
    EXPECT_EQ(isuser("a/b"), 0);
    EXPECT_EQ(isuser("dir"), 0);
    EXPECT_EQ(isuser("ghost"), 0);
}

TEST_F(UserTest, PerSectionLinesFollowTheStatSectionList) {
    three_sections();
    // ALLUP fills section 0 with 5, 6 and 7, and its 4th word becomes section 1's file count. NUKE
    // fills section 0's last_nuked and times_nuked with 1 and 2.
    put_user("joe", "ALLUP 5 6 7 8\nNUKE 1 2\n");
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(ug.section[0].allup.files, 5u);
    EXPECT_EQ(ug.section[0].allup.amount, 6u);
    EXPECT_EQ(ug.section[0].allup.time, 7u);
    EXPECT_EQ(ug.section[1].allup.files, 8u);
    EXPECT_EQ(ug.section[1].allup.amount, 0u);
    EXPECT_EQ(ug.section[2].allup.files, 0u);
    EXPECT_EQ(ug.section[0].nukes.times_nuked, 2u);
    std::string text = format_userfile(ug);
    // The writer pads all three sections with zeros, and each value, the last included, is
    // followed by a space.
    EXPECT_NE(text.find("\nALLUP 5 6 7 8 0 0 0 0 0 \n"), std::string::npos) << text;

    // A line without a pattern ends the list: one section only.
    config("stat_section DEFAULT *\nstat_section BROKEN\nstat_section ISO /iso/*\n");
    put_user("joe", "CREDITS 10 20 30\nRATIO 5 6\n");
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(ug.section[0].credits, 10);
    EXPECT_EQ(ug.section[1].credits, 0);
    EXPECT_EQ(ug.section[1].ratio, -1);
    // With one section, only the first column is read and written back.
    EXPECT_NE(format_userfile(ug).find("\nCREDITS 10 \nRATIO 5 \n"), std::string::npos);

    // Without sections the lines carry only their keyword, and read nothing.
    config("port 21\n");
    put_user("joe", "CREDITS 10\n");
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(ug.section[0].credits, 0);
    // With no sections configured, every per-section line is written as its keyword followed by a
    // single space.
    EXPECT_NE(format_userfile(ug).find("\nCREDITS \nRATIO \nALLUP \n"), std::string::npos);
}

TEST_F(UserTest, TimeOnlineCountsOnlyOnTheDayOfTheLastLogin) {
    long now = static_cast<long>(std::time(nullptr));
    struct Case {
        long last;
        int expect;
    } cases[] = {{now, 1800}, {now - 86400, 0}, {0, 0}};
    for (const Case& c : cases) {
        put_user("joe", "TIME 3 " + std::to_string(c.last) + " 0 1800\n");
        ASSERT_EQ(load_userfile("joe"), 0);
        EXPECT_EQ(ug.time_today, c.expect) << c.last;
    }
    // The day is the site's day: a correction that moves now into tomorrow forgets it.
    zonecorr = 86400;
    put_user("joe", "TIME 3 " + std::to_string(now) + " 0 1800\n");
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(ug.time_today, 0);
}

TEST_F(UserTest, HomedirSubstitutesTheNewUsersName) {
    newusername = "joe";
    struct Case {
        const char* word;
        const char* expect;
    } cases[] = {
        {"/site/$bxuser/in", "/site/joe/in"},
        {"/site/$bxuserx", "/site/joe"},
        {"/site/$bxuserx/a/b", "/site/joe/a/b"},
        {"/plain/home", "/plain/home"},
    };
    for (const Case& c : cases) {
        put_user("default.user", std::string("HOMEDIR ") + c.word + "\n");
        ASSERT_EQ(load_userfile("default.user"), 0);
        EXPECT_EQ(defhomedir, c.expect);
    }
    put_user("default.user", "HOMEDIR /" + std::string(400, 'h') + "\n");
    ASSERT_EQ(load_userfile("default.user"), 0);
    // A 401-character home directory is cut to 254 characters, and HOMEDIR is never written back
    // to the user file.
    EXPECT_EQ(defhomedir.size(), 254u);
    EXPECT_EQ(format_userfile(ug).find("HOMEDIR"), std::string::npos);
}

TEST_F(UserTest, AnonymousWithOperatorFlagsDoesNotLoad) {
    for (const char* flags : {"18", "28"}) {
        put_user("guest", std::string("FLAGS ") + flags + "\n");
        // Both flag sets are refused with the logged error, while 38 at 348 loads.
        EXPECT_EQ(load_userfile("guest"), 1);
    }
    EXPECT_NE(log().find("Err : tried to load userfile for \"guest\" with both anonymous and siteop or gadmin flag"),
              std::string::npos);
    put_user("guest", "FLAGS 38\n");
    EXPECT_EQ(load_userfile("guest"), 0);
}

TEST_F(UserTest, LoadingOnesOwnFileRefreshesTheCurrentUser) {
    set_field(uf.name, "joe");
    put_user("joe", "FLAGS 1\nCREDITS 5\n");
    three_sections();
    // Loading the file whose name matches the current user's (uf) record also refreshes uf, so its
    // flags and credits follow the file.
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(field_text(uf.flags), "1");
    EXPECT_EQ(uf.section[0].credits, 5);

    put_user("bob", "FLAGS 2\n");
    ASSERT_EQ(load_userfile("bob"), 0);
    // Loading another user leaves uf untouched.
    EXPECT_EQ(field_text(uf.flags), "1");

    // Writing one's own record refreshes it too.
    ASSERT_EQ(load_userfile("joe"), 0);
    ug.section[0].credits = 99;
    ASSERT_EQ(update_user(ug), 0);
    EXPECT_EQ(uf.section[0].credits, 99);

    // An anonymous current user keeps his record and never writes.
    set_field(uf.flags, "8");
    logged_in = 1;
    // With flags "8" and logged_in set, loading the same name no longer refreshes uf. update_user
    // still returns 0 but leaves the file as it was.
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(field_text(uf.flags), "8");
    std::string before = read_file(userpath("joe"));
    ug.section[0].credits = 1;
    EXPECT_EQ(update_user(ug), 0);
    EXPECT_EQ(read_file(userpath("joe")), before);
}

TEST_F(UserTest, WriteRepairsWeakPermissionsAndKeepsTheOwner) {
    put_user("joe", "FLAGS 1\n");
    ASSERT_EQ(chmod(userpath("joe").c_str(), 0600), 0);
    // The test must be able to chown, and the owner 1234:4321 must survive the rewrite.
    ASSERT_EQ(chown(userpath("joe").c_str(), 1234, 4321), 0);
    ASSERT_EQ(load_userfile("joe"), 0);
    ASSERT_EQ(update_user(ug), 0);
    struct stat st {};
    ASSERT_EQ(stat(userpath("joe").c_str(), &st), 0);
    // Mode 0600 lacks bits of 0644, so the write sets 0644 and logs the old mode.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_NE(log().find("Permissions on userfile " + userpath("joe") + " were 600 instead of 644 or better"),
              std::string::npos);

    // Stronger bits are kept as they are.
    ASSERT_EQ(chmod(userpath("joe").c_str(), 0664), 0);
    ASSERT_EQ(update_user(ug), 0);
    ASSERT_EQ(stat(userpath("joe").c_str(), &st), 0);
    // 0664 already holds every bit of 0644, so it is left as it is.
    EXPECT_EQ(st.st_mode & 07777, 0664u);

    // A new file belongs to root, 0644.
    set_field(ug.name, "newbie");
    ASSERT_EQ(update_user(ug), 0);
    ASSERT_EQ(stat(userpath("newbie").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A file that did not exist before is created with mode 0644 and owned by uid 0.
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(UserTest, FailedWritesLeaveTheOldFileAndReleaseTheLock) {
    put_user("joe", "FLAGS 1\n");
    ASSERT_EQ(lockload_userfile("joe"), 0);
    // The temporary file's name is taken by a directory: it cannot be created.
    std::string tmp = users() + "/.joe." + std::to_string(getpid());
    std::filesystem::create_directories(tmp);
    set_field(ug.flags, "2");
    // The failed write returns 1, the old text stays, the error is logged and the lock taken at
    // 411 is removed.
    EXPECT_EQ(update_user(ug), 1);
    EXPECT_EQ(read_file(userpath("joe")), "FLAGS 1\n");
    EXPECT_NE(log().find("Unable to create userfile " + tmp), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(userlock_path("joe")));
    std::filesystem::remove(tmp);

    // The target is not a regular file.
    std::filesystem::create_directories(userpath("dir"));
    set_field(ug.name, "dir");
    // A directory at the target path is refused with its own error.
    EXPECT_EQ(update_user(ug), 1);
    EXPECT_NE(log().find("Error: userfile " + userpath("dir") + " is not a regular file"), std::string::npos);
}

TEST_F(UserTest, CopyGivesTheCopyItsOwnAddressList) {
    userrec a;
    set_field(a.name, "joe");
    set_field(a.tagline, std::string(64, 't')); // fills the field: no NUL
    add_ipentry(a, "*@1.2.3.4", 0);
    // b ends up with two entries, so the empty mask is absent from the copy.
    add_ipentry(a, "", 0);
    add_ipentry(a, "*@host", 1);
    a.section[4].credits = 77;
    userrec b;
    copy_user(&b, &a);
    EXPECT_EQ(masks(b), (std::vector<std::string>{"IP *@1.2.3.4", "DNS *@host"}));
    // The copy has its own list, which survives clear_user_struct on a at 443.
    EXPECT_NE(b.ip, a.ip);
    EXPECT_EQ(field_text(b.tagline), std::string(64, 't'));
    EXPECT_EQ(b.section[4].credits, 77);
    clear_user_struct(&a);
    EXPECT_EQ(a.ip, nullptr);
    EXPECT_EQ(masks(b).size(), 2u);
    // Clearing also restores the default tagline.
    EXPECT_EQ(field_text(a.tagline), "No TagLine Set");
}

TEST(UserText, TrimCollapsesWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"   ", ""}, {"a", "a"}, {"  a  ", "a"}, {"a \t\r\n b", "a b"}, {"\tone  two   three\n", "one two three"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        trim(s.data());
        // trim on a raw buffer moves the NUL but not the string's size, so the result is read
        // through c_str().
        EXPECT_EQ(std::string(s.c_str()), c.out) << '"' << c.in << '"';
        std::string t = c.in;
        trim(t);
        EXPECT_EQ(t, c.out);
    }
}

TEST_F(UserTest, CheckTaglineComparesWithTheConfiguredDefault) {
    set_field(uf.tagline, "No TagLine Set");
    // Without a configured tagline, the built-in text is not matched. Once "tagline No" is
    // configured, check_tagline returns 1 only when uf.tagline equals "No".
    EXPECT_EQ(check_tagline(), 0);
    config("tagline No\n");
    EXPECT_EQ(check_tagline(), 0);
    set_field(uf.tagline, "No");
    EXPECT_EQ(check_tagline(), 1);
}

} // namespace
} // namespace brivex::test
