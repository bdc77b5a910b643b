// Counting slots of the online table: login limits, transfer limits, users online.
//
// Other processes change their slots while we read, without locking; a count may be
// off by a connection that is just arriving or leaving, which every limit tolerates.
#include <strings.h>

#include "core/session.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"

namespace brivex {

namespace {

bool used(const onlinerec& r) { return r.process_id != 0; }

template <class Pred>
int count_slots(Pred pred) {
    if (online == nullptr) return 0;
    int n = 0;
    for (int i = 0; i < max_users; ++i)
        if (used(online[i]) && pred(i, online[i])) ++n;
    return n;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool transferring(const onlinerec& r, int direction) {
    if (r.transfer_bytes == 0) return false;
    std::string_view action = field_view(r.action);
    if (direction == 0) return starts_with_nocase(action, "RETR");
    return starts_with_nocase(action, "STOR") || starts_with_nocase(action, "APPE");
}

} // namespace

int howmanytimes(std::string_view name) {
    return count_slots([&](int, const onlinerec& r) { return field_view(r.user_name) == name; });
}

int howmanygrp(int gid) {
    return count_slots([&](int, const onlinerec& r) { return r.group_id == gid; });
}

int check_simul(std::string_view name, int limit) {
    int n = count_slots([&](int, const onlinerec& r) {
        if (field_view(r.user_name) != name) return false;
        std::string_view ident = field_view(r.ident_host);
        size_t at = ident.rfind('@');
        return at != std::string_view::npos && ident.substr(at + 1) == remotehost;
    });
    return n >= limit ? 1 : 0;
}

int check_simul_xfers(const char* name, int limit, int direction) {
    if (limit == 0) return 1;
    int n = count_slots([&](int i, const onlinerec& r) {
        if (i == PID) return false;
        if (name != nullptr && field_view(r.user_name) != name) return false;
        return transferring(r, direction);
    });
    return n >= limit ? 1 : 0;
}

int users_online(int flag) {
    return count_slots([&](int i, const onlinerec& r) {
        if (!flag || i == PID || online_hidden_from_viewer == nullptr) return true;
        return !online_hidden_from_viewer(r);
    });
}

} // namespace brivex
