// Seeding of the random generator.
#include "userdb/random.hpp"

#include <openssl/rand.h>
#include <sys/time.h>
#include <unistd.h>

namespace brivex {

int seed_PRNG() {
    if (RAND_status() == 1) return 0;
    // Mixed in without counting as entropy: a generator with no real random source
    // must stay unseeded, and then the server refuses to run.
    struct {
        timeval tv;
        pid_t pid;
    } extra{};
    gettimeofday(&extra.tv, nullptr);
    extra.pid = getpid();
    RAND_add(&extra, sizeof extra, 0.0);
    return RAND_status() == 1 ? 0 : 2;
}

} // namespace brivex
