// Strings-kit source: parser errors with their lines, escapes, CR-LF, the round trip
// through the binary form, and the check against the argument table.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/string_kinds.hpp"
#include "core/strings_file.hpp"
#include "core/strings_source.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

using Lines = std::vector<std::string>;

// Parses one text as a single source file, named t.bxs unless stated otherwise.
StringsSource parse(std::string_view text, std::string_view file = "t.bxs") {
    StringsSource src;
    src.add(file, text);
    return src;
}

// Joins every diagnostic's text so a failed assertion shows all of them.
std::string errors_of(const StringsSource& src) {
    std::string all;
    for (const auto& e : src.errors()) all += e.text() + "\n";
    return all;
}

TEST(StringsSourceParse, BadInputNamesLineAndFault) {
    struct Case {
        const char* name;
        std::string text;
        int line;
        std::string message;
    };
    const std::string long_line(20481, 'x');
    const std::string half(10240, 'y');
    std::string fifty_one = "@7\n";
    for (int i = 1; i <= 51; ++i) fifty_one += "line " + std::to_string(i) + "\n";
    const Case cases[] = {
        {"no number", "@abc\nx\n", 1, "bad header: \"@\" must be followed by a string number"},
        {"bare at", "@1\nx\n@\ny\n", 3, "bad header: \"@\" must be followed by a string number"},
        {"blank before number", "@ 12\nx\n", 1, "bad header: \"@\" must be followed by a string number"},
        {"zero", "@0\nx\n", 1, "bad header: string number 0 is out of range 1..20000"},
        {"too big", "@20001\nx\n", 1, "bad header: string number 20001 is out of range 1..20000"},
        {"overflowing", "@99999999999999999999\nx\n", 1,
         "bad header: string number 99999999999999999999 is out of range 1..20000"},
        {"junk after number", "@12 junk # c\nx\n", 1, "bad header: unexpected \"junk # c\" after the string number"},
        {"letter glued to number", "@12x\nx\n", 1, "bad header: unexpected \"x\" after the string number"},
        {"text first", "# intro\n\nhello\nworld\n@1\nx\n", 3, "text before the first \"@\" header"},
        {"duplicate", "@5\na\n# c\n@5\nb\n", 4, "string 5 is defined twice (first at t.bxs:1)"},
        {"no text, next header", "@1\n# only a comment\n\n@2\nx\n", 1, "string 1 has no text lines"},
        {"no text at end", "@1\nx\n@2", 3, "string 2 has no text lines"},
        {"51 lines", fifty_one, 52, "string 7 has more than 50 lines"},
        {"one long line", "@3\n" + long_line + "\n", 2, "string 3 is longer than 20480 bytes"},
        // 10240 + newline + 10240 = 20481
        {"long with separator", "@3\n" + half + "\n" + half + "\n", 3, "string 3 is longer than 20480 bytes"},
        {"NUL in text", std::string("@1\na\0b\n", 7), 2, "the line holds a NUL byte"},
        {"NUL in header", std::string("@1\0\nx\n@2\ny\n", 11), 1, "the line holds a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringsSource src = parse(c.text);
        // Each faulty input yields exactly one error, so one fault does not set off follow-on
        // errors.
        ASSERT_EQ(src.errors().size(), 1u) << errors_of(src);
        EXPECT_EQ(src.errors()[0].file, "t.bxs");
        EXPECT_EQ(src.errors()[0].line, c.line);
        EXPECT_EQ(src.errors()[0].message, c.message);
        EXPECT_FALSE(src.errors()[0].warning);
        // text() joins file, line and message as "file:line: message".
        EXPECT_EQ(src.errors()[0].text(), "t.bxs:" + std::to_string(c.line) + ": " + c.message);
    }
}

TEST(StringsSourceParse, RecordsWithErrorsAreNotKept) {
    // @0 is out of range, @2's line is too long, and the second @1 repeats the kept first one.
    // That makes three errors, and only records 1 and 3 survive.
    StringsSource src = parse("@1\nok\n@0\nskipped\n@2\n" + std::string(20481, 'x') + "\n@1\nagain\n@3\nfine\n");
    EXPECT_EQ(src.errors().size(), 3u) << errors_of(src);
    std::vector<int> numbers;
    for (const auto& r : src.records()) numbers.push_back(r.number);
    EXPECT_EQ(numbers, (std::vector<int>{1, 3}));
}

TEST(StringsSourceParse, LimitsThemselvesAreAccepted) {
    // These inputs sit exactly on the limits. Number 20000 is followed by a comment and has 50
    // lines. The two lines of 10239 and 10240 bytes plus one separating newline make exactly
    // 20480. A '#' may be glued to the number, leading zeros and trailing blanks are accepted, and
    // the last line may lack a newline.
    std::string fifty = "@20000 # the last number\n";
    for (int i = 0; i < 50; ++i) fifty += "l\n";
    const std::string exact = "@1\t#glued\n" + std::string(10239, 'a') + "\n" + std::string(10240, 'b') + "\n";
    for (const auto& text : {fifty, exact, std::string("@12#x\nx"), std::string("@007  \t\nx\n")}) {
        StringsSource src = parse(text);
        EXPECT_TRUE(src.errors().empty()) << errors_of(src);
        ASSERT_EQ(src.records().size(), 1u);
        EXPECT_TRUE(validate_record(src.records()[0]).empty());
    }
    EXPECT_EQ(parse(fifty).records()[0].number, 20000);
    EXPECT_EQ(parse("@007\nx").records()[0].number, 7);
}

TEST(StringsSourceParse, DuplicateAcrossFilesNamesTheFirstFile) {
    StringsSource src;
    src.add("a.bxs", "@1\nx\n@550\nStatus of %s:\n");
    src.add("b.bxs", "\n@550\nother\n");
    ASSERT_EQ(src.errors().size(), 1u);
    EXPECT_EQ(src.errors()[0].text(), "b.bxs:2: string 550 is defined twice (first at a.bxs:3)");
    ASSERT_EQ(src.records().size(), 2u);
    EXPECT_EQ(src.places()[1].file, "a.bxs");
    EXPECT_EQ(src.places()[1].header_line, 3);
    EXPECT_EQ(src.places()[1].last_line, 4);
}

TEST(StringsSourceParse, LinesAreStoredAsWrittenWithEscapesDropped) {
    // A leading backslash is dropped only before '#', '@' or another backslash. "\r\n", "\x" and a
    // lone backslash are kept as written. A leading blank keeps '@' from starting a header, and a
    // '#' inside a line is text. A whole-line comment between text lines is skipped, and trailing
    // blanks are kept.
    StringsSource src = parse("@1\n"
                              "\\#1 in the top list\n"
                              "\\@home\n"
                              "\\\\server\n"
                              "\\r\\nstays\n"
                              "\\x stays\n"
                              "\\\n"
                              " @not a header\n"
                              "x # not a comment\n"
                              "# a comment between lines\n"
                              "trailing  \n"
                              "100%% of %s\n");
    ASSERT_TRUE(src.errors().empty()) << errors_of(src);
    ASSERT_EQ(src.records().size(), 1u);
    EXPECT_EQ(src.records()[0].lines, (Lines{"#1 in the top list", "@home", "\\server", "\\r\\nstays", "\\x stays",
                                              "\\", " @not a header", "x # not a comment", "trailing  ",
                                              "100%% of %s"}));
    EXPECT_EQ(src.places()[0].last_line, 12);
}

TEST(StringsSourceParse, CrLfInputReadsLikeLf) {
    // A CR right before each LF is dropped, while a lone CR inside a line is kept. The final line
    // has no newline at all. Both texts must give the same records.
    StringsSource crlf = parse("# c\r\n@1 # one\r\nline one\r\n\r\nin\rside\r\n@2\r\n\\#x\r\nlast");
    StringsSource lf = parse("# c\n@1 # one\nline one\n\nin\rside\n@2\n\\#x\nlast");
    ASSERT_TRUE(crlf.errors().empty()) << errors_of(crlf);
    ASSERT_EQ(crlf.records().size(), 2u);
    EXPECT_EQ(crlf.records()[0].lines, (Lines{"line one", "in\rside"}));
    EXPECT_EQ(crlf.records()[1].lines, (Lines{"#x", "last"}));
    ASSERT_EQ(lf.records().size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(crlf.records()[i].lines, lf.records()[i].lines);
}

// Compares numbers and lines only. Passing both ranges to std::equal makes lists of different
// sizes unequal.
bool same_records(const std::vector<StringRecord>& a, const std::vector<StringRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const StringRecord& x, const StringRecord& y) {
        return x.number == y.number && x.lines == y.lines;
    });
}

