// Password hashes: the form this server writes, checking against it and against the
// crypt(3) hashes of older installations, converting those on a successful login,
// and the password policy of `secure_pass` lines.
//
// Hash text (50 characters): "$" salt "$" key, where the salt is 4 random bytes and
// the key is PBKDF2-HMAC-SHA1 of the password over that salt, 100 iterations, 20
// bytes; both written as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brivex {

struct aclentry;

inline constexpr size_t kPwHashLen = 50;
inline constexpr size_t kPwSaltLen = 4;

// Writes the hash of `password` into `out` (at least kPwHashLen + 1 bytes). With no
// salt, 4 bytes are drawn from the random generator; when it fails, the client gets
// 503 "error getting rand bytes" and a weaker salt is used. Returns 1; 0 (and an
// empty text) only when the key derivation itself fails.
int pw_encrypt(std::string_view password, char* out, const unsigned char* salt = nullptr);

// 0 when `given` matches the stored field, 1 otherwise. A 50-character field is
// taken as this server's form; anything else goes to crypt(3), and a match there
// rewrites the user's entry in this server's form (pw_autoconvert).
int pw_check(const char* user, const char* given, const char* stored);

// Replaces `user`'s password field in the file with `hash`, as root. Failures are
// logged to error.log; the caller goes on either way.
void pw_autoconvert(const char* user, const char* hash);

// nullopt when `password` meets the pattern of the `secure_pass` line (its first
// argument), otherwise the requirement text (at most 254 characters).
std::optional<std::string> secure_pass(const char* password, const aclentry& line);

} // namespace brivex
