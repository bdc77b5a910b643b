// Address masks: matching, mask files, the connect-time walk over the users, and the
// rules for masks an administrator adds.
#include "login/address.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/access.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/reply.hpp"
#include "core/session.hpp"
#include "core/sys.hpp"
#include "fs/match.hpp"
#include "login/ident.hpp"
#include "userdb/flags.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

// Upper bound on one piece of a mask-file line; `host_buf` below is sized from it so that a
// full-length host plus the appended "*" and a spare byte always fit.
constexpr size_t kMaskLineMax = 99;    // a mask-file line, as one read gives it
// check_ip cuts a new mask to this many characters before any test, so text beyond it is neither
// judged nor refused.
constexpr size_t kCheckedMaskMax = 95; // check_ip looks at no more of a new mask
// An ident pattern this text matches is too wide where an ident is required.
constexpr const char* kIdentProbe = "AbCdEfGhIHgFeDcBa";

// A mask split for matching. The host pattern lives in `host_buf` when it needed the
// "*" after a trailing dot, so matching many masks costs no allocation of our own.
struct SplitMask {
    // Both views point into the mask given to split_mask or into `host_buf` of this same object,
    // so the mask must outlive the SplitMask, and a copy would keep pointing at the original's
    // buffer.
    std::string_view ident;
    std::string_view host;
    char host_buf[kMaskLineMax + 2];
};

// Splits at the last "@", so "a@b@host" gives ident "a@b". A trailing dot gets a "*": "*@10.0."
// becomes ident "*", host "10.0.*". A host of 100 characters or more keeps its dot unchanged.
void split_mask(std::string_view mask, SplitMask& out) {
    size_t at = mask.rfind('@');
    if (at == std::string_view::npos) {
        out.ident = "*";
        out.host = mask;
    } else {
        out.ident = mask.substr(0, at);
        out.host = mask.substr(at + 1);
    }
    if (!out.host.empty() && out.host.back() == '.' && out.host.size() < sizeof out.host_buf - 1) {
        std::memcpy(out.host_buf, out.host.data(), out.host.size());
        out.host_buf[out.host.size()] = '*';
        out.host = std::string_view(out.host_buf, out.host.size() + 1);
    }
}

// Without ident queries there is no ident to hold a mask to, so every ident passes.
bool ident_matches(std::string_view ident, std::string_view pattern) {
    return !get_ident || match(ident, pattern);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The lines of a mask file as a 100-byte line reader hands them out: a line longer
// than 99 characters comes in pieces, each tested as a line of its own.
template <class F>
int for_each_mask_line(std::string_view text, F&& test) {
    // Each piece keeps its newline, so a 150-character line (plus newline) yields a 99-character
    // piece and then a 52-character one. A "#" cuts only its own piece. The first nonzero result
    // ends the walk, so the earliest matching line in the file wins.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (end - pos > kMaskLineMax) end = pos + kMaskLineMax;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        // Blank and comment-only pieces are dropped here, so `test` can always read
        // `line.front()`.
        if (line.empty()) continue;
        if (int r = test(line); r != 0) return r;
    }
    return 0;
}

// Any read failure yields 0, the same as a file with no matching line. A line beginning with "!"
// bans (-1); any other matching line allows (1).
int check_mask_file(const char* path, std::string_view address, std::string_view ident) {
    bx_log(LOG_TIME, "brivex.log", "Opening: %s", path);
    std::string text;
    int err = 0;
    const char* step = nullptr;
    if (!sys_read_file(path, text, err, step)) return 0;
    return for_each_mask_line(text, [&](std::string_view line) {
        bool ban = line.front() == '!';
        if (ban) line.remove_prefix(1);
        SplitMask m;
        split_mask(line, m);
        // Hosts in a mask file are matched against the address only, never against the host name.
        if (ident_matches(ident, m.ident) && match(address, m.host)) return ban ? -1 : 1;
        return 0;
    });
}

// Tests the flags of `uf`, the user issuing the command, not the account being edited.
int siteop_caller() { return has_type(field_text(uf.flags), FLAG_SITEOP); }

