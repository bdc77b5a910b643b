// Typed formatter: site texts with conversions that fit, do not fit, or are hostile.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/format.hpp"

namespace brivex {
namespace {

TEST(FormatTyped, ConversionsThatFitPrintLikePrintf) {
    struct Case {
        const char* fmt;
        std::string expect;
        std::string got;
    };
    const Case cases[] = {
        {"%d files", "42 files", bxformat("%d files", 42)},
        {"[%5d|%-5d|%05d]", "[   42|42   |00042]", bxformat("[%5d|%-5d|%05d]", 42, 42, 42)},
        {"%s@%s", "bob@10.0.0.1", bxformat("%s@%s", "bob", std::string("10.0.0.1"))},
        {"%.3s|%-6s|", "abc|ab    |", bxformat("%.3s|%-6s|", "abcdef", "ab")},
        {"%lld", "9000000000", bxformat("%lld", int64_t{9000000000})},
        {"%llu", "18446744073709551615", bxformat("%llu", UINT64_MAX)},
        {"%.1f%%", "12.5%", bxformat("%.1f%%", 12.5)},
        {"%x/%X/%o", "ff/FF/17", bxformat("%x/%X/%o", 255, 255, 15)},
        {"%c%c", "ok", bxformat("%c%c", 'o', 'k')},
        {"%u", "4294967295", bxformat("%u", -1)},
        {"%+d % d", "+5  5", bxformat("%+d % d", 5, 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expect) << c.fmt;
}

TEST(FormatTyped, MismatchedConversionsPrintTheArgumentSafely) {
    // A text that asks for a number where we pass a name shows the name, never a pointer.
    EXPECT_EQ(bxformat("%d:%5d", "name", "ab"), "name:   ab");
    // A name asked for where we pass a number shows the number.
    EXPECT_EQ(bxformat("%s/%s", 17, int64_t{1} << 40), "17/1099511627776");
    // 32-bit conversion with a 64-bit argument keeps every bit.
    EXPECT_EQ(bxformat("%d", int64_t{5000000000}), "5000000000");
    EXPECT_EQ(bxformat("%f", 3), "3.000000");
    EXPECT_EQ(bxformat("%d", 2.9), "2");
    EXPECT_EQ(bxformat("%c", "xyz"), "xyz");
    EXPECT_EQ(bxformat("%s", 'q'), "q");
}

TEST(FormatTyped, HostileFormatsAreNeverHonoured) {
    struct Case {
        std::string fmt;
        std::string expect;
    };
    const Case cases[] = {
        {"a%nb%s", "bz"},              // %n prints nothing and still uses its argument
        {"%*d|%s", "%*d|x"},           // '*' is copied as it stands and takes nothing
        {"%.*s|%s", "%.*s|x"},
        {"%2$s %1$s", "%2$s %1$s"},    // positional forms are not honoured
        {"%s %s %s", "x  "},           // missing arguments print nothing
        {"%p %s", "%p x"},
        {"100%", "100%"},              // a lone percent at the end
        {"%q", "%q"},
    };
    for (const auto& c : cases) {
        if (c.fmt.rfind("a%n", 0) == 0) EXPECT_EQ(bxformat(c.fmt, 1, "z"), "a" + c.expect) << c.fmt;
        else EXPECT_EQ(bxformat(c.fmt, "x"), c.expect) << c.fmt;
    }
}

TEST(FormatTyped, WidthsAreBoundedAndOutputIsCut) {
    std::string out = bxformat("%999999999d", 1);
    EXPECT_LE(out.size(), 1024u);
    EXPECT_EQ(out.back(), '1');
    std::string many(20000, 'a');
    EXPECT_EQ(format_typed(many, {}, 8191).size(), 8191u);
    std::string longarg(10000, 'b');
    EXPECT_EQ(bxformat("%s%s", longarg, longarg).size(), 8191u);
}

TEST(CheckFormat, AcceptsFittingTextsAndNamesTheFault) {
    struct Case {
        const char* fmt;
        const char* kinds;
        bool exact;
        bool ok;
    };
    const Case cases[] = {
        {"Restarting at %lld.", "l", true, true},
        {"Restarting at %d.", "l", true, false},   // 64-bit argument needs a 64-bit conversion
        {"%s: %s", "ss", true, true},
        {"%s", "ss", true, false},                 // exact: every argument must be used
        {"%s", "ss", false, true},
        {"%s %s %s", "ss", false, false},          // more conversions than arguments
        {"%d of %lld", "il", true, true},
        {"%c flag", "c", true, true},
        {"%c flag", "i", true, true},
        {"%.1f KB/s", "f", true, true},
        {"%s%n", "si", false, false},
        {"%*s", "is", false, false},
        {"100%% done", "", true, true},
    };
    for (const auto& c : cases) {
        std::string why = check_format(c.fmt, c.kinds, c.exact);
        EXPECT_EQ(why.empty(), c.ok) << c.fmt << " / " << c.kinds << ": " << why;
    }
}

} // namespace
} // namespace brivex
