#pragma once
// Big-endian field codec: integers in network byte order and strings behind a
// big-endian length. Everything goes through memcpy and byte swaps, so any
// alignment is fine and no aliasing rule is broken.
//
// Decoding bytes that came from outside: use the bounded forms, which take an
// end pointer `e` (one past the last readable byte) and return 0 when the
// input is too short, leaving the output untouched. The forms without an end
// pointer are for input whose length the caller has already checked.
//
// Writers never check room: the caller reserves it first. Every reader and
// writer returns the number of bytes it covers, so a serializer advances by
// the result and a bounded parser stops at the first 0.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vorn/export.h"

namespace ZBV {

namespace Detail {

inline uint16_t load_be16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap16(v);
}

inline uint32_t load_be32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

inline void store_be16(void* p, uint16_t x) {
    x = __builtin_bswap16(x);
    std::memcpy(p, &x, sizeof x);
}

inline void store_be32(void* p, uint32_t x) {
    x = __builtin_bswap32(x);
    std::memcpy(p, &x, sizeof x);
}

// Bytes readable in [p, e); 0 when e lies before p.
inline size_t bytes_between(const void* p, const void* e) {
    const auto b = reinterpret_cast<uintptr_t>(p);
    const auto x = reinterpret_cast<uintptr_t>(e);
    return x > b ? static_cast<size_t>(x - b) : 0;
}

} // namespace Detail

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "codec assumes a little-endian host");

// ---- 32-bit integers ------------------------------------------------------

inline int32_t getint32be(const void* p) {
    return static_cast<int32_t>(Detail::load_be32(p));
}
inline uint32_t getuint32be(const void* p) {
    return Detail::load_be32(p);
}

inline int setint32be(void* p, int32_t x) {
    Detail::store_be32(p, static_cast<uint32_t>(x));
    return 4;
}
inline int setuint32be(void* p, uint32_t x) {
    Detail::store_be32(p, x);
    return 4;
}

// Unbounded: the caller has checked that 4 bytes are there.
inline int parse_int32be(const void* p, int32_t* i) {
    *i = getint32be(p);
    return 4;
}
inline int parse_uint32be(const void* p, uint32_t* i) {
    *i = getuint32be(p);
    return 4;
}

// Bounded: 0 (and *i untouched) when fewer than 4 bytes lie in [p, e).
inline int parse_int32be(const void* p, const void* e, int32_t* i) {
    if (Detail::bytes_between(p, e) < 4) return 0;
    return parse_int32be(p, i);
}
inline int parse_uint32be(const void* p, const void* e, uint32_t* i) {
    if (Detail::bytes_between(p, e) < 4) return 0;
    return parse_uint32be(p, i);
}

// ---- 16-bit integers ------------------------------------------------------

inline int16_t getint16be(const void* p) {
    return static_cast<int16_t>(Detail::load_be16(p));
}
inline uint16_t getuint16be(const void* p) {
    return Detail::load_be16(p);
}

inline int setint16be(void* p, int16_t x) {
    Detail::store_be16(p, static_cast<uint16_t>(x));
    return 2;
}
inline int setuint16be(void* p, uint16_t x) {
    Detail::store_be16(p, x);
    return 2;
}

inline int parse_int16be(const void* p, int16_t* i) {
    *i = getint16be(p);
    return 2;
}
inline int parse_uint16be(const void* p, uint16_t* i) {
    *i = getuint16be(p);
    return 2;
}

inline int parse_int16be(const void* p, const void* e, int16_t* i) {
    if (Detail::bytes_between(p, e) < 2) return 0;
    return parse_int16be(p, i);
}
inline int parse_uint16be(const void* p, const void* e, uint16_t* i) {
    if (Detail::bytes_between(p, e) < 2) return 0;
    return parse_uint16be(p, i);
}

// ---- strings ---------------------------------------------------------------

// Longest text a 16-bit length can carry.
const size_t STRINGBE_MAX = 65535;

// 16-bit length L = s.size() modulo 65536, then the first L bytes of s.
// Returns L + 2. Writers of values from outside refuse texts longer than
// STRINGBE_MAX first, since this form would cut them.
VORN_EXPORT int setstringbe(void* p, const std::string& s);

// Bounded: 0 and *s untouched unless 2 + L bytes lie in [p, e); else L + 2.
VORN_EXPORT int parse_stringbe(const void* p, const void* e, std::string* s);

// Unbounded: for input already known to be complete.
VORN_EXPORT int parse_stringbe(const void* p, std::string* s);

// 32-bit length, then the bytes; returns size + 4. The size must fit 32 bits.
VORN_EXPORT int setlongstringbe(void* p, const std::string& s);

// Bounded: 0 and *s untouched unless 4 + L bytes lie in [p, e); else L + 4.
VORN_EXPORT int parse_longstringbe(const void* p, const void* e, std::string* s);

// ---- misc ------------------------------------------------------------------

inline int64_t bswap64(int64_t x) {
    return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(x)));
}

} // namespace ZBV
