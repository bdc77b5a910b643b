// Password hashing, checking, conversion of old hashes and the password policy.
#include "userdb/pwhash.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/privilege.hpp"
#include "core/reply.hpp"
#include "userdb/passwd.hpp"

namespace brivex {

namespace {

// PBKDF2 iteration count. pw_check recomputes stored hashes with this same count, so changing it
// makes every existing hash stop matching.
constexpr int kIterations = 100;
// 20 key bytes become 40 hex digits, written from out[10].
constexpr size_t kKeyLen = 20;

// High nibble first, so the byte 0xa7 becomes "a7". Writes exactly 2n characters and no
// terminator.
void to_hex(const unsigned char* bytes, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
}

// Any character that is not a hex digit counts as 0, so a malformed stored hash still decodes to
// some salt and simply fails to match.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Used only when the generator fails; the hash is still made rather than refusing
// the change.
void fallback_salt(unsigned char* salt) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long mix = static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(ts.tv_sec) << 7) ^
                        (static_cast<unsigned long>(getpid()) << 13);
    for (size_t i = 0; i < kPwSaltLen; ++i) salt[i] = static_cast<unsigned char>(mix >> (8 * i));
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_text(const char* a, const char* b) {
    // Texts of different lengths fail at once. Only equal lengths reach CRYPTO_memcmp.
    size_t la = std::strlen(a), lb = std::strlen(b);
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

// crypt(3) of `given` with the stored field as setting; false on any failure.
bool crypt_matches(const char* given, const char* stored) {
    // An empty stored field never matches, whatever the given password is.
    if (*stored == '\0') return false;
    // crypt_data is allocated on the heap, and crypt_rn is given its size.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(given, stored, data.get(), sizeof(crypt_data));
    // A null result, an empty result or one beginning with '*' is crypt's sign of failure and is
    // never compared.
    if (out == nullptr || *out == '\0' || *out == '*') return false;
    return same_text(out, stored);
}

} // namespace

// `out` must hold kPwHashLen + 1 bytes. It receives '$', the salt's hex digits, '$' at index 9,
// the key's hex digits and a NUL at kPwHashLen. When the random source fails, a 503 reply is sent
// and a salt made from the clock is used instead.
int pw_encrypt(std::string_view password, char* out, const unsigned char* salt) {
    unsigned char s[kPwSaltLen];
    if (salt != nullptr) {
        std::memcpy(s, salt, kPwSaltLen);
    } else if (RAND_bytes(s, static_cast<int>(kPwSaltLen)) != 1) {
        reply(503, "error getting rand bytes");
        fallback_salt(s);
    }
    unsigned char key[kKeyLen];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), s,
                               static_cast<int>(kPwSaltLen), kIterations, static_cast<int>(kKeyLen), key) != 1) {
        // When the key cannot be derived, `out` is left as an empty string and 0 is returned.
        out[0] = '\0';
        return 0;
    }
    out[0] = '$';
    to_hex(s, kPwSaltLen, out + 1);
    out[9] = '$';
    to_hex(key, kKeyLen, out + 10);
    out[kPwHashLen] = '\0';
    return 1;
}

// Returns 0 when the password matches and 1 otherwise. A stored field exactly kPwHashLen long is
// taken as this module's own format: its salt is decoded and the hash recomputed. Any other field
// goes to crypt(3).
int pw_check(const char* user, const char* given, const char* stored) {
    if (std::strlen(stored) == kPwHashLen) {
        unsigned char salt[kPwSaltLen];
        for (size_t i = 0; i < kPwSaltLen; ++i)
            salt[i] = static_cast<unsigned char>(hex_value(stored[1 + 2 * i]) << 4 | hex_value(stored[2 + 2 * i]));
        char mine[kPwHashLen + 1];
        if (pw_encrypt(given, mine, salt) != 1) return 1;
        return same_text(mine, stored) ? 0 : 1;
    }
    if (!crypt_matches(given, stored)) return 1;
    char fresh[kPwHashLen + 1];
    // After a crypt(3) match, the field is rewritten in this module's format with a new salt. A
    // failed rewrite does not change the result.
    if (pw_encrypt(given, fresh) == 1) pw_autoconvert(user, fresh);
    return 0;
}

void pw_autoconvert(const char* user, const char* hash) {
    PrivilegedStretch root;
    if (!pw_lock()) {
        bx_log(LOG_TIME_PID, "error.log", "AutoPassConverter: Lock on password file failed.");
        return;
    }
    if (!pw_open(PW_UPDATE)) {
        bx_log(LOG_TIME_PID, "error.log", "AutoPassConverter: Failed to open password file.");
        pw_unlock();
        return;
    }
    const pwentry* found = pw_locate(user);
    if (found == nullptr) {
        bx_log(LOG_TIME_PID, "error.log", "AutoPassConverter: User Unknown.");
        pw_unlock();
        return;
    }
    pwentry e = pw_dup(*found);
    e.pw_passwd = hash;
    // The file is written back before the lock is released. The pw_unlock that follows also
    // discards the database when pw_update or pw_close failed.
    if (!pw_update(e) || !pw_close())
        bx_log(LOG_TIME_PID, "error.log", "AutoPassConverter: Failed to update password entry.");
    pw_unlock();
}

// Each letter in the pattern needs one such letter; a '.' counts only toward the length. Pattern
// "Aa1." needs one capital, one lowercase letter, one digit and length 4. So "abc1" fails and gets
// back "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 4 length.", while nullopt means
// the password meets the line.
std::optional<std::string> secure_pass(const char* password, const aclentry& line) {
    struct Counts {
        int upper = 0, lower = 0, digit = 0, other = 0;
    };
    const char* pattern = line.argument(0) != nullptr ? line.argument(0) : "";
    Counts need, have;
    for (const char* p = pattern; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z') ++need.upper;
        else if (c >= 'a' && c <= 'z') ++need.lower;
        else if (c >= '0' && c <= '9') ++need.digit;
        else if (c != '.') ++need.other;
    }
    const size_t min_len = std::strlen(pattern);
    for (const char* p = password; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z') ++have.upper;
        else if (c >= 'a' && c <= 'z') ++have.lower;
        else if (c >= '0' && c <= '9') ++have.digit;
        else ++have.other;
    }
    if (std::strlen(password) >= min_len && have.upper >= need.upper && have.lower >= need.lower &&
        have.digit >= need.digit && have.other >= need.other)
        return std::nullopt;
    auto plural = [](int n) { return n == 1 ? "" : "s"; };
    char text[255];
    std::snprintf(text, sizeof text, "%d capital letter%s, %d lowercase letter%s, %d digit%s, %d other%s, %d length.",
                  need.upper, plural(need.upper), need.lower, plural(need.lower), need.digit, plural(need.digit),
                  need.other, plural(need.other), static_cast<int>(min_len));
    return std::string(text);
}

} // namespace brivex
