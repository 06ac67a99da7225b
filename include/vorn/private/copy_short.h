#pragma once
// Copies of field values (at most 256 bytes with their length byte).
//
// A memcpy whose size the compiler knows to be small but not exactly is
// expanded inline into head and tail moves around a "rep movs", which takes
// dozens of cycles to start: a 7-byte value with its length byte went through
// it on every update. These copies use overlapping word moves instead.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ZBV {
namespace detail {

// Copies n bytes (0 to 256); the ranges must not overlap.
inline void copy_short(void* dst, const void* src, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (n >= 16) {
        unsigned char chunk[16];
        // Last chunk first: read before any write, in case n is not a multiple of 16.
        std::memcpy(chunk, s + n - 16, 16);
        for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, s + i, 16);
        std::memcpy(d + n - 16, chunk, 16);
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
        // 1 to 3 bytes: first, middle and last.
        const unsigned char first = s[0], mid = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = mid;
        d[n - 1] = last;
    }
}

} // namespace detail
} // namespace ZBV
