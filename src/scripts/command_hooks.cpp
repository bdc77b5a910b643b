// Command scripts before and after FTP commands.
#include "scripts/command_hooks.hpp"

#include <strings.h>

#include <optional>

#include "core/reply.hpp"
#include "core/session.hpp"
#include "scripts/popen.hpp"

namespace brivex {

namespace {

// Walks cscripts in order and returns the first entry of the wanted kind (CSCRIPT_PRE or
// CSCRIPT_POST) whose command text applies, so a later matching entry of the same kind never runs.
const CommandScript* find_command_script(const std::string& line, int kind) {
    for (const CommandScript& s : cscripts)
        if (s.kind == kind && command_script_applies(s, line)) return &s;
    return nullptr;
}

ScriptOutput start_command_script(const CommandScript& s, const std::string& line) {
    // The line is cut to kCommandScriptLineMax characters before it becomes the script's first
    // argument.
    return brivex_popen(s.path, {line.substr(0, kCommandScriptLineMax), c_username, c_groupname});
}

// The reply code at the start of a script line: its leading digits among the first
// three characters; 0 when there are none.
int line_code(const std::string& line) {
    int code = 0;
    // Stops at the first non-digit: "250 ok" gives 250, "25x" gives 25, "OK" gives 0, and a code
    // never exceeds 999.
    for (size_t i = 0; i < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
    return code;
}

// A line of three or fewer characters gives an empty text rather than reading past its end.
const char* line_text(const std::string& line) { return line.size() > 3 ? line.c_str() + 3 : ""; }

} // namespace

bool command_script_applies(const CommandScript& script, const std::string& line) {
    const size_t n = script.command.size();
    if (line.size() < n || strncasecmp(line.c_str(), script.command.c_str(), n) != 0) return false;
    // The match must end at a word boundary: command "SITE" applies to "site who" and "SITE" but
    // not to "SITES".
    return line.size() == n || line[n] == ' ';
}

int run_command_pre_script(const std::string& line) {
    const CommandScript* s = find_command_script(line, CSCRIPT_PRE);
    if (s == nullptr) return 0;
    ScriptOutput out = start_command_script(*s, line);
    if (!out) return 0;

    // One line is held back, so each line is sent only once the next has arrived; the last line's
    // form depends on the exit code.
    std::optional<std::string> last;
    std::string cur;
    while (out.read_line(cur)) {
        if (last) lreply(line_code(*last), "%s", line_text(*last));
        last = cur;
    }
    ScriptStatus st = out.close();
    if (st.exited_with(0)) {
        if (last) lreply(line_code(*last), "%s", line_text(*last));
        return 0;
    }
    // A last line with code 0, or no output at all, falls back to the stock refusal.
    if (last && line_code(*last) != 0)
        reply(line_code(*last), "%s", line_text(*last));
    else
        stringreply(500, 227, 0);
    return 1;
}

void run_command_post_script(const std::string& line) {
    const CommandScript* s = find_command_script(line, CSCRIPT_POST);
    if (s == nullptr) return;
    ScriptOutput out = start_command_script(*s, line);
    if (!out) return;
    out.drain();
    out.close();
}

} // namespace brivex
