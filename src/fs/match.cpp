// Shell-style matching as a set of live pattern positions (so braces and stars never
// backtrack), and the non-backtracking path-pattern comparison.
#include "fs/match.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace brivex {
namespace {

// The first "]" after the "[" at `open`, or `n` when the set is never closed.
size_t set_close(std::string_view p, size_t open) {
    // A "]" directly after the "[" closes it, giving an empty set; an unclosed set runs to the
    // end.
    size_t j = open + 1;
    while (j < p.size() && p[j] != ']') ++j;
    return j;
}

unsigned char lower(unsigned char c) {
    // ASCII-only case mapping, independent of the locale.
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

unsigned char upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

} // namespace

// Braces are paired with a stack, and each comma is owned by the innermost open "{". Example
// "a{b,c}d": pair[1] is 5, pair[5] is 1, and owner[3] is 1. An unpaired brace or unowned comma
// keeps -1 and is plain text.
void find_braces(std::string_view p, std::vector<int>& pair, std::vector<int>& owner) {
    const size_t n = p.size();
    pair.assign(n, -1);
    owner.assign(n, -1);
    std::vector<int> open;
    std::vector<std::pair<int, int>> commas;
    for (size_t i = 0; i < n; ++i) {
        switch (p[i]) {
        case '[':
            // The index jumps to the set's "]" (or the end), so braces and commas inside a set are
            // plain characters.
            i = set_close(p, i);
            break;
        case '{':
            open.push_back(static_cast<int>(i));
            break;
        case '}':
            if (!open.empty()) {
                int o = open.back();
                open.pop_back();
                pair[static_cast<size_t>(o)] = static_cast<int>(i);
                pair[i] = o;
            }
            break;
        case ',':
            // A comma is recorded with its brace but only owned after the loop, once it is known
            // whether that brace ever closes.
            if (!open.empty()) commas.emplace_back(static_cast<int>(i), open.back());
            break;
        default:
            break;
        }
    }
    // A "{" left open makes its commas ordinary; an enclosing "{" is then open too
    // (a matched brace matches everything nested inside it), so nothing else owns them.
    for (auto [pos, o] : commas)
        if (pair[static_cast<size_t>(o)] >= 0) owner[static_cast<size_t>(pos)] = o;
}

namespace {

// Written-out alternatives beyond this many bytes in all run as live positions instead.
constexpr size_t kWrittenOutBytes = 1 << 18;

size_t saturating_mul(size_t a, size_t b, size_t cap) {
    // Checking against cap / a first avoids overflowing the product.
    if (a != 0 && b > cap / a) return cap;
    return std::min(a * b, cap);
}

} // namespace

WildcardPattern::WildcardPattern(std::string_view pattern, size_t max_alternatives) : pattern_(pattern) {
    find_braces(pattern_, pair_, owner_);
    const size_t count = count_alternatives(max_alternatives);
    // Written out when the count is within max_alternatives and count × (pattern length + 1) stays
    // within 2^18 bytes; e.g. a 20-byte pattern allows up to 12483 alternatives. Otherwise the
    // braces compile into a split-and-join node program.
    if (count <= max_alternatives && count <= kWrittenOutBytes / (pattern_.size() + 1)) {
        for (std::string& text : write_out()) compile_alternative(std::move(text));
    } else {
        compile_nodes();
    }
}

size_t WildcardPattern::size() const {
    // The caller charges this as the cost of compiling.
    if (!expanded()) return nodes_.size();
    size_t n = alternatives_.size();
    for (const Alternative& a : alternatives_) n += a.elements.size();
    return n;
}

// How many patterns the braces write out, counted without writing them, and no
// further than one past `cap`.
size_t WildcardPattern::count_alternatives(size_t cap) const {
    // One past cap keeps "more than cap" distinct from "exactly cap"; SIZE_MAX cannot be raised.
    const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    struct Frame {
        size_t sum;  // alternatives of the group finished so far
        size_t prod; // the alternative being read
    };
    // Each open brace has a frame; a comma adds the current product to the sum, and "}" multiplies
    // the enclosing product by sum + product. Example "{a,b}{c,d,e}" gives 2 × 3 = 6; "{a,{b,c}}"
    // gives 1 + 2 = 3.
    std::vector<Frame> frames{{0, 1}};
    for (size_t i = 0; i < pattern_.size(); ++i) {
        const char c = pattern_[i];
        if (c == '{' && pair_[i] >= 0) {
            frames.push_back({0, 1});
        } else if (c == ',' && owner_[i] >= 0) {
            Frame& f = frames.back();
            f.sum = std::min(limit, f.sum + f.prod);
            f.prod = 1;
        } else if (c == '}' && pair_[i] >= 0) {
            size_t group = std::min(limit, frames.back().sum + frames.back().prod);
            frames.pop_back();
            frames.back().prod = saturating_mul(frames.back().prod, group, limit);
        }
    }
    return frames.front().prod;
}

// Every brace-free pattern the braces stand for, leftmost alternatives first.
std::vector<std::string> WildcardPattern::write_out() const {
    struct Frame {
        std::vector<std::string> done;    // finished alternatives of the group
        std::vector<std::string> current; // the alternative being read
    };
    std::vector<Frame> frames(1);
    // Every frame starts with one empty string that characters are appended to.
    frames.back().current.emplace_back();
    for (size_t i = 0; i < pattern_.size(); ++i) {
        const char c = pattern_[i];
        if (c == '{' && pair_[i] >= 0) {
            frames.emplace_back();
            frames.back().current.emplace_back();
        } else if (c == ',' && owner_[i] >= 0) {
            Frame& f = frames.back();
            // At a comma the strings read so far are finished and a fresh empty one is started.
            for (std::string& t : f.current) f.done.push_back(std::move(t));
            f.current.assign(1, std::string());
        } else if (c == '}' && pair_[i] >= 0) {
            std::vector<std::string> group = std::move(frames.back().done);
            for (std::string& t : frames.back().current) group.push_back(std::move(t));
            frames.pop_back();
            std::vector<std::string> joined;
            joined.reserve(frames.back().current.size() * group.size());
            for (const std::string& head : frames.back().current)
                for (const std::string& tail : group) joined.push_back(head + tail);
            frames.back().current = std::move(joined);
        } else {
            // Plain text, including unpaired braces and whole "[...]" sets, is appended to every
            // string being read.
            for (std::string& t : frames.back().current) t.push_back(c);
        }
    }
    return std::move(frames.front().current);
}

int WildcardPattern::parse_set(std::string_view p, size_t open, size_t& close) {
    close = set_close(p, open);
    std::bitset<256> set;
    for (size_t j = open + 1; j < close;) {
        auto lo = static_cast<unsigned char>(p[j]);
        // A "-" counts as a range only with a character on both sides inside the set, so "[-a]"
        // and "[a-]" hold a literal "-"; a range whose low end is above its high end adds nothing.
        if (j + 2 < close && p[j + 1] == '-') {
            auto hi = static_cast<unsigned char>(p[j + 2]);
            for (unsigned v = lo; v <= hi; ++v) set.set(v);
            j += 3;
        } else {
            set.set(lo);
            ++j;
        }
    }
    // sets_ is shared by both compiled forms; elements and nodes keep only the index.
    sets_.push_back(set);
    return static_cast<int>(sets_.size() - 1);
}

void WildcardPattern::compile_alternative(std::string text) {
    Alternative alt;
    const std::string_view p = text;
    const size_t n = p.size();
    for (size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '*') {
            while (i < n && p[i] == '*') ++i;
            alt.elements.push_back({Element::star, 0, -1});
        } else if (c == '?') {
            alt.elements.push_back({Element::any, 0, -1});
            ++i;
        } else if (c == '[') {
            size_t close = 0;
            int index = parse_set(p, i, close);
            alt.elements.push_back({Element::set, 0, index});
            if (close >= n) break; // an open set ends the pattern here
            i = close + 1;
        } else if (c == '/') {
            // Matching stops at the first "/": elements cover only the first component, and
            // `slash` marks where the text that continues inside a directory begins.
            alt.slash = static_cast<int>(i);
            break;
        } else {
            alt.elements.push_back({Element::ch, c, -1});
            ++i;
        }
    }
    alt.text = std::move(text);
    alternatives_.push_back(std::move(alt));
}