TEST(StringsSourceWrite, SourceBinaryDumpSourceKeepsRecords) {
    // These lines start with '@', '#' or a backslash, or have blanks at either end, so writing
    // them as source needs escapes.
    const std::vector<StringRecord> records = {
        {550, {"Status of %s:"}},
        {1, {"@at", "#hash", "\\back", "\\r\\nbreak", "plain", "%file:/etc/motd", "with \\r\\n inside %d"}},
        {20000, {" leading blank", "trailing blank ", "100%%"}},
        {17, {std::string(100, 'z'), "\\"}},
    };
    for (const auto& r : records) ASSERT_TRUE(validate_record(r).empty());
    for (const auto& r : records)
        for (const auto& l : r.lines) EXPECT_EQ(source_line_problem(l), "");

    // The chain goes source text, parse, binary image, decode and back to source. The second dump
    // must equal the first text byte for byte.
    const std::string text = write_strings_source(records);
    StringsSource first = parse(text);
    ASSERT_TRUE(first.errors().empty()) << errors_of(first) << text;
    EXPECT_TRUE(same_records(first.records(), records)) << text;

    const std::string image = encode_strings(first.records());
    std::vector<StringRecord> decoded;
    std::string error;
    ASSERT_TRUE(decode_strings(image, decoded, error, false)) << error;
    EXPECT_TRUE(same_records(decoded, records));

    const std::string dumped = write_strings_source(decoded);
    EXPECT_EQ(dumped, text);
    StringsSource second = parse(dumped);
    ASSERT_TRUE(second.errors().empty()) << errors_of(second);
    EXPECT_TRUE(same_records(second.records(), records));
}

