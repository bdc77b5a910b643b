// Pattern expansion over a throwaway directory tree: braces, hidden names, descent,
// sorting, the error texts, the limits, anchoring and the filter hook.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/glob.hpp"

namespace brivex {
namespace {

namespace fs = std::filesystem;

class GlobTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brivex-glob-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_EQ(chdir(root_.c_str()), 0);

        for (const char* f : {"a.txt", "b.nfo", "c.txt", "B.txt", ".hidden", "x{y", ".hdir/in.txt", "d1/f1.txt",
                              "d1/f2.nfo", "d1/.dot.txt", "d1/sub/deep.txt", "d2/f3.txt"})
            make_file(f);
        ASSERT_EQ(symlink("d1", "dlink"), 0);
    }

    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void make_file(const std::string& rel) {
        fs::path p = fs::path(root_) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }

    // The outcome as one text: "nothing", "error: <text>", or the names joined by "|".
    static std::string glob(const std::string& pattern, const GlobOptions& options = {}) {
        std::optional<GlobList> r = ftpglob(pattern.c_str(), options);
        if (globerr != nullptr) return std::string("error: ") + globerr;
        if (!r) return "nothing";
        std::string out;
        for (const std::string& name : *r) out += (out.empty() ? "" : "|") + name;
        return out;
    }

    std::string root_;
    std::string old_cwd_;
};

struct GlobCase {
    const char* pattern;
    const char* expected;
};

void run_table(const GlobCase* begin, const GlobCase* end, const GlobOptions& options = {}) {
    for (const GlobCase* c = begin; c != end; ++c) {
        std::optional<GlobList> r = ftpglob(c->pattern, options);
        std::string got;
        if (globerr != nullptr)
            got = std::string("error: ") + globerr;
        else if (!r)
            got = "nothing";
        else
            for (const std::string& name : *r) got += (got.empty() ? "" : "|") + name;
        EXPECT_EQ(got, c->expected) << "pattern \"" << c->pattern << '"';
    }
}

