// The bxstrings tool end to end: exit statuses, messages, and what it leaves on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/string_kinds.hpp"
#include "core/strings_file.hpp"
#include "core/strings_source.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// run fills status from the shell's wait status, so it stays -1 whenever the tool did not exit
// normally; out and err hold the whole captured streams of that one call.
struct ToolResult {
    int status = -1;
    std::string out, err;
};

class BxstringsTool : public ::testing::Test {
protected:
    // Runs the tool with `args` (already quoted where needed) and collects its output.
    ToolResult run(const std::string& args) {
        // std::system runs this line through the shell, whose redirections write stdout and stderr
        // into two files inside the temporary directory, replacing whatever the previous call left
        // there.
        const std::string cmd = std::string("'" BRIVEX_BINARY_DIR "/bin/bxstrings' ") + args + " >'" +
                                (dir / "stdout") + "' 2>'" + (dir / "stderr") + "'";
        int rc = std::system(cmd.c_str());
        ToolResult r;
        // std::system hands back a wait status rather than an exit code; WEXITSTATUS is read only
        // after WIFEXITED, so a tool killed by a signal shows as -1, which no test expects.
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = test::read_file(dir / "stdout");
        r.err = test::read_file(dir / "stderr");
        return r;
    }
    // Joins rel to the temporary directory and single-quotes the result so the shell passes it as
    // one word.
    std::string q(const std::string& rel) { return "'" + (dir / rel) + "'"; }
    bool exists(const std::string& rel) { return std::filesystem::exists(dir / rel); }
    // Files in the directory besides the tool's captured output.
    std::vector<std::string> leftovers() {
        // The captured streams and every .bxs source written by a test are skipped, so any name
        // left over was made by the tool, such as its output or a file it wrote on the way;
        // sorting makes the comparison independent of directory order.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            auto n = e.path().filename().string();
            if (n != "stdout" && n != "stderr" && !n.ends_with(".bxs")) names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
};

// A source the checker accepts: texts for two numbers of the table, fitting their arguments.
std::string good_source() {
    std::string text = "# a small kit\n";
    const auto table = string_kinds_table();
    // At most the first two table entries get a text; with an empty table the source holds only
    // its comment line.
    for (size_t i = 0; i < table.size() && i < 2; ++i) {
        text += "@" + std::to_string(table[i].number) + "  # first lines are verbatim\n\\#1 100%\\r\\n\n";
        std::string last = "last";
        // Only the last text line is built to fit the kinds, one conversion per letter: 'l' gives
        // %lld, 'i' %d, 'f' %f, 's' %s and any other letter %c, so kinds "is" give "last %d %s".
        for (const char* k = table[i].kinds; *k; ++k)
            last += *k == 'l' ? " %lld" : *k == 'i' ? " %d" : *k == 'f' ? " %f" : *k == 's' ? " %s" : " %c";
        text += last + "\n";
    }
    return text;
}

TEST_F(BxstringsTool, BadSourceFailsWithPlaceAndWritesNothing) {
    test::write_file(dir / "bad.bxs", "# c\n@1\n@x1\ntext\n");
    ToolResult r = run("compile -o " + q("out.bin") + " " + q("bad.bxs"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir / "bad.bxs" + ":2: string 1 has no text lines"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir / "bad.bxs" + ":3: bad header"), std::string::npos) << r.err;
    // Nothing but the source exists, so a failed compile leaves no output, not even a partial one.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // A failed compile leaves an earlier output as it was.
    test::write_file(dir / "out.bin", "previous");
    EXPECT_EQ(run("compile -o " + q("out.bin") + " " + q("bad.bxs")).status, 1);
    EXPECT_EQ(test::read_file(dir / "out.bin"), "previous");
    // out.bin is the only extra name, so the failed run left no second file beside it.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.bin"});
}

TEST_F(BxstringsTool, TextThatDoesNotFitItsArgumentsFailsUnlessUnchecked) {
    const auto table = string_kinds_table();
    // The first entry that takes at least one argument, so that a last line of "bad %n" cannot fit
    // it.
    auto it = std::find_if(table.begin(), table.end(), [](const StringKinds& k) { return k.kinds[0] != '\0'; });
    ASSERT_NE(it, table.end());
    test::write_file(dir / "k.bxs", "@" + std::to_string(it->number) + "\nhead\nbad %n\n");
    ToolResult r = run("compile -o " + q("out.bin") + " " + q("k.bxs"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir / "k.bxs" + ":3: string " + std::to_string(it->number)), std::string::npos) << r.err;
    EXPECT_FALSE(exists("out.bin"));

    EXPECT_EQ(run("check " + q("k.bxs")).status, 1);
    // --no-check skips the argument check, so the same source now compiles and the output appears.
    EXPECT_EQ(run("compile --no-check -o " + q("out.bin") + " " + q("k.bxs")).status, 0);
    EXPECT_TRUE(exists("out.bin"));
}

TEST_F(BxstringsTool, CompileAndDumpRoundTrip) {
    test::write_file(dir / "a.bxs", good_source());
    // CRLF line ends, an escaped '@' that must not start a header and an escaped backslash at the
    // start of a text line, all under a number the server may not use.
    test::write_file(dir / "b.bxs", "@20000\r\n\\@home\\r\\nline\r\n\\\\share\r\n");
    ToolResult r = run("compile -o " + q("out.bin") + " " + q("a.bxs") + " " + q("b.bxs"));
    ASSERT_EQ(r.status, 0) << r.err;
    // Numbers of the table without text, and 20000 if the server does not use it, warn only.
    std::istringstream lines(r.err);
    // Status 0 is not enough: every stderr line must be a warning.
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find("warning: "), std::string::npos) << line;
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.bin"});

