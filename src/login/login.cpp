// USER and PASS, and the login steps between a correct password and the 230 reply.
//
// Every check runs in a fixed order; a failing check ends the connection (with the
// user's lock released) unless it is one the client may simply retry, in which case
// the process takes back the ids it had before the login began.
#include "login/login.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "config/access.hpp"
#include "config/config.hpp"
#include "config/sections.hpp"
#include "core/grammar.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/proctitle.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "login/address.hpp"
#include "login/ident.hpp"
#include "messages/show.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"
#include "scripts/environ.hpp"
#include "scripts/site_cmd.hpp"
#include "userdb/flags.hpp"
#include "userdb/groupfile.hpp"
#include "userdb/groups.hpp"
#include "userdb/pwhash.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

std::unique_ptr<pwentry> pw;
int login_attempts = 0;
int ghostuser = 0;
gid_t groupid = 0;
uid_t old_siguid = 0;
std::string home;
std::string currentdir;
int color_mode = 1;

namespace {

// The ids the process had when the password was accepted, so that a refusal the
// client may retry leaves the connection as it was.
struct SavedIds {
    uid_t euid;
    gid_t egid;
    std::vector<gid_t> groups;
};

SavedIds save_ids() {
    SavedIds s{geteuid(), getegid(), {}};
    int n = getgroups(0, nullptr);
    if (n > 0) {
        s.groups.resize(static_cast<size_t>(n));
        n = getgroups(n, s.groups.data());
        s.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return s;
}

void restore_ids(const SavedIds& s) {
    // Root first: the group changes need it, and the uid goes back last.
    if (seteuid(0) != 0) return;
    if (setgroups(s.groups.size(), s.groups.data()) != 0 || setegid(s.egid) != 0) {
        bx_log(LOG_TIME_PID, "error.log", "could not restore the ids before login: %s", std::strerror(errno));
    }
    if (seteuid(s.euid) != 0)
        bx_log(LOG_TIME_PID, "error.log", "could not restore the ids before login: %s", std::strerror(errno));
    userid = 0;
    old_siguid = 0;
    c_username.clear();
    c_groupname.clear();
}

bool hidden_details() { return loglogins != 0; }

// A login.log line "<name>: <ident>@<host> (<address>): <what>", or its hidden form.
void log_who(const char* name, const char* what, bool hidden = hidden_details()) {
    if (hidden)
        bx_log(LOG_TIME_PID, "login.log", "%.23s: disabled@disabled (disabled): %s", name, what);
    else
        bx_log(LOG_TIME_PID, "login.log", "%.23s: %s@%s (%s): %s", name, authuser.c_str(), remotehost.c_str(),
               remoteip.c_str(), what);
}

// Ends the connection from a login step: the user's lock goes with it.
[[noreturn]] void end_login(const std::string& name) {
    {
        PrivilegedStretch root;
        unlock_userfile(name);
    }
    dologout(0);
}

// "@" accounts take an address-like password: one "@" that is neither first nor last.
bool looks_like_address(std::string_view p) {
    if (p.size() < 3 || p.front() == '@' || p.back() == '@') return false;
    size_t ats = 0;
    for (size_t i = 0; i + 1 < p.size(); ++i)
        if (p[i] == '@') ++ats;
    return ats == 1;
}

ScriptUser current_script_user() {
    ScriptUser s;
    s.name = std::string(field_text(uf.name));
    s.flags = std::string(field_text(uf.flags));
    s.tagline = std::string(field_text(uf.tagline));
    s.group = std::string(field_text(uf.groups[0]));
    s.pgroup = std::string(field_text(uf.private_groups[0]));
    s.home = home;
    s.ratio = uf.section[0].ratio;
    return s;
}

// After a script may have rewritten the user's file, the session takes it back.
void reload_current_user() {
    if (!logged_in) return;
    std::string name(field_text(uf.name));
    if (load_userfile(name) == 0) copy_user(&uf, &ug);
}

// The start-up directory below the home directory, links followed. Empty when it
// cannot be resolved or lies outside the home tree.
std::string resolve_below_home(const std::string& base, const char* client_path) {
    std::string joined;
    if (client_path[0] == '/') {
        while (*client_path == '/') ++client_path;
        joined = home;
    } else {
        joined = base;
    }
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += client_path;
    char resolved[PATH_MAX];
    std::string result;
    if (realpath(joined.c_str(), resolved) != nullptr) {
        result = resolved;
    } else {
        // A path that does not exist yet is still confined, by its text: "." and ".."
        // are worked out, and ".." never climbs above the home directory.
        std::vector<std::string_view> parts;
        size_t floor_depth = 0;
        auto walk = [&parts, &floor_depth](std::string_view text) {
            for (size_t b = 0; b < text.size();) {
                size_t e = std::min(text.find('/', b), text.size());
                std::string_view part = text.substr(b, e - b);
                if (part == "..") {
                    if (parts.size() > floor_depth) parts.pop_back();
                } else if (!part.empty() && part != ".") {
                    parts.push_back(part);
                }
                b = e + 1;
            }
        };
        std::string_view rest(joined);
        if (rest.starts_with(home)) {
            walk(home);
            floor_depth = parts.size();
            rest.remove_prefix(home.size());
        }
        walk(rest);
        for (std::string_view part : parts) (result += '/') += part;
        if (result.empty()) result = "/";
    }
    if (!check_home(result.c_str())) return {};
    return result;
}

void login_steps(const std::string& name, const std::string& given, bool passwordless);

} // namespace

std::unique_ptr<pwentry> sgetpwnam(const char* name) {
    const pwentry* e = pw_locate(name);
    if (e == nullptr) return nullptr;
    return std::make_unique<pwentry>(pw_dup(*e));
}

void user(const char* given) {
    const char* name = given;
    ghostuser = 0;
    if (*name == '!') {
        ++name;
        ghostuser = 1;
    }
    if (logged_in) {
        stringreply(530, 1, 0);
        return;
    }
    pw = sgetpwnam(name);
    if (!pw) {
        stringreply(530, 2, 0, name);
        askpasswd = 0;
        return;
    }
    const char* rejectlist = tls_on_control ? "userrejectsecure" : "userrejectinsecure";
    if (has_access_user(rejectlist, name)) {
        stringreply(530, tls_on_control ? 500 : 501, 0);
        pw.reset();
        return;
    }
    set_env_user(name);
    stringreply(331, 3, 0, name);
    askpasswd = 1;
    if (login_attempts > 0) {
        // The reply goes out first: only the next command waits.
        reply_flush();
        sleep(static_cast<unsigned>(login_attempts));
    }
}

void pass(const char* given) {
    if (logged_in || !askpasswd) {
        stringreply(503, 4, 0);
        return;
    }
    askpasswd = 0;
    std::string password(given);
    if (!password.empty() && password[0] == '-') {
        dolreplies = 0;
        password.erase(0, 1);
    }
    if (!pw) {
        reply(503, "Error reading from password file");
        dologout(0);
    }
    std::string name = pw->pw_name;
    const std::string& stored = pw->pw_passwd;
    bool passwordless = stored == "*" || stored == "@";
    bool ok = false;
    bool counted_only = false;
    if (stored == "*") {
        ok = true;
    } else if (stored == "@") {
        ok = looks_like_address(password);
        if (!ok) {
            stringreply(530, 502, 0);
            counted_only = true;
        }
    } else if (!stored.empty()) {
        ok = pw_check(name.c_str(), password.c_str(), stored.c_str()) == 0;
    }
    if (!ok) {
        if (!counted_only) {
            // The failure line keeps the client's details unless -X hides them all.
            log_who(name.c_str(), "Login failure.", loglogins == 2);
            stringreply(530, 6, 0);
        }
        pw.reset();
        if (login_attempts++ < 3) return;
        if (hidden_details())
            bx_log(LOG_TIME_PID, "login.log", "%.23s: disabled@disabled  (disabled): Repeated login failures.",
                   name.c_str());
        else
            bx_log(LOG_TIME_PID, "login.log", "%.23s: %s@%s (%s): Repeated login failures.", name.c_str(),
                   authuser.c_str(), remotehost.c_str(), remoteip.c_str());
        end_login(name);
    }
    login_steps(name, password, passwordless);
}

namespace {

void login_steps(const std::string& name, const std::string& given, bool passwordless) {
    const char* cname = name.c_str();
    // Fresh lookups for this login.
    login_attempts = 0;
    load_groups();
    install_access_hooks();
    // The login templates are read here once message templates exist.

    // Identity.
    SavedIds before = save_ids();
    int32_t slot_gid = own_slot() != nullptr ? own_slot()->group_id : 0;
    gid_t gid = pw->pw_gid;
    if (!use_owner_perms && setegid(gid) != 0) {
        stringreply(550, 503, 0);
        end_login(name);
    }
    if (onlinerec* me = own_slot()) me->group_id = static_cast<int32_t>(gid);
    groupid = gid;
    // The group file names no members, so the primary group is the only one.
    if (!use_owner_perms && setgroups(1, &gid) != 0)
        bx_log(LOG_TIME_PID, "error.log", "setgroups for %s: %s", cname, std::strerror(errno));
    c_groupname = getgroup(gid);
    userid = pw->pw_uid;
    if (!use_owner_perms && seteuid(pw->pw_uid) != 0) {
        stringreply(550, 507, 0);
        end_login(name);
    }
    c_username = name;
    old_siguid = pw->pw_uid;

    // The user's record, locked until it is written at the end.
    if (lockload_userfile(name) != 0) {
        stringreply(550, 370, 0, cname);
        end_login(name);
    }
    copy_user(&uf, &ug);
    std::string_view flags = field_text(uf.flags);

    // Expiry.
    if (uf.expires != 0 && uf.expires < time(nullptr)) {
        stringreply(550, 588, 0);
        bx_log(LOG_TIME_PID, "login.log", "%.23s: user expired.", cname);
        end_login(name);
    }

    // Address masks of the record just loaded.
    int ip = check_user_ip_list(remotehost.c_str(), remoteip.c_str(), authuser.c_str());
    if (ip <= 0) {
        stringreply(530, 506, 0, authuser.c_str(), remoteip.c_str());
        log_who(cname, ip < 0 ? "Banned user@host." : "Bad user@host.");
        end_login(name);
    }

    // Colour, and the ghost this login asked to kill.
    if (has_type(flags, FLAG_COLOR)) usecolor = 1;
    int fullcode = 530;
    if (ghostuser && !has_type(flags, FLAG_ANONYMOUS)) {
        // The ghost writes its own time online as it leaves, under this same lock: let
        // it go first, then take the record again so that its update is not lost.
        {
            PrivilegedStretch root;
            unlock_userfile(name);
        }
        killghost(230, cname);
        fullcode = 230;
        if (lockload_userfile(name) != 0) {
            stringreply(550, 370, 0, cname);
            end_login(name);
        }
        copy_user(&uf, &ug);
        flags = field_text(uf.flags);
    }

    // Site full.
    bool exempt = has_type(flags, FLAG_EXEMPT);
    if (!exempt && users_online(0) > non_exempt) {
        show_text(fullcode, "sitefull");
        reply(fullcode, "%s", "");
        end_login(name);
    }

    // Colour codes in templates, unless the site turned them off.
    {
        aclentry* line = nullptr;
        color_mode = 1;
        if (getaclentry("color_mode", line) && line->argument(0) != nullptr &&
            std::strcmp(line->argument(0), "0") == 0)
            color_mode = 0;
    }

    // Logins from one address.
    if (uf.max_ip_logins > 0 && check_simul(name, uf.max_ip_logins)) {
        stringreply(530, 508, 0, uf.max_ip_logins);
        end_login(name);
    }

    // The user's own limit: the client may try again on this connection.
    if (uf.max_logins != 0 && howmanytimes(name) >= uf.max_logins) {
        stringreply(530, 509, 0, uf.max_logins);
        {
            PrivilegedStretch root;
            unlock_userfile(name);
        }
        restore_ids(before);
        if (onlinerec* me = own_slot()) me->group_id = slot_gid;
        clear_user_struct(&uf);
        usecolor = 0;
        pw.reset();
        return;
    }

    // The primary group's limit.
    if (!exempt) {
        int limit = maxingroup(static_cast<int>(gid), field_text(uf.groups[0]));
        if (limit != 0) {
            stringreply(530, 510, 0, limit);
            end_login(name);
        }
    }

    // Shutdown.
    {
        aclentry* line = nullptr;
        if (getaclentry("shutdown", line) && line->argument(0) != nullptr && line->argument(0)[0] != '0' &&
            !has_access("shutdown", 1, 0, line)) {
            show_text(530, "shutdown");
            reply(530, "%s", "");
            end_login(name);
        }
    }

    // Allowed hours.
    if (!in_timeframe(uf.tf_start, uf.tf_end)) {
        stringreply(530, 511, 0, static_cast<int>(uf.tf_start), static_cast<int>(uf.tf_end));
        end_login(name);
    }

    // Deleted accounts.
    if (has_type(flags, FLAG_DELETED)) {
        show_message(530, datapath + "/byefiles/" + name + ".bye");
        stringreply(530, 160, 0);
        bx_log(LOG_TIME_PID, "error.log", "'%.23s' tried to login but has been deleted.", cname);
        log_who(cname, "Deleted.");
        end_login(name);
    }

    // Home, then the start-up directory below it.
    if (chdir(pw->pw_dir.c_str()) != 0) {
        stringreply(530, 161, 0, cname, pw->pw_dir.c_str());
        end_login(name);
    }
    if (onlinerec* me = own_slot()) {
        copy_field(me->user_name, name);
        copy_field(me->user_tagline, field_text(uf.tagline));
    }
    home = pw->pw_dir;
    std::string startdir(field_text(uf.dir));
    if (startdir.empty()) startdir = "/";
    std::string target = resolve_below_home(home, startdir.c_str());
    if (target.empty() || chdir(target.c_str()) != 0) {
        int err = target.empty() ? ENOENT : errno;
        bx_log(LOG_TIME_PID, "error.log", "Error: can't start user %s in directory %s: %s", cname, startdir.c_str(),
               std::strerror(err));
        end_login(name);
    }

    // Where he is, and what scripts will see.
    char cwd[4096];
    currentdir = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : home;
    if (onlinerec* me = own_slot()) copy_field(me->current_path, currentdir);
    std::string section_name;
    SECTION = get_sect_name(currentdir.c_str(), section_name);
    CSECTION = get_credit_section(currentdir.c_str());
    set_env_section(section_name.c_str());
    script_user_source = current_script_user;
    custom_cmd_reload_user = reload_current_user;
    load_environ(1);
    // The free-space probe joins here with directory navigation.

    // Welcome message: the first line whose list admits him.
    {
        aclentry* line = nullptr;
        while (getaclentry("welcome_msg", line) && line->argument(1) != nullptr) {
            if (has_access("welcome_msg", 1, 1, line)) {
                show_message(230, line->argument(0));
                break;
            }
        }
    }

    // Process title and the LOGIN line.
    bxsetproctitle("%s", cname);
    if (logging) {
        std::string_view group = field_text(uf.groups[0]);
        std::string_view tag = field_text(uf.tagline);
        std::string g(group), t(tag);
        const char* ident = authenticated ? authuser.c_str() : "<UNKNOWN>";
        if (bncused) {
            if (hidden_details())
                bx_log(LOG_TIME_PID, "login.log",
                       "LOGIN: disabled@disabled (disabled) disabled \"%.23s\" \"%.15s\" \"%.64s\"", cname, g.c_str(),
                       t.c_str());
            else
                bx_log(LOG_TIME_PID, "login.log", "LOGIN: %s@%s (%s) %s \"%.23s\" \"%.15s\" \"%.64s\"", ident,
                       remotehost.c_str(), remoteip.c_str(), bnchost.c_str(), cname, g.c_str(), t.c_str());
        } else {
            if (hidden_details())
                bx_log(LOG_TIME_PID, "login.log", "LOGIN: disabled@disabled (disabled) NONE \"%.23s\" \"%.15s\" \"%.64s\"",
                       cname, g.c_str(), t.c_str());
            else
                bx_log(LOG_TIME_PID, "login.log", "LOGIN: %s@%s (%s) NONE \"%.23s\" \"%.15s\" \"%.64s\"", ident,
                       remotehost.c_str(), remoteip.c_str(), cname, g.c_str(), t.c_str());
        }
    }

    // Logged in from here on.
    logged_in = 1;
    if (passwordless)
        bx_log(LOG_TIME_PID, "login.log", "User '%s' logged in with password '%s'", cname, given.c_str());

    // Login count and time, then the record goes back (which releases the lock).
    if (!disable_logintime_update) {
        ++uf.login_count;
        uf.last_login = static_cast<int32_t>(logintime);
    }
    umask(0);
    if (update_user(uf) != 0) {
        stringreply(550, 59, 0, cname);
        end_login(name);
    }

    // The 230 reply, and this user's own idle time from now on.
    stringreply(230, 11, 0, cname);
    if (uf.idle_time < 0) {
        timeout = defaulttimeout;
    } else {
        timeout = uf.idle_time;
        if (uf.idle_time != 0) maxtimeout = uf.idle_time;
    }
    if (has_type(flags, FLAG_IDLER)) timeout = 0;
    alarm(static_cast<unsigned>(timeout));
}

} // namespace

int check_home(const char* path) {
    if (home == "/") return 1;
    size_t n = home.size();
    if (std::strncmp(path, home.c_str(), n) != 0) return 0;
    return path[n] == '\0' || path[n] == '/' ? 1 : 0;
}

std::string restrict_home(const char* client_path) {
    std::string resolved = resolve_below_home(currentdir.empty() ? home : currentdir, client_path);
    return resolved.empty() ? home : resolved;
}

void logout_user(int status) {
    if (!logged_in) return;
    std::string name(field_text(uf.name));
    if (logging && status != LOGOUT_IDLE) {
        std::string g(field_text(uf.groups[0])), t(field_text(uf.tagline));
        if (loglogins)
            bx_log(LOG_TIME_PID, "login.log", "LOGOUT: disabled@disabled (disabled) \"%.23s\" \"%.15s\" \"%.64s\"",
                   name.c_str(), g.c_str(), t.c_str());
        else
            bx_log(LOG_TIME_PID, "login.log", "LOGOUT: %s@%s (%s) \"%.23s\" \"%.15s\" \"%.64s\"", authuser.c_str(),
                   remotehost.c_str(), remoteip.c_str(), name.c_str(), g.c_str(), t.c_str());
    }
    if (lockload_userfile(name) == 0) {
        time_t now = site_now();
        char then_text[32] = "", now_text[32] = "";
        time_t then = logintime;
        ctime_r(&then, then_text);
        ctime_r(&now, now_text);
        if (std::strncmp(then_text, now_text, 10) == 0)
            ug.time_today += static_cast<int32_t>(now - logintime);
        else
            ug.time_today = static_cast<int32_t>(now - daystart());
        update_user(ug);
    } else {
        unlock_userfile(name);
    }
    // The last-online list joins here with the message boxes.
}

void reset_login_state() {
    pw.reset();
    login_attempts = 0;
    ghostuser = 0;
    groupid = 0;
    old_siguid = 0;
    home.clear();
    currentdir.clear();
    color_mode = 1;
}

} // namespace brivex
