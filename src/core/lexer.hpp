// The lexer of one command line: the states after the command word.
//
// The line is the normalised line (ending in '\n' when it had a line end). Each state
// accepts what the command tables promise; anything else is an error token, and the
// line is abandoned.
#pragma once

#include <cstdint>
#include <string>

#include "core/command_table.hpp"

namespace brivex {

enum class TokKind { SP, CRLF, COMMA, NUMBER, STRING, LETTER, WORD, ERROR };

struct Tok {
    TokKind kind = TokKind::ERROR;
    uint64_t number = 0; // NUMBER (saturates at UINT64_MAX)
    std::string text;    // STRING, WORD (upper-cased), NUMBER digits
    char letter = 0;     // LETTER, upper-cased
};

class Lexer {
public:
    Lexer(std::string line, size_t pos, LexState state) : line_(std::move(line)), pos_(pos), state_(state) {}

    Tok next();
    void set_state(LexState s) { state_ = s; }
    LexState state() const { return state_; }
    // The text after the current position up to the line end, as received.
    std::string rest() const;

private:
    Tok tokens_state();
    Tok string_state();

    std::string line_;
    size_t pos_;
    LexState state_;
};

} // namespace brivex
