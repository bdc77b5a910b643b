// User flags: the table, type tests and the flag-string operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "userdb/flags.hpp"

namespace brivex {
namespace {

TEST(FlagsTable, TypesOfEveryCharacter) {
    struct Case {
        char ch;
        int type;
    } cases[] = {
        {'1', 0},  {'2', 1},  {'3', 2},  {'4', 3},  {'5', 4},  {'6', 5},  {'7', 14}, {'8', 16},
        {'A', 6},  {'B', 7},  {'C', 8},  {'D', 10}, {'E', 11}, {'F', 12}, {'G', 13}, {'H', 15},
        {'I', 9},  {'J', 17}, {'K', 18}, {'L', 19}, {'M', 20}, {'N', 21},
        // Accepted as flags but without a type, and characters that are no flags.
        {'9', -1}, {'O', -1}, {'Z', -1}, {'0', -1}, {'a', -1}, {'i', -1}, {'+', -1}, {'\0', -1},
    };
    // The digits 1 to 8 and the letters A to N carry types. 9, O and Z are flags with type -1, and
    // lower case, 0 and other characters also give -1.
    for (const Case& c : cases) EXPECT_EQ(flag_type(c.ch), c.type) << "flag '" << c.ch << "'";
}

TEST(FlagsTable, BuiltInTypesHaveTheirNames) {
    EXPECT_EQ(flag_type('1'), FLAG_SITEOP);
    EXPECT_EQ(flag_type('2'), FLAG_GADMIN);
    EXPECT_EQ(flag_type('4'), FLAG_EXEMPT);
    EXPECT_EQ(flag_type('5'), FLAG_COLOR);
    EXPECT_EQ(flag_type('6'), FLAG_DELETED);
    EXPECT_EQ(flag_type('7'), FLAG_USEREDIT);
    EXPECT_EQ(flag_type('8'), FLAG_ANONYMOUS);
    EXPECT_EQ(flag_type('I'), FLAG_IDLER);

    struct Case {
        const char* name;
        char ch;
    } names[] = {{"siteop", '1'}, {"GADMIN", '2'}, {"glock", '3'}, {"Idler", 'I'},
                 {"users", 'H'},  {"anonymous", '8'}, {"colour", 0}, {"", 0}, {"nuk", 0}};
    for (const Case& c : names) EXPECT_EQ(flag_by_name(c.name), c.ch) << c.name;
    EXPECT_STREQ(flag_name('D'), "kick");
    EXPECT_EQ(flag_name('5'), nullptr);
    EXPECT_EQ(flag_name('Z'), nullptr);
}

// Entries rise by character and no two share a type.
TEST(FlagsTable, TableIsSortedAndDistinct) {
    auto table = flag_table();
    ASSERT_FALSE(table.empty());
    for (size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(table[i - 1].ch, table[i].ch);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(table[i].type, table[j].type) << table[i].ch;
    }
}

TEST(FlagsHasType, Cases) {
    struct Case {
        const char* flags;
        int type;
        int expected;
    } cases[] = {
        {"13", 2, 1},      // flag 3 is glock
        {"13", 16, 0},
        {"13", 0, 1},
        {"", 0, 0},
        {"", -1, 0},
        {"1Z", -1, 1},     // Z lies outside the table
        {"19", -1, 1},
        {"1AI", -1, 0},
        {"ABI", FLAG_IDLER, 1},
        {"abi", FLAG_IDLER, 0}, // lower case is no flag
    };
    for (const Case& c : cases) EXPECT_EQ(has_type(c.flags, c.type), c.expected) << c.flags << " " << c.type;
}

TEST(FlagsHasType, StopsAtTerminatorOfField) {
    // The flags end at the first NUL inside the view, so the '8' after it is not seen.
    char field[8] = {'1', '\0', '8', '\0'};
    EXPECT_EQ(has_type(std::string_view(field, sizeof field), FLAG_ANONYMOUS), 0);
    EXPECT_EQ(has_type(std::string_view(field, sizeof field), FLAG_SITEOP), 1);
}

TEST(FlagsChange, ChangeTexts) {
    struct Case {
        const char* before;
        const char* change;
        const char* after;
        int count;
    } cases[] = {
        {"13", "+a", "13A", 1},
        {"13", "-a", "13", 0},
        {"", "+31", "13", 2},
        {"", "A+B", "B", 1},        // before a sign, flags change nothing
        {"", "+0", "", 0},          // 0 is no flag
        {"3", "+1A-3", "1A", 3},
        {"", "1A", "", 0},
        {"A", "-a+a", "A", 2},
        {"", "+11", "1", 1},
        {"", "+z9 o!", "9OZ", 3},   // blanks and other characters are skipped
        {"ZA1", "", "1AZ", 0},      // sorted even when nothing changed
        {"12", "-12-1", "", 2},
    };
    for (const Case& c : cases) {
        std::string flags = c.before;
        EXPECT_EQ(change_flags(flags, c.change), c.count) << c.before << " " << c.change;
        EXPECT_EQ(flags, c.after) << c.before << " " << c.change;
    }
}

TEST(FlagsChange, AddAndRemoveSingleFlags) {
    // add_flag appends without sorting, returns 0 if the flag is already present, and remove_flag
    // returns 0 if the flag is absent.
    std::string flags = "3";
    EXPECT_EQ(add_flag(flags, '1'), 1);
    EXPECT_EQ(flags, "31"); // not re-sorted
    EXPECT_EQ(add_flag(flags, '1'), 0);
    EXPECT_EQ(flags, "31");
    EXPECT_EQ(remove_flag(flags, '3'), 1);
    EXPECT_EQ(flags, "1");
    EXPECT_EQ(remove_flag(flags, '3'), 0);
    EXPECT_EQ(remove_flag(flags, '1'), 1);
    EXPECT_EQ(flags, "");
    EXPECT_EQ(remove_flag(flags, '1'), 0);
}

TEST(FlagsChange, FixedFieldNeverOverflows) {
    char field[4] = {};
    // A 4-byte field holds three flags. C, B and A fill it, D finds no room, and the result is
    // sorted to "ABC". Z can be added only after B frees a place.
    EXPECT_EQ(change_flags(field, "+CBAD"), 3); // room for three and the terminator
    EXPECT_STREQ(field, "ABC");
    EXPECT_EQ(add_flag(field, 'Z'), 0);
    EXPECT_EQ(remove_flag(field, 'B'), 1);
    EXPECT_STREQ(field, "AC");
    EXPECT_EQ(add_flag(field, 'Z'), 1);
    EXPECT_STREQ(field, "ACZ");
    // Removes Z and A and adds 1: three changes, leaving "1C".
    EXPECT_EQ(change_flags(field, "-zA+1"), 3);
    EXPECT_STREQ(field, "1C");

    // A field that is full to the last byte (no terminator) is read within its size.
    char full[3] = {'B', 'A', 'C'};
    // With no terminator the field is read only up to its size, and the removal leaves room for
    // one.
    EXPECT_EQ(remove_flag(full, 'A'), 1);
    EXPECT_EQ(std::string(full, strnlen(full, sizeof full)), "BC");
}

} // namespace
} // namespace brivex
