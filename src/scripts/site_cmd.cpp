// Custom SITE commands and template command lines.
#include "scripts/site_cmd.hpp"

#include <strings.h>

#include <cctype>

#include "config/access.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "messages/show.hpp"
#include "scripts/popen.hpp"

namespace brivex {

namespace {

// The default behind custom_cmd_access; custom_cmd treats a zero result as a refusal and any other
// value as allowed.
int access_with_report(const char* keyword) { return has_access(keyword, 0); }

// A null text gives an empty string, as does text made only of blanks, tabs and line ends; " ls -l
// \r\n" becomes "ls -l".
std::string trim(const char* text) {
    std::string s = text != nullptr ? text : "";
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The words come from the script text, then the fixed arguments when present, then the trimmed
// user text, all split by brivex_tokenize_popen. A start failure answers 550 for the command name.
int run_exec(int code, const char* name, const char* script, const char* fixed, const char* text) {
    std::vector<std::string> more;
    if (fixed != nullptr) more.emplace_back(fixed);
    more.push_back(trim(text));
    ScriptOutput out = brivex_tokenize_popen(script, more);
    if (!out) {
        perror_reply(550, name);
        return 1;
    }
    const long max = get_from_acl_numeric("max_sitecmd_lines", kSiteCmdLinesDefault);
    long lines = 0;
    std::string line;
    while (out.read_line(line)) {
        // The limit is tested before a line is sent: with a limit of 2 and three output lines, two
        // are sent and reading the third gives the truncation notice; a limit of 0 truncates at
        // the first line.
        if (lines >= max) {
            lreply(code, "*** Truncated ***");
            break;
        }
        lreply(code, "%s", line.c_str());
        ++lines;
    }
    // ftpd_pclose gives 0 for a script ended by a signal, so a killed script is reported with
    // string 7 like a success.
    int rc = ftpd_pclose(out);
    if (rc == 0)
        stringreply(code, 7, 0);
    else
        stringreply(lines > 0 ? code : 530, 467, 0);
    // Runs after every started script, whatever its exit code, but not when the start failed.
    if (custom_cmd_reload_user != nullptr) custom_cmd_reload_user();
    return rc == 0 ? 0 : 1;
}

} // namespace

int (*custom_cmd_access)(const char* keyword) = access_with_report;
void (*custom_cmd_reload_user)() = nullptr;

int custom_cmd(int code, const char* text, const aclentry* entry) {
    const char* name = entry->argument(0);
    // A missing name fails with no reply sent.
    if (name == nullptr) return 1;
    // A command named "Who" is checked under the keyword "custom-who".
    std::string keyword = "custom-" + lower(name);
    if (!custom_cmd_access(keyword.c_str())) {
        if (logged_in)
            stringreply(code, 22, 0);
        else
            stringreply(530, 8, 0);
        return 1;
    }
    const char* kind = entry->argument(1);
    const char* target = entry->argument(2);
    // A missing kind or target fails with no reply sent.
    if (kind == nullptr || target == nullptr) return 1;
    if (strcasecmp(kind, "TEXT") == 0) {
        show_message(code, target);
        stringreply(code, 7, 0);
        return 0;
    }
    // argument(3) may be null; run_exec then passes no fixed arguments.
    if (strcasecmp(kind, "EXEC") == 0) return run_exec(code, name, target, entry->argument(3), text);
    return 1;
}

int exec_cookie(int code, const std::string& command) {
    ScriptOutput out = brivex_tokenize_popen(trim(command.c_str()), {});
    if (!out) return 1;
    std::string line;
    // Lines are queued without flushing and sent together by reply_flush; output past 999 lines is
    // left unread.
    for (int n = 0; n < kExecCookieLinesMax && out.read_line(line); ++n) lreply_noflush(code, "%s", line.c_str());
    reply_flush();
    // The exit status is ignored: the result is 0 whenever the script started.
    out.close();
    return 0;
}

} // namespace brivex
