// Typed formatter for site texts: each conversion is checked against its argument.
#include "core/format.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brivex {
namespace {

constexpr std::string_view kFlags = "-+ #0'";
// Widths and precisions beyond this are clamped: a site text cannot make us build
// megabytes of padding for a reply that is cut at 8 KB anyway.
constexpr int kMaxWidth = 1024;

// Conversion-character classes shared by the parser, the flag filter in build_format and the fit
// test in conversion_fits.
bool is_int_conv(char c) { return std::strchr("diouxX", c) != nullptr; }
bool is_float_conv(char c) { return std::strchr("fFeEgGaA", c) != nullptr; }

// Flags, width and precision of one conversion, kept apart from Conversion so build_format can
// rebuild a format from checked pieces; -1 means the text gave no width or precision.
struct Layout {
    std::string flags;
    int width = -1;
    int precision = -1;
};

// Parses one conversion starting at fmt[pos] == '%'. Returns its length and fills `c`.
size_t parse_conversion(std::string_view fmt, size_t pos, Conversion& c, Layout& layout) {
    size_t p = pos + 1;
    // Every field of `c` is set here, so a default-constructed Conversion is enough; usable starts
    // true and each rejected form below clears it.
    c.offset = pos;
    c.usable = true;
    c.length = 0;
    c.conv = 0;
    // A positional "n$" form: digits followed by '$'.
    size_t q = p;
    while (q < fmt.size() && fmt[q] >= '0' && fmt[q] <= '9') ++q;
    // Only digits directly followed by '$' count as positional. For "%12$d", q stops at '$', the
    // conversion is marked unusable and parsing goes on after the '$'. For "%12d", q stops at 'd',
    // and the same digits are reread below as the width.
    if (q > p && q < fmt.size() && fmt[q] == '$') {
        c.usable = false;
        p = q + 1;
    }
    while (p < fmt.size() && kFlags.find(fmt[p]) != std::string_view::npos) layout.flags += fmt[p++];
    // A '*' width would take its value from an argument, so the conversion becomes unusable and is
    // copied out as it stands.
    if (p < fmt.size() && fmt[p] == '*') {
        c.usable = false;
        ++p;
    } else {
        int w = 0;
        bool any = false;
        while (p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9') {
            // Clamping at each step keeps the int from overflowing. For "%99999d" the width goes
            // 9, 99, 999, 1024, then stays 1024.
            w = std::min(w * 10 + (fmt[p++] - '0'), kMaxWidth);
            any = true;
        }
        if (any) layout.width = w;
    }
    if (p < fmt.size() && fmt[p] == '.') {
        ++p;
        if (p < fmt.size() && fmt[p] == '*') {
            c.usable = false;
            ++p;
        } else {
            int pr = 0;
            while (p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9') pr = std::min(pr * 10 + (fmt[p++] - '0'), kMaxWidth);
            // A '.' with no digits sets precision 0, which is how printf reads "%.d" or "%.s".
            layout.precision = pr;
        }
    }
    // A run of length letters is consumed in full. The last h or 64-bit letter decides c.length,
    // and L leaves it unchanged, so "%hld" ends as 'l' and "%Lf" as 0. The '\0' test is needed
    // because strchr also finds the terminating null.
    while (p < fmt.size() && std::strchr("hlLqjzt", fmt[p]) != nullptr && fmt[p] != '\0') {
        char m = fmt[p++];
        if (m == 'h') c.length = 'h';
        else if (m != 'L') c.length = 'l';
    }
    // A format that ends inside a conversion has no conversion character, so the conversion is
    // unusable and its text is copied to the output.
    if (p < fmt.size()) {
        c.conv = fmt[p++];
        if (!(is_int_conv(c.conv) || is_float_conv(c.conv) || c.conv == 's' || c.conv == 'c')) c.usable = false;
    } else {
        c.usable = false;
    }
    // The raw slice of the format is copied out for unusable conversions and quoted in
    // check_format's messages. The returned length lets the caller step past the conversion.
    c.text.assign(fmt.substr(pos, p - pos));
    return p - pos;
}

// `length` is "" or "ll", chosen by the caller from the argument's real width, never from the
// text's modifier. Duplicate flags are dropped. Example: flags "#-", width 8, conv 'd' give
// "%-8d", because '#' is not passed on for d.
std::string build_format(const Layout& layout, const char* length, char conv) {
    // Only flags whose meaning the C library defines for this conversion are passed on.
    std::string_view allowed = "-+ 0";
    if (conv == 's' || conv == 'c') allowed = "-";
    else if (conv == 'o' || conv == 'x' || conv == 'X' || is_float_conv(conv)) allowed = "-+ #0";
    std::string f = "%";
    for (char fl : layout.flags)
        if (allowed.find(fl) != std::string_view::npos && f.find(fl) == std::string::npos) f += fl;
    if (layout.width >= 0) f += std::to_string(layout.width);
    if (layout.precision >= 0) f += "." + std::to_string(layout.precision);
    f += length;
    f += conv;
    return f;
}

// The only place that hands a value to snprintf: the format is built here from parsed
// pieces, and the value's type is the one the length modifier names.
template <class T>
void append_printf(std::string& out, const std::string& f, T value) {
    // Sized for a width and precision of at most kMaxWidth each, plus sign, digits and exponent.
    // When snprintf reports more than fits, only what buf holds (sizeof buf - 1 bytes) is
    // appended; n <= 0 appends nothing.
    char buf[kMaxWidth * 2 + 64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
#pragma GCC diagnostic pop
    if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Texts can be longer than any snprintf buffer of ours, so they are padded here.
void append_padded(std::string& out, std::string_view text, const Layout& layout, bool use_precision) {
    // Precision cuts the text only for %s (use_precision); a name shown under a numeric conversion
    // is only padded.
    if (use_precision && layout.precision >= 0 && text.size() > static_cast<size_t>(layout.precision))
        text = text.substr(0, static_cast<size_t>(layout.precision));
    // Padding is always spaces, even with a '0' flag. Example: "ab" at width 5 gives "   ab", or
    // "ab   " with '-'.
    size_t pad = layout.width > 0 && text.size() < static_cast<size_t>(layout.width) ? layout.width - text.size() : 0;
    bool left = layout.flags.find('-') != std::string::npos;
    if (!left) out.append(pad, ' ');
    out.append(text);
    if (left) out.append(pad, ' ');
}

// The argument's value without any layout, used when a conversion does not fit. Doubles use %g, so
// 2.5 gives "2.5". Integers follow their signedness.
std::string plain_text(const FmtArg& a) {
    switch (a.kind) {
    case ArgKind::Str: return std::string(a.s);
    case ArgKind::Char: return std::string(1, static_cast<char>(a.i));
    case ArgKind::Double: {
        char b[64];
        std::snprintf(b, sizeof b, "%g", a.d);
        return b;
    }
    case ArgKind::Int:
    case ArgKind::Int64:
        return a.is_unsigned ? std::to_string(a.u) : std::to_string(a.i);
    }
    return {};
}

// NaN gives 0, and values beyond about ±9.2e18 saturate, so the cast never leaves the long long
// range (about ±9.22e18).
long long clamp_to_ll(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<long long>(d);
}

void format_one(std::string& out, const Conversion& c, const Layout& layout, const FmtArg& a) {
    char conv = c.conv;
    // A %c given a text prints the whole text, padded as %s would be but never cut by precision.
    if (conv == 's' || (conv == 'c' && a.kind == ArgKind::Str)) {
        std::string text = a.kind == ArgKind::Str ? std::string(a.s) : plain_text(a);
        append_padded(out, text, layout, conv == 's');
        return;
    }
    if (conv == 'c') {
        // %c of a number prints its low byte: 321 gives 65, the character 'A'. Precision is
        // dropped because printf does not define it for %c.
        long long v = a.kind == ArgKind::Double ? clamp_to_ll(a.d) : a.i;
        Layout s = layout;
        s.precision = -1;
        append_printf(out, build_format(s, "", 'c'), static_cast<int>(static_cast<unsigned char>(v)));
        return;
    }
    if (a.kind == ArgKind::Str) {
        // A number was asked for but the site text got a name: show the name.
        append_padded(out, a.s, layout, false);
        return;
    }
    if (is_float_conv(conv)) {
        // A float conversion of an integer argument prints the integer converted to double.
        double v = a.kind == ArgKind::Double ? a.d : (a.is_unsigned ? static_cast<double>(a.u) : static_cast<double>(a.i));
        append_printf(out, build_format(layout, "", conv), v);
        return;
    }
    // Integer conversion: printed at the argument's real width.
    bool unsigned_conv = conv != 'd' && conv != 'i';
    // A double under an integer conversion is clamped and printed with ll: 3.9 under %d prints 3.
    if (a.kind == ArgKind::Double) {
        long long v = clamp_to_ll(a.d);
        if (unsigned_conv) append_printf(out, build_format(layout, "ll", conv), static_cast<unsigned long long>(v));
        else append_printf(out, build_format(layout, "ll", conv), v);
        return;
    }
    // 64-bit arguments always print with ll whatever the text wrote, so "%d" of 5000000000 prints
    // 5000000000.
    if (a.kind == ArgKind::Int64) {
        if (unsigned_conv) append_printf(out, build_format(layout, "ll", conv), a.u);
        else append_printf(out, build_format(layout, "ll", conv), a.i);
        return;
    }
    // Int and Char: what printf would print for an int, %u of -1 included.
    if (unsigned_conv) {
        // As printf of an int: -1 under %u prints 4294967295.
        unsigned int v = a.is_unsigned ? static_cast<unsigned int>(a.u) : static_cast<unsigned int>(a.i);
        append_printf(out, build_format(layout, "", conv), v);
    } else if (a.is_unsigned && a.u > 0x7fffffffULL) {
        append_printf(out, build_format(layout, "ll", conv), static_cast<long long>(a.u));
    } else {
        append_printf(out, build_format(layout, "", conv), static_cast<int>(a.i));
    }
}

} // namespace

std::string format_typed(std::string_view fmt, std::span<const FmtArg> args, size_t limit) {
    std::string out;
    // Literal runs are copied in one append up to the next '%'. The loop stops once the output
    // reaches `limit`, and the resize below cuts whatever the last piece added past it.
    out.reserve(std::min(limit, fmt.size() + 64));
    size_t next_arg = 0;
    size_t i = 0;
    while (i < fmt.size() && out.size() < limit) {
        char ch = fmt[i];
        if (ch != '%') {
            size_t end = fmt.find('%', i);
            if (end == std::string_view::npos) end = fmt.size();
            out.append(fmt.substr(i, end - i));
            i = end;
            continue;
        }
        // "%%" prints one '%'. A lone '%' at the end of the text goes to parse_conversion, comes
        // back unusable, and is copied.
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        Conversion c;
        Layout layout;
        size_t len = parse_conversion(fmt, i, c, layout);
        i += len;
        if (c.conv == 'n') {
            // Never honoured; it still stands for an argument, so the rest stay in place.
            ++next_arg;
            continue;
        }
        // Unusable conversions are copied as written and consume no argument; only %n, above, uses
        // one up.
        if (!c.usable) {
            out += c.text;
            continue;
        }
        if (next_arg >= args.size()) continue; // no argument: prints nothing
        format_one(out, c, layout, args[next_arg++]);
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Uses the same scan as format_typed, so the n-th entry is matched against the n-th argument kind.
std::vector<Conversion> conversions_of(std::string_view fmt) {
    std::vector<Conversion> list;
    for (size_t i = 0; i < fmt.size();) {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            i += 2;
            continue;
        }
        Conversion c;
        Layout layout;
        i += parse_conversion(fmt, i, c, layout);
        list.push_back(std::move(c));
    }
    return list;
}

// Int also accepts %c and h lengths; Int64 needs a 64-bit length modifier. For kind 'l', "%d" does
// not fit and "%lld" does.
bool conversion_fits(const Conversion& c, ArgKind kind) {
    if (!c.usable) return false;
    switch (kind) {
    case ArgKind::Str: return c.conv == 's';
    case ArgKind::Double: return is_float_conv(c.conv);
    case ArgKind::Char: return c.conv == 'c';
    case ArgKind::Int: return (is_int_conv(c.conv) && c.length != 'l') || c.conv == 'c';
    case ArgKind::Int64: return is_int_conv(c.conv) && c.length == 'l';
    }
    return false;
}

// Returns at the first problem. Example: "%s has %d" with kinds "si" gives ""; with kinds "s" it
// reports that "%d" has no argument (the text gets 1).
std::string check_format(std::string_view fmt, std::string_view kinds, bool exact) {
    auto convs = conversions_of(fmt);
    for (size_t n = 0; n < convs.size(); ++n) {
        const auto& c = convs[n];
        if (!c.usable) return "conversion \"" + c.text + "\" is not allowed";
        if (n >= kinds.size())
            return "conversion \"" + c.text + "\" has no argument (the text gets " + std::to_string(kinds.size()) +
                   ")";
        if (!conversion_fits(c, static_cast<ArgKind>(kinds[n])))
            return "conversion \"" + c.text + "\" does not fit argument " + std::to_string(n + 1) + " (kind '" +
                   std::string(1, kinds[n]) + "')";
    }
    // Only with `exact`: "%s" checked against kinds "si" reports that the text uses 1 of its 2
    // arguments.
    if (exact && convs.size() < kinds.size())
        return "the text uses " + std::to_string(convs.size()) + " of its " + std::to_string(kinds.size()) +
               " arguments";
    return {};
}

// Produces the letter string that check_format takes, one letter per argument.
std::string kinds_of(std::span<const FmtArg> args) {
    std::string k;
    for (const auto& a : args) k += static_cast<char>(a.kind);
    return k;
}

} // namespace brivex