TEST_F(GlobTest, WildcardsAndBraces) {
    const GlobCase cases[] = {
        {"*.zip", "nothing"},                 // wildcards that match nothing
        {"{x,y}.zip", "x.zip|y.zip"},         // braces alone: names whether they exist or not
        {"{x,y}.mp3.sfv", "x.mp3.sfv|y.mp3.sfv"},
        {"a{x,y}", "ax|ay"},
        {"{y,x}", "y|x"},                     // alternatives keep their order
        {"{c,a}*", "c.txt|a.txt"},            // ... each sorted within itself
        {"{c,a,zz}*", "c.txt|a.txt"},
        {"{zz,qq}*", "nothing"},
        {"*.txt", "B.txt|a.txt|c.txt"},       // byte order: capitals first
        {"*.{txt,nfo}", "B.txt|a.txt|b.nfo|c.txt"}, // braces inside a match: one sorted list
        {"?.nfo", "b.nfo"},
        {"[ab].*", "a.txt|b.nfo"},
        {"[A-Z]*", "B.txt"},
        {"*", "B.txt|a.txt|b.nfo|c.txt|d1|d2|dlink|x{y"}, // no hidden names
        {".*", ".|..|.hdir|.hidden"},
        {".h*", ".hdir|.hidden"},
        {"x{*", "x{y"},                       // a "{" without "}" is an ordinary character
        {"x`*", "nothing"},
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST_F(GlobTest, PatternsReturnedAsTheyAre) {
    const GlobCase cases[] = {
        {"plain", "plain"},
        {"no/such/file", "no/such/file"},
        {"{", "{"},
        {"{}", "{}"},
        {"x{y", "x{y"},
        {"~", "/"},
        {"~/{p,q}", "/p|/q"},
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST_F(GlobTest, DescendsIntoMatchedDirectories) {
    const GlobCase cases[] = {
        {"*/", "d1/|d2/"},                    // the link to d1 is not a directory to lstat
        {"*/*.txt", "d1/f1.txt|d2/f3.txt"},   // hidden names stay hidden below too
        {"d*/*", "d1/f1.txt|d1/f2.nfo|d1/sub|d2/f3.txt"},
        {"*/sub/*", "d1/sub/deep.txt"},
        {"*/*/", "d1/sub/"},
        {"*/*/*", "d1/sub/deep.txt"},
        {"dlink/*", "dlink/f1.txt|dlink/f2.nfo|dlink/sub"}, // a link named literally is opened
        {"*/nosuch/*", "nothing"},            // below a wildcard a missing directory yields nothing
        {"*/f1.txt", "d1/f1.txt"},            // literal rest: only names that exist
        {"*/{f1,f3}.txt", "d1/f1.txt|d2/f3.txt"},
        {"*{1/f1,2/f3}.txt", "d1/f1.txt|d2/f3.txt"}, // "/" inside alternatives of a match
        {"d1/s*/d*", "d1/sub/deep.txt"},
        {".*/*", ".hdir/in.txt"},             // "." and ".." are never entered
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST_F(GlobTest, ErrorTexts) {
    const GlobCase cases[] = {
        {"nosuch/*", "error: Bad directory components"},
        {"a.txt/*", "error: Bad directory components"},
        {"nosuch/{x,y}*", "error: Bad directory components"},
    };
    run_table(std::begin(cases), std::end(cases));
    EXPECT_STREQ(glob_err_pathname, "Pathname too long");
    EXPECT_STREQ(glob_err_directory, "Bad directory components");
    EXPECT_STREQ(glob_err_arguments, "Arguments too long");

    // A successful call clears the error of the previous one.
    EXPECT_EQ(glob("nosuch/*"), "error: Bad directory components");
    EXPECT_EQ(glob("*.nfo"), "b.nfo");
}

TEST_F(GlobTest, PathLengthLimit) {
    const std::string fits(8190, 'p');
    EXPECT_EQ(glob("{" + fits + "}"), fits);
    EXPECT_EQ(glob("{" + fits + "q}"), "error: Pathname too long");
    EXPECT_EQ(glob(fits + "q*"), "error: Pathname too long");
}

TEST_F(GlobTest, ArgumentSpaceAndListLimits) {
    GlobOptions small;
    small.arg_max = 60; // at most 9 names, and 56 bytes of names plus one each
    EXPECT_EQ(glob("{a,b,c,d,e,f,g,h,i}", small), "a|b|c|d|e|f|g|h|i");
    EXPECT_EQ(glob("{a,b,c,d,e,f,g,h,i,j}", small), "error: Arguments too long");
    EXPECT_EQ(glob("{aaaaaaaaaa,bbbbbbbbbb,cccccccccc,dddddddddd,eeeeeeeeee}", small),
              "aaaaaaaaaa|bbbbbbbbbb|cccccccccc|dddddddddd|eeeeeeeeee");
    EXPECT_EQ(glob("{aaaaaaaaaa,bbbbbbbbbb,cccccccccc,dddddddddd,eeeeeeeeee,ffffffffff}", small),
              "error: Arguments too long");

    // The errors leave the partial list for the caller to discard.
    std::optional<GlobList> partial = ftpglob("{a,b,c,d,e,f,g,h,i,j}", small);
    ASSERT_NE(globerr, nullptr);
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->size(), 9u);

    const size_t sys = glob_arg_max();
    EXPECT_GE(sys, 4096u);
    EXPECT_LE(sys, 2u * 1024 * 1024);
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(GlobTest, BraceBombsAreCapped) {
    std::string bomb;
    for (int i = 0; i < 30; ++i) bomb += "{a,b}";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(glob(bomb), "error: Arguments too long");
    EXPECT_EQ(glob("*/" + bomb), "error: Arguments too long"); // below a match, where nothing exists
    EXPECT_EQ(glob("*" + bomb), "nothing");                    // inside a match: no expansion at all
    EXPECT_LT(elapsed_ms(start), 2000);

    GlobOptions few;
    few.max_alternatives = 4;
    EXPECT_EQ(glob("{a,b}{c,d}", few), "error: Arguments too long"); // 2 + 2 + 2 alternatives
    few.max_alternatives = 6;
    EXPECT_EQ(glob("{a,b}{c,d}", few), "ac|ad|bc|bd");
}

TEST_F(GlobTest, WorkLimit) {
    for (int i = 0; i < 300; ++i) make_file("many/f" + std::to_string(i));
    GlobOptions tight;
    tight.work_limit = 500;
    EXPECT_EQ(glob("many/*", tight), "error: Arguments too long");
    EXPECT_EQ(glob("many/*299"), "many/f299");

    // Many stars against long names stay cheap with the default limit.
    const std::string long_name(250, 'a');
    make_file("long/" + long_name);
    std::string stars;
    for (int i = 0; i < 30; ++i) stars += "*a";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(glob("long/" + stars + "*"), "long/" + long_name);
    EXPECT_EQ(glob("long/" + stars + "b"), "nothing");
    EXPECT_LT(elapsed_ms(start), 50);
}

TEST_F(GlobTest, AbsolutePatternsAreAnchoredAtHome) {
    const std::string elsewhere = root_ + "/d2";
    ASSERT_EQ(chdir(elsewhere.c_str()), 0);
    GlobOptions opts;
    opts.home = root_ + "/d1/";
    std::vector<std::string> seen;
    opts.filter = [&seen](const std::string& path) {
        seen.push_back(path);
        return true;
    };
    const GlobCase cases[] = {
        {"/*.txt", "/f1.txt"},
        {"~/*.txt", "/f1.txt"},
        {"/s*/*", "/sub/deep.txt"},
        {"/{p,q}", "/p|/q"},
        {"*.txt", "f3.txt"},  // relative patterns stay in the working directory
    };
    run_table(std::begin(cases), std::end(cases), opts);

    seen.clear();
    EXPECT_EQ(glob("/*.txt", opts), "/f1.txt");
    EXPECT_EQ(seen, (std::vector<std::string>{root_ + "/d1/", root_ + "/d1/f1.txt"}));
    seen.clear();
    EXPECT_EQ(glob("*.txt", opts), "f3.txt");
    EXPECT_EQ(seen, (std::vector<std::string>{".", "f3.txt"}));

    GlobOptions site_root; // without a home, "/" is the root of the process
    EXPECT_EQ(glob(root_ + "/d2/*", site_root), root_ + "/d2/f3.txt");
}

TEST_F(GlobTest, FilterDecidesWhatIsSeen) {
    GlobOptions opts;
    opts.filter = [](const std::string& path) {
        return path.find("sub") == std::string::npos && path.find("secret") == std::string::npos &&
               path.find("x.zip") == std::string::npos;
    };
    const GlobCase cases[] = {
        {"d1/*", "d1/f1.txt|d1/f2.nfo"},               // refused results are left out
        {"d1/s*", "nothing"},                          // ... and not counted as found
        {"d1/sub/*", "error: Bad directory components"}, // a refused directory is not read
        {"*/sub/*", "nothing"},                        // ... below a match it yields nothing
        {"*/*/", "nothing"},
        {"{x,y}.zip", "y.zip"},
        {"secret", "nothing"},
        {"*.nfo", "b.nfo"},
    };
    run_table(std::begin(cases), std::end(cases), opts);
}

} // namespace
} // namespace brivex
