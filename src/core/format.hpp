// Typed formatting of texts that come from site data (strings file, templates).
//
// Site texts are printf-like formats, but they belong to the site operator, not to us:
// a text may ask for a conversion that does not fit the argument we pass, or for more
// arguments than we have. Every argument therefore travels with its type, and each
// conversion of the text is checked against the argument in its position:
//   - a conversion that fits is printed as printf would print it (flags, width,
//     precision honoured; the length modifier follows the argument's real width);
//   - a conversion that does not fit prints the argument's plain value instead;
//   - a conversion without an argument prints nothing;
//   - %n is never honoured, and neither are '*' widths nor positional "n$" forms
//     (such a conversion is copied to the output as it stands).
// Formats written in our own code use the compiler-checked printf family instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brivex {

// The kind of a value passed to a site text. The letters are what the string-number
// table and the strings-kit checker use.
enum class ArgKind : char {
    Int = 'i',    // 32-bit integer (signed or unsigned)
    Int64 = 'l',  // 64-bit integer
    Double = 'f', // floating point
    Str = 's',    // text
    Char = 'c',   // one character
};

struct FmtArg {
    ArgKind kind;
    bool is_unsigned = false;
    long long i = 0;          // Int, Int64, Char
    unsigned long long u = 0; // Int, Int64 when is_unsigned
    double d = 0;             // Double
    std::string_view s;       // Str

    FmtArg(char c) : kind(ArgKind::Char), i(static_cast<unsigned char>(c)) {}
    FmtArg(const char* str) : kind(ArgKind::Str), s(str ? std::string_view(str) : std::string_view("(null)")) {}
    FmtArg(const std::string& str) : kind(ArgKind::Str), s(str) {}
    FmtArg(std::string_view str) : kind(ArgKind::Str), s(str) {}
    FmtArg(double v) : kind(ArgKind::Double), d(v) {}
    FmtArg(float v) : kind(ArgKind::Double), d(v) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
    FmtArg(T v) : kind(sizeof(T) > 4 ? ArgKind::Int64 : ArgKind::Int), is_unsigned(std::is_unsigned_v<T>) {
        if constexpr (std::is_unsigned_v<T>) {
            u = v;
            i = static_cast<long long>(v);
        } else {
            i = v;
            u = static_cast<unsigned long long>(v);
        }
    }
    FmtArg(bool) = delete;
};

// One conversion found in a format, as the checker sees it.
struct Conversion {
    size_t offset;     // where the '%' stands
    std::string text;  // the whole conversion, such as "%-10.3lld"
    char conv;         // the conversion character
    bool usable;       // false for %n, '*', "n$" and unknown conversion characters
    char length;       // 0, or 'l' for a 64-bit length modifier (l, ll, j, z, t, q), 'h' for h/hh
};

// Formats `fmt` with `args` under the rules above. The result is cut to `limit` bytes.
std::string format_typed(std::string_view fmt, std::span<const FmtArg> args, size_t limit = 8191);

template <class... A>
std::string bxformat(std::string_view fmt, const A&... a) {
    const FmtArg list[] = {FmtArg(a)..., FmtArg(0)};
    return format_typed(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// Every conversion of `fmt` in order ("%%" is not a conversion).
std::vector<Conversion> conversions_of(std::string_view fmt);

// Whether a conversion character (with its length class) prints a value of `kind` as intended.
bool conversion_fits(const Conversion& c, ArgKind kind);

// Checks a site text against the argument kinds its callers pass (letters of ArgKind).
// Returns an empty string when every conversion fits its argument, else what is wrong.
// With `exact`, the text must also use every argument.
std::string check_format(std::string_view fmt, std::string_view kinds, bool exact);

// The kinds of a list of typed arguments, as letters.
std::string kinds_of(std::span<const FmtArg> args);

} // namespace brivex
