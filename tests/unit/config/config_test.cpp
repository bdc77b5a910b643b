// Configuration store: reading the file (comments, escapes, limits, includes,
// conditional blocks, hostile input) and the keyword lookups.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/session.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

using test::DataArea;
using test::TempDir;
using test::write_file;

// One entry as "keyword|arg|arg...".
std::string show(const aclentry* e) {
    std::string s = e->keyword;
    // argument(i) returns nullptr past the last stored argument, which ends the loop; an entry
    // with no arguments shows as its bare keyword, e.g. "email".
    for (int i = 0; e->argument(i) != nullptr; ++i) s += "|" + std::string(e->argument(i));
    return s;
}

std::vector<std::string> dump_store() {
    std::vector<std::string> out;
    // Follows next from acl_first, so the vector keeps store order, which the tests compare
    // against file order.
    for (const aclentry* e = acl_first(); e != nullptr; e = e->next) out.push_back(show(e));
    return out;
}

class ConfigTest : public ::testing::Test {
protected:
    // The store and remoteip are globals: each test starts from an empty store, and the address is
    // saved because the ifip tests overwrite it and TearDown puts it back.
    void SetUp() override {
        cleanup_acl();
        saved_ip_ = remoteip;
    }
    void TearDown() override {
        cleanup_acl();
        remoteip = saved_ip_;
    }
    // Writes the text into the temporary directory and returns the full path that readacl takes.
    std::string conf(const std::string& name, const std::string& text) {
        write_file(dir / name, text);
        return dir / name;
    }
    // error.log lines without their time and process prefix.
    std::vector<std::string> messages() const {
        return test::log_texts(area.log("error.log"));
    }
    // Expects readacl to report 1, so only texts that load go through here; it does not clear the
    // store, so loops call cleanup_acl before each case.
    std::vector<std::string> read_text(const std::string& text) {
        EXPECT_EQ(readacl(conf("brivex.conf", text)), 1);
        return dump_store();
    }

    DataArea area;
    TempDir dir;

private:
    std::string saved_ip_;
};

using Dump = std::vector<std::string>;

TEST_F(ConfigTest, SplitsWordsAndKeepsFileOrder) {
    // Blank and whitespace-only lines give no entry, tabs and spaces both separate words, and
    // trailing blanks leave no empty argument.
    EXPECT_EQ(read_text("datapath /ftp-data\n"
                        "\n"
                        "   \t  \n"
                        "  upload \t /site/*   *  \n"
                        "max_users 50\n"),
              (Dump{"datapath|/ftp-data", "upload|/site/*|*", "max_users|50"}));
    EXPECT_TRUE(messages().empty());
}

struct TextCase {
    const char* name;
    std::string text;
    Dump expected;
};

TEST_F(ConfigTest, CommentRules) {
    // A hash cuts the line when it follows a blank or sits inside a word, but not in the first
    // column. Only the first hash is looked at: if a backslash precedes it, nothing is cut, the
    // backslash stays, and later hashes become plain text, as in "c#d".
    const TextCase cases[] = {
        {"indented comment", "   # a comment\n", {}},
        {"first column stays inert", "#first column\n", {"#first|column"}},
        {"trailing comment", "key value # trailing\n", {"key|value"}},
        {"glued hash", "key a#b\n", {"key|a"}},
        {"escaped hash keeps line", "key va\\#lue # not cut\n", {"key|va\\#lue|#|not|cut"}},
        {"only first hash counts", "key a\\#b c#d\n", {"key|a\\#b|c#d"}},
        {"hash after tab", "key\t#x\n", {"key"}},
    };
    for (const TextCase& c : cases) {
        // read_text appends to the store, so each case starts it empty.
        cleanup_acl();
        EXPECT_EQ(read_text(c.text), c.expected) << c.name;
    }
}

