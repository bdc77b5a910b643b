// Command-line lexer.
#include "core/lexer.hpp"

#include <cctype>
#include <cstring>

namespace brivex {

namespace {

// Other fields keep their defaults: number 0, empty text, letter 0.
Tok make(TokKind k) {
    Tok t;
    t.kind = k;
    return t;
}

} // namespace

// Reads without consuming anything, so the position and state stay as they are; with no '\n' ahead
// it runs to the end of the line.
std::string Lexer::rest() const {
    size_t end = line_.find('\n', pos_);
    return line_.substr(pos_, (end == std::string::npos ? line_.size() : end) - pos_);
}

Tok Lexer::tokens_state() {
    // Running off the end means the line had no line end, which is an error, not an implied CRLF.
    if (pos_ >= line_.size()) return make(TokKind::ERROR);
    char c = line_[pos_];
    if (c == '\n') {
        ++pos_;
        // After the line end only ERROR follows, since CommandWord yields nothing in next().
        state_ = LexState::CommandWord;
        return make(TokKind::CRLF);
    }
    if (c == ' ') {
        ++pos_;
        return make(TokKind::SP);
    }
    if (c == ',') {
        ++pos_;
        return make(TokKind::COMMA);
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
        Tok t = make(TokKind::NUMBER);
        while (pos_ < line_.size() && std::isdigit(static_cast<unsigned char>(line_[pos_]))) {
            unsigned d = static_cast<unsigned>(line_[pos_] - '0');
            // Saturates instead of wrapping: if ten times the value plus d would exceed
            // UINT64_MAX, the value is pinned there and stays there, while text keeps every digit.
            t.number = t.number > (UINT64_MAX - d) / 10 ? UINT64_MAX : t.number * 10 + d;
            t.text += line_[pos_++];
        }
        return t;
    }
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Lower case passes through toupper; the u != '\0' check is needed because strchr also finds
    // the string's own terminator.
    if (std::strchr("ABCEFILNPRST", u) != nullptr && u != '\0') {
        ++pos_;
        Tok t = make(TokKind::LETTER);
        t.letter = u;
        return t;
    }
    return make(TokKind::ERROR);
}

Tok Lexer::string_state() {
    size_t end = line_.find('\n', pos_);
    // A blank followed straight by the line end, or a line with no line end, is an error;
    // otherwise pos_ stops on the '\n', so the next token is CRLF.
    if (end == std::string::npos || end == pos_) return make(TokKind::ERROR);
    Tok t = make(TokKind::STRING);
    t.text = line_.substr(pos_, end - pos_);
    pos_ = end;
    state_ = LexState::Tokens;
    return t;
}

Tok Lexer::next() {
    switch (state_) {
    case LexState::CommandWord: return make(TokKind::ERROR);
    case LexState::Tokens: return tokens_state();
    case LexState::String: return string_state();
    case LexState::BlankThenString:
    case LexState::BlankThenOptional:
        if (pos_ < line_.size() && line_[pos_] == ' ') {
            ++pos_;
            state_ = state_ == LexState::BlankThenString ? LexState::String : LexState::OptionalRest;
            return make(TokKind::SP);
        }
        return make(TokKind::ERROR);
    case LexState::OptionalString:
        if (pos_ < line_.size() && line_[pos_] == '\n') return tokens_state();
        if (pos_ < line_.size() && line_[pos_] == ' ') {
            ++pos_;
            state_ = LexState::String;
            return make(TokKind::SP);
        }
        return make(TokKind::ERROR);
    case LexState::OptionalRest:
        // Unlike String, a bare line end here gives an empty STRING and leaves pos_ on the '\n'
        // for the CRLF that follows.
        if (pos_ < line_.size() && line_[pos_] == '\n') {
            // An empty argument, then the line end.
            state_ = LexState::Tokens;
            Tok t = make(TokKind::STRING);
            return t;
        }
        return string_state();
    case LexState::SiteWord: {
        if (pos_ < line_.size() && line_[pos_] == ' ') {
            ++pos_;
            return make(TokKind::SP);
        }
        size_t end = pos_;
        while (end < line_.size() && line_[end] != ' ' && line_[end] != '\n') ++end;
        Tok t = make(TokKind::WORD);
        t.text = line_.substr(pos_, end - pos_);
        for (auto& ch : t.text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        pos_ = end;
        return t;
    }
    // Leading blanks each give SP; the first digit run becomes NUMBER and switches to
    // BlankThenString, e.g. " 30 x\n" lexes as SP, NUMBER 30, SP, STRING "x", CRLF.
    case LexState::BlankThenNumber:
        if (pos_ < line_.size() && line_[pos_] == ' ') {
            ++pos_;
            return make(TokKind::SP);
        }
        if (pos_ < line_.size() && std::isdigit(static_cast<unsigned char>(line_[pos_]))) {
            Tok t = tokens_state();
            state_ = LexState::BlankThenString;
            return t;
        }
        return make(TokKind::ERROR);
    }
    return make(TokKind::ERROR);
}

} // namespace brivex