// Anchored match of one brace-free alternative. Only the latest star ever takes one
// more character: an earlier star could absorb anything a retry of it would.
bool WildcardPattern::run_alternative(const Alternative& alt, std::string_view name, int64_t& steps) const {
    const std::vector<Element>& el = alt.elements;
    const size_t np = el.size();
    const size_t ns = name.size();
    constexpr size_t none = SIZE_MAX;
    // star_p is where matching resumes after the latest star, and star_s is how far that star has
    // absorbed the name.
    size_t p = 0, s = 0, star_p = none, star_s = 0;
    for (;;) {
        ++steps;
        if (p < np && el[p].kind == Element::star) {
            star_p = ++p;
            star_s = s;
            continue;
        }
        if (s == ns) break;
        if (p < np) {
            const auto c = static_cast<unsigned char>(name[s]);
            const Element& e = el[p];
            bool fits = false;
            switch (e.kind) {
            case Element::ch:
                // Only the low seven bits are compared, so bytes differing only in bit 7 count as
                // equal.
                fits = ((c ^ e.c) & 0x7f) == 0;
                break;
            case Element::any:
                fits = true;
                break;
            case Element::set:
                fits = sets_[static_cast<size_t>(e.set_index)].test(c);
                break;
            case Element::star:
                break;
            }
            if (fits) {
                ++p;
                ++s;
                continue;
            }
        }
        // On a mismatch the latest star takes one more character: "*ab" against "aab" fails at s =
        // 1, then restarts with the star holding "a" and matches.
        if (star_p == none) return false;
        p = star_p;
        s = ++star_s;
    }
    while (p < np && el[p].kind == Element::star) ++p;
    return p == np;
}