TEST_F(ConfigTest, EscapesInArguments) {
    const std::string b300(300, 'b');
    // Escapes are decoded in arguments only. An argument holding an escape is cut to 200
    // characters after decoding, while one without keeps all 300: "a", a space and 198 b's make
    // 200, as do 190 a's, "#" and 9 b's.
    const TextCase cases[] = {
        {"space", "sitename_long My[:space:]Site\n", {"sitename_long|My Site"}},
        {"hash", "key [:hash:]1[:hash:]\n", {"key|#1#"}},
        {"both", "key a[:space:]b[:hash:]c[:space:]\n", {"key|a b#c "}},
        {"keyword untouched", "k[:space:]w x\n", {"k[:space:]w|x"}},
        {"no escape keeps length", "key " + b300 + "\n", {"key|" + b300}},
        {"cut behind escape", "key a[:space:]" + b300 + "\n", {"key|a " + std::string(198, 'b')}},
        {"hash cut too", "key " + std::string(190, 'a') + "[:hash:]" + b300 + "\n",
         {"key|" + std::string(190, 'a') + "#" + std::string(9, 'b')}},
    };
    for (const TextCase& c : cases) {
        cleanup_acl();
        EXPECT_EQ(read_text(c.text), c.expected) << c.name;
    }
    cleanup_acl();
    read_text("sitename_long My[:space:]Site\n");
    EXPECT_EQ(get_from_acl("sitename_long", nullptr), "My Site");
}

TEST_F(ConfigTest, CarriageReturnStaysAndLastLineNeedsNoNewline) {
    // Lines end only at "\n", so "\r" stays in the last word, a line holding only "\r" becomes an
    // entry with that keyword, and a final line without newline is still read.
    EXPECT_EQ(read_text("TLS_FTPS 1\r\nalone\r\n\r\nlast line"),
              (Dump{"TLS_FTPS|1\r", "alone\r", "\r", "last|line"}));
    // The lookup ignores keyword case, and the number parse stops at the "\r", giving 1 instead of
    // the default 7.
    EXPECT_EQ(get_from_acl_numeric("tls_ftps", 7), 1);
}

std::string words_line(const std::string& keyword, int n) {
    std::string line = keyword;
    for (int i = 1; i <= n; ++i) line += " a" + std::to_string(i);
    return line + "\n";
}

TEST_F(ConfigTest, FiftyArgumentsFitAndTheRestIsDroppedWithOneLogLine) {
    // Lines with 50, 51 and 80 arguments each keep exactly a1 to a50; "next" shows the line after
    // an overflow is still read.
    ASSERT_EQ(readacl(conf("c", words_line("full", 50) + words_line("over", 51) + words_line("far", 80) + "next x\n")), 1);
    aclentry* cur = nullptr;
    for (const char* kw : {"full", "over", "far"}) {
        // cur is the walk position: nullptr starts at the head, so it is reset for each keyword
        // instead of resuming after the previous hit.
        cur = nullptr;
        aclentry* e = getaclentry(kw, cur);
        ASSERT_NE(e, nullptr) << kw;
        EXPECT_EQ(e->nargs, 50) << kw;
        EXPECT_STREQ(e->argument(49), "a50") << kw;
        EXPECT_EQ(e->argument(50), nullptr) << kw;
    }
    EXPECT_EQ(get_from_acl("next", nullptr), "x");
    // One message per overflowing line and none for exactly 50; it shows the keyword, the first
    // four arguments and "...".
    EXPECT_EQ(messages(), (Dump{"Too many args (>49) in config file: over a1 a2 a3 a4 ...",
                                "Too many args (>49) in config file: far a1 a2 a3 a4 ..."}));
}

