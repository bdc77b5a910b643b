// Command grammar: which lines are accepted, refused or malformed, and the replies
// the grammar makes itself. Lines are fed as the reader delivers them.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/command_table.hpp"
#include "core/grammar.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings_file.hpp"
#include "transfer/state.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// Loads the kit's compiled strings so replies carry their real texts' numbers.
class GrammarTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_session_state();
        datapath = area.path();
        reset_reply_state();
        reset_transfer_state();
        reset_parser_state();
        reset_settings();
        cleanup_acl();
        strings_store.clear();
        // Each text is its number, so a reply shows which string was used.
        for (const auto& k : std::initializer_list<int>{4, 5, 7, 8, 9, 16, 173, 174, 175, 176, 177, 178, 179, 180, 181,
                                                        182, 183, 184, 194, 210, 211, 213, 218, 220, 221, 228, 229,
                                                        230, 231, 232, 233, 236, 237, 238, 239, 555, 585}) {
            std::string text = "S" + std::to_string(k);
            if (auto kinds = string_kinds_of(k)) {
                for (char c : std::string(kinds)) text += c == 'l' ? " %lld" : c == 's' ? " %s" : c == 'c' ? " %c" : " %d";
            }
            strings_store.push_back({k, {text}});
        }
    }
    void TearDown() override {
        cleanup_acl();
        strings_store.clear();
        reset_parser_state();
        reset_session_state();
    }
    static const char* string_kinds_of(int n);
    std::string run(const std::string& line) {
        ctl.output.clear();
        parse_command_line(line);
        reply_flush();
        return ctl.output;
    }
    void config(const std::string& text) {
        test::write_file(area.path() + "/brivex.conf", text);
        ASSERT_EQ(readacl(area.path() + "/brivex.conf"), 1);
    }
    test::DataArea area;
    test::FakeControl ctl;
};

} // namespace
} // namespace brivex

#include "core/string_kinds.hpp"

