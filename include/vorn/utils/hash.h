#pragma once
// String and byte-range hashes used by the lookup maps.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/export.h"

namespace ZBV {

// h = h * 5 + byte for every byte of the zero-terminated s, each byte taken as
// a signed char (so 0xFF counts as -1); 64-bit wrapping arithmetic.
VORN_EXPORT size_t hash_string(const char* s, size_t h = 0);

// The same over all s.size() bytes (embedded zeros included).
template <class CharT>
size_t hash_string(const std::basic_string<CharT>& s, size_t h = 0) {
    for (CharT c : s)
        h = h * 5 + static_cast<size_t>(static_cast<long>(static_cast<signed char>(c)));
    return h;
}

// One-at-a-time hash over [begin, end), 32-bit arithmetic, zero-extended.
VORN_EXPORT size_t hash_binary(const void* begin, const void* end);

// Hash functors for HashMap keys.
template <class T>
struct hash;

template <>
struct hash<char const*> {
    size_t operator()(const char* s) const { return hash_string(s, 0); }
};

} // namespace ZBV