    StringsSource src;
    src.add_file(dir / "a.bxs");
    src.add_file(dir / "b.bxs");
    ASSERT_TRUE(src.errors().empty());
    // Byte-for-byte equal to the library encoder's output for the same parsed records.
    EXPECT_EQ(test::read_file(dir / "out.bin"), encode_strings(src.records()));

    ToolResult d = run("dump " + q("out.bin"));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    StringsSource back;
    // The dump is read back as source under the name "dump", so its output must itself be valid
    // .bxs text.
    back.add("dump", d.out);
    ASSERT_TRUE(back.errors().empty()) << d.out;
    ASSERT_EQ(back.records().size(), src.records().size());
    // Records are compared by position, so dump must keep the order of the compiled file.
    for (size_t i = 0; i < back.records().size(); ++i) {
        EXPECT_EQ(back.records()[i].number, src.records()[i].number);
        EXPECT_EQ(back.records()[i].lines, src.records()[i].lines);
    }
    // The dump compiles back to the same bytes.
    test::write_file(dir / "dumped.bxs", d.out);
    ASSERT_EQ(run("compile -o " + q("again.bin") + " " + q("dumped.bxs")).status, 0);
    EXPECT_EQ(test::read_file(dir / "again.bin"), test::read_file(dir / "out.bin"));
}

TEST_F(BxstringsTool, UsageAndInputErrors) {
    // A valid one-record image with 13 more bytes after it; dump must reject the tail and name the
    // record.
    std::string corrupt = encode_strings({{5, {"ok"}}});
    corrupt += std::string("\x07\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00x", 13); // line count 0
    test::write_file(dir / "corrupt.bin", corrupt);
    test::write_file(dir / "ok.bxs", "@1\nx\n");

    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string err; // a part of stderr
    };
    // Every case expects status 1, its fragment on stderr, empty stdout and no o.bin; in the
    // missing-source case ok.bxs comes first, so one unreadable later source still stops all
    // output.
    const Case cases[] = {
        {"corrupt dump", "dump " + q("corrupt.bin"), 1, "bxstrings record #7 corrupted"},
        {"missing binary", "dump " + q("none.bin"), 1, "cannot open " + dir / "none.bin"},
        {"missing source", "compile -o " + q("o.bin") + " " + q("ok.bxs") + " " + q("none.bxs"), 1,
         dir / "none.bxs" + ": cannot open: No such file or directory"},
        {"no output", "compile " + q("ok.bxs"), 1, "needs an output file"},
        {"no sources", "compile -o " + q("o.bin"), 1, "at least one source file"},
        {"unknown option", "compile --fast -o " + q("o.bin") + " " + q("ok.bxs"), 1, "unknown option \"--fast\""},
        {"unknown command", "build " + q("ok.bxs"), 1, "unknown command \"build\""},
        {"no command", "", 1, "usage: bxstrings compile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // o.bin is checked after every case, so one that created it would also fail each case
        // after it.
        EXPECT_FALSE(exists("o.bin"));
    }

    // Help is not a usage error: it goes to stdout with status 0.
    for (const char* flag : {"-h", "--help"}) {
        ToolResult r = run(flag);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("usage: bxstrings compile -o OUT.bin [--no-check] FILE.bxs..."), std::string::npos);
    }
}

} // namespace
} // namespace brivex
