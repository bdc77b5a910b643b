// A small glob matcher for address patterns and simple file-name tests.
//
// This is a placeholder: a fuller matcher (with the globbing of client paths) takes
// its place later, keeping this signature.
#pragma once

namespace brivex {

// Returns 1 when `string` matches `pattern` as a whole, 0 otherwise.
//
//   *        any run of characters, the empty run included
//   ?        any one character
//   [abc]    one of the listed characters; [a-z] a range; [!a] or [^a] negates.
//            A ']' right after the opening (or after the negation) is a member.
//            A '[' with no closing ']' is an ordinary character.
//
// Every other character stands for itself, case included; there is no escape
// character. Work is bounded by the product of the two lengths: a mismatch after a
// star only moves that last star on by one character, so crafted patterns cannot make
// it backtrack exponentially. Either argument may be nullptr, which matches nothing.
int match(const char* pattern, const char* string);

} // namespace brivex
