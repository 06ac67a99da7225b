// String and byte-range hashes.

#include "vorn/utils/hash.h"

namespace ZBV {

// Folds each byte into h as h * 5 plus the byte read as signed char, so bytes 0x80 to 0xFF
// subtract. With seed 0, "a" gives 97.
size_t hash_string(const char* s, size_t h) {
    for (; *s; ++s)
        h = h * 5 + static_cast<size_t>(static_cast<long>(static_cast<signed char>(*s)));
    return h;
}

// Per-byte add and shift mixing, then a final mix. An empty range returns 0.
size_t hash_binary(const void* begin, const void* end) {
    const unsigned char* p = static_cast<const unsigned char*>(begin);
    const unsigned char* e = static_cast<const unsigned char*>(end);
    uint32_t h = 0;
    for (; p < e; ++p) {
        h += *p;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

} // namespace ZBV
