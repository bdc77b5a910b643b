// The FTP and SITE command tables: name, token, lexer state after the name,
// implemented flag and help text, in the order HELP shows them.
#pragma once

#include <span>
#include <string_view>

namespace brivex {

// What the lexer accepts after a command name.
enum class LexState {
    CommandWord,       // start of a new line
    Tokens,            // numbers, blanks, commas, the letters A B C E F I L N P R S T, line end
    BlankThenString,   // exactly one blank, then String
    String,            // the rest of the line, at least one character
    OptionalString,    // the line end, or one blank and String
    BlankThenOptional, // exactly one blank, then OptionalRest
    OptionalRest,      // the line end (empty argument), or as String
    SiteWord,          // a blank, or the SITE command word
    BlankThenNumber,   // a blank, or a number followed by BlankThenString
};

// Command tokens. Pairs such as CWD and XCWD share one token.
enum Token : int {
    T_NONE = 0,
    // FTP commands
    T_USER, T_PASS, T_IDNT, T_ACCT, T_SMNT, T_REIN, T_QUIT, T_PORT, T_PASV, T_EPSV, T_EPRT, T_TYPE, T_STRU,
    T_MODE, T_RETR, T_STOR, T_APPE, T_MLFL, T_MAIL, T_MSND, T_MSOM, T_MSAM, T_MRSQ, T_MRCP, T_ALLO, T_REST,
    T_RNFR, T_RNTO, T_ABOR, T_FEAT, T_DELE, T_CWD, T_LIST, T_NLST, T_SITE, T_SYST, T_STAT, T_HELP, T_NOOP,
    T_MKD, T_RMD, T_PWD, T_CDUP, T_STOU, T_SIZE, T_MDTM, T_AUTH, T_PBSZ, T_PROT, T_CPSV, T_SSCN,
    // SITE commands
    S_CHMOD, S_TIME, S_NEW, S_NUKES, S_UNNUKES, S_WHO, S_SWHO, S_STAT, S_STATS, S_TRAFFIC, S_NUKETOP, S_SYSLOG,
    S_ERRLOG, S_REQLOG, S_LOGINS, S_WKUP, S_WKDN, S_ALUP, S_ALDN, S_WELCOME, S_VERS, S_HELP, S_TAGLINE, S_MSG,
    S_KILL, S_KICK, S_EMULATE, S_RENUSER, S_ADDUSER, S_GADDUSER, S_DELUSER, S_READD, S_GRPADD, S_GRPDEL,
    S_CHGRP, S_GIVE, S_TAKE, S_NUKE, S_UNNUKE, S_SEARCH, S_ADDIP, S_DELIP, S_CHANGE, S_FLAGS, S_DUPE, S_UNDUPE,
    S_PREDUPE, S_FDUPE, S_USER, S_USERS, S_GROUP, S_GROUPS, S_GRPNFO, S_GRPREN, S_COLOR, S_GINFO, S_ONEL,
    S_REQFILLED, S_SEEN, S_LASTON, S_REQUEST, S_GPAL, S_GPWK, S_GPWD, S_GPAD, S_PURGE, S_WIPE, S_CHPASS,
    S_PASSWD, S_MONTHUP, S_MONTHDN, S_GPMONTHUP, S_GPMONTHDN, S_DAYUP, S_DAYDN, S_IDLE, S_SHOW, S_ALIAS,
    S_CDPATH, S_XDUPE, S_GRPCHANGE, S_GRP, S_CHGADMIN,
};

struct CommandEntry {
    const char* name;
    Token token;
    LexState state;
    bool implemented;
    const char* help; // nullptr: no help text
};

std::span<const CommandEntry> cmdtab();  // 56 FTP commands
std::span<const CommandEntry> sitetab(); // 83 SITE commands

// The entry whose name equals `word` (already upper-cased) exactly, or nullptr.
const CommandEntry* lookup(std::span<const CommandEntry> table, std::string_view word);

} // namespace brivex
