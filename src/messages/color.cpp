// Colour-code translation.
#include "messages/color.hpp"

#include "core/session.hpp"

namespace brivex {

// While set, colorformat copies the text as it stands, cut to kLineMax characters, with no '!'
// handling.
int nocolorformat = 0;

namespace {

// Maps a code character to its escape sequence without the leading ESC, which colorformat adds
// itself; any other character gives nullptr.
const char* colour_sequence(char code) {
    switch (code) {
    case '0': return "[0m";
    case '1': return "[40m";
    case '2': return "[41m";
    case '3': return "[42m";
    case '4': return "[43m";
    case '5': return "[44m";
    case '6': return "[45m";
    case '7': return "[46m";
    case '8': return "[47m";
    case 'Z': return "[1m";
    case 'A': return "[1;30m";
    case 'B': return "[1;31m";
    case 'C': return "[1;32m";
    case 'D': return "[1;33m";
    case 'E': return "[1;34m";
    case 'F': return "[1;35m";
    case 'G': return "[1;36m";
    case 'H': return "[1;37m";
    case 'K': return "[5;1;30m";
    case 'L': return "[5;1;31m";
    case 'M': return "[5;1;32m";
    case 'N': return "[5;1;33m";
    case 'O': return "[5;1;34m";
    case 'P': return "[5;1;35m";
    case 'R': return "[5;1;36m";
    case 'S': return "[5;1;37m";
    case 'a': return "[30m";
    case 'b': return "[31m";
    case 'c': return "[32m";
    case 'd': return "[33m";
    case 'e': return "[34m";
    case 'f': return "[35m";
    case 'g': return "[36m";
    case 'h': return "[37m";
    case 'k': return "[5;30m";
    case 'l': return "[5;31m";
    case 'm': return "[5;32m";
    case 'n': return "[5;33m";
    case 'o': return "[5;34m";
    case 'p': return "[5;35m";
    case 'r': return "[5;36m";
    case 's': return "[5;37m";
    default: return nullptr;
    }
}

// Characters of one formatted line; an escape sequence is added only when all of it still fits.
constexpr size_t kLineMax = 8191;

} // namespace

void colorformat(std::string& out, std::string_view text) {
    if (nocolorformat) {
        out.append(text.substr(0, kLineMax));
        return;
    }
    std::string line;
    auto put = [&line](char c) {
        // Characters past the limit are dropped, but the loop still runs to the end of the text so
        // that later codes are consumed.
        if (line.size() <= kLineMax - 1) line += c;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '!' as the last character has no code after it and stays as text.
        if (c != '!' || i + 1 == text.size()) {
            put(c);
            continue;
        }
        char code = text[i + 1];
        if (code == '!') {
            put('!');
            ++i;
            continue;
        }
        const char* seq = colour_sequence(code);
        if (seq == nullptr) {
            // i is not advanced, so "!x" comes out as "!x": the x is handled on the next pass.
            put('!'); // the next character is ordinary text
            continue;
        }
        ++i;
        // Without usecolor a valid code is consumed and gives nothing, so "!B" vanishes.
        if (!usecolor) continue;
        std::string esc = std::string(1, '\x1b') + seq;
        // An escape that does not fit is left out whole, never cut.
        if (line.size() + esc.size() <= kLineMax) line += esc;
    }
    out += line;
}

std::string color_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        // "a!b" becomes "a!!b", which the "!!" branch of colorformat turns back into "a!b".
        if (c == '!') out += '!';
    }
    return out;
}

} // namespace brivex
