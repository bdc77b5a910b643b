// Wildcard matchers shared by the whole server: the shell-style `match` for file names
// and address masks, the path-pattern `compare`/`comparedir`, and the compiled pattern
// that `ftpglob` runs over directory entries.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivex {

// Returns 1 when `name` matches the shell-style `pattern` as a whole, 0 otherwise.
// Note the order: the name first, the pattern second.
//
//   *          any run of characters, the empty run included
//   ?          any one character
//   [a-z0-9_]  one of the listed characters or ranges; no negation. The first "]"
//              closes the set ("[]" matches nothing). A set without its "]" ends the
//              pattern: the name must end with a character of that set.
//   {x,y,z}    alternatives, nesting allowed, each followed by the rest of the pattern;
//              commas and braces inside a set are part of the set. A "{" without its
//              "}" is an ordinary character, and so are "," and "}" outside braces.
//   /          the name must end here (the rest names deeper directories, which only
//              globbing can follow; `match` answers 1 when the name ends at a "/").
//   `          matches only itself.
//
// Any other character compares by its low 7 bits on both sides, letters with case.
// A name beginning with "." matches only a pattern whose first character is ".".
// Either argument may be nullptr, which matches nothing.
//
// Work is at most about (pattern length) x (name length) steps whatever the pattern:
// stars and braces run as one set of live positions, never by backtracking.
int match(const char* name, const char* pattern);
int match(std::string_view name, std::string_view pattern);

// Path-pattern comparison: returns 1 or 0. `exact` 1 compares letters exactly, 0
// without regard to case. A simple matcher that never backtracks:
//   - an empty pattern matches everything;
//   - "?" is any one character;
//   - "[x-y]" (exactly that five-character form) is a character from x to y, always
//     compared exactly; any other "[" fails the match;
//   - "*" at the very start of the string refuses a string beginning with "." and
//     otherwise takes its first character. A "*" that ends the pattern matches the
//     rest; otherwise the element after it ("?" or "*": any character; a range; a
//     plain character) is searched forward (both letter cases when `exact` is 0) and
//     its first occurrence taken. So "/site/*/incoming" does not match
//     "/site/a/b/incoming", and "*abc" does not match "abc".
//   - the string may end with exactly "*" left of the pattern.
// Either argument nullptr: 0.
int compare(const char* pattern, const char* string, int exact);

// `compare` with `path` treated as a directory: a "/" is appended unless it already
// ends with one, so "/site/dir/*" matches "/site/dir".
int comparedir(const char* pattern, const char* path, int exact);

// A shell-style pattern compiled once and run against many names (the entries of one
// directory during globbing). Same language and rules as `match`; a run also tells
// what the pattern continues with where the name ended at a "/".
//
// Braces are written out into their alternatives when there are at most
// `max_alternatives` of them (and their text stays small); each alternative then runs
// with a single star to fall back to, which is linear for every usual pattern. More
// alternatives than that run instead as one set of live positions over the whole
// pattern, at most about (pattern size) x (name length) steps, so a crafted
// "{a,b}{a,b}..." costs no more than its length.
class WildcardPattern {
public:
    static constexpr size_t kDefaultAlternatives = 256;

    explicit WildcardPattern(std::string_view pattern, size_t max_alternatives = kDefaultAlternatives);

    struct Outcome {
        bool whole = false; // the pattern and the name ended together
        // Where the name ended at a "/": the rest of the pattern to match inside that
        // directory (the rest of the alternative, then the text after its braces),
        // each text once, in the order of the alternatives.
        std::vector<std::string> continuations;
        bool out_of_work = false; // the budget ran out before an answer
    };

    // Runs the name. `budget`, when given, is decreased by the steps taken; the run
    // stops with out_of_work when they would take it below zero.
    Outcome run(std::string_view name, int64_t* budget = nullptr) const;

    // Whether braces were written out (false: the live-position engine runs).
    bool expanded() const { return nodes_.empty(); }

    // A measure of the compiled pattern, for charging work.
    size_t size() const;

private:
    // One alternative without braces, as elements up to its first "/" or its end.
    struct Element {
        enum Kind : uint8_t { ch, any, set, star } kind;
        unsigned char c;
        int set_index;
    };
    struct Alternative {
        std::vector<Element> elements;
        std::string text;
        int slash = -1; // position in `text` of the "/" the elements stop at
    };

    enum class Op : uint8_t { eps, split, ch, any, set, star, slash, end };
    struct Node {
        Op op = Op::eps;
        unsigned char c = 0;
        int next = -1;
        int arg = -1;  // set: index into sets_; split: first out in outs_; slash: position
        int count = 0; // split: number of outs
    };

    size_t count_alternatives(size_t cap) const;
    std::vector<std::string> write_out() const;
    void compile_alternative(std::string text);
    bool run_alternative(const Alternative& alt, std::string_view name, int64_t& steps) const;
    int parse_set(std::string_view p, size_t open, size_t& close);

    void compile_nodes();
    int emit(Node node, std::vector<int>& pending);
    void add_closure(int start, std::vector<int>& into, std::vector<uint32_t>& mark, uint32_t gen,
                     std::vector<int>& stack, int64_t& steps) const;
    Outcome run_nodes(std::string_view name, int64_t* budget) const;
    std::string continuation(int slash) const;

    std::string pattern_;
    std::vector<int> pair_;  // "{" <-> its "}", -1 when unmatched or not a brace
    std::vector<int> owner_; // "," -> the "{" whose alternatives it separates, or -1
    std::vector<std::bitset<256>> sets_;
    std::vector<Alternative> alternatives_;
    std::vector<Node> nodes_;
    std::vector<int> outs_;
};

// Finds the pairs of braces in `pattern` the way every part of the matcher sees them:
// sets are skipped over (a set without "]" runs to the end), "{" pairs with the "}"
// that brings the count back to zero. Fills `pair` ("{" and "}" point at each other,
// -1 elsewhere) and `owner` (a top-level "," of a pair points at its "{", -1 elsewhere).
void find_braces(std::string_view pattern, std::vector<int>& pair, std::vector<int>& owner);

} // namespace brivex
