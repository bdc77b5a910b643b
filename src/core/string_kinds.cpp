// The string-number argument table.
#include "core/string_kinds.hpp"

#include <algorithm>
#include <array>

namespace brivex {
namespace {

// Split in two files by number range; together they are one sorted table.
constexpr StringKinds kTable[] = {
#include "core/string_kinds_0001.inc"
#include "core/string_kinds_0300.inc"
    {0, nullptr}, // sentinel, dropped below
};
constexpr size_t kCount = std::size(kTable) - 1;

constexpr bool sorted_and_unique() {
    for (size_t i = 1; i < kCount; ++i)
        if (kTable[i - 1].number >= kTable[i].number) return false;
    return true;
}
static_assert(sorted_and_unique(), "string_kinds.inc must be sorted by number without repeats");

} // namespace

std::span<const StringKinds> string_kinds_table() { return {kTable, kCount}; }

const char* string_kinds(int number) {
    const StringKinds* end = kTable + kCount;
    auto it = std::lower_bound(kTable, end, number, [](const StringKinds& e, int n) { return e.number < n; });
    if (it == end || it->number != number) return nullptr;
    return it->kinds;
}

} // namespace brivex
