// The one table of what every strings-file number is given: the kinds of the
// arguments its last line receives, in order (letters of ArgKind: i 32-bit integer,
// l 64-bit integer, f floating point, s text, c character).
//
// Callers of stringreply pass exactly these; stringreply checks it at run time, the
// strings kit checks every text against it, and a unit test checks the default texts.
#pragma once

#include <span>

namespace brivex {

struct StringKinds {
    int number;
    const char* kinds;
};

// Sorted by number, each number once.
std::span<const StringKinds> string_kinds_table();

// The kinds of one number, or nullptr when the number is not one the server uses.
const char* string_kinds(int number);

} // namespace brivex
