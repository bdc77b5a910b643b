// Wildcard matchers: shell-style match with sets and braces, the non-backtracking
// path comparison, and bounded work on crafted patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fs/match.hpp"

namespace brivex {
namespace {

struct MatchCase {
    const char* name;
    const char* pattern;
    int expected;
};

// The written-out engine answers through `match`; the same table must hold for the
// live-position engine that crafted brace patterns fall back to.
int live_positions(const char* name, const char* pattern) {
    WildcardPattern p(pattern, 0);
    EXPECT_FALSE(p.expanded());
    WildcardPattern::Outcome o = p.run(name);
    return (o.whole || !o.continuations.empty()) ? 1 : 0;
}

void run_table(const MatchCase* begin, const MatchCase* end) {
    for (const MatchCase* c = begin; c != end; ++c) {
        EXPECT_EQ(match(c->name, c->pattern), c->expected) << "name \"" << c->name << "\" pattern \"" << c->pattern << '"';
        EXPECT_EQ(live_positions(c->name, c->pattern), c->expected)
            << "live positions: name \"" << c->name << "\" pattern \"" << c->pattern << '"';
    }
}

TEST(Match, StarsQuestionMarksAndLiterals) {
    const MatchCase cases[] = {
        {"", "", 1},
        {"a", "", 0},
        {"abc", "abc", 1},
        {"abd", "abc", 0},
        {"ab", "abc", 0},
        {"abc", "ab", 0},
        {"abc", "ABC", 0}, // letters keep their case
        {"", "*", 1},
        {"anything", "*", 1},
        {"a", "a*", 1},
        {"abbbc", "a*c", 1},
        {"abbbd", "a*c", 0},
        {"abcabc", "*c", 1},
        {"ac", "a**c", 1},
        {"xaxaxb", "*a*b", 1},
        {"aaab", "*aab", 1},   // the star must give back what it took
        {"abcbcd", "a*bcd", 1},
        {"", "?", 0},
        {"x", "?", 1},
        {"x", "??", 0},
        {"abc", "a?c", 1},
        {"10.1.2.3", "10.*", 1},
        {"110.1.2.3", "10.*", 0},
        {"192.168.1.7", "192.168.1.?", 1},
        {"192.168.1.77", "192.168.1.?", 0},
        {"a\\b", "a\\b", 1},   // no escape character: a backslash is itself
        {"ab", "a\\b", 0},
        {"a*b", "a\\*b", 0},
        {"a`b", "a`b", 1},     // a backquote matches only itself
        {"axb", "a`b", 0},
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST(Match, LeadingDotNeedsADotInThePattern) {
    const MatchCase cases[] = {
        {".profile", "*", 0},
        {".profile", ".*", 1},
        {".profile", "?profile", 0},
        {".profile", "[.]profile", 0},
        {".profile", "{.profile,x}", 0}, // the pattern's first character is what counts
        {"x.profile", "*.profile", 1},
        {".", ".*", 1},
        {"..", ".*", 1},
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST(Match, Sets) {
    const MatchCase cases[] = {
        {"b", "[abc]", 1},
        {"d", "[abc]", 0},
        {"qx", "[a-z]x", 1},
        {"Qx", "[a-z]x", 0},
        {"7", "[0-9a-f]", 1},
        {"e", "[0-9a-f]", 1},
        {"g", "[0-9a-f]", 0},
        {"!", "[!a]", 1},      // no negation: "!" is a member
        {"b", "[!a]", 0},
        {"^", "[^a]", 1},
        {"-", "[a-]", 1},      // a minus before "]" is a member
        {"-", "[-a]", 1},
        {"b", "[-a]", 0},
        {"m", "[z-a]", 0},     // a reversed range is empty
        {"]", "[]]", 0},       // the first "]" closes: "[]" is empty, then "]" itself
        {"x", "[]", 0},
        {"10.0.0.2", "10.0.0.[1-3]", 1},
        {"10.0.0.4", "10.0.0.[1-3]", 0},
        {"abc7", "*[0-9]", 1},
        {"abc", "*[0-9]", 0},
        {"{", "[{]", 1},
        {",", "[,]", 1},
        // A set without "]" ends the pattern: the name ends with one of its characters.
        {"a", "[ab", 1},
        {"b", "[ab", 1},
        {"[ab", "[ab", 0},
        {"xa", "x[ab", 1},
        {"xab", "x[ab", 0},
        {"x", "x[ab", 0},
        {"zb", "*[a-c", 1},
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST(Match, Braces) {
    const MatchCase cases[] = {
        {"a.txt", "*.{txt,nfo}", 1},
        {"a.nfo", "*.{txt,nfo}", 1},
        {"a.zip", "*.{txt,nfo}", 0},
        {"x.mp3.sfv", "{x,y}.mp3.sfv", 1},
        {"y.mp3.sfv", "{x,y}.mp3.sfv", 1},
        {"x.mp3", "{x,y}.mp3.sfv", 0},
        {"ab", "a{b,{c,d}}", 1},   // nesting
        {"ad", "a{b,{c,d}}", 1},
        {"ae", "a{b,{c,d}}", 0},
        {"a", "a{,b}", 1},         // an empty alternative
        {"ab", "a{,b}", 1},
        {"a7z", "a{[0-9],x}z", 1}, // sets inside alternatives
        {"a}z", "a{[}],x}z", 1},   // "}" and "," inside a set belong to the set
        {"a,z", "a{[,],x}z", 1},
        {"axz", "a{[}],x}z", 1},
        {"abc", "a{b}c", 1},
        {"ac", "a{}c", 1},
        {"a{b", "a{b", 1},          // a "{" without "}" is an ordinary character
        {"a{bc", "a{b*", 1},
        {"a}b", "a}b", 1},
        {"a,b", "a,b", 1},
        {"x,y", "{x,y}", 0},
        {"xa", "{x,y}{a,b}", 1},
        {"yb", "{x,y}{a,b}", 1},
        {"yc", "{x,y}{a,b}", 0},
        {"abcabc", "{a*,b}c", 1},  // the rest of the pattern follows each alternative
        {"{x}", "{{x}", 0},        // the outer "{" is ordinary, the inner pair a group
        {"{x", "{{x}", 1},
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST(Match, SlashEndsTheName) {
    const MatchCase cases[] = {
        {"dir", "dir/", 1},
        {"dir", "d*/x*", 1},   // the rest belongs to the directory's contents
        {"dir", "{x,dir/y}", 1},
        {"dirx", "dir/", 0},
        {"a/b", "a/b", 0},     // names never hold "/": the name must end there
    };
    run_table(std::begin(cases), std::end(cases));
}

TEST(Match, ComparesTheLowSevenBits) {
    const std::string high_i = "\xe9";  // 0xE9: low seven bits are 'i'
    EXPECT_EQ(match(high_i.c_str(), "i"), 1);
    EXPECT_EQ(match(high_i.c_str(), high_i.c_str()), 1);
    EXPECT_EQ(match(("caf" + high_i).c_str(), "caf*"), 1);
    EXPECT_EQ(match("j", high_i.c_str()), 0);
    // Sets compare the whole byte.
    EXPECT_EQ(match(high_i.c_str(), "[i]"), 0);
}

TEST(Match, NullArgumentsMatchNothing) {
    EXPECT_EQ(match(nullptr, "*"), 0);
    EXPECT_EQ(match("a", nullptr), 0);
}

TEST(Match, StringViewOverloadAgrees) {
    EXPECT_EQ(match(std::string_view("a.txt"), std::string_view("*.{txt,nfo}")), 1);
    EXPECT_EQ(match(std::string_view(".a"), std::string_view("*")), 0);
}

TEST(WildcardPattern, ReportsWhatFollowsASlash) {
    struct Case {
        const char* pattern;
        const char* name;
        bool whole;
        std::vector<std::string> continuations;
    };
    const Case cases[] = {
        {"*/x/*", "dir", false, {"x/*"}},
        {"d*", "dir", true, {}},
        {"x{a/b,c}*", "xa", false, {"b*"}},
        {"x{a/b,c}*", "xcz", true, {}},
        {"x{a/b,a/c}", "xa", false, {"b", "c"}},
        {"x{a/b,e}/f", "xe", false, {"f"}},
        {"*/", "dir", false, {""}},
        {"{b,b/c}/d", "b", false, {"c/d", "d"}},
        {"{a,b/c}/d", "b", false, {"c/d"}},
        {"{a,a}/d", "a", false, {"d"}},   // each text once
        {"*", "dir", true, {}},
        {"*[/]", "dir", false, {}},        // a "/" inside a set is a member, never a name's end
    };
    for (size_t cap : {WildcardPattern::kDefaultAlternatives, size_t{0}}) {
        for (const Case& c : cases) {
            WildcardPattern p(c.pattern, cap);
            EXPECT_EQ(p.expanded(), cap != 0);
            WildcardPattern::Outcome o = p.run(c.name);
            std::vector<std::string> got = o.continuations;
            std::vector<std::string> want = c.continuations;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << c.pattern << " / " << c.name << " cap " << cap;
            EXPECT_EQ(o.whole, c.whole) << c.pattern << " / " << c.name << " cap " << cap;
        }
    }
}

TEST(WildcardPattern, BracesAfterASlashGoOnAsText) {
    // Written out, the inner braces are already alternatives; the live-position engine
    // hands them on as text, which the next directory writes out the same way.
    WildcardPattern out("x{a/{b,c}d,e}/f");
    EXPECT_EQ(out.run("xa").continuations, (std::vector<std::string>{"bd/f", "cd/f"}));
    WildcardPattern live("x{a/{b,c}d,e}/f", 0);
    EXPECT_EQ(live.run("xa").continuations, (std::vector<std::string>{"{b,c}d/f"}));
    EXPECT_EQ(live.run("xe").continuations, (std::vector<std::string>{"f"}));
}

TEST(WildcardPattern, ManyAlternativesSwitchEngines) {
    std::string bomb;
    for (int i = 0; i < 9; ++i) bomb += "{a,b}"; // 512 alternatives
    EXPECT_FALSE(WildcardPattern(bomb).expanded());
    EXPECT_TRUE(WildcardPattern(bomb, 512).expanded());
    EXPECT_TRUE(WildcardPattern("{a,b}{c,d}").expanded());
    // Deep nesting of single alternatives writes out to one pattern.
    std::string deep(500, '{');
    deep += "x";
    deep += std::string(500, '}');
    EXPECT_TRUE(WildcardPattern(deep).expanded());
    EXPECT_EQ(match("x", deep.c_str()), 1);
}

TEST(WildcardPattern, BudgetStopsTheRun) {
    for (size_t cap : {WildcardPattern::kDefaultAlternatives, size_t{0}}) {
        WildcardPattern p("*a*b*c*d", cap);
        int64_t budget = 20;
        WildcardPattern::Outcome o = p.run(std::string(200, 'a'), &budget);
        EXPECT_TRUE(o.out_of_work) << cap;
        int64_t plenty = 1'000'000;
        o = p.run("xaxbxcxd", &plenty);
        EXPECT_FALSE(o.out_of_work) << cap;
        EXPECT_TRUE(o.whole) << cap;
        EXPECT_LT(plenty, 1'000'000) << cap;
    }
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(Match, CraftedPatternsStayCheap) {
    std::string stars30;
    for (int i = 0; i < 30; ++i) stars30 += "*a";
    const std::string text(4096, 'a');
    std::string bomb, bomb_name;
    for (int i = 0; i < 40; ++i) {
        bomb += "{a,b}";
        bomb_name += (i % 2) != 0 ? 'a' : 'b';
    }

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(match(text.c_str(), (stars30 + "b").c_str()), 0);
    EXPECT_EQ(match(text.c_str(), (stars30 + "*").c_str()), 1);
    EXPECT_EQ(match(text.c_str(), (std::string(30, '*') + "?b").c_str()), 0);
    EXPECT_EQ(match(text.c_str(), ("{" + stars30 + "b," + stars30 + "c}").c_str()), 0);
    EXPECT_EQ(match(bomb_name.c_str(), bomb.c_str()), 1);
    EXPECT_EQ(match((bomb_name + "c").c_str(), bomb.c_str()), 0);
    // Generous for sanitizer builds on busy machines; exponential work would never end.
    EXPECT_LT(elapsed_ms(start), 50);
}

TEST(Match, DeeplyNestedBracesNeedNoStack) {
    std::string pattern, name;
    for (int i = 0; i < 20000; ++i) pattern += "{x,";
    pattern += "y";
    for (int i = 0; i < 20000; ++i) pattern += "}";
    WildcardPattern p(pattern);
    EXPECT_TRUE(p.run("y").whole);
    EXPECT_TRUE(p.run("x").whole);
    EXPECT_FALSE(p.run("z").whole);
    EXPECT_FALSE(p.run("xy").whole);
}

struct CompareCase {
    const char* pattern;
    const char* string;
    int exact;
    int expected;
};

TEST(Compare, Table) {
    const CompareCase cases[] = {
        {"", "/anything", 1, 1},
        {"", "", 1, 1},
        {"/site/*/incoming", "/site/a/incoming", 1, 1},
        {"/site/*/incoming", "/site/a/b/incoming", 1, 0}, // the star stops at the first "/"
        {"/site/*", "/site/a/b/c", 1, 1},
        {"/site/*", "/site/", 1, 1},
        {"/site/*", "/site", 1, 0},
        {"*", ".hidden", 1, 0},
        {"*", "x", 1, 1},
        {"*", "", 1, 1},
        {"*abc", "abc", 1, 0},     // a leading star takes one character first
        {"*abc", "xabc", 1, 1},
        {"*bc", "abc", 1, 1},
        {"*a", "bba", 1, 1},
        {"*ab", "aab", 1, 1},      // the star takes the first "a", the search finds the second
        {"*ab", "xaab", 1, 0},     // first "a" found, then "b" expected: no backtracking
        {"a?c", "abc", 1, 1},
        {"a?c", "ac", 1, 0},
        {"abc", "ab", 1, 0},
        {"ab", "abc", 1, 0},
        {"ab*", "ab", 1, 1},       // only "*" left when the string ends
        {"ab*x", "ab", 1, 0},
        {"/A/B", "/a/b", 1, 0},
        {"/A/B", "/a/b", 0, 1},
        {"/a/*/C", "/a/x/c", 0, 1},
        {"/a/*/C", "/a/x/c", 1, 0},
        {"[0-9]x", "5x", 1, 1},
        {"[0-9]x", "ax", 0, 0},
        {"[a-z]", "A", 0, 0},      // a range met directly compares exactly
        {"[a-z]", "q", 0, 1},
        {"*[a-z]", "xQ", 0, 1},    // after a star both cases are searched
        {"*[a-z]", "xQ", 1, 0},
        {"*[0-9]", "xa5", 0, 1},
        {"[abc]", "a", 1, 0},      // any other "[" fails
        {"*[ab]", "xa", 1, 0},
        {"[a-z", "a", 1, 0},
        {"*?", "ab", 1, 1},
        {"**", "ab", 1, 1},
        {"/x/*/*/y", "/x/a/b/y", 1, 1},
        {"/x/*.nfo", "/x/a.b.nfo", 1, 0}, // first "." taken after the star
        {"/x/*nfo", "/x/a.nfo", 1, 1},
    };
    for (const CompareCase& c : cases)
        EXPECT_EQ(compare(c.pattern, c.string, c.exact), c.expected)
            << "pattern \"" << c.pattern << "\" string \"" << c.string << "\" exact " << c.exact;
}

TEST(Compare, NullArguments) {
    EXPECT_EQ(compare(nullptr, "a", 1), 0);
    EXPECT_EQ(compare("*", nullptr, 1), 0);
    EXPECT_EQ(comparedir(nullptr, "a", 1), 0);
    EXPECT_EQ(comparedir("*", nullptr, 1), 0);
}

TEST(Comparedir, TreatsThePathAsADirectory) {
    const CompareCase cases[] = {
        {"/site/dir/*", "/site/dir", 1, 1},
        {"/site/dir/*", "/site/dir/", 1, 1},
        {"/site/dir/*", "/site/dir/sub", 1, 1},
        {"/site/dir/*", "/site/dirx", 1, 0},
        {"/site/dir/", "/site/dir", 1, 1},
        {"/site/DIR/", "/site/dir", 0, 1},
        {"/site/DIR/", "/site/dir", 1, 0},
        {"/site/*/incoming/*", "/site/a/incoming", 1, 1},
    };
    for (const CompareCase& c : cases)
        EXPECT_EQ(comparedir(c.pattern, c.string, c.exact), c.expected)
            << "pattern \"" << c.pattern << "\" path \"" << c.string << "\" exact " << c.exact;
}

} // namespace
} // namespace brivex
