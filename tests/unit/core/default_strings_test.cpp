// The default strings kit (site/strings/*.bxs): every number the server uses has a
// text whose conversions fit the arguments, and the compiled file holds the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/format.hpp"
#include "core/string_kinds.hpp"
#include "core/strings_file.hpp"
#include "core/strings_source.hpp"
#include "core/sys.hpp"
#include "../support.hpp"

namespace brivex {
namespace {

// The number the server uses to show what an unknown string looks like; the kit must
// not define it.
constexpr int kAbsentNumber = 123;

// The error_code overload makes a missing or unreadable directory give an empty list instead of
// throwing, which callers catch with their own assertions; sorting keeps the list in a fixed
// order.
std::vector<std::string> kit_files(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".bxs") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string joined_errors(const StringsSource& src) {
    std::string all;
    for (const auto& e : src.errors()) all += e.text() + "\n";
    return all;
}

// What is wrong with each record, keyed by number; an empty text means nothing.
std::map<int, std::string> record_problems(const StringsSource& src) {
    // Checks run in order and the first fault wins: record validation, then the reserved number,
    // then absence from the table, then the last text line against the kinds with exact set so
    // every argument must be used. A later record with the same number overwrites the earlier
    // entry.
    std::map<int, std::string> out;
    for (const auto& r : src.records()) {
        std::string why = validate_record(r);
        const char* kinds = string_kinds(r.number);
        if (why.empty() && r.number == kAbsentNumber)
            why = "must stay undefined";
        else if (why.empty() && !kinds)
            why = "is not a number the server uses";
        else if (why.empty())
            why = check_format(r.lines.back(), kinds, true);
        out[r.number] = why;
    }
    return out;
}

// The result keeps table order and lists each table number that no record uses.
std::vector<int> missing_numbers(const StringsSource& src) {
    std::vector<int> out;
    for (const auto& k : string_kinds_table()) {
        const auto& recs = src.records();
        if (std::none_of(recs.begin(), recs.end(), [&](const StringRecord& r) { return r.number == k.number; }))
            out.push_back(k.number);
    }
    return out;
}

// The first difference between the parsed records and a compiled image, or empty.
std::string compare_with_image(const StringsSource& src, const std::string& image) {
    std::vector<StringRecord> decoded;
    std::string error;
    if (!decode_strings(image, decoded, error, false)) return "the compiled file does not decode: " + error;
    // Source records go into a map, so a number repeated in the sources keeps its last lines,
    // while a number repeated in the image is reported.
    std::map<int, std::vector<std::string>> want, got;
    for (const auto& r : src.records()) want[r.number] = r.lines;
    for (const auto& r : decoded)
        if (!got.emplace(r.number, r.lines).second) return "string " + std::to_string(r.number) + " compiled twice";
    // Missing and differing numbers are checked before extra ones, and each loop walks an ordered
    // map, so the lowest differing number is the one named.
    for (const auto& [n, lines] : want) {
        auto it = got.find(n);
        if (it == got.end()) return "string " + std::to_string(n) + " is not in the compiled file";
        if (it->second != lines) return "string " + std::to_string(n) + " differs in the compiled file";
    }
    for (const auto& [n, lines] : got)
        if (!want.count(n)) return "string " + std::to_string(n) + " is only in the compiled file";
    return {};
}

TEST(DefaultStrings, KitCoversTheTableWithFittingTexts) {
    const auto files = kit_files(BRIVEX_SOURCE_DIR "/site/strings");
    ASSERT_FALSE(files.empty()) << "no .bxs files in site/strings";
    StringsSource src;
    for (const auto& f : files) src.add_file(f);
    ASSERT_TRUE(src.errors().empty()) << joined_errors(src);
    ASSERT_FALSE(string_kinds_table().empty());

    for (const auto& [number, why] : record_problems(src)) EXPECT_EQ(why, "") << "string " << number;
    for (int n : missing_numbers(src))
        ADD_FAILURE() << "string " << n << " (arguments \"" << string_kinds(n) << "\") has no text";

    std::string image;
    int err = 0;
    const char* step = nullptr;
    // The compiled image is read from the build tree, so the build must have made it before this
    // test runs.
    ASSERT_TRUE(sys_read_file(BRIVEX_BINARY_DIR "/site/bxstrings.bin", image, err, step))
        << step << ": " << errno_text(err);
    EXPECT_EQ(compare_with_image(src, image), "");
}

// The same checks on a small kit of known faults, so that the test above can fail.
TEST(DefaultStrings, ChecksCatchAFaultyKit) {
    const auto table = string_kinds_table();
    const auto with_args =
        std::find_if(table.begin(), table.end(), [](const StringKinds& k) { return k.kinds[0] != '\0'; });
    ASSERT_NE(with_args, table.end());
    // Simply the first entry whose number differs; it may take arguments too, which right_text is
    // built to fit.
    const auto plain = std::find_if(table.begin(), table.end(), [&](const StringKinds& k) {
        return k.number != with_args->number;
    });
    ASSERT_NE(plain, table.end());
    const int wrong = with_args->number;
    const int right = plain->number;
    // Texts for `right` that fit whatever it gets.
    std::string right_text = "fine";
    for (const char* k = plain->kinds; *k; ++k)
        right_text += *k == 'l' ? " %lld" : *k == 'i' ? " %d" : *k == 'f' ? " %f" : *k == 's' ? " %s" : " %c";

    test::TempDir dir;
    // The last line of `wrong` has no conversions, so the exact check fails on its arguments; the
    // "%s" on the first line is never checked.
    test::write_file(dir / "a.bxs", "@" + std::to_string(wrong) + "\nverbatim %s\nno conversions at all\n");
    test::write_file(dir / "b.bxs",
                     "@" + std::to_string(right) + "\n" + right_text + "\n@" + std::to_string(kAbsentNumber) + "\nx\n");
    // Not a .bxs file, so kit_files must leave it out even though it looks like a kit.
    test::write_file(dir / "ignored.txt", "@1\nnot a kit file\n");

    const auto files = kit_files(dir.path());
    ASSERT_EQ(files, (std::vector<std::string>{dir / "a.bxs", dir / "b.bxs"}));
    StringsSource src;
    for (const auto& f : files) src.add_file(f);
    ASSERT_TRUE(src.errors().empty()) << joined_errors(src);

    auto problems = record_problems(src);
    EXPECT_NE(problems[wrong].find("arguments"), std::string::npos) << problems[wrong];
    EXPECT_EQ(problems[right], "");
    EXPECT_EQ(problems[kAbsentNumber], "must stay undefined");

    auto missing = missing_numbers(src);
    // Only wrong and right are table numbers with texts, so every other table entry must be
    // reported missing.
    EXPECT_EQ(missing.size(), table.size() - 2);
    EXPECT_EQ(std::count(missing.begin(), missing.end(), wrong), 0);
    EXPECT_EQ(std::count(missing.begin(), missing.end(), right), 0);

    std::vector<StringRecord> recs = src.records();
    EXPECT_EQ(compare_with_image(src, encode_strings(recs)), "");
    // recs[1] is `right`: a.bxs loads first with `wrong`, and b.bxs lists `right` before the
    // reserved number.
    recs[1].lines[0] += "!";
    EXPECT_EQ(compare_with_image(src, encode_strings(recs)),
              "string " + std::to_string(right) + " differs in the compiled file");
    // Drops the reserved number's record, so the image lacks a number the source has.
    recs.pop_back();
    EXPECT_NE(compare_with_image(src, encode_strings(recs)), "");
    // Only the first 13 bytes are kept, so the image must fail to decode.
    EXPECT_NE(compare_with_image(src, encode_strings(recs).substr(0, 13)), "");
}

} // namespace
} // namespace brivex
