// Colour codes: "!x" sequences in reply texts become ANSI colours, or vanish.
#pragma once

#include <string>
#include <string_view>

namespace brivex {

// 1 while the text being formatted must not be interpreted (a path in PWD, say).
extern int nocolorformat;

// Appends `text` to `out` with colour codes translated when `usecolor` is set and
// removed when it is not. `out` never grows beyond 8191 characters through this call.
void colorformat(std::string& out, std::string_view text);

// The text with every '!' doubled, so that colorformat gives it back unchanged: for
// fixed texts of ours that must reach the client exactly as written.
std::string color_literal(std::string_view text);

} // namespace brivex