TEST(StringsSourceWrite, LinesTheSourceCannotHoldAreNamed) {
    // Empty lines, embedded LF, NUL and a trailing CR cannot be written as a source line; a CR
    // inside a line can.
    EXPECT_NE(source_line_problem(""), "");
    EXPECT_NE(source_line_problem("a\nb"), "");
    EXPECT_NE(source_line_problem(std::string("a\0b", 3)), "");
    EXPECT_NE(source_line_problem("ends in CR\r"), "");
    EXPECT_EQ(source_line_problem("in\rside"), "");
}

// The checker runs against the server's own table, so the tests pick their numbers
// from it instead of assuming any one entry.
const StringKinds* entry_where(bool (*want)(std::string_view)) {
    // Returns the first table entry whose argument kinds pass the predicate, or nullptr.
    for (const auto& e : string_kinds_table())
        if (want(e.kinds)) return &e;
    return nullptr;
}

// A text whose conversions fit `kinds` exactly.
std::string fitting_text(std::string_view kinds) {
    // Each kind letter becomes one conversion in order: i→%d, l→%lld, f→%.1f, s→%-10s, c→%c. For
    // example, "is" gives "text %d %-10s".
    std::string t = "text";
    for (char k : kinds) {
        switch (k) {
        case 'i': t += " %d"; break;
        case 'l': t += " %lld"; break;
        case 'f': t += " %.1f"; break;
        case 's': t += " %-10s"; break;
        case 'c': t += " %c"; break;
        default: ADD_FAILURE() << "unknown kind " << k;
        }
    }
    return t;
}

// Scans down from 20000 for a number with no table entry; returns 0 if every number is used.
int unused_number() {
    for (int n = 20000; n > 0; --n)
        if (!string_kinds(n)) return n;
    return 0;
}

std::vector<SourceDiag> check_one(int number, const Lines& lines, bool strict = false) {
    std::string text = "@" + std::to_string(number) + "\n";
    for (const auto& l : lines) text += l + "\n";
    StringsSource src = parse(text);
    EXPECT_TRUE(src.errors().empty()) << errors_of(src);
    std::vector<SourceDiag> out;
    // Only what concerns this number; the rest of the table is missing on purpose.
    for (auto& d : check_strings(src, strict))
        if (!d.file.empty()) out.push_back(std::move(d));
    return out;
}

