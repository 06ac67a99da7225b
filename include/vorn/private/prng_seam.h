#pragma once
// Test seam of seed_PRNG: OpenSSL 3's generator always reports itself
// seeded, so the seeding passes are reached only through these hooks.

#include <cstddef>

namespace ZBV {

struct PrngHooks {
    int (*status)();                                       // RAND_status
    void (*add)(const void* buf, int num, double entropy); // RAND_add
};

// Null restores the TLS library's own functions.
void set_prng_hooks(const PrngHooks* hooks);

} // namespace ZBV
