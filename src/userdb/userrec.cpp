// The user records: defaults, copies, the address list, and the small text helpers
// the user files need.
#include "userdb/userrec.hpp"

#include <cctype>

#include "config/config.hpp"
#include "core/lifecycle.hpp"

namespace brivex {

// The session's own user record, kept in step by load_userfile and update_user when the names
// match.
userrec uf;
// The record that load_userfile fills.
userrec ug;
userrec comp_uf;
// The name that HOMEDIR's "$bxuser" placeholder expands to.
std::string newusername;
// Set by HOMEDIR lines, not stored in any record.
std::string defhomedir;

namespace {

void free_iplist(userrec& u) {
    // The list is detached before it is freed, so u.ip never points at freed nodes.
    ipentry* e = u.ip;
    u.ip = nullptr;
    while (e != nullptr) {
        ipentry* next = e->next;
        delete e;
        e = next;
    }
}

} // namespace

// Each record starts with the same defaults that a clear gives.
userrec::userrec() { clear_user_struct(this); }

userrec::~userrec() { free_iplist(*this); }

// The address list is freed first. Every default set here survives a load when the file has no
// line for that field.
void clear_user_struct(userrec* u) {
    free_iplist(*u);
    set_field(u->name, "");
    u->allot_section = 0;
    u->allotment = 0;
    u->idle_time = -1;
    u->max_dlspeed = 0;
    u->max_ulspeed = 0;
    u->tf_start = 0;
    u->tf_end = 0;
    set_field(u->flags, "");
    set_field(u->tagline, "No TagLine Set");
    set_field(u->dir, "/");
    u->added = 0;
    u->expires = 0;
    set_field(u->added_by, "");
    u->max_logins = 1;
    u->max_ip_logins = 0;
    for (usersection& s : u->section) s = usersection{};
    // Only section 0 gets a nonzero default ratio; the other sections stay value-initialized.
    u->section[0].ratio = 3;
    u->login_count = 0;
    u->last_login = 0;
    u->time_limit = 0;
    u->time_today = 0;
    for (int i = 0; i < kUserGroups; ++i) {
        set_field(u->groups[i], "");
        set_field(u->private_groups[i], "");
        u->gadmin[i] = 0;
    }
    set_field(u->comment, "");
    u->max_sim_dl = -1;
    u->max_sim_ul = -1;
}

void init_user(userrec* u) { clear_user_struct(u); }

// New entries go at the tail, so IP and DNS lines keep their file order when saved. Duplicates are
// kept, and the mask is cut to kMaskMax.
void add_ipentry(userrec& u, std::string_view mask, int hostname) {
    auto* e = new ipentry;
    set_field(e->mask, mask.substr(0, kMaskMax));
    e->hostname = hostname;
    ipentry** tail = &u.ip;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = e;
}

void copy_user(userrec* dest, const userrec* src) {
    // dest == src would be cleared before it was read.
    BX_ASSERT(dest != nullptr && src != nullptr && dest != src, "userfile");
    // Clearing frees dest's old address list, so no nodes leak and none are shared with src.
    clear_user_struct(dest);
    std::memcpy(dest->name, src->name, sizeof dest->name);
    dest->allot_section = src->allot_section;
    dest->allotment = src->allotment;
    dest->idle_time = src->idle_time;
    dest->max_dlspeed = src->max_dlspeed;
    dest->max_ulspeed = src->max_ulspeed;
    dest->tf_start = src->tf_start;
    dest->tf_end = src->tf_end;
    std::memcpy(dest->flags, src->flags, sizeof dest->flags);
    std::memcpy(dest->tagline, src->tagline, sizeof dest->tagline);
    std::memcpy(dest->dir, src->dir, sizeof dest->dir);
    dest->added = src->added;
    dest->expires = src->expires;
    std::memcpy(dest->added_by, src->added_by, sizeof dest->added_by);
    dest->max_logins = src->max_logins;
    dest->max_ip_logins = src->max_ip_logins;
    for (int i = 0; i < kUserSections; ++i) dest->section[i] = src->section[i];
    dest->login_count = src->login_count;
    dest->last_login = src->last_login;
    dest->time_limit = src->time_limit;
    dest->time_today = src->time_today;
    std::memcpy(dest->groups, src->groups, sizeof dest->groups);
    std::memcpy(dest->gadmin, src->gadmin, sizeof dest->gadmin);
    std::memcpy(dest->private_groups, src->private_groups, sizeof dest->private_groups);
    // The list is copied node by node, skipping empty masks, so each record owns its own entries.
    for (const ipentry* e = src->ip; e != nullptr; e = e->next)
        if (e->mask[0] != '\0') add_ipentry(*dest, field_text(e->mask), e->hostname);
    std::memcpy(dest->comment, src->comment, sizeof dest->comment);
    dest->max_sim_dl = src->max_sim_dl;
    dest->max_sim_ul = src->max_sim_ul;
}

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

// Each run of whitespace becomes one space, and leading and trailing whitespace are dropped: "  a
// \t b  " becomes "a b". The write position never passes the read position, so working in place is
// sound.
void trim(char* text) {
    if (text == nullptr) return;
    char* out = text;
    bool pending_blank = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (is_space(*p)) {
            // A pending blank is set only after some text has been written, so leading whitespace
            // vanishes. A pending blank at the end is never written.
            pending_blank = out != text;
            continue;
        }
        if (pending_blank) *out++ = ' ';
        pending_blank = false;
        *out++ = *p;
    }
    *out = '\0';
}

// Same rules as the in-place version, built in a new string and swapped in.
void trim(std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (char c : text) {
        if (is_space(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += c;
    }
    text.swap(out);
}

int check_tagline() {
    aclentry* cursor = nullptr;
    // Only the first tagline entry is consulted; no entry or no argument gives 0.
    aclentry* e = getaclentry("tagline", cursor);
    if (e == nullptr || e->argument(0) == nullptr) return 0;
    // 1 when the session user's tagline equals that argument exactly.
    return field_text(uf.tagline) == e->argument(0) ? 1 : 0;
}

} // namespace brivex