WildcardPattern::Outcome WildcardPattern::run(std::string_view name, int64_t* budget) const {
    // A name beginning with "." only matches a pattern whose first character is "."; otherwise the
    // outcome is empty.
    if (!name.empty() && name[0] == '.' && (pattern_.empty() || pattern_[0] != '.')) return Outcome{};
    if (!expanded()) return run_nodes(name, budget);

    Outcome out;
    int64_t steps = 0;
    for (const Alternative& alt : alternatives_) {
        if (run_alternative(alt, name, steps)) {
            if (alt.slash < 0) {
                out.whole = true;
            } else {
                // The text after the slash is kept once, however many alternatives lead to it.
                std::string rest = alt.text.substr(static_cast<size_t>(alt.slash) + 1);
                if (std::find(out.continuations.begin(), out.continuations.end(), rest) == out.continuations.end())
                    out.continuations.push_back(std::move(rest));
            }
        }
        // The budget is checked after each alternative, so steps may pass it by one alternative's
        // work; on exhaustion it is set to -1 and the partial outcome flagged.
        if (budget != nullptr && steps > *budget) {
            *budget = -1;
            out.out_of_work = true;
            return out;
        }
    }
    if (budget != nullptr) *budget -= steps;
    return out;
}

int WildcardPattern::emit(Node node, std::vector<int>& pending) {
    // The new node becomes the successor of every dangling end in `pending` and then the only
    // dangling end.
    int idx = static_cast<int>(nodes_.size());
    nodes_.push_back(node);
    for (int p : pending) nodes_[static_cast<size_t>(p)].next = idx;
    pending.assign(1, idx);
    return idx;
}

