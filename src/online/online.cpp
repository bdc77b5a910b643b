// Setting up the online table, claiming a slot, and leaving it.
#include "online/online.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/lifecycle.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/signals.hpp"
#include "messages/show.hpp"
#include "online/fields.hpp"
#include "online/ipc.hpp"

namespace brivex {

onlinerec* online = nullptr;
int PID = -1;
int max_users = 0;
int non_exempt = 0;
void* dirlog_cache = nullptr;
void (*dirlog_cache_init)(void* segment, size_t size) = nullptr;
bool (*online_hidden_from_viewer)(const onlinerec& slot) = nullptr;

namespace {

int online_shmid = -1;

// A newcomer that finds the semaphore set removed under it (the last process left
// while it waited) starts over; this bounds that on a host where it keeps happening.
constexpr int kSetupAttempts = 50;

// Crash lines name the command being served; the slot's text may fill its field
// without a NUL, so it is copied into a terminated buffer first (async-signal-safe).
char crash_action_buf[sizeof(onlinerec::action) + 1];

const char* slot_action_text() {
    if (online == nullptr || PID < 0) return nullptr;
    std::memcpy(crash_action_buf, online[PID].action, sizeof(onlinerec::action));
    crash_action_buf[sizeof(onlinerec::action)] = '\0';
    return crash_action_buf;
}

void read_max_users() {
    aclentry* cursor = nullptr;
    const aclentry* e = getaclentry("max_users", cursor);
    const char* ordinary = e ? e->argument(0) : nullptr;
    const char* exempt = e ? e->argument(1) : nullptr;
    non_exempt = ordinary ? std::atoi(ordinary) : 1;
    int extra = exempt ? std::atoi(exempt) : 0;
    if (non_exempt <= 0) dologout(0);
    // The table's byte size must fit the arithmetic that sizes and walks it.
    constexpr long long kMostSlots = INT_MAX / static_cast<long long>(sizeof(onlinerec));
    long long total = static_cast<long long>(non_exempt) + (extra > 0 ? extra : 0);
    max_users = static_cast<int>(total < kMostSlots ? total : kMostSlots);
}

onlinetime time_of_day() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

onlinerec prepared_record() {
    onlinerec r{};
    copy_field(r.user_name, "-NEW-");
    copy_field(r.action, "Connecting...");
    std::string ident = authuser + "@" + remotehost;
    copy_field(r.ident_host, ident);
    r.process_id = static_cast<int32_t>(getpid());
    r.connect_time = static_cast<int32_t>(site_now());
    r.activity_start = time_of_day();
    r.window_start = r.activity_start;
    return r;
}

// The segment calls fail fatally: the reply, the lock released, the assertion.
[[noreturn]] void segment_failed(const char* where, const char* expr, int line) {
    perror_reply(550, where);
    brivex_unlock();
    my_assert_fail(expr, "pids", line, "init_shm");
}

// Get or create the online segment, pin it, attach it. Called holding the lock, so
// nobody removes it in between.
void attach_online(key_t key) {
    size_t size = static_cast<size_t>(max_users) * sizeof(onlinerec);
    int id = shmget(key, size, IPC_CREAT | 0644);
    if (id < 0) segment_failed("init_shm() -> shmget()", "online_shmid >= 0", __LINE__);
    // Pinning keeps the table out of swap; without CAP_IPC_LOCK it is refused, and the
    // table works as well unpinned.
    (void)shmctl(id, SHM_LOCK, nullptr);
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) segment_failed("init_shm() -> shmat()", "online != (void*)-1", __LINE__);
    online_shmid = id;
    online = static_cast<onlinerec*>(p);
}

// The directory-log cache: created (exclusively, under the lock) by the first
// process that finds none, which then hands it to the directory log to fill.
void attach_dirlog_cache(key_t key) {
    bool fresh = false;
    int id = shmget(key, kDirlogCacheSize, 0);
    if (id < 0 && errno == ENOENT) {
        id = shmget(key, kDirlogCacheSize, IPC_CREAT | IPC_EXCL | 0644);
        fresh = id >= 0;
        // Created by an outside program in between: use it as found.
        if (id < 0 && errno == EEXIST) id = shmget(key, kDirlogCacheSize, 0);
    }
    if (id < 0) segment_failed("init_shm() -> shmget()", "dirlog_shmid >= 0", __LINE__);
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1))
        segment_failed("init_shm() -> shmat()", "dirlog_cache != (void*)-1", __LINE__);
    dirlog_cache = p;
    if (fresh && dirlog_cache_init != nullptr) dirlog_cache_init(p, kDirlogCacheSize);
}

// A slot is free when it names no process, or one that no longer exists. A slot
// naming this very process is left over from an earlier process with the same id.
bool slot_free(const onlinerec& r) {
    pid_t pid = r.process_id;
    if (pid == 0 || pid < 0 || pid == getpid()) return true;
    return kill(pid, 0) < 0 && errno == ESRCH;
}

