// Address masks: matching, mask files, the connect-time walk over the users, the
// rules for new masks and their numeric analysis.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "config/config.hpp"
#include "core/strings_file.hpp"
#include "login/address.hpp"
#include "login/ident.hpp"
#include "login_fixture.hpp"
#include "userdb/userrec.hpp"

namespace brivex {
namespace {

using test::LoginTest;

// Fixture for the address-mask tests. Each test starts from LoginTest's setup and fills the global
// `ug` through `masks`, or writes user files through `put_user`.
class AddressTest : public LoginTest {
protected:
    // `ug` holds exactly these masks (DNS masks carry the host-name flag).
    void masks(const std::vector<std::string>& ip, const std::vector<std::string>& dns = {}) {
        // Clearing first makes `masks` replace the list rather than extend it, so one table case's
        // masks never leak into the next.
        clear_user_struct(&ug);
        for (const auto& m : ip) add_ipentry(ug, m, 0);
        // The third argument 1 marks a host-name mask. Such masks are compared with the host name,
        // while the others are compared with the numeric address.
        for (const auto& m : dns) add_ipentry(ug, m, 1);
    }
};

// In each case `get_ident` is set, `ug` is loaded with the one mask, and `check_user_ip_list`
// answers 1 to admit and 0 for no match. The later mask-file tests show -1 for a ban.
TEST_F(AddressTest, MasksSplitAtTheLastAtAndMatchIdentAndAddress) {
    struct Case {
        const char* mask;
        int dns;
        const char* host;
        const char* address;
        const char* ident;
        int get_ident;
        int expect;
    };
    const Case cases[] = {
        // A trailing dot covers the network below it.
        {"*@10.0.", 0, "10.0.5.6", "10.0.5.6", "anyone", 1, 1},
        {"*@10.0.", 0, "10.1.5.6", "10.1.5.6", "anyone", 1, 0},
        {"*@10.0.", 0, "10.0.5.6", "10.0.5.6", "*", 1, 1},
        {"bob@10.*", 0, "10.2.3.4", "10.2.3.4", "alice", 1, 0},
        {"bob@10.*", 0, "10.2.3.4", "10.2.3.4", "bob", 1, 1},
        {"bob@10.*", 0, "10.2.3.4", "10.2.3.4", "*", 1, 0},
        // Without ident queries the ident part never refuses.
        {"bob@10.*", 0, "10.2.3.4", "10.2.3.4", "alice", 0, 1},
        {"bob@10.*", 0, "10.2.3.4", "10.2.3.4", "*", 0, 1},
        {"bob@10.*", 0, "11.2.3.4", "11.2.3.4", "bob", 0, 0},
        // No "@": the whole mask is the host pattern, any ident.
        {"10.0.0.1", 0, "10.0.0.1", "10.0.0.1", "whoever", 1, 1},
        // The last "@" splits.
        {"a@b@10.0.0.1", 0, "10.0.0.1", "10.0.0.1", "a@b", 1, 1},
        {"a@b@10.0.0.1", 0, "10.0.0.1", "10.0.0.1", "a", 1, 0},
        // Address masks never see the host name, host-name masks never the address.
        {"*@*.example.com", 0, "shell.example.com", "10.0.0.1", "bob", 1, 0},
        {"*@*.example.com", 1, "Shell.EXAMPLE.com", "10.0.0.1", "bob", 1, 1},
        {"*@10.0.0.*", 1, "shell.example.com", "10.0.0.1", "bob", 1, 0},
        {"*@10.0.0.*", 1, "10.0.0.1", "10.0.0.1", "bob", 1, 1},
    };
    // `get_ident` is global state read by `check_user_ip_list`, so it must be set before the call
    // in each iteration.
    for (const auto& c : cases) {
        get_ident = c.get_ident;
        if (c.dns)
            masks({}, {c.mask});
        else
            masks({c.mask});
        EXPECT_EQ(check_user_ip_list(c.host, c.address, c.ident), c.expect)
            << c.mask << (c.dns ? " (DNS)" : "") << " from " << c.ident << "@" << c.host << " (" << c.address
            << ") get_ident " << c.get_ident;
    }
}

// The masks are tried in turn, and a single matching one admits. In the bob case, no mask pairs
// ident bob with a 10.2 address, so the result is 0.
TEST_F(AddressTest, AnyMaskOfTheListMayAdmit) {
    masks({"bob@10.1.*", "*@192.168.0.", "carol@10.2.*"});
    EXPECT_EQ(check_user_ip_list("192.168.0.4", "192.168.0.4", "x"), 1);
    EXPECT_EQ(check_user_ip_list("10.2.0.4", "10.2.0.4", "carol"), 1);
    EXPECT_EQ(check_user_ip_list("10.2.0.4", "10.2.0.4", "bob"), 0);
    // An empty list admits nobody: the result is 0, not a ban.
    masks({});
    EXPECT_EQ(check_user_ip_list("10.2.0.4", "10.2.0.4", "bob"), 0);
}

TEST_F(AddressTest, MaskFileBansBeforeItAdmits) {
    std::string file = dir("masks.txt");
    test::write_file(file, "!*@10.0.0.9\n*@10.*\n");
    masks({"!" + file});
    EXPECT_EQ(check_user_ip_list("10.0.0.9", "10.0.0.9", "x"), -1);
    EXPECT_EQ(check_user_ip_list("10.0.0.8", "10.0.0.8", "x"), 1);
    EXPECT_EQ(check_user_ip_list("11.0.0.8", "11.0.0.8", "x"), 0);
    // Reading the file logs "Opening: <path>" in brivex.log. The regex requires the time stamp to
    // be followed directly by the message, without a bracketed process id.
    EXPECT_NE(log("brivex.log").find("Opening: " + file + "\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(log("brivex.log"), std::regex("^\\w{3} \\w{3} [ \\d]\\d [\\d:]{8} \\d{4} Opening: ")))
        << "brivex.log lines carry no process id: " << log("brivex.log");
}

// The file mixes a whole-line comment, a blank line, a trailing blank-tab-comment ending in CRLF,
// a commented-out mask and a last line without a newline. The checks below show which of these
// survive as masks.
TEST_F(AddressTest, MaskFileLinesLoseCommentsAndTrailingBlanks) {
    std::string file = dir("masks.txt");
    test::write_file(file,
                     "# site staff\n"
                     "\n"
                     "bob@10.0.0.7 \t # office\r\n"
                     "#*@10.9.*\n"
                     "!mallory@10.0.0.*\n"
                     "*@*.example.com\n"
                     "carol@10.1.");
    masks({"!" + file});
    EXPECT_EQ(check_user_ip_list("10.0.0.7", "10.0.0.7", "bob"), 1);
    EXPECT_EQ(check_user_ip_list("10.0.0.7", "10.0.0.7", "alice"), 0);
    // The "#*@10.9.*" line is a comment, so nothing admits 10.9.1.1.
    EXPECT_EQ(check_user_ip_list("10.9.1.1", "10.9.1.1", "bob"), 0);
    EXPECT_EQ(check_user_ip_list("10.0.0.5", "10.0.0.5", "mallory"), -1);
    EXPECT_EQ(check_user_ip_list("10.1.4.4", "10.1.4.4", "carol"), 1);
    // Lines of a mask file are matched against the address only.
    EXPECT_EQ(check_user_ip_list("shell.example.com", "10.7.7.7", "bob"), 0);
}

// Three lists test the file's position and readability. A file mask in first place bans ahead of a
// later admitting mask, a file mask in second place has no effect, and an unreadable first file
// leaves the rest of the list working.
TEST_F(AddressTest, MaskFileComesOnlyFromTheFirstMaskAndFailsOpen) {
    std::string file = dir("masks.txt");
    test::write_file(file, "!*@10.0.0.9\n");
    // The ban of the first mask's file wins over an allowing mask of the list.
    masks({"!" + file, "*@10.0.0.9"});
    EXPECT_EQ(check_user_ip_list("10.0.0.9", "10.0.0.9", "x"), -1);
    // A "!" mask later in the list is neither read nor matched.
    masks({"*@10.5.*", "!" + file});
    EXPECT_EQ(check_user_ip_list("10.0.0.9", "10.0.0.9", "x"), 0);
    EXPECT_EQ(check_user_ip_list("10.5.0.1", "10.5.0.1", "x"), 1);
    // A file that cannot be read is skipped; the other masks still count.
    masks({"!" + dir("missing.txt"), "*@10.0.0.9"});
    EXPECT_EQ(check_user_ip_list("10.0.0.9", "10.0.0.9", "x"), 1);
}

// `FakeDns::forward` fills the forward look-up table. `confirmed_host` keeps the name only when
// the name's forward look-up includes the address, and otherwise returns the address.
TEST_F(AddressTest, HostNameMasksNeedAForwardConfirmedName) {
    test::FakeDns::forward()["shell.example.com"] = {"10.0.0.1", "10.0.0.2"};
    test::FakeDns::forward()["liar.example.com"] = {"10.9.9.9"};
    EXPECT_EQ(confirmed_host("shell.example.com", "10.0.0.2"), "shell.example.com");
    EXPECT_EQ(confirmed_host("liar.example.com", "10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(confirmed_host("gone.example.com", "10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(confirmed_host("10.0.0.1", "10.0.0.1"), "10.0.0.1");

    masks({}, {"*@*.example.com"});
    // Feeding the confirmed host in shows the effect: the host-name mask admits through
    // shell.example.com. The liar case is matched as a bare address, and the host-name mask does
    // not match it.
    EXPECT_EQ(check_user_ip_list(confirmed_host("shell.example.com", "10.0.0.1"), "10.0.0.1", "x"), 1);
    EXPECT_EQ(check_user_ip_list(confirmed_host("liar.example.com", "10.0.0.1"), "10.0.0.1", "x"), 0);

    // Start-up keeps the name of the reverse look-up only when it is confirmed.
    get_ident = 0;
    // `query_ident` reads the globals `remoteip` and `remotehost` and rewrites `remotehost` in
    // place. That is why each check sets `remotehost` just before the call.
    remoteip = "10.0.0.1";
    remotehost = "liar.example.com";
    query_ident();
    EXPECT_EQ(remotehost, "10.0.0.1");
    remotehost = "shell.example.com";
    query_ident();
    EXPECT_EQ(remotehost, "shell.example.com");
    // With `get_ident` at 0, `authuser` ends up as "*".
    EXPECT_EQ(authuser, "*");
}

// `put_user` writes a user file whose IP lines hold the given masks. `validip` returns 1 as soon
// as any user's list admits, and 0 when none does.
TEST_F(AddressTest, ValidipWalksTheUsersUntilOneAdmits) {
    put_user("alice", {"*@10.1.*"});
    put_user("bob", {"bob@10.2.*"});
    EXPECT_EQ(validip("10.1.2.3", "10.1.2.3", "x"), 1);
    EXPECT_EQ(validip("10.2.2.3", "10.2.2.3", "bob"), 1);
    // alice's mask covers only 10.1.*, and bob's wants ident bob, so ident alice from 10.2 matches
    // nothing.
    EXPECT_EQ(validip("10.2.2.3", "10.2.2.3", "alice"), 0);
    EXPECT_EQ(validip("10.3.2.3", "10.3.2.3", "x"), 0);
}

// Every entry below would admit 10.4.* if loaded, so a result of 0 shows each was skipped. The
// entries are lock files (matched without regard to case), a directory, and a user file the loader
// refuses.
TEST_F(AddressTest, ValidipSkipsLocksDirectoriesAndFilesThatDoNotLoad) {
    // Each would admit 10.4.* if it were taken for a user.
    const std::string admit = "IP *@10.4.*\n";
    test::write_file(users() + "/bob.lock", admit);
    test::write_file(users() + "/Carol.LOCK", admit);
    std::filesystem::create_directories(users() + "/dave");
    // Anonymous and site operator at once: the load refuses the file.
    put_user("erin", {"*@10.4.*"}, {}, "FLAGS 18\n");
    EXPECT_EQ(validip("10.4.0.1", "10.4.0.1", "x"), 0);

    std::string blog = log("brivex.log");
    // A skipped lock file logs its name, the suffix cut from it as written, and the lower-case
    // ".lock" it was compared with.
    EXPECT_NE(blog.find(" Matched: bob.lock, Crop: .lock, .lock\n"), std::string::npos) << blog;
    EXPECT_NE(blog.find(" Matched: Carol.LOCK, Crop: .LOCK, .lock\n"), std::string::npos) << blog;
    // Checking for any "[" confirms that no brivex.log line carries a bracketed process id.
    EXPECT_EQ(blog.find('['), std::string::npos) << "no process id in these lines: " << blog;

    // A link to a user file counts as that file.
    put_user("frank", {"*@10.5.*"});
    // gina becomes a link to frank. Removing frank then leaves gina dangling.
    ASSERT_EQ(symlink((users() + "/frank").c_str(), (users() + "/gina").c_str()), 0);
    ASSERT_EQ(unlink((users() + "/frank").c_str()), 0);
    put_user("hal", {"*@10.6.*"});
    // hal's file moves outside the users directory and is reached through a link of the same name,
    // which `validip` follows.
    std::filesystem::rename(users() + "/hal", dir("hal"));
    ASSERT_EQ(symlink(dir("hal").c_str(), (users() + "/hal").c_str()), 0);
    EXPECT_EQ(validip("10.6.0.1", "10.6.0.1", "x"), 1);
    EXPECT_EQ(validip("10.5.0.1", "10.5.0.1", "x"), 0) << "a dangling link is no user";
}

// With the users directory gone, `validip` refuses rather than admits.
TEST_F(AddressTest, ValidipWithoutAUsersDirectoryAdmitsNobody) {
    std::filesystem::remove_all(users());
    EXPECT_EQ(validip("10.1.2.3", "10.1.2.3", "x"), 0);
}

// `connect_address_check` uses the globals `authuser`, `remotehost` and `remoteip`. On admission
// it returns 1 and writes nothing to login.log.
TEST_F(AddressTest, ConnectTimeRefusalIsLogged) {
    put_user("alice", {"*@10.1.*"});
    authuser = "bob";
    remotehost = "shell.example.com";
    remoteip = "10.1.0.1";
    EXPECT_EQ(connect_address_check(), 1);
    EXPECT_EQ(log("login.log"), "");

    struct Case {
        int loglogins, port_bouncer;
        std::vector<std::string> lines;
    };
    // With `loglogins` at 2, ident, host and address are logged as "disabled". A nonzero
    // `port_bouncer` adds a non-bouncer line before the refusal line.
    const Case cases[] = {
        {0, 0, {"bob@shell.example.com (10.9.0.1): connection refused: ident@ip not added to any users."}},
        {1, 0, {"bob@shell.example.com (10.9.0.1): connection refused: ident@ip not added to any users."}},
        {2, 0, {"disabled@disabled (disabled): connection refused: ident@ip not added to any users."}},
        {0, 2,
         {"Connection attempt from non-bouncer: bob@shell.example.com (10.9.0.1)",
          "bob@shell.example.com (10.9.0.1): connection refused: ident@ip not added to any users."}},
        {2, 1,
         {"Connection attempt from non-bouncer: disabled",
          "disabled@disabled (disabled): connection refused: ident@ip not added to any users."}},
    };
    for (const auto& c : cases) {
        // Removing login.log first makes each case compare only its own lines.
        std::filesystem::remove(datapath + "/logs/login.log");
        loglogins = c.loglogins;
        port_bouncer = c.port_bouncer;
        remoteip = "10.9.0.1";
        EXPECT_EQ(connect_address_check(), 0);
        std::string expect_re;
        // Each expected line is escaped for "(", ")", "." and "@" and preceded by any text and a
        // bracketed process id. Unlike brivex.log, login.log lines carry that id.
        for (const auto& l : c.lines) expect_re += ".* \\[\\d+ *\\] " + std::regex_replace(l, std::regex("[().@]"), "\\$&") + "\n";
        EXPECT_TRUE(std::regex_match(log("login.log"), std::regex(expect_re)))
            << "loglogins " << c.loglogins << " port_bouncer " << c.port_bouncer << ":\n" << log("login.log");
    }
}

// check_ip with every secure_ip line's access list admitting the caller.
int admit_all(const aclentry&) { return 1; }
// An access list that refuses the caller makes a secure_ip line not apply.
int admit_none(const aclentry&) { return 0; }

// From these cases, "secure_ip 2 0 1 *" wants two exact numbers, forbids host names and requires
// an ident, with "*" as its access list. The kinds are 1 accepted, 2 no "@" or "@" first, 3 empty
// host, 4 missing or wildcard ident, 5 host name, and 6 too wide. `nonnumeric` is set when the
// host is not a numeric pattern.
TEST_F(AddressTest, NewMasksAreHeldToTheSecureIpRules) {
    config("secure_ip 2 0 1 *\n");
    struct Case {
        const char* mask;
        int kind;
        int nonnumeric;
    };
    const Case cases[] = {
        {"*@10.0.0.1", 4, 0},          // an ident is required and "*" is no ident
        {"?b*@10.0.0.1", 4, 0},        // nor is a pattern that matches almost any ident
        {"bob@10.*", 6, 0},            // one exact number where two are required
        {"bob@10.0.*", 1, 0},          // two given exactly
        {"bob@10.[0-5].*", 6, 0},      // a bracket class is a wildcard
        {"bob@10.0", 1, 0},
        {"bob@shell.example.com", 5, 1}, // host names not allowed
        {"bob@10.0.", 5, 1},           // a trailing dot is not a numeric pattern
        {"10.0.0.1", 2, 0},            // no "@"
        {"@10.0.0.1", 2, 0},           // "@" first
        {"bob@", 3, 0},                // nothing after the "@"
    };
    for (const auto& c : cases) {
        int nonnumeric = 0;
        EXPECT_EQ(check_ip(c.mask, nonnumeric, admit_all), c.kind) << c.mask;
        EXPECT_EQ(nonnumeric, c.nonnumeric) << c.mask;
    }
}

TEST_F(AddressTest, SecureIpLinesThatDoNotApplyAreSkipped) {
    int nonnumeric = 0;
    // No lines, short lines, or lines whose access list refuses the caller: accepted.
    EXPECT_EQ(check_ip("*@10.*", nonnumeric, admit_all), 1);
    config("secure_ip 4 0 1\n");
    EXPECT_EQ(check_ip("*@10.*", nonnumeric, admit_all), 1);
    config("secure_ip 4 0 1 *\n");
    EXPECT_EQ(check_ip("*@10.*", nonnumeric, admit_none), 1);

    // The first line that is satisfied accepts; otherwise the last refusal counts.
    config("secure_ip 3 0 0 *\nsecure_ip 2 1 0 *\n");
    EXPECT_EQ(check_ip("*@10.0.*", nonnumeric, admit_all), 1);
    // Both lines refuse: "3 1 0" with 6 and "2 0 1" with 4. The later refusal, 4, is returned;
    // swapping the lines below returns 6.
    config("secure_ip 3 1 0 *\nsecure_ip 2 0 1 *\n");
    EXPECT_EQ(check_ip("*@10.0.*", nonnumeric, admit_all), 4);
    config("secure_ip 2 0 1 *\nsecure_ip 3 1 0 *\n");
    EXPECT_EQ(check_ip("*@10.0.*", nonnumeric, admit_all), 6);
    // A line allowing host names lets them through to the ident rule.
    config("secure_ip 0 1 1 *\n");
    nonnumeric = 0;
    EXPECT_EQ(check_ip("bob@*.example.com", nonnumeric, admit_all), 1);
    EXPECT_EQ(nonnumeric, 1);
    EXPECT_EQ(check_ip("*@*.example.com", nonnumeric, admit_all), 4);
}

// `set_field` puts the flags in `uf`. Under flags "3" any "!" mask is refused with kind 2, while
// under "13" a mask file is accepted and counted as numeric.
TEST_F(AddressTest, MaskFilesAreForSiteOperators) {
    config("secure_ip 2 0 1 *\n");
    int nonnumeric = 0;
    set_field(uf.flags, "3");
    EXPECT_EQ(check_ip("!/etc/masks", nonnumeric, admit_all), 2);
    EXPECT_EQ(check_ip("!bob@10.0.0.1", nonnumeric, admit_all), 2);
    set_field(uf.flags, "13");
    EXPECT_EQ(check_ip("!/etc/masks", nonnumeric, admit_all), 1);
    EXPECT_EQ(nonnumeric, 0);
}

// Through the site's own access lists, tested for the current user.
TEST_F(AddressTest, SecureIpAccessListsAdmitThroughHasAccess) {
    // Without a function argument, `check_ip` decides each line's access list through `has_access`
    // for the user in `uf`, here bob.
    set_field(uf.name, "bob");
    config("secure_ip 2 0 1 *\n");
    int nonnumeric = 0;
    EXPECT_EQ(check_ip("*@10.0.0.1", nonnumeric), 4);
    EXPECT_EQ(check_ip("bob@10.*", nonnumeric), 6);
    EXPECT_EQ(check_ip("bob@shell.example.com", nonnumeric), 5);
    EXPECT_EQ(check_ip("bob@10.0.*", nonnumeric), 1);
    // A line for somebody else does not apply to bob.
    config("secure_ip 2 0 1 -alice\n");
    EXPECT_EQ(check_ip("*@10.0.0.1", nonnumeric), 1);
    config("secure_ip 2 0 1 -bob\n");
    EXPECT_EQ(check_ip("*@10.0.0.1", nonnumeric), 4);
}

// Kinds 2 to 6 each write a "200-" continuation reply holding `texts[kind - 2]` and return 1. Any
// other kind writes nothing and returns 0. `dolreplies` is saved and restored around the test.
TEST_F(AddressTest, IpWarningExplainsRefusals) {
    ASSERT_EQ(read_stringfile(BRIVEX_BINARY_DIR "/site/bxstrings.bin"), 0);
    int saved = dolreplies;
    dolreplies = 1;
    test::FakeControl ctl;
    const char* texts[] = {"Masks must have the form ident@host.", "The mask has no host after the @.",
                           "Give an ident in the mask; a wildcard ident is not allowed.",
                           "Host names are not allowed in masks; use a numeric address.",
                           "The mask's address is too wide; give more exact numbers."};
    for (int kind = 2; kind <= 6; ++kind) {
        ctl.output.clear();
        EXPECT_EQ(ip_warning(200, kind), 1);
        reply_flush();
        EXPECT_EQ(ctl.output.rfind("200-", 0), 0u) << ctl.output;
        EXPECT_NE(ctl.output.find(texts[kind - 2]), std::string::npos) << kind << ": " << ctl.output;
    }
    for (int kind : {0, 1, 7, -4}) {
        ctl.output.clear();
        EXPECT_EQ(ip_warning(200, kind), 0);
        reply_flush();
        EXPECT_EQ(ctl.output, "");
    }
    dolreplies = saved;
}

// `ipatoi` returns an octet from 0 to 255 and -2 for a pattern made of "*", "?", "-" or a bracket
// class. Empty text, a leading blank, letters, out-of-range or overflowing values, and "00" give
// -1.
TEST(AddressNumbers, Ipatoi) {
    struct Case {
        const char* text;
        int expect;
    };
    const Case cases[] = {
        {"0", 0},   {"1", 1},    {"255", 255}, {"256", -1}, {"007", 7},   {"00", -1},  {"", -1},
        {"*", -2},  {"1?", -2},  {"1-5", -2},  {"[12]", -2}, {"1*a", -1}, {"a", -1},   {" 1", -1},
        {"99999999999", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ipatoi(c.text), c.expect) << '"' << c.text << '"';
}

// In every case of the table, the tens digit counts wildcard fields and the ones digit counts all
// fields. For "10.0.0.*", that is 1 wildcard and 4 fields, giving 14. More than four fields, an
// empty field, a trailing dot, a name or a value above 255 give -1.
TEST(AddressNumbers, CheckNumIp) {
    struct Case {
        const char* host;
        int expect;
    };
    const Case cases[] = {
        {"10.0.0.1", 4},  {"10.0.0.*", 14}, {"10.*", 12},      {"10.0.*", 13},    {"*", 11},
        {"10", 1},        {"*.*.*.*", 44},  {"10.0.0.1.5", -1}, {"10.0.0.*.*", -1}, {"10..1", -1},
        {"10.0.", -1},    {"shell.example.com", -1}, {"10.300.0.1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(check_num_ip(c.host), c.expect) << c.host;
}

// `get_user_ip` reads leading digits as a zero-based index into `uf`'s masks and returns how many
// digits it read. It replaces `out` with that mask, prefixed "(DNS)" for host-name masks, or with
// "" when there are no digits or the index is out of range, as with "01x" giving index 1 and two
// digits.
TEST_F(AddressTest, GetUserIpNamesTheNthMask) {
    add_ipentry(uf, "*@10.1.*", 0);
    add_ipentry(uf, "*@*.example.com", 1);
    struct Case {
        const char* text;
        int digits;
        const char* out;
    };
    const Case cases[] = {
        {"0", 1, "*@10.1.*"}, {"1", 1, "(DNS)*@*.example.com"}, {"01x", 2, "(DNS)*@*.example.com"},
        {"2", 1, ""},         {"12", 2, ""},                    {"x", 0, ""},
        {"99999999999999999999", 20, ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(get_user_ip(c.text, out), c.digits) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

} // namespace
} // namespace brivex