// The test check_ip applies to each `secure_ip` line when the caller gives none of its own.
int secure_ip_access(const aclentry& line) { return has_access("secure_ip", 1, 3, &line); }

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Regular files only; a link counts by what it points at, as the load will see it.
bool regular_entry(int dirfd, const dirent* e) {
    // DT_UNKNOWN comes from file systems that do not fill in d_type; fstatat with flags 0 follows
    // links, so a link to a regular file counts.
    if (e->d_type == DT_REG) return true;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Only the first mask may name a file, and its nonzero answer returns at once, so a ban line there
// overrides every allowing mask of the user.
int check_user_ip_list(std::string_view host, std::string_view address, std::string_view ident) {
    const ipentry* first = ug.ip;
    if (first != nullptr && first->mask[0] == '!') {
        std::string path(field_text(first->mask).substr(1));
        if (int r = check_mask_file(path.c_str(), address, ident); r != 0) return r;
    }

    char lower_host[64];
    // A host name longer than 64 characters is cut, so only its first 64 lowercase characters are
    // matched.
    size_t hlen = host.size() < sizeof lower_host ? host.size() : sizeof lower_host;
    for (size_t i = 0; i < hlen; ++i)
        lower_host[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
    std::string_view host_lc(lower_host, hlen);

    // Every "!" mask is skipped here, including later ones, which are never opened.
    for (const ipentry* e = ug.ip; e != nullptr; e = e->next) {
        std::string_view mask = field_text(e->mask);
        if (mask.empty() || mask.front() == '!') continue;
        SplitMask m;
        split_mask(mask, m);
        if (!ident_matches(ident, m.ident)) continue;
        if (match(e->hostname ? host_lc : address, m.host)) return 1;
    }
    return 0;
}

// Users are tried in directory order and the first admitting one ends the walk. A ban (-1) from
// one user does not stop the others from admitting. A load failure skips the file.
int validip(std::string_view host, std::string_view address, std::string_view ident) {
    std::string dir = datapath + "/users";
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return 0;
    int dirfd = ::dirfd(d.get());
    while (const dirent* e = readdir(d.get())) {
        if (!regular_entry(dirfd, e)) continue;
        size_t len = std::strlen(e->d_name);
        // The length test lets a file named exactly ".lock" be loaded; "x.LOCK" is skipped because
        // the comparison ignores case.
        if (len > 5 && strcasecmp(e->d_name + len - 5, ".lock") == 0) {
            bx_log(LOG_TIME, "brivex.log", "Matched: %s, Crop: %s, .lock", e->d_name, e->d_name + len - 5);
            continue;
        }
        if (load_userfile(e->d_name) == 0 && check_user_ip_list(host, address, ident) > 0) return 1;
    }
    return 0;
}

// The non-bouncer line is logged only when a bouncer is required and none supplied IDNT; the
// refusal itself is logged on every failure.
int connect_address_check() {
    if (validip(remotehost, remoteip, authuser)) return 1;
    bool hidden = loglogins == 2;
    if (port_bouncer && !bncused) {
        if (hidden)
            bx_log(LOG_TIME_PID, "login.log", "Connection attempt from non-bouncer: disabled");
        else
            bx_log(LOG_TIME_PID, "login.log", "Connection attempt from non-bouncer: %s@%s (%s)", authuser.c_str(),
                   remotehost.c_str(), remoteip.c_str());
    }
    if (hidden)
        bx_log(LOG_TIME_PID, "login.log",
               "disabled@disabled (disabled): connection refused: ident@ip not added to any users.");
    else
        bx_log(LOG_TIME_PID, "login.log", "%s@%s (%s): connection refused: ident@ip not added to any users.",
               authuser.c_str(), remotehost.c_str(), remoteip.c_str());
    return 0;
}

// A wildcard anywhere makes the component -2 ("1*" included), but another character wins over it
// ("a*" gives -1). Empty text and "00" give -1, and "012" gives 12. Stopping above 255 keeps
// `value` from overflowing.
int ipatoi(std::string_view component) {
    bool wild = false;
    for (char c : component) {
        if (c >= '0' && c <= '9') continue;
        if (c == '*' || c == '-' || c == '?' || c == '[' || c == ']') {
            wild = true;
            continue;
        }
        return -1;
    }
    if (wild) return -2;
    if (component == "0") return 0;
    int value = 0;
    for (char c : component) {
        value = value * 10 + (c - '0');
        if (value > 255) return -1;
    }
    return value >= 1 ? value : -1;
}

// Only the first three dots split. "10.0.*" gives components 10, 0 and * (one wild), so the result
// is 13; "1.2.3.4.5" fails because the fourth component "4.5" holds a dot.
int check_num_ip(std::string_view host) {
    int count = 0, wild = 0;
    size_t pos = 0;
    for (;;) {
        size_t dot = count < 3 ? host.find('.', pos) : std::string_view::npos;
        std::string_view comp = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        int r = ipatoi(comp);
        if (r == -1) return -1;
        if (r == -2) ++wild;
        ++count;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return 10 * wild + count;
}

int check_ip(const char* mask, int& nonnumeric) { return check_ip(mask, nonnumeric, secure_ip_access); }

// Refusals are checked in this order: a bare mask or one starting with "@" (2), then an empty host
// (3), then the `secure_ip` lines.
int check_ip(const char* mask, int& nonnumeric, SecureIpAccess admits) {
    std::string m(mask ? mask : "");
    if (m.size() > kCheckedMaskMax) m.resize(kCheckedMaskMax);
    // A mask file can admit anybody from anywhere: only a site operator may name one,
    // and its contents are his to judge.
    if (!m.empty() && m.front() == '!') return siteop_caller() ? 1 : 2;
    size_t at = m.rfind('@');
    if (at == std::string::npos || m.front() == '@') return 2;
    if (at + 1 == m.size()) return 3;

    std::string ident = m.substr(0, at);
    std::string host = m.substr(at + 1);
    int num = check_num_ip(host);
    bool by_name = num < 0;
    if (by_name) nonnumeric = 1;
    // `given` is the number of components and `exact` the number without wildcards. "*@10.0.*"
    // gives 3 and 2. Host names get 0 and 0 and rely on the line's second argument.
    int given = by_name ? 0 : num % 10;
    int exact = by_name ? 0 : given - num / 10;

    // A line with fewer than four arguments, or one that `admits` rejects, is ignored. The first
    // applicable line that passes all three tests accepts. Otherwise the kind of the last failure
    // is returned, and with no applicable line the mask is accepted.
    int kind = 0;
    aclentry* e = nullptr;
    while (getaclentry("secure_ip", e) != nullptr) {
        if (e->nargs < 4 || !admits(*e)) continue;
        // strtol reads non-numeric text as 0, so such an argument imposes no minimum and forbids
        // host names.
        long min_exact = std::strtol(e->argument(0), nullptr, 10);
        long names_ok = std::strtol(e->argument(1), nullptr, 10);
        long need_ident = std::strtol(e->argument(2), nullptr, 10);
        if (by_name && names_ok <= 0) {
            kind = 5;
            continue;
        }
        // With a minimum of 3, "*@10.0.*" (given 3, exact 2) is refused with kind 6.
        if (!by_name && (given < min_exact || exact < min_exact)) {
            kind = 6;
            continue;
        }
        // The ident pattern is tested as a pattern against the probe text, so "*" or "?*" is
        // refused while a literal ident such as "bob" passes.
        if (need_ident != 0 && match(kIdentProbe, ident.c_str())) {
            kind = 4;
            continue;
        }
        return 1;
    }
    return kind == 0 ? 1 : kind;
}

int ip_warning(int code, int kind) {
    if (kind < 2 || kind > 6) return 0;
    stringreply(code, 392 + kind, 1);
    return 1;
}

int get_user_ip(const char* text, std::string& out) { return get_user_ip(text, out, uf); }

// Reads decimal digits from the start of `text`; "2x" selects the third mask and returns 1. An
// index above 1000000 or no digits at all leaves `out` empty, and a null `text` returns 0.
int get_user_ip(const char* text, std::string& out, const userrec& u) {
    out.clear();
    int digits = 0;
    long index = 0;
    bool too_far = false;
    for (; text != nullptr && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        index = index * 10 + (text[digits] - '0');
        if (index > 1000000) {
            too_far = true;
            index = 1000000;
        }
    }
    if (digits == 0 || too_far) return digits;
    const ipentry* e = u.ip;
    for (long i = 0; e != nullptr && i < index; ++i) e = e->next;
    if (e != nullptr) {
        // "(DNS)" is put directly in front of the mask, with no space between them.
        if (e->hostname) out = "(DNS)";
        out += field_text(e->mask);
    }
    return digits;
}

} // namespace brivex