// Builds the live-position program: braces become splits into their alternatives that
// join again before the text after the "}".
void WildcardPattern::compile_nodes() {
    const std::string_view p = pattern_;
    const size_t n = p.size();
    // A brace's alternatives are its owned commas plus one, used to size its split.
    std::vector<int> count(n, 1);
    for (size_t i = 0; i < n; ++i)
        if (owner_[i] >= 0) ++count[static_cast<size_t>(owner_[i])];

    struct Group {
        int split;
        int filled;
        std::vector<int> ends;
    };
    std::vector<Group> groups;
    std::vector<int> pending{0};
    // Node 0 is the entry that run_nodes starts its closure from.
    nodes_.push_back(Node{}); // entry

    auto start_alternative = [&](Group& g) {
        int eps = static_cast<int>(nodes_.size());
        nodes_.push_back(Node{});
        const Node& split = nodes_[static_cast<size_t>(g.split)];
        // The split's next free slot in outs_ points at the new alternative's first node.
        outs_[static_cast<size_t>(split.arg + g.filled++)] = eps;
        pending.assign(1, eps);
    };

    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '*') {
            while (i < n && p[i] == '*') ++i;
            emit(Node{Op::star}, pending);
        } else if (c == '?') {
            emit(Node{Op::any}, pending);
            ++i;
        } else if (c == '[') {
            size_t close = 0;
            Node node{Op::set};
            node.arg = parse_set(p, i, close);
            emit(node, pending);
            if (close >= n) break; // an open set ends the pattern here
            i = close + 1;
        } else if (c == '{' && pair_[i] >= 0) {
            Node split{Op::split};
            split.arg = static_cast<int>(outs_.size());
            // count[i] slots are reserved in outs_, filled as each alternative starts.
            split.count = count[i];
            outs_.resize(outs_.size() + static_cast<size_t>(split.count), -1);
            int idx = emit(split, pending);
            groups.push_back(Group{idx, 0, {}});
            start_alternative(groups.back());
            ++i;
        } else if (c == ',' && owner_[i] >= 0) {
            Group& g = groups.back();
            // The dangling ends of the finished alternative wait in the group until "}" links them
            // all to one join.
            g.ends.insert(g.ends.end(), pending.begin(), pending.end());
            start_alternative(g);
            ++i;
        } else if (c == '}' && pair_[i] >= 0) {
            // One join node for the alternatives' ends keeps deep nesting linear.
            Group& g = groups.back();
            g.ends.insert(g.ends.end(), pending.begin(), pending.end());
            int join = static_cast<int>(nodes_.size());
            nodes_.push_back(Node{});
            for (int e : g.ends) nodes_[static_cast<size_t>(e)].next = join;
            pending.assign(1, join);
            groups.pop_back();
            ++i;
        } else if (c == '/') {
            Node node{Op::slash};
            node.arg = static_cast<int>(i);
            emit(node, pending);
            // A slash node gets no successor: the text after it is recovered by continuation(),
            // not matched here.
            pending.clear(); // what follows is matched inside the directory, not here
            ++i;
        } else {
            Node node{Op::ch};
            node.c = c;
            emit(node, pending);
            ++i;
        }
    }
    emit(Node{Op::end}, pending);
}

