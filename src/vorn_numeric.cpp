// Big-endian strings of the field codec.

#include "vorn/utils/numeric.h"

#include <climits>

namespace ZBV {

// Writes a 16-bit big-endian length and then the bytes, and returns the count written. The length
// keeps only the low 16 bits of the size, and that masked length is also what gets copied, so the
// caller needs 2 + len bytes of room. "ab" gives 00 02 'a' 'b' and returns 4.
int setstringbe(void* p, const std::string& s) {
    const uint16_t len = static_cast<uint16_t>(s.size() & 0xFFFFu);
    unsigned char* out = static_cast<unsigned char*>(p);
    setuint16be(out, len);
    if (len) std::memcpy(out + 2, s.data(), len);
    return len + 2;
}

// Reads a field written by setstringbe from [p, e). Returns 0 when the two length bytes or the
// announced bytes do not fit before e. Otherwise it returns the bytes consumed, and s holds the
// text.
int parse_stringbe(const void* p, const void* e, std::string* s) {
    const size_t avail = Detail::bytes_between(p, e);
    if (avail < 2) return 0;
    const uint16_t len = getuint16be(p);
    if (avail - 2 < len) return 0;
    s->assign(static_cast<const char*>(p) + 2, len);
    return len + 2;
}

// Reads the same field without an end pointer, so the caller must already know that the whole
// field lies in the buffer.
int parse_stringbe(const void* p, std::string* s) {
    const uint16_t len = getuint16be(p);
    s->assign(static_cast<const char*>(p) + 2, len);
    return len + 2;
}

int setlongstringbe(void* p, const std::string& s) {
    unsigned char* out = static_cast<unsigned char*>(p);
    setuint32be(out, static_cast<uint32_t>(s.size()));
    if (!s.empty()) std::memcpy(out + 4, s.data(), s.size());
    return static_cast<int>(s.size() + 4);
}

// Works like the 16-bit bounded reader but with a 32-bit length. It returns 0 when the field is
// short or when its size cannot be returned as an int.
int parse_longstringbe(const void* p, const void* e, std::string* s) {
    const size_t avail = Detail::bytes_between(p, e);
    if (avail < 4) return 0;
    const uint32_t len = getuint32be(p);
    if (avail - 4 < len) return 0;
    // A length whose result does not fit the int result is refused as well.
    if (len > static_cast<uint32_t>(INT_MAX - 4)) return 0;
    s->assign(static_cast<const char*>(p) + 4, len);
    return static_cast<int>(len) + 4;
}

} // namespace ZBV
