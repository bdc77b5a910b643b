// Command grammar: the steps around each line, the rule of each command, dispatch.
#include "core/grammar.hpp"
#include "userdb/userrec.hpp"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "config/access.hpp"
#include "config/config.hpp"
#include "core/command_table.hpp"
#include "core/ftp_commands.hpp"
#include "core/getline.hpp"
#include "core/lexer.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/privilege.hpp"
#include "core/signals.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"
#include "scripts/command_hooks.hpp"
#include "fs/match.hpp"
#include "online/online.hpp"

namespace brivex {

std::string cbuf, mystatus;
int commandret = 0, yyerrorcalled = 0;
std::optional<std::string> fromname;
int64_t restart_point = 0;
unsigned oldalarm = 0;
int epsv_all = 0, sscn_on = 0, emulator = 0, icandositestat = 0;
int tls_on_control = 0;

namespace {

struct SyntaxError {};

// The previous line, for the post-command scripts and the guards' log lines, and
// whether a pre-command script refused it.
std::string previous_line;
bool previous_refused = false;

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The arguments a rule collected, handed to its action.
struct Args {
    std::optional<std::string> str; // STRING, when the rule has one
    std::vector<uint64_t> nums;     // NUMBERs in order
    std::vector<char> letters;      // letter tokens in order
    bool trailing_blank = false;
};

class Rule {
public:
    explicit Rule(Lexer& lx) : lx_(lx) {}
    Tok take(TokKind k) {
        Tok t = lx_.next();
        if (t.kind != k) throw SyntaxError{};
        return t;
    }
    void sp() { take(TokKind::SP); }
    void crlf() { take(TokKind::CRLF); }
    std::string string() { return take(TokKind::STRING).text; }
    uint64_t number() { return take(TokKind::NUMBER).number; }
    char letter() { return take(TokKind::LETTER).letter; }
    Tok peek_next() { return lx_.next(); }

private:
    Lexer& lx_;
};

// SP STRING CRLF
Args blank_string(Rule& r) {
    Args a;
    r.sp();
    a.str = r.string();
    r.crlf();
    return a;
}

// CRLF | SP STRING CRLF
Args optional_string(Rule& r) {
    Args a;
    Tok t = r.peek_next();
    if (t.kind == TokKind::CRLF) return a;
    if (t.kind != TokKind::SP) throw SyntaxError{};
    a.str = r.string();
    r.crlf();
    return a;
}

// CRLF alone
Args bare(Rule& r) {
    r.crlf();
    return {};
}

// The rules of commands in the token state.
Args token_rule(Token tok, Rule& r) {
    Args a;
    switch (tok) {
    case T_PORT: {
        r.sp();
        for (int i = 0; i < 6; ++i) {
            if (i) r.take(TokKind::COMMA);
            a.nums.push_back(r.number());
        }
        r.crlf();
        return a;
    }
    case T_TYPE: {
        r.sp();
        char c = r.letter();
        a.letters.push_back(c);
        Tok t = r.peek_next();
        if (t.kind == TokKind::CRLF) return a;
        if (c == 'L' && t.kind == TokKind::NUMBER) {
            a.nums.push_back(t.number);
            r.crlf();
            return a;
        }
        if (t.kind != TokKind::SP || (c != 'A' && c != 'E' && c != 'L')) throw SyntaxError{};
        if (c == 'L') {
            a.nums.push_back(r.number());
        } else {
            char form = r.letter();
            if (form != 'N' && form != 'T' && form != 'C') throw SyntaxError{};
            a.letters.push_back(form);
        }
        r.crlf();
        return a;
    }
    case T_STRU:
    case T_MODE: {
        r.sp();
        char c = r.letter();
        const char* allowed = tok == T_STRU ? "FRP" : "SBC";
        if (std::strchr(allowed, c) == nullptr) throw SyntaxError{};
        a.letters.push_back(c);
        r.crlf();
        return a;
    }
    case T_ALLO: {
        r.sp();
        a.nums.push_back(r.number());
        Tok t = r.peek_next();
        if (t.kind == TokKind::CRLF) return a;
        if (t.kind != TokKind::SP || r.letter() != 'R') throw SyntaxError{};
        r.sp();
        a.nums.push_back(r.number());
        r.crlf();
        return a;
    }
    case T_PBSZ:
        r.sp();
        a.nums.push_back(r.number());
        r.crlf();
        return a;
    default: return bare(r);
    }
}

// SITE commands in the token state take an optional blank; SITE IDLE a number.
Args site_token_rule(Token tok, Rule& r) {
    Args a;
    Tok t = r.peek_next();
    if (t.kind == TokKind::CRLF) return a;
    if (t.kind != TokKind::SP) throw SyntaxError{};
    a.trailing_blank = true;
    t = r.peek_next();
    if (t.kind == TokKind::CRLF) return a;
    if (tok == S_IDLE && t.kind == TokKind::NUMBER) {
        a.nums.push_back(t.number);
        r.crlf();
        return a;
    }
    throw SyntaxError{};
}

Args rule_for(const CommandEntry& e, Rule& r, bool site) {
    switch (e.state) {
    case LexState::BlankThenString: return blank_string(r);
    case LexState::BlankThenOptional: {
        Args a;
        r.sp();
        a.str = r.string(); // may be empty: PASS without a password
        r.crlf();
        return a;
    }
    case LexState::OptionalString: return optional_string(r);
    case LexState::BlankThenNumber: {
        Args a;
        r.sp();
        a.nums.push_back(r.number());
        r.sp();
        a.str = r.string();
        r.crlf();
        return a;
    }
    case LexState::Tokens: return site ? site_token_rule(e.token, r) : token_rule(e.token, r);
    default: throw SyntaxError{};
    }
}

bool login_check() {
    if (logged_in) return true;
    stringreply(530, 8, 0);
    yyerrorcalled = 1;
    commandret = 1;
    return false;
}

// Resolves the SITE word: custom commands and aliases first, then the table.
// Returns nullptr when the line has been answered.
const CommandEntry* site_lookup(std::string word, const std::string& rest_of_line, Lexer& lx) {
    if (logged_in) {
        aclentry* entry = nullptr;
        while (getaclentry("site_cmd", entry) && entry->argument(0) != nullptr) {
            if (entry->argument(1) == nullptr || entry->argument(2) == nullptr) break;
            if (strcasecmp(entry->argument(0), word.c_str()) != 0) continue;
            if (strcasecmp(entry->argument(1), "is") != 0) {
                commandret = run_custom_command(entry, rest_of_line, cbuf);
                yyerrorcalled = 1;
                return nullptr;
            }
            std::string keyword = "custom-";
            for (const char* p = entry->argument(0); *p; ++p)
                keyword += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (!has_access(keyword.c_str(), 0)) {
                commandret = 1;
                yyerrorcalled = 1;
                return nullptr;
            }
            word = upper(entry->argument(2));
            break;
        }
    }
    const CommandEntry* e = lookup(sitetab(), word);
    if (e == nullptr) {
        yyerror("syntax error");
        return nullptr;
    }
    lx.set_state(e->state);
    return e;
}

// The common checks and the handler of one command whose line parsed.
void dispatch(const CommandEntry& e, const Args& a, bool site) {
    if (site) {
        if (!login_check()) return;
        run_site_command(e, a.str, a.nums, a.trailing_blank);
        return;
    }
    run_ftp_command(e, a.str, a.nums, a.letters);
}

} // namespace

void yyerror(const char* message) {
    if (message == nullptr || yyerrorcalled) return;
    if (oldalarm) alarm(oldalarm);
    if (logged_in) stringreply(500, 5, 0, mystatus);
    else stringreply(530, 8, 0);
    commandret = 1;
    yyerrorcalled = 1;
}

bool require_login() { return login_check(); }

void parse_command_line(const std::string& raw) {
    yyerrorcalled = 0;
    // The line as C text: a NUL ends it, and the first CR becomes the line end.
    std::string line = raw.substr(0, std::min(raw.find('\0'), raw.size()));
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line = line.substr(0, cr) + "\n";
    size_t lf = line.find('\n');
    if (lf != std::string::npos) line.resize(lf + 1);
    cbuf = line;
    mystatus = line.substr(0, std::min(line.find('\n'), line.size())).substr(0, 1023);

    size_t word_end = std::min(line.find_first_of(" \n"), line.size());
    std::string word = upper(line.substr(0, word_end));
    commandret = 0;
    set_current_action(mystatus);

    const CommandEntry* e = lookup(cmdtab(), word);
    Token token = e ? e->token : T_NONE;
    previous_refused = false;
    try {
        if (run_pre_command_script(mystatus)) {
            // Refused: the script's reply was the answer; no handler runs.
            previous_refused = true;
            yyerrorcalled = 1;
            commandret = 1;
        } else if (e == nullptr) {
            yyerror("syntax error");
        } else if (!e->implemented) {
            nack(e->name);
        } else {
            Lexer lx(line, word_end, e->state);
            Rule r(lx);
            bool site = e->token == T_SITE;
            const CommandEntry* target = e;
            if (site) {
                r.sp();
                Tok w = lx.next();
                if (w.kind != TokKind::WORD) throw SyntaxError{};
                std::string rest = lx.rest();
                if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
                target = site_lookup(w.text, rest, lx);
            }
            if (target != nullptr) {
                Args a = rule_for(*target, r, site);
                dispatch(*target, a, site);
            }
        }
    } catch (const SyntaxError&) {
        yyerror("syntax error");
    } catch (const AbandonLine&) {
        // The handler has answered; the next line starts afresh.
    }
    // The RNFR source and the restart offset live for one following command only.
    if (token != T_RNFR && token != T_REST) {
        fromname.reset();
        restart_point = 0;
    }
    if (token == T_RNFR) restart_point = 0;
    previous_line = mystatus;
}

void read_command_line() {
    // Scripts after the previous line, when it succeeded and was not refused.
    if (!cscripts.empty() && !previous_line.empty() && commandret == 0 && !previous_refused)
        run_command_post_script(previous_line);
    yyerrorcalled = 0;
    install_idle_handler();
    check_sigalrm();
    stamp_activity();

    // The user's time limit per login, in minutes.
    if (logged_in && uf.time_limit > 0 && site_now() - logintime > static_cast<time_t>(uf.time_limit) * 60) {
        stringreply(421, 186, 0, uf.time_limit);
        connection_timeout = 1;
        dologout(LOGOUT_FAILURE);
    }

    // Guards: no command may leave a privileged stretch open.
    if (logged_in && userid != 0 && geteuid() == 0) {
        bx_log(LOG_TIME_PID, "error.log",
               "FATAL ERROR: command (%s) left us in uid=0 mode, report this problem to brivex developers ASAP !",
               previous_line.c_str());
        dologout(0);
    }
    if (signals_delayed()) {
        enable_signaling();
        bx_log(LOG_TIME_PID, "error.log",
               "WARNING: command (%s) left us in signal delaying mode, report this problem to brivex developers ASAP !",
               previous_line.c_str());
    }

    // Idle alarm, first half: the previous wait's idle time keeps running.
    unsigned left = alarm(static_cast<unsigned>(timeout));
    oldalarm = left;
    if (left == 0 && timeout > 0)
        bx_log(LOG_TIME_PID, "error.log", "WARNING: after (%s) alarm() was left with 0, reseting...",
               previous_line.c_str());
    else
        alarm(left);

    handle_pending_signals();
    auto line = bx_getline(kCommandLineMax);
    if (!line) dologout(0);
    handle_pending_signals();

    // Idle commands do not count as activity.
    bool idle_command = false;
    std::string bare = line->substr(0, std::min(line->find_first_of("\r\n"), line->size()));
    aclentry* entry = nullptr;
    while (!idle_command && getaclentry("idle_commands", entry) && entry->argument(0) != nullptr)
        for (int i = 0; entry->argument(i) != nullptr; ++i)
            if (compare(entry->argument(i), bare.c_str(), 0)) {
                idle_command = true;
                break;
            }

    // Idle alarm, second half.
    left = alarm(static_cast<unsigned>(timeout));
    if (left == 0 && timeout >= 1) toolong();
    oldalarm = left;
    if (idle_command) {
        alarm(left);
        oldalarm = 0;
    }
    parse_command_line(*line);
}

void reset_parser_state() {
    cbuf.clear();
    mystatus.clear();
    previous_line.clear();
    previous_refused = false;
    commandret = yyerrorcalled = 0;
    fromname.reset();
    restart_point = 0;
    oldalarm = 0;
    epsv_all = sscn_on = emulator = icandositestat = 0;
    tls_on_control = 0;
}

} // namespace brivex