void WildcardPattern::add_closure(int start, std::vector<int>& into, std::vector<uint32_t>& mark, uint32_t gen,
                                  std::vector<int>& stack, int64_t& steps) const {
    // Chains of empty moves and stars are followed in a loop; only the other
    // alternatives of a brace wait on the stack.
    int i = start;
    for (;;) {
        // The mark for this generation keeps each node from being visited twice per character,
        // which bounds the work and ends cycles through stars.
        while (i >= 0 && mark[static_cast<size_t>(i)] != gen) {
            mark[static_cast<size_t>(i)] = gen;
            ++steps;
            const Node& node = nodes_[static_cast<size_t>(i)];
            if (node.op == Op::eps) {
                i = node.next;
            } else if (node.op == Op::split) {
                // Other alternatives are pushed last-first, so they are explored in written order
                // after the first.
                for (int k = node.count - 1; k > 0; --k) stack.push_back(outs_[static_cast<size_t>(node.arg + k)]);
                i = outs_[static_cast<size_t>(node.arg)];
            } else {
                // Consuming nodes, slashes and the end are collected; a star is collected and also
                // passed through, since it can match nothing.
                into.push_back(i);
                if (node.op != Op::star) break;
                i = node.next;
            }
        }
        if (stack.empty()) return;
        i = stack.back();
        stack.pop_back();
    }
}

WildcardPattern::Outcome WildcardPattern::run_nodes(std::string_view name, int64_t* budget) const {
    Outcome out;
    std::vector<uint32_t> mark(nodes_.size(), 0);
    std::vector<int> cur, next, stack;
    uint32_t gen = 1;
    int64_t steps = 0;
    add_closure(0, cur, mark, gen, stack, steps);

    for (char ch : name) {
        if (cur.empty()) break;
        const auto c = static_cast<unsigned char>(ch);
        ++gen;
        next.clear();
        for (int s : cur) {
            const Node& node = nodes_[static_cast<size_t>(s)];
            ++steps;
            switch (node.op) {
            case Op::ch:
                // As in run_alternative, only the low seven bits are compared.
                if (((c ^ node.c) & 0x7f) == 0) add_closure(node.next, next, mark, gen, stack, steps);
                break;
            case Op::any:
                add_closure(node.next, next, mark, gen, stack, steps);
                break;
            case Op::set:
                if (sets_[static_cast<size_t>(node.arg)].test(c)) add_closure(node.next, next, mark, gen, stack, steps);
                break;
            case Op::star:
                // A star stays live by adding itself (and its closure) to the next set.
                add_closure(s, next, mark, gen, stack, steps);
                break;
            default: // "/" and the end need the name to have ended
                break;
            }
        }
        cur.swap(next);
        // The budget is checked once per character of the name.
        if (budget != nullptr && steps > *budget) {
            *budget = -1;
            out.out_of_work = true;
            return out;
        }
    }
    if (budget != nullptr) *budget -= steps;
    // Every state left was reached with the whole name consumed (the loop only stops
    // early on an empty set).
    std::vector<int> slashes;
    for (int s : cur) {
        const Node& node = nodes_[static_cast<size_t>(s)];
        if (node.op == Op::end) out.whole = true;
        if (node.op == Op::slash) slashes.push_back(node.arg);
    }
    // Sorting by slash position puts the continuations in pattern order before duplicates are
    // dropped.
    std::sort(slashes.begin(), slashes.end());
    for (int slash : slashes) {
        std::string rest = continuation(slash);
        if (std::find(out.continuations.begin(), out.continuations.end(), rest) == out.continuations.end())
            out.continuations.push_back(std::move(rest));
    }
    return out;
}