// Takes the lock for set-up. Returns false when the semaphore set went away while we
// waited for it (the last process left and removed it): the caller starts over.
bool lock_for_setup(bool last_attempt) {
    int err = online_ipc::semlock_op(-1);
    if (err == 0) {
        online_ipc::locked = true;
        return true;
    }
    if ((err == EIDRM || err == EINVAL) && !last_attempt) return false;
    bx_log(LOG_TIME_PID, "error.log", "semop() failed with errno %d", err);
    errno = err;
    perror_reply(550, "brivex_lock() -> semop()");
    dologout(0);
}

void detach_all() {
    if (online != nullptr) shmdt(online);
    if (dirlog_cache != nullptr) shmdt(dirlog_cache);
    online = nullptr;
    dirlog_cache = nullptr;
    online_shmid = -1;
    PID = -1;
}

// Leaves the table: removes the segment and the semaphore set when this is the last
// process attached, and detaches. Both the count and the detaching happen under the
// lock, and newcomers attach only while holding it, so the count cannot change
// between our look and our removal, and the one who leaves last always sees itself
// alone. A newcomer already waiting for the lock sees its semop fail with EIDRM when
// the set goes, and init_shm starts it over with a fresh set and segment.
void leave_table() {
    bool took = false;
    if (online_ipc::semid >= 0 && !is_brivex_locked()) {
        took = online_ipc::semlock_op(-1) == 0; // fails only when the set is gone
        online_ipc::locked = took;
    }
    if (is_brivex_locked()) {
        shmid_ds ds{};
        if (shmctl(online_shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1) {
            int rc = shmctl(online_shmid, IPC_RMID, nullptr);
            BX_ASSERT(rc == 0, "pids");
            detach_all();
            // Removing the set releases the lock with it.
            if (semctl(online_ipc::semid, 0, IPC_RMID) == 0) {
                online_ipc::forget_semaphore();
                return;
            }
        }
    }
    detach_all();
    if (took) brivex_unlock();
}

} // namespace

key_t parse_ipc_key(std::string_view text, key_t fallback) {
    std::string s(text);
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 16);
    if (end == p || errno != 0 || v == 0 || v > 0xFFFFFFFFUL) return fallback;
    return static_cast<key_t>(static_cast<uint32_t>(v));
}

IpcKeys read_ipc_keys() {
    IpcKeys k{};
    auto main_key = get_from_acl("ipc_key", nullptr);
    k.online = main_key ? parse_ipc_key(*main_key, kDefaultIpcKey) : kDefaultIpcKey;
    key_t next = static_cast<key_t>(static_cast<uint32_t>(k.online) + 1);
    auto dirlog_key = get_from_acl("ipc_key_dirlog", nullptr);
    k.dirlog = dirlog_key ? parse_ipc_key(*dirlog_key, next) : next;
    return k;
}

void init_shm() {
    IpcKeys keys = read_ipc_keys();
    read_max_users();
    onlinerec fresh = prepared_record();

    for (int attempt = 0;; ++attempt) {
        online_ipc::init_semlock(keys.online);
        if (lock_for_setup(attempt + 1 == kSetupAttempts)) break;
    }
    attach_online(keys.online);
    attach_dirlog_cache(keys.dirlog);

    for (int i = 0; i < max_users; ++i) {
        if (!slot_free(online[i])) continue;
        std::memcpy(&online[i], &fresh, sizeof fresh);
        PID = i;
        break;
    }
    brivex_unlock();

    if (PID < 0) {
        show_text(550, "sitefull");
        reply(550, "%s", "");
        dologout(0);
    }
    crash_action_text = slot_action_text;
}

void clear_pid() {
    if (online == nullptr) {
        detach_all();
        return;
    }
    if (PID >= 0 && PID < max_users && online[PID].process_id == static_cast<int32_t>(getpid()))
        std::memset(static_cast<void*>(&online[PID]), 0, sizeof(onlinerec));
    PID = -1;
    crash_action_text = nullptr;
    leave_table();
}

onlinerec* own_slot() { return online != nullptr && PID >= 0 ? &online[PID] : nullptr; }

void stamp_activity() {
    if (onlinerec* me = own_slot()) me->activity_start = time_of_day();
}

void set_current_action(std::string_view line) {
    onlinerec* me = own_slot();
    if (me == nullptr) return;
    me->activity_start = time_of_day();
    // Lines that carry a password (or a data address) never show in the table.
    static constexpr std::string_view kHidden[] = {"PASS", "SITE CHPASS", "SITE PASSWD", "SITE ADDUSER",
                                                   "SITE GADDUSER", "PORT"};
    for (std::string_view prefix : kHidden) {
        if (line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0) return;
    }
    size_t end = line.find_first_of("\r\n");
    copy_field(me->action, line.substr(0, end));
}

void reset_online_state() {
    detach_all();
    crash_action_text = nullptr;
    online_ipc::forget_semaphore();
    max_users = 0;
    non_exempt = 0;
}

} // namespace brivex
