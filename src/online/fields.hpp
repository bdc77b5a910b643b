// Fixed-size text fields of shared records: bounded copies in and out.
//
// Records that other programs read keep their texts in NUL-padded char arrays; a
// text that fills its array has no NUL. These helpers are the only way text goes
// into or comes out of such a field, so no copy ever runs past the array.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace brivex {

// Copies at most N bytes of `src` into `dst`, zero-fills the rest, and so
// NUL-terminates whenever the text is shorter than the field.
template <size_t N>
void copy_field(char (&dst)[N], std::string_view src) {
    size_t n = src.size() < N ? src.size() : N;
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, N - n);
}

// The text held in a field: up to the first NUL, or all N bytes when there is none.
template <size_t N>
std::string_view field_view(const char (&src)[N]) {
    const void* nul = std::memchr(src, '\0', N);
    return {src, nul ? static_cast<size_t>(static_cast<const char*>(nul) - src) : N};
}

} // namespace brivex