// The text after the "/" at `slash`: the rest of its alternative and of each enclosing
// one, then the text after their braces, the other alternatives left out.
std::string WildcardPattern::continuation(int slash) const {
    const std::string_view p = pattern_;
    const size_t n = p.size();
    std::string out;
    size_t i = static_cast<size_t>(slash) + 1;
    while (i < n) {
        const char c = p[i];
        if (c == '[') {
            size_t close = set_close(p, i);
            // A set is copied with its brackets; an unclosed one runs to the end.
            size_t stop = close < n ? close + 1 : n;
            out.append(p.substr(i, stop - i));
            i = stop;
        } else if (c == '{' && pair_[i] >= 0) {
            size_t close = static_cast<size_t>(pair_[i]);
            // A nested brace is copied whole, to be expanded or matched again inside the
            // directory.
            out.append(p.substr(i, close + 1 - i));
            i = close + 1;
        } else if (c == '}' && pair_[i] >= 0) {
            ++i; // closes a brace around the "/": its suffix follows
        } else if (c == ',' && owner_[i] >= 0) {
            // Example: in "{a/x,b}c" with the slash at 2, "x" is copied, the comma skips to after
            // the "}", and "c" follows, giving "xc".
            i = static_cast<size_t>(pair_[static_cast<size_t>(owner_[i])]) + 1; // skip the other alternatives
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

int match(std::string_view name, std::string_view pattern) {
    WildcardPattern compiled(pattern);
    WildcardPattern::Outcome o = compiled.run(name);
    // A name counts when it matches whole or when the pattern could continue inside it as a
    // directory.
    return (o.whole || !o.continuations.empty()) ? 1 : 0;
}

int match(const char* name, const char* pattern) {
    if (name == nullptr || pattern == nullptr) return 0;
    return match(std::string_view(name), std::string_view(pattern));
}

namespace {

// "[x-y]" and nothing else counts as a range.
bool is_range(const char* p) {
    // Only the exact five-character form counts, so "[abc]" never matches in compare.
    return p[0] == '[' && p[1] != '\0' && p[2] == '-' && p[3] != '\0' && p[4] == ']';
}

bool in_range(unsigned char c, const char* p) {
    return static_cast<unsigned char>(p[1]) <= c && c <= static_cast<unsigned char>(p[3]);
}

bool same(unsigned char a, unsigned char b, bool exact) {
    return exact ? a == b : lower(a) == lower(b);
}

// Whether `c` fits the element at `p` when it is the one searched for after a star.
bool fits_after_star(unsigned char c, const char* p, bool exact) {
    if (*p == '?' || *p == '*') return true;
    // Without `exact`, the character is tried in either case against the range.
    if (*p == '[') return in_range(c, p) || (!exact && (in_range(lower(c), p) || in_range(upper(c), p)));
    return same(c, static_cast<unsigned char>(*p), exact);
}

} // namespace

int compare(const char* pattern, const char* string, int exact) {
    if (pattern == nullptr || string == nullptr) return 0;
    // An empty pattern matches every string.
    if (*pattern == '\0') return 1;
    const bool ex = exact != 0;
    const char* p = pattern;
    const char* s = string;
    while (*s != '\0') {
        const auto c = static_cast<unsigned char>(*s);
        if (*p == '\0') return 0;
        if (*p == '?') {
            ++p;
            ++s;
        } else if (*p == '[') {
            if (!is_range(p) || !in_range(c, p)) return 0;
            p += 5;
            ++s;
        } else if (*p == '*') {
            // A star at the start of the string refuses a leading "." and always takes the first
            // character.
            if (s == string) {
                if (*s == '.') return 0;
                ++s;
            }
            ++p;
            if (*p == '\0') return 1;
            if (*p == '[' && !is_range(p)) return 0;
            while (*s != '\0' && !fits_after_star(static_cast<unsigned char>(*s), p, ex)) ++s;
            if (*s == '\0') return 0;
            ++s;
            // The element after the star is consumed too, five characters for a range.
            p += (*p == '[') ? 5 : 1;
        } else {
            if (!same(c, static_cast<unsigned char>(*p), ex)) return 0;
            ++p;
            ++s;
        }
    }
    // When the string is used up, the pattern must be finished or end in a single star.
    return (*p == '\0' || (p[0] == '*' && p[1] == '\0')) ? 1 : 0;
}

int comparedir(const char* pattern, const char* path, int exact) {
    if (pattern == nullptr || path == nullptr) return 0;
    std::string dir(path);
    // A trailing "/" is added so the pattern is compared against the directory form of the path.
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return compare(pattern, dir.c_str(), exact);
}

} // namespace brivex
