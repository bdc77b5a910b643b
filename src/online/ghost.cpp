// Ghost kill, and the checks that stand between a slot and a signal.
//
// A slot only names a process id. The connection behind it may have died without
// clearing its slot, and the id may since belong to some unrelated program; so no
// signal goes out before the process is known to be alive and running brivex, and a
// slot is cleared by anybody but its owner only once its process is gone.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/reply.hpp"
#include "core/sys.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"

namespace brivex {

namespace {

UniqueFd proc_dir;

// How long a ghost kill waits for the signalled process to give up its slot.
constexpr int kGhostWaitSteps = 100;
constexpr long kGhostWaitStepNs = 10'000'000;

// The text of /proc/<who>/<file> (at most `max` bytes), or empty when unreadable.
std::string read_proc(const std::string& who, const char* file, size_t max) {
    int dir = proc_dir.get();
    UniqueFd fallback;
    if (dir < 0) {
        fallback = sys_open("/proc", O_RDONLY | O_DIRECTORY);
        dir = fallback.get();
        if (dir < 0) return {};
    }
    std::string rel = who + "/" + file;
    UniqueFd fd(openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text(max, '\0');
    ssize_t n = sys_read_full(fd.get(), text.data(), max);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The command name the kernel keeps for a process: the executable's file name, cut
// to 15 characters.
std::string command_name(const std::string& who) {
    std::string comm = read_proc(who, "comm", 64);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm;
}

bool is_zombie(pid_t pid) {
    std::string stat = read_proc(std::to_string(pid), "stat", 512);
    // "pid (comm) S ...": the command name may itself hold ") ".
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

void pause_briefly() {
    timespec ts{0, kGhostWaitStepNs};
    nanosleep(&ts, nullptr);
}

// Zeroes slot i if it still names `pid` and that process is gone. Slots are claimed
// under the lock, so this runs under it too: a newcomer cannot take the slot between
// the test and the clearing.
void clear_if_gone(int i, pid_t pid) {
    bool took = !is_brivex_locked();
    if (took) brivex_lock();
    if (online != nullptr && online[i].process_id == pid && online_process_gone(pid))
        std::memset(static_cast<void*>(&online[i]), 0, sizeof(onlinerec));
    if (took) brivex_unlock();
}

struct GhostScan {
    int index = -1;   // oldest live brivex slot of the user, or -1
    pid_t pid = 0;
    int32_t since = 0; // its activity_start seconds
    int count = 0;    // live brivex slots of the user
};

GhostScan scan_for_ghosts(std::string_view name, time_t now) {
    GhostScan g;
    g.since = static_cast<int32_t>(now);
    pid_t self = getpid();
    for (int i = 0; online != nullptr && i < max_users; ++i) {
        const onlinerec& r = online[i];
        pid_t pid = r.process_id;
        if (pid == 0 || pid == self || field_view(r.user_name) != name) continue;
        if (online_process_gone(pid)) {
            clear_if_gone(i, pid);
            continue;
        }
        if (!is_brivex_process(pid)) continue; // an unrelated program got the id
        ++g.count;
        // A connection active in this very second is still older than this login.
        if (g.index < 0 || r.activity_start.sec < g.since) {
            g.since = r.activity_start.sec;
            g.index = i;
            g.pid = pid;
        }
    }
    return g;
}

} // namespace

void open_proc_dir() { proc_dir = sys_open("/proc", O_RDONLY | O_DIRECTORY); }

bool online_process_gone(pid_t pid) {
    if (pid <= 0) return true;
    if (kill(pid, 0) < 0 && errno == ESRCH) return true;
    return is_zombie(pid);
}

bool is_brivex_process(pid_t pid) {
    if (pid <= 0) return false;
    std::string comm = command_name(std::to_string(pid));
    if (comm.empty()) return false;
    return comm == "brivex" || comm == command_name("self");
}

void killghost(int code, const char* name, const char* killer) {
    if (killer == nullptr) killer = name;
    time_t now = time(nullptr);
    GhostScan g = scan_for_ghosts(name, now);
    if (g.index < 0) {
        stringreply(code, 298, 1);
        return;
    }
    {
        PrivilegedStretch root;
        kill(g.pid, SIGTERM);
    }
    bx_log(LOG_TIME_PID, "login.log", "'%.23s' killed a ghost with PID %ld.", killer, static_cast<long>(g.pid));
    // The ghost clears its own slot on the way out. Only if it is gone and has not
    // done so is the slot cleared here; one that lingers keeps its slot, which it may
    // still write, rather than share it with a newcomer.
    for (int step = 0; step < kGhostWaitSteps; ++step) {
        if (online[g.index].process_id != g.pid || online_process_gone(g.pid)) break;
        pause_briefly();
    }
    clear_if_gone(g.index, g.pid);
    int idle = static_cast<int>(now - g.since);
    const char* plural = g.count >= 2 ? "s" : "";
    stringreply(code, 297, 1, idle, g.count, plural);
}

} // namespace brivex