TEST_F(ConfigTest, HugeLines) {
    // A 100 KiB single word is kept whole, while 20000 words are cut to 50 arguments with a single
    // log line.
    std::string word(100 * 1024, 'w');
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "x ";
    ASSERT_EQ(readacl(conf("c", "big " + word + "\nmany " + many + "\nafter ok\n")), 1);
    EXPECT_EQ(get_from_acl("big", nullptr), word);
    aclentry* cur = nullptr;
    // getaclentry also leaves the found entry in cur, which the next line reads.
    ASSERT_NE(getaclentry("many", cur), nullptr);
    EXPECT_EQ(cur->nargs, 50);
    EXPECT_EQ(get_from_acl("after", nullptr), "ok");
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(ConfigTest, NulByteEndsTheTextOfItsLine) {
    using namespace std::string_literals;
    const std::string text = "key a\0b c\n\0hidden line\nnext x\nlast y\0"s;
    // The size check proves the s literal kept its NULs: 10 + 13 + 7 + 7 bytes for the four lines.
    ASSERT_EQ(text.size(), 37u);
    // Text after a NUL is ignored up to the newline, a line starting with NUL gives no entry, and
    // the trailing NUL does not stop "last y" being read.
    EXPECT_EQ(read_text(text), (Dump{"key|a", "next|x", "last|y"}));
}

TEST_F(ConfigTest, BinaryGarbageStaysInsideTheText) {
    std::string junk;
    // A fixed seed gives the same 64 KiB on every run; each byte is bits 16 to 23 of the state.
    unsigned state = 12345;
    for (int i = 0; i < 64 * 1024; ++i) {
        state = state * 1103515245u + 12345u;
        junk += static_cast<char>((state >> 16) & 0xff);
    }
    junk += "\nfinal word";
    ASSERT_EQ(readacl(conf("c", junk)), 1);
    for (const aclentry* e = acl_first(); e != nullptr; e = e->next) {
        ASSERT_FALSE(e->keyword.empty());
        // The length-4 constructor puts the NUL into the set; a plain literal would end before it.
        // Equal lengths below show no argument holds an embedded NUL.
        EXPECT_EQ(e->keyword.find_first_of(std::string(" \t\n\0", 4)), std::string::npos);
        for (int i = 0; e->argument(i) != nullptr; ++i) {
            EXPECT_EQ(std::strlen(e->argument(i)), e->arg[static_cast<size_t>(i)].size());
            EXPECT_EQ(e->arg[static_cast<size_t>(i)].find_first_of(" \t\n"), std::string::npos);
        }
    }
    EXPECT_EQ(get_from_acl("final", nullptr), "word");
}

TEST_F(ConfigTest, FailuresOfTheFileItself) {
    // An empty file counts as failure but logs nothing; a missing one logs the open error; a
    // directory opens but fails on reading.
    EXPECT_EQ(readacl(conf("empty", "")), 0);
    EXPECT_TRUE(messages().empty());

    EXPECT_EQ(readacl(dir / "missing"), 0);
    EXPECT_EQ(messages(), (Dump{"cannot open config file: No such file or directory"}));

    mkdir((dir / "adir").c_str(), 0755);
    EXPECT_EQ(readacl(dir / "adir"), 0);
    EXPECT_EQ(messages().back(), "error reading config file: Is a directory");
}

TEST_F(ConfigTest, EntriesReadBeforeAFailureStay) {
    ASSERT_EQ(readacl(conf("good", "keep me\n")), 1);
    // A failed read does not clear what an earlier read stored.
    EXPECT_EQ(readacl(dir / "missing"), 0);
    EXPECT_EQ(dump_store(), (Dump{"keep|me"}));
}

TEST_F(ConfigTest, IncludeSplicesAtItsLine) {
    std::string sub = conf("sub.conf", "middle 2\n");
    // The include keyword ignores case, included entries go in at the include line, and including
    // the same file twice is no cycle: its entry appears twice.
    EXPECT_EQ(read_text("first 1\nINCLUDE " + sub + "\nlast 3\ninclude " + sub + "\n"),
              (Dump{"first|1", "middle|2", "last|3", "middle|2"}));
    EXPECT_TRUE(messages().empty());
}

TEST_F(ConfigTest, BadIncludesAreLoggedAndReadingGoesOn) {
    std::string missing = dir / "nothere";
    std::string empty = conf("empty.conf", "");
    // A bare include, a missing file and an empty file are each skipped with a log line and
    // reading carries on; a missing file logs both its open error and the include error.
    EXPECT_EQ(read_text("include\na 1\ninclude " + missing + "\nb 2\ninclude " + empty + "\nc 3\n"),
              (Dump{"a|1", "b|2", "c|3"}));
    EXPECT_EQ(messages(), (Dump{"Missing filename for `include' in config file",
                                "cannot open config file: No such file or directory",
                                "Error including file " + missing + " in config file",
                                "Error including file " + empty + " in config file"}));
}

TEST_F(ConfigTest, SelfIncludeIsRefused) {
    std::string self = dir / "self.conf";
    // The file includes itself; only that include is refused and the lines around it are read.
    write_file(self, "before 1\ninclude " + self + "\nafter 2\n");
    ASSERT_EQ(readacl(self), 1);
    EXPECT_EQ(dump_store(), (Dump{"before|1", "after|2"}));
    EXPECT_EQ(messages(), (Dump{"Error including file " + self + " in config file"}));
}

TEST_F(ConfigTest, IncludeCycleIsRefusedWhateverThePathSpelling) {
    std::string a = dir / "a.conf";
    std::string b = dir / "b.conf";
    // "/./" spells a.conf differently, yet the include is still refused, so the check does not
    // compare the raw text; the log names the path as written.
    std::string a_again = dir.path() + "/./a.conf";
    write_file(a, "a1 x\ninclude " + b + "\na2 x\n");
    write_file(b, "b1 x\ninclude " + a_again + "\nb2 x\n");
    ASSERT_EQ(readacl(a), 1);
    EXPECT_EQ(dump_store(), (Dump{"a1|x", "b1|x", "b2|x", "a2|x"}));
    EXPECT_EQ(messages(), (Dump{"Error including file " + a_again + " in config file"}));
}

TEST_F(ConfigTest, IncludesNestSixteenDeep) {
    // f0 includes f1, f1 includes f2, up to f19. Levels 0 to 16 are read, the include of f17 is
    // refused with one log line, and f18 and f19 are never reached.
    const int files = 20;
    for (int i = 0; i < files; ++i) {
        std::string next = i + 1 < files ? "include " + (dir / ("f" + std::to_string(i + 1))) + "\n" : "";
        write_file(dir / ("f" + std::to_string(i)), "level " + std::to_string(i) + "\n" + next);
    }
    ASSERT_EQ(readacl(dir / "f0"), 1);
    Dump expected;
    for (int i = 0; i <= 16; ++i) expected.push_back("level|" + std::to_string(i));
    EXPECT_EQ(dump_store(), expected);
    EXPECT_EQ(messages(), (Dump{"Error including file " + (dir / "f17") + " in config file"}));
}

TEST_F(ConfigTest, IncludedFilesHaveTheirOwnConditionalState) {
    remoteip = "1.2.3.4";
    // Read although its include line sits in a skipped block; and its own elseip,
    // left open, does not reach back into the including file.
    std::string sub = conf("sub.conf", "sub_line 1\nelseip\nsub_hidden 2\n");
    EXPECT_EQ(read_text("ifip 10.*\n"
                        "hidden 1\n"
                        "include " + sub + "\n"
                        "hidden 2\n"
                        "endifip\n"
                        "include " + sub + "\n"
                        "shown 3\n"),
              (Dump{"sub_line|1", "sub_line|1", "shown|3"}));
}

struct IpCase {
    const char* ip;
    Dump expected;
};

TEST_F(ConfigTest, IfipChoosesByClientAddress) {
    const std::string text = "common 0\n"
                             "ifip 10.* 192.168.1.?\n"
                             "inside 1\n"
                             "inside 2\n"
                             "elseip\n"
                             "outside 1\n"
                             "endifip\n"
                             "common 1\n";
    const IpCase cases[] = {
        {"10.1.2.3", {"common|0", "inside|1", "inside|2", "common|1"}},
        {"192.168.1.7", {"common|0", "inside|1", "inside|2", "common|1"}},
        {"192.168.1.77", {"common|0", "outside|1", "common|1"}},
        {"11.0.0.1", {"common|0", "outside|1", "common|1"}},
        {"", {"common|0", "outside|1", "common|1"}},
    };
    for (const IpCase& c : cases) {
        cleanup_acl();
        remoteip = c.ip;
        EXPECT_EQ(read_text(text), c.expected) << c.ip;
    }
}

struct CondCase {
    const char* name;
    const char* ip;
    const char* text;
    Dump expected;
};

TEST_F(ConfigTest, ConditionalEdgeCases) {
    // A stray elseip skips up to endifip and a stray endifip is ignored; ifip while skipping does
    // not nest, so the first endifip ends the skip; any elseip after the first only skips; ifip
    // without patterns is no match; directive names ignore case; an unclosed block skips to end of
    // file without failing the read.
    const CondCase cases[] = {
        {"elseip outside a block skips to endifip", "1.1.1.1", "a 1\nelseip\nb 2\nendifip\nc 3\n", {"a|1", "c|3"}},
        {"endifip outside a block", "1.1.1.1", "a 1\nendifip\nb 2\n", {"a|1", "b|2"}},
        {"ifip while skipping is ignored", "2.2.2.2", "ifip 1.1.1.1\nx 1\nifip *\ny 2\nendifip\nz 3\n", {"z|3"}},
        {"second elseip after a taken ifip", "1.1.1.1", "ifip *\na 1\nelseip\nb 2\nelseip\nc 3\nendifip\n", {"a|1"}},
        {"second elseip after a skipped ifip", "1.1.1.1", "ifip 9.*\na 1\nelseip\nb 2\nelseip\nc 3\nendifip\n", {"b|2"}},
        {"ifip without patterns", "1.1.1.1", "ifip\na 1\nelseip\nb 2\nendifip\n", {"b|2"}},
        {"bracket class", "10.0.0.2", "ifip 10.0.0.[1-3]\na 1\nendifip\n", {"a|1"}},
        {"directives in any case", "10.9.9.9", "IfIp 10.*\na 1\nELSEIP\nb 2\nEndIfIp\nc 3\n", {"a|1", "c|3"}},
        {"block left open at end of file", "1.1.1.1", "ifip 9.*\na 1\n", {}},
    };
    for (const CondCase& c : cases) {
        cleanup_acl();
        remoteip = c.ip;
        EXPECT_EQ(read_text(c.text), c.expected) << c.name;
    }
}

TEST_F(ConfigTest, LookupIgnoresKeywordCaseAndWalksInOrder) {
    read_text("TLS_FTPS 1\nupload /a\nother x\nUPLOAD /b\nUpload\nupload /c\n");
    EXPECT_EQ(get_from_acl("tls_ftps", nullptr), "1");

    Dump walked;
    aclentry* cur = nullptr;
    while (getaclentry("upload", cur) != nullptr) walked.push_back(show(cur));
    EXPECT_EQ(walked, (Dump{"upload|/a", "UPLOAD|/b", "Upload", "upload|/c"}));
    EXPECT_EQ(cur, nullptr);

    cur = nullptr;
    EXPECT_EQ(getaclentry("absent", cur), nullptr);
    EXPECT_EQ(getaclentry(nullptr, cur), nullptr);
}

TEST_F(ConfigTest, LineWithoutArgumentsGivesTheDefault) {
    read_text("email\nemail later@x\n");
    // Only the first "email" line counts: it has no argument, so the default comes back though a
    // later line has one, and a null default gives nullopt.
    EXPECT_EQ(get_from_acl("email", "dflt"), "dflt");
    EXPECT_EQ(get_from_acl("email", nullptr), std::nullopt);
    EXPECT_EQ(get_from_acl("missing", "dflt"), "dflt");
    EXPECT_EQ(get_from_acl("missing", nullptr), std::nullopt);
    aclentry* cur = nullptr;
    ASSERT_NE(getaclentry("email", cur), nullptr);
    EXPECT_EQ(cur->nargs, 0);
    EXPECT_EQ(cur->argument(0), nullptr);
    EXPECT_EQ(cur->arg_data(0), nullptr);
}

TEST_F(ConfigTest, NumericLookupReadsLikeStrtol) {
    // Parsing skips leading blanks (decoded from the escapes) and stops at the first non-digit, in
    // base 10: "-12abc" gives -12, "abc" gives 0 rather than the default, "0x10" gives 0. The
    // default comes back only with no entry or no argument; of two lines the first wins.
    read_text("lead [:space:][:space:]-12abc\n"
              "letters abc\n"
              "plus +7\n"
              "hex 0x10\n"
              "bare\n"
              "twice 1\ntwice 2\n");
    struct {
        const char* keyword;
        long expected;
    } cases[] = {{"lead", -12}, {"letters", 0}, {"plus", 7}, {"hex", 0},
                 {"bare", 99}, {"missing", 99}, {"twice", 1}};
    for (const auto& c : cases) EXPECT_EQ(get_from_acl_numeric(c.keyword, 99), c.expected) << c.keyword;
}

TEST_F(ConfigTest, InPlaceCutIsSeenByLaterReaders) {
    read_text("pasv_ports 1000-2000 3000\n");
    aclentry* cur = nullptr;
    ASSERT_NE(getaclentry("pasv_ports", cur), nullptr);
    // arg_data gives writable access to the stored argument, so cutting it in place changes what
    // every later lookup sees, while argument 1 is untouched and the bytes after the cut stay in
    // the buffer.
    char* range = cur->arg_data(0);
    char* dash = std::strchr(range, '-');
    ASSERT_NE(dash, nullptr);
    *dash = '\0';
    EXPECT_STREQ(dash + 1, "2000");
    EXPECT_EQ(get_from_acl("pasv_ports", nullptr), "1000");
    EXPECT_EQ(get_from_acl_numeric("pasv_ports", 0), 1000);
    EXPECT_STREQ(cur->argument(1), "3000");
}

TEST_F(ConfigTest, CleanupEmptiesTheStore) {
    read_text("a 1\nb 2\n");
    cleanup_acl();
    EXPECT_EQ(acl_first(), nullptr);
    aclentry* cur = nullptr;
    EXPECT_EQ(getaclentry("a", cur), nullptr);
    // A reload after cleanup starts a new list rather than appending to a freed one.
    ASSERT_EQ(readacl(conf("again", "c 3\n")), 1);
    EXPECT_EQ(dump_store(), (Dump{"c|3"}));
}

} // namespace
} // namespace brivex
