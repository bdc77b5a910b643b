// Glob matcher: stars, question marks, bracket classes, and bounded work.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fs/match.hpp"

namespace brivex {
namespace {

struct MatchCase {
    const char* pattern;
    const char* string;
    int expected;
};

TEST(Match, Table) {
    const MatchCase cases[] = {
        {"", "", 1},
        {"", "a", 0},
        {"abc", "abc", 1},
        {"abc", "abd", 0},
        {"abc", "ab", 0},
        {"ab", "abc", 0},
        {"ABC", "abc", 0},
        {"*", "", 1},
        {"*", "anything", 1},
        {"a*", "a", 1},
        {"a*c", "abbbc", 1},
        {"a*c", "abbbd", 0},
        {"*c", "abcabc", 1},
        {"*b*", "abc", 1},
        {"a**c", "ac", 1},
        {"*a*b", "xaxaxb", 1},
        {"*ab", "aab", 1},
        {"*aab", "aaab", 1},
        {"?", "", 0},
        {"?", "x", 1},
        {"??", "x", 0},
        {"a?c", "abc", 1},
        {"10.*", "10.1.2.3", 1},
        {"10.*", "110.1.2.3", 0},
        {"192.168.1.?", "192.168.1.7", 1},
        {"192.168.1.?", "192.168.1.77", 0},
        {"[abc]", "b", 1},
        {"[abc]", "d", 0},
        {"[a-z]x", "qx", 1},
        {"[a-z]x", "Qx", 0},
        {"[!a]", "a", 0},
        {"[!a]", "b", 1},
        {"[^a]", "b", 1},
        {"[^a]", "a", 0},
        {"[]a]", "]", 1},
        {"[!]]", "]", 0},
        {"[a-]", "-", 1},
        {"10.0.0.[1-3]", "10.0.0.2", 1},
        {"10.0.0.[1-3]", "10.0.0.4", 0},
        {"*[0-9]", "abc7", 1},
        {"*[0-9]", "abc", 0},
        {"[ab", "[ab", 1},   // unterminated class: '[' is ordinary
        {"[ab", "a", 0},
        {"*[", "x[", 1},
        {"[", "", 0},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(match(c.pattern, c.string), c.expected) << "pattern \"" << c.pattern << "\" string \"" << c.string << '"';
}

TEST(Match, NullArgumentsMatchNothing) {
    EXPECT_EQ(match(nullptr, "a"), 0);
    EXPECT_EQ(match("*", nullptr), 0);
}

TEST(Match, ManyStarsAgainstLongStringStayCheap) {
    // An exponential matcher would never finish these; a linear one takes microseconds.
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    std::string miss = pattern + "b";
    std::string hit = pattern + "*";
    std::string text(4096, 'a');

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(match(miss.c_str(), text.c_str()), 0);
    EXPECT_EQ(match(hit.c_str(), text.c_str()), 1);
    std::string star_q(30, '*');
    star_q += "?b";
    EXPECT_EQ(match(star_q.c_str(), text.c_str()), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // Generous for sanitizer builds on busy machines; the point is not exponential.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 50);
}

} // namespace
} // namespace brivex
