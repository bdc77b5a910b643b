// Per-path hook scripts and the bot script.
#include "scripts/hooks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "fs/match.hpp"
#include "scripts/popen.hpp"

namespace brivex {

namespace {

// Any successful stat counts, directories included; every stat failure reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
    // Avoids a doubled slash: ("/", "a") gives "/a", ("/x", "a") gives "/x/a", and an empty dir
    // gives just the name.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A pre-hook's verdict from how its script ended: the exit code, or -1 when it did
// not end by itself (which refuses like any non-zero code).
int pre_hook_code(const ScriptStatus& st) { return st.how == ScriptStatus::EXITED ? st.code : -1; }

// Sends the output of an MKD or delete hook: "#0" lines as 257, others as 550.
void relay_dir_output(ScriptOutput& out) {
    std::string line;
    // Read to the end, so the script cannot be left blocked on a full pipe when close waits for
    // it.
    while (out.read_line(line)) {
        if (line.compare(0, 2, "#0") == 0)
            lreply(257, "%s", line.c_str() + 2);
        else
            lreply(550, "%s", line.c_str());
    }
}

} // namespace

std::string find_path_hook(const char* keyword, const std::string& target) {
    aclentry* entry = nullptr;
    // getaclentry advances entry through the lines of keyword; a line without a script argument
    // ends the walk even if later lines would match.
    while (getaclentry(keyword, entry) != nullptr) {
        const char* script = entry->argument(0);
        if (script == nullptr) break;
        const char* pattern = entry->argument(1);
        // A line without a pattern applies to every path.
        if (pattern == nullptr || compare(pattern, target.c_str(), 1)) return script;
    }
    return {};
}

void split_hook_path(const std::string& path, std::string& name, std::string& dir) {
    const size_t slash = path.rfind('/');
    std::string n = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/a/b" gives "b" and "/a"; "/a" gives "a" and "/"; "x" gives "x" and "/".
    std::string d = slash == std::string::npos || slash == 0 ? std::string(1, '/') : path.substr(0, slash);
    // Built in locals first, so a caller passing one of its outputs as path still gets both parts
    // taken from the original text.
    name = std::move(n);
    dir = std::move(d);
}

int run_pre_check(const std::string& path) {
    std::string script = find_path_hook("pre_check", path);
    // A missing hook accepts silently; only a script that exists and fails to start is logged.
    if (script.empty() || !exists(script)) return 0;
    std::string name, dir;
    split_hook_path(path, name, dir);
    ScriptOutput out = brivex_popen(script, {name, dir});
    if (!out) {
        bx_log(LOG_TIME_PID, "error.log", "Unable to execute pre_check script '%s'", script.c_str());
        return 0;
    }
    std::string line;
    while (out.read_line(line)) {
        if (line.compare(0, 2, "#0") == 0)
            lreply(150, "%s", line.c_str() + 2);
        else
            lreply(553, "%s", line.c_str());
    }
    // All output has been read before close waits, so the wait cannot hang on a script blocked
    // writing.
    int code = pre_hook_code(out.close());
    if (code == 0) return 0;
    // Exit code 1 gives string 56; any other non-zero code, or -1 from a signal or failed wait,
    // gives string 55.
    stringreply(553, code == 1 ? 56 : 55, 0, name);
    return 1;
}

int check_file(const std::string& path, uint32_t crc, int success) {
    std::string script = find_path_hook("post_check", path);
    if (script.empty() || !exists(script)) return 0;
    std::string name, dir;
    split_hook_path(path, name, dir);
    char crc_text[16];
    // Zero-padded to eight digits: crc 0x1A2B gives "00001A2B"; 16 bytes leave room for the
    // terminator.
    std::snprintf(crc_text, sizeof crc_text, "%08" PRIX32, crc);
    ScriptOutput out = brivex_popen(script, {name, dir, crc_text});
    if (!out) {
        bx_log(LOG_TIME_PID, "error.log", "Unable to execute post_check script '%s'", script.c_str());
        return 0;
    }
    if (success) {
        std::string line;
        while (out.read_line(line)) lreply(226, "%s", line.c_str());
    } else {
        // Output is still drained after a failed transfer so the script can finish writing and
        // close can reap it.
        out.drain();
    }
    ScriptStatus st = out.close();
    // A killed script or failed wait reads as 127, the same value as a script that exits with 127
    // itself.
    return st.how == ScriptStatus::EXITED ? st.code : 127;
}

int run_pre_dir_check(const std::string& name, const std::string& parent) {
    // The pattern is matched against the joined path, while the script gets name and parent as two
    // separate arguments.
    std::string script = find_path_hook("pre_dir_check", join(parent, name));
    if (script.empty() || !exists(script)) return 0;
    ScriptOutput out = brivex_popen(script, {name, parent});
    if (!out) {
        // Unlike run_pre_check, a script that exists but cannot be started refuses the MKD.
        stringreply(550, 480, 0, base_name(script));
        bx_log(LOG_TIME_PID, "error.log", "Unable to execute pre_dir_check script '%s'", script.c_str());
        return 1;
    }
    relay_dir_output(out);
    int code = pre_hook_code(out.close());
    if (code == 0) return 0;
    // Exit code 2 gives string 560; any other non-zero code or -1 gives 561.
    stringreply(550, code == 2 ? 560 : 561, 0);
    return 1;
}

int run_pre_del_check(const std::string& name, const std::string& dir) {
    std::string script = find_path_hook("pre_del_check", join(dir, name));
    if (script.empty() || !exists(script)) return 0;
    ScriptOutput out = brivex_popen(script, {name, dir});
    if (!out) {
        stringreply(550, 480, 0, base_name(script));
        bx_log(LOG_TIME_PID, "error.log", "Unable to execute pre_del_check script '%s'", script.c_str());
        return 1;
    }
    relay_dir_output(out);
    int code = pre_hook_code(out.close());
    if (code == 0) return 0;
    // Only exit code 2 counts as a deliberate denial; every other non-zero result, including a
    // signal, gets the second text.
    if (code == 2)
        reply(550, "Denied by delscript.");
    else
        reply(550, "Delscript could not be executed!.");
    return 1;
}

int botscript_exec(const char* event, const std::string& path) {
    if (!exists(botscript_path)) return 1;
    // Any one of these characters anywhere in the path skips the program; the event is not
    // checked.
    if (path.find_first_of("&;|`") != std::string::npos) {
        bx_log(LOG_TIME_PID, "error.log", "bad chars in path, not executing botscript. (path=%s)", path.c_str());
        return 1;
    }
    // A null event becomes an empty first argument.
    ScriptOutput out = brivex_popen(botscript_path, {event != nullptr ? event : "", path});
    if (!out) {
        bx_log(LOG_TIME_PID, "error.log", "error executing botscript: %s", std::strerror(errno));
        return 1;
    }
    // Output is drained so the program cannot block on a full pipe before close waits for it.
    out.drain();
    out.close();
    // The program's exit status is not looked at; any program that started counts as run.
    return 0;
}

} // namespace brivex
