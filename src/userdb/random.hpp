// The cryptographic random generator that salts password hashes.
#pragma once

namespace brivex {

// 0 when the generator is seeded, 2 when it still is not after extra input.
int seed_PRNG();

} // namespace brivex
