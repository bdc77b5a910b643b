// Address masks: which client (ident and address or host name) a user's masks admit,
// the connect-time test that some user admits the client at all, and the rules on
// which masks an administrator may add to an account.
//
// A mask is ident-pattern "@" host-pattern (split at the last "@"; without one the
// ident pattern is "*"), matched with `match`. A host pattern ending in "." covers
// everything below it. A mask beginning with "!" names a file of masks.
#pragma once

#include <string>
#include <string_view>

namespace brivex {

struct aclentry;
struct userrec;

// Tests the masks of `ug`. 1 when an allowing mask matches, -1 when a banning line of
// the mask file named by the first mask matches first, 0 when nothing matches.
// `host` is matched (in lower case) by host-name masks only; mask files and address
// masks see `address`.
int check_user_ip_list(std::string_view host, std::string_view address, std::string_view ident);

// 1 when some user file of "<datapath>/users" admits the client, else 0. Leaves the
// last user loaded in `ug`.
int validip(std::string_view host, std::string_view address, std::string_view ident);

// Start-up's address test over the connection's identity (`remotehost`, `remoteip`,
// `authuser`): 1 when some user admits the client; otherwise the refusal is written
// to login.log (hidden details with -X) and 0 returned, and the caller logs out.
int connect_address_check();

// Decides whether the current user `uf` may add `mask` to an account. 1 acceptable;
// otherwise a refusal kind 2 to 6 (see ip_warning). `nonnumeric` is set to 1 when the
// host part is a host name rather than a numeric pattern (it is left alone
// otherwise). A mask naming a mask file ("!path") is for site operators only: others
// get kind 2.
int check_ip(const char* mask, int& nonnumeric);

// check_ip with the access-list test of each `secure_ip` line made by `admits`
// (1 admitted) instead of the silent test of `uf`.
using SecureIpAccess = int (*)(const aclentry& line);
int check_ip(const char* mask, int& nonnumeric, SecureIpAccess admits);

// Explains a refusal of check_ip: kinds 2 to 6 send strings 394 to 398 as
// continuation lines of `code` and return 1; any other kind sends nothing, returns 0.
int ip_warning(int code, int kind);

// One component of a dotted pattern: its value 0..255; -2 when it holds a wildcard
// ("*", "-", "?", "[", "]"); -1 when it is not a number of that range or holds any
// other character.
int ipatoi(std::string_view component);

// A host pattern as a numeric address pattern: ten times the number of components
// with wildcards plus the number of components (1 to 4; the fourth is the whole rest);
// -1 when some component is not numeric.
int check_num_ip(std::string_view host);

// The mask at the position given by the leading digits of `text` (from 0) in `u`'s
// list, "(DNS)" before host-name masks; `out` is empty when there is no such mask.
// Returns the number of digits read.
int get_user_ip(const char* text, std::string& out);
int get_user_ip(const char* text, std::string& out, const userrec& u);

} // namespace brivex