namespace brivex {
namespace {

const char* GrammarTest::string_kinds_of(int n) { return string_kinds(n); }

TEST_F(GrammarTest, TablesHaveTheirSizesAndSharedTokens) {
    EXPECT_EQ(cmdtab().size(), 56u);
    EXPECT_EQ(sitetab().size(), 83u);
    EXPECT_EQ(lookup(cmdtab(), "XCWD")->token, lookup(cmdtab(), "CWD")->token);
    EXPECT_EQ(lookup(cmdtab(), "XCDUP")->token, lookup(cmdtab(), "CDUP")->token);
    EXPECT_EQ(lookup(cmdtab(), "cwd"), nullptr); // the word is upper-cased before lookup
    EXPECT_FALSE(lookup(cmdtab(), "MAIL")->implemented);
    EXPECT_EQ(lookup(sitetab(), "CHMOD")->state, LexState::BlankThenNumber);
}

TEST_F(GrammarTest, RepliesBeforeLogin) {
    struct Case {
        const char* line;
        std::string reply;
    };
    const Case cases[] = {
        {"NOOP\r\n", "200 S9 NOOP\r\n"},
        {"noop\r\n", "200 S9 NOOP\r\n"},
        {"NOOP x\r\n", "530 S8\r\n"},              // a character the token state does not know
        {"NOOP A\r\n", "530 S8\r\n"},              // a known letter the rule does not take
        {"FOO\r\n", "530 S8\r\n"},
        {"\r\n", "530 S8\r\n"},
        {"SYST\r\n", "215 S213\r\n"},
        {"ABOR\r\n", "225 S9 ABOR\r\n"},
        {"MAIL\r\n", "502 S555 MAIL\r\n"},         // known but not implemented
        {"REIN\r\n", "502 S555 REIN\r\n"},
        {"RETR x\r\n", "530 S8\r\n"},             // needs a login
        {"RETR\r\n", "530 S8\r\n"},               // syntax error first
        {"RETR \r\n", "530 S8\r\n"},
        {"STOU x\r\n", "504 STOU is not a supported command\r\n"},
        {"STRU F\r\n", "200 S179\r\n"},
        {"STRU R\r\n", "504 S180\r\n"},
        {"MODE S\r\n", "200 S181\r\n"},
        {"MODE B\r\n", "502 S182\r\n"},
        {"ALLO 100\r\n", "202 S183\r\n"},
        {"ALLO 100 R 20\r\n", "202 S183\r\n"},
        {"ALLO 100 R\r\n", "530 S8\r\n"},
        {"PBSZ 0\r\n", "200 S220\r\n"},
        {"PBSZ 5\r\n", "504 S221 5\r\n"},
        {"AUTH GSSAPI\r\n", "504 S218 GSSAPI\r\n"},
        {"SITE HELP\r\n", "530 S8\r\n"},
        {"SITE\r\n", "530 S8\r\n"},
        {"SITE NOSUCH\r\n", "530 S8\r\n"},
        {"PASV\r\n", "530 S8\r\n"},
        {"STAT\r\n", "530 S8\r\n"},
        {"EPSV ALL\r\n", "200 EPSV ALL Set Successfully\r\n"},
        {"EPSV bogus\r\n", "500 Command not understood: Malformed proto\r\n"},
        {"PASS \r\n", "503 S4\r\n"},          // an empty password is a password (no USER yet)
        {"PASS\r\n", "530 S8\r\n"},             // but the blank is required
        {"NOOP\n", "200 S9 NOOP\r\n"},           // a bare LF ends a line too
        {"NOOP\rjunk\n", "200 S9 NOOP\r\n"},     // the first CR ends it
        {std::string("NO\0OP\r\n", 7).c_str(), "530 S8\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
}

TEST_F(GrammarTest, TypeForms) {
    struct Case {
        const char* line;
        std::string reply;
        int type_after;
    };
    const Case cases[] = {
        {"TYPE A\r\n", "200 S16 A\r\n", TYPE_A},   {"TYPE A N\r\n", "200 S16 A\r\n", TYPE_A},
        {"TYPE A T\r\n", "504 S174\r\n", TYPE_I},  {"TYPE E\r\n", "504 S175\r\n", TYPE_I},
        {"TYPE I\r\n", "200 S16 I\r\n", TYPE_I},   {"type i\r\n", "200 S16 I\r\n", TYPE_I},
        {"TYPE L 8\r\n", "200 S177\r\n", TYPE_L},  {"TYPE L8\r\n", "200 S177\r\n", TYPE_L},
        {"TYPE L 7\r\n", "504 S178\r\n", TYPE_I},  {"TYPE X\r\n", "530 S8\r\n", TYPE_I},
        {"TYPE\r\n", "530 S8\r\n", TYPE_I},        {"TYPE I N\r\n", "530 S8\r\n", TYPE_I},
    };
    for (const auto& c : cases) {
        type = TYPE_I;
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_EQ(type, c.type_after) << c.line;
    }
}

TEST_F(GrammarTest, RestLivesForOneCommand) {
    EXPECT_EQ(run("REST 100\r\n"), "350 S176 100\r\n");
    EXPECT_EQ(restart_point, 100);
    run("NOOP\r\n");
    EXPECT_EQ(restart_point, 0);
    run("REST 5\r\n");
    EXPECT_EQ(run("REST 12x\r\n"), "350 S585 12x\r\n");
    EXPECT_EQ(restart_point, 5); // a bad offset leaves the kept one
    EXPECT_EQ(run("REST 99999999999999999999\r\n"), "350 S585 99999999999999999999\r\n");
    EXPECT_EQ(run("REST 9000000000\r\n"), "350 S176 9000000000\r\n");
}

TEST_F(GrammarTest, LoggedInErrorsNameTheLine) {
    logged_in = 1;
    EXPECT_EQ(run("FOO bar\r\n"), "500 S5 FOO bar\r\n");
    EXPECT_EQ(run("SITE\r\n"), "500 S5 SITE\r\n");
    EXPECT_EQ(run("SITE NOSUCH x\r\n"), "500 S5 SITE NOSUCH x\r\n");
    EXPECT_EQ(run("RETR\r\n"), "500 S5 RETR\r\n");
    EXPECT_EQ(run("RNTO x\r\n"), "503 S184\r\n");
    EXPECT_EQ(commandret, 0);
    EXPECT_EQ(run("BAD\r\n"), "500 S5 BAD\r\n");
    EXPECT_EQ(commandret, 1);
}

TEST_F(GrammarTest, PortAndEpsvAll) {
    logged_in = 1;
    EXPECT_EQ(run("PORT 127,0,0,1,4,1\r\n"), "200 S9 PORT\r\n");
    EXPECT_EQ(usedefault, 0);
    EXPECT_EQ(ntohs(data_dest.sin_port), 1025);
    EXPECT_EQ(run("PORT 127,0,0,1,256,1\r\n"), "500 S5 PORT 127,0,0,1,256,1\r\n");
    EXPECT_EQ(run("PORT 127,0,0,1,4\r\n"), "500 S5 PORT 127,0,0,1,4\r\n");
    run("EPSV ALL\r\n");
    EXPECT_EQ(run("PASV\r\n"), "500 EPSV ALL is set, please use EPSV\r\n");
    EXPECT_EQ(run("PORT 127,0,0,1,4,1\r\n"), "500 EPSV ALL is set, please use EPSV\r\n");
}

TEST_F(GrammarTest, SscnStates) {
    logged_in = 1;
    EXPECT_EQ(run("SSCN\r\n"), "200 SSCN:SERVER METHOD\r\n");
    EXPECT_EQ(run("SSCN on\r\n"), "200 SSCN:CLIENT METHOD\r\n");
    EXPECT_EQ(run("SSCN\r\n"), "200 SSCN:CLIENT METHOD\r\n");
    EXPECT_EQ(run("SSCN OFF\r\n"), "200 SSCN:SERVER METHOD\r\n");
    EXPECT_EQ(run("SSCN maybe\r\n"), "504 Wrong SSCN command. Only supported are SSCN ON and SSCN OFF\r\n");
}

TEST_F(GrammarTest, FeatIsOneMultiLineReply) {
    EXPECT_EQ(run("FEAT\r\n"),
              "211- Extensions supported:\r\n AUTH TLS\r\n AUTH SSL\r\n EPSV\r\n EPRT\r\n PBSZ\r\n PROT\r\n CPSV\r\n"
              " SSCN\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n SYST\r\n211 END\r\n");
}

TEST_F(GrammarTest, HelpLayout) {
    logged_in = 1;
    config("email ops@example.org\n");
    std::string out = run("HELP\r\n");
    // FTP table: longest name 5, so columns of 8, nine to a line, filled column by column.
    std::vector<std::string> lines;
    for (size_t p = 0; p < out.size();) {
        size_t e = out.find("\r\n", p);
        lines.push_back(out.substr(p, e - p));
        p = e + 2;
    }
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "214- S228 ");
    // 56 names, 9 to a line: 7 rows, so 8 columns are used; the last is not padded.
    EXPECT_EQ(lines[1], "USER    PORT    RETR    MSAM*   ABOR    SITE    RMD     SIZE ");
    EXPECT_EQ(lines[7], "QUIT    MODE    MSOM*   RNTO    NLST    XMKD    STOU    SSCN ");
    EXPECT_EQ(lines[8], "214- S229");
    EXPECT_EQ(lines.back(), "214 S230 ops@example.org");
    EXPECT_EQ(run("HELP retr\r\n"), "214 S232  RETR <sp> file-name\r\n");
    EXPECT_EQ(run("HELP MAIL\r\n"), "214 S233  8 MAIL (mail to user)\r\n");
    EXPECT_EQ(run("HELP NOPE\r\n"), "502 S231 NOPE\r\n");
}

TEST_F(GrammarTest, SecretLinesNeverBecomeTheAction) {
    // The online record is not attached here; what matters is that the grammar hands
    // every line over and the slot writer filters them (tested with the table).
    EXPECT_EQ(run("PASS secret\r\n"), "503 S4\r\n");
    EXPECT_EQ(mystatus, "PASS secret");
}

} // namespace
} // namespace brivex