TEST(StringsSourceCheck, LastLineMustFitTheArguments) {
    const StringKinds* with_l = entry_where([](std::string_view k) { return k.find('l') != k.npos; });
    const StringKinds* with_args = entry_where([](std::string_view k) { return !k.empty(); });
    ASSERT_NE(with_l, nullptr) << "the argument table has no 64-bit argument";
    ASSERT_NE(with_args, nullptr) << "the argument table has no string with arguments";

    // What fits passes, also after verbatim lines whose '%' means nothing.
    EXPECT_TRUE(check_one(with_l->number, {fitting_text(with_l->kinds)}).empty());
    // Only the last line is checked, so "%n" and the bare '%' on an earlier line pass.
    EXPECT_TRUE(check_one(with_l->number, {"100% %s %n", fitting_text(with_l->kinds)}).empty());
    // A message file as the last line is not formatted.
    EXPECT_TRUE(check_one(with_args->number, {"%file:/etc/banner"}).empty());

    // wrong swaps the first 64-bit kind for a string, and narrow turns the first %lld into %d.
    // Both keep the conversion count but break the type.
    std::string wrong = with_l->kinds;
    wrong[wrong.find('l')] = 's';
    std::string narrow = fitting_text(with_l->kinds);
    narrow.replace(narrow.find("%lld"), 4, "%d");
    struct Case {
        const char* name;
        int number;
        std::string last;
        std::string why;
    };
    const Case cases[] = {
        {"%s for a 64-bit argument", with_l->number, fitting_text(wrong), "does not fit"},
        {"%d for a 64-bit argument", with_l->number, narrow, "does not fit"},
        {"%n", with_args->number, fitting_text(with_args->kinds) + " %n", "not allowed"},
        {"star width", with_args->number, "%*d " + fitting_text(with_args->kinds), "not allowed"},
        {"positional", with_args->number, "%1$s " + fitting_text(with_args->kinds), "not allowed"},
        {"no conversions", with_args->number, "nothing here", "arguments"},
        {"one too many", with_args->number, fitting_text(with_args->kinds) + " %s", "has no argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.last);
        auto diags = check_one(c.number, {"first line %s is verbatim", c.last});
        ASSERT_EQ(diags.size(), 1u);
        EXPECT_FALSE(diags[0].warning);
        EXPECT_EQ(diags[0].line, 3); // the last line, not the header
        EXPECT_NE(diags[0].message.find("string " + std::to_string(c.number) + " "), std::string::npos)
            << diags[0].message;
        EXPECT_NE(diags[0].message.find(c.why), std::string::npos) << diags[0].message;
        // check_string_text applies the same check to a bare text without a source.
        EXPECT_NE(check_string_text(c.number, c.last), "");
    }
}

TEST(StringsSourceCheck, UnknownNumbersWarnOnlyWhenStrict) {
    const int n = unused_number();
    ASSERT_GT(n, 0);
    // A number the table does not know is not checked at all, even with "%n", unless strict. In
    // strict mode it gets one warning at the header line.
    EXPECT_TRUE(check_one(n, {"%n anything %s"}).empty());
    auto strict = check_one(n, {"%n anything %s"}, true);
    ASSERT_EQ(strict.size(), 1u);
    EXPECT_TRUE(strict[0].warning);
    EXPECT_EQ(strict[0].text(), "t.bxs:1: warning: string " + std::to_string(n) + " is not one the server uses");
}

TEST(StringsSourceCheck, MissingNumbersOfTheTableAreWarnings) {
    const auto table = string_kinds_table();
    ASSERT_FALSE(table.empty());
    // Define every number but the first.
    std::string text;
    // Starting at index 1 leaves out only the first table entry.
    for (size_t i = 1; i < table.size(); ++i)
        text += "@" + std::to_string(table[i].number) + "\n" + fitting_text(table[i].kinds) + "\n";
    StringsSource src = parse(text);
    ASSERT_TRUE(src.errors().empty()) << errors_of(src);
    auto diags = check_strings(src, true);
    std::string all;
    for (const auto& d : diags) all += d.text() + "\n";
    ASSERT_EQ(diags.size(), 1u) << all;
    EXPECT_TRUE(diags[0].warning);
    // A missing number has no file or line, so the warning text starts directly with "warning:"
    // and quotes the argument kinds.
    EXPECT_EQ(diags[0].text(), "warning: string " + std::to_string(table[0].number) + " (arguments \"" +
                                   table[0].kinds + "\") is missing");
}

TEST(StringsSourceFiles, UnreadableFileIsAnError) {
    test::TempDir dir;
    test::write_file(dir / "ok.bxs", "@1\nx\n");
    StringsSource src;
    // An unreadable file adds one error with the system error text. The records of the readable
    // file are kept, and their place names the full path given.
    src.add_file(dir / "ok.bxs");
    src.add_file(dir / "absent.bxs");
    ASSERT_EQ(src.errors().size(), 1u);
    EXPECT_EQ(src.errors()[0].text(), dir / "absent.bxs" + ": cannot open: No such file or directory");
    ASSERT_EQ(src.records().size(), 1u);
    EXPECT_EQ(src.places()[0].file, dir / "ok.bxs");
}

} // namespace
} // namespace brivex
