// Seeding the TLS library's random generator before a Diffie-Hellman login.
// On OpenSSL 3 the generator seeds itself and always reports so; the
// seeding passes stay for generators that do not (reached in tests through
// the hooks of prng_seam.h).
#include <openssl/rand.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/private/prng_seam.h"
#include "vorn/sys/process.h"
#include "vorn/sys/time.h"
#include "vorn/utils/prng.h"

namespace ZBV {

namespace {

// The default hooks forward straight to the OpenSSL generator; tests swap them through
// set_prng_hooks.
int openssl_status() {
    return RAND_status();
}
void openssl_add(const void* buf, int num, double entropy) {
    RAND_add(buf, num, entropy);
}

const PrngHooks kOpenSsl = {&openssl_status, &openssl_add};
const PrngHooks* g_hooks = &kOpenSsl; // set by tests before any use

// Holds a pool of seed bytes with its entropy estimate. add does no bounds check, so the callers
// keep each pool within its 256 bytes: pool 0 takes n, at most 256, and the others at most four
// pointers' worth.
struct SeedData {
    unsigned char data[256];
    size_t size = 0;
    double entropy = 0;

    void add(const void* src, size_t sz) {
        std::memcpy(data + size, src, sz);
        size += sz;
    }
    void clear() { size = 0; }
};

} // namespace

// A null argument puts the OpenSSL hooks back.
void set_prng_hooks(const PrngHooks* hooks) {
    g_hooks = hooks ? hooks : &kOpenSsl;
}

// Returns 0 at once when the generator already reports itself seeded, and -1 when rand_size is
// below 2. Otherwise it feeds four pools, built from rand_data, the clock, the process id and heap
// addresses, until the status reports 1. rand_data must hold at least n bytes.
int seed_PRNG(unsigned char* rand_data, unsigned int rand_size) {
    const PrngHooks& hooks = *g_hooks;
    if (hooks.status() == 1) return 0;
    ZLOG_INFO_S("PRNG needs to be seeded\n");
    unsigned int n = 0;
    if (rand_size < 2) {
        ZLOG_S(VORN_LOG_ERROR,
               "param rand_size to seed_PRNG() must be > 1; sz: " << rand_size << "\n");
        return -1;
    }
    if (rand_size > 256) {
        ZLOG_INFO_S("param rand_size to seed_PRNG() too large; decreasing to 256; sz:" << rand_size
                                                                                       << "\n");
        n = 256;
    } else {
        // ffs finds the lowest set bit, so n keeps only that bit of rand_size: 12 gives 4, and 256
        // stays 256.
        n = 1u << (ffs(static_cast<int>(rand_size)) - 1);
        if (n != rand_size)
            ZLOG_INFO_S("param rand_size to seed_PRNG() not a power of 2; old_sz:"
                        << rand_size << ", new_sz:" << n << "\n");
    }
    // With n a power of two, masking keeps every index below n.
    const unsigned int mask = n - 1;
    SeedData pools[4];
    unsigned int rand_idx = 1;
    unsigned int loop_counter = 0;
    do {
        // An error is logged on every fifth pass that the generator still is not seeded.
        if (loop_counter != 0 && loop_counter % 5 == 0)
            ZLOG_S(VORN_LOG_ERROR,
                   "Having trouble seeding PRNG; loop_counter: " << loop_counter << "\n");
        ++loop_counter;
        for (SeedData& p : pools) p.clear();

        // Each index is read from the data at the previous index, chaining through rand_data. Pool
        // 0 is the data rotated by that index: with n = 8 and index 3 it holds bytes 3 to 7, then
        // 0 to 2.
        rand_idx = rand_data[rand_idx] & mask;
        pools[0].add(rand_data + rand_idx, n - rand_idx);
        pools[0].add(rand_data, rand_idx);
        pools[0].entropy = n / 2.0;

        rand_idx = rand_data[rand_idx] & mask;
        sys_time_t secs = 0;
        unsigned int usecs = 0;
        sys_gettimeofday(&secs, &usecs);
        const int64_t secs64 = static_cast<int64_t>(secs);
        const uint32_t millis = usecs / 1000;
        // Bit 2 of a data byte chooses the order of seconds and milliseconds in pool 1.
        if (rand_data[rand_idx] & 4) {
            pools[1].add(&secs64, sizeof secs64);
            pools[1].add(&millis, sizeof millis);
        } else {
            pools[1].add(&millis, sizeof millis);
            pools[1].add(&secs64, sizeof secs64);
        }
        pools[1].entropy = 1.0;

        rand_idx = rand_data[rand_idx] & mask;
        const int32_t pid = sys_getpid();
        pools[2].add(&pid, sizeof pid);
        pools[2].entropy = 1.0;

        rand_idx = rand_data[rand_idx] & mask;
        unsigned char rand_byte = rand_data[rand_idx];
        const int blocks = (rand_byte >> 6) + 1;
        std::vector<void*> heap;
        for (int i = 0; i < blocks; ++i) {
            // Allocates one to four blocks of 1 to 16 bytes. Their addresses, not their contents,
            // go into pool 3, and all blocks are freed before the pool is handed over.
            void* block = std::malloc(((rand_byte >> i) & 15) + 1);
            heap.push_back(block);
            pools[3].add(&block, sizeof block);
        }
        for (void* block : heap) std::free(block);
        pools[3].entropy = 2.0;

        rand_idx = rand_data[rand_idx] & mask;
        rand_byte = rand_data[rand_idx];
        // Bits 0 and 1 pick the first pool, bit 2 the step direction, and bit 3 whether the third
        // step doubles and the fourth reverses. Starting at 0 the orders are 0 1 2 3, 0 1 3 2, 0 3
        // 2 1 or 0 3 1 2, so each pool goes over once per pass.
        int position = rand_byte & 3;
        auto hand_over = [&](int i) {
            hooks.add(pools[i].data, static_cast<int>(pools[i].size), pools[i].entropy);
        };
        hand_over(position);
        int offset1 = (rand_byte & 4) ? 1 : -1;
        position = (position + offset1) & 3;
        hand_over(position);
        int offset2 = offset1;
        if (rand_byte & 8) {
            offset2 = -offset1;
            offset1 *= 2;
        }
        position = (position + offset1) & 3;
        hand_over(position);
        hand_over((position + offset2) & 3);
    } while (hooks.status() != 1);
    ZLOG_INFO_S("PRNG has been seeded\n");
    return 0;
}

} // namespace ZBV
