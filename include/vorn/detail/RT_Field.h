#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "vorn/export.h"

namespace ZBV {

// Bounded conversions of a counted value (no terminating zero needed).
// A null pointer gives 0 without reading anything.
VORN_EXPORT int str_to_int(const char* p, int size);
VORN_EXPORT unsigned int str_to_uint(const char* p, int size);
VORN_EXPORT double str_to_double(const char* p, int size);
VORN_EXPORT int64_t str_to_int64(const char* p, int size);
VORN_EXPORT uint64_t str_to_uint64(const char* p, int size);

// Non-owning view of one field value. A null ptr marks an absent field; a
// non-null ptr with size 0 is a present, empty value. Valid only while the
// message or record it came from is neither changed nor destroyed.
struct VORN_EXPORT RT_Field {
    const char* ptr;
    int size;

    RT_Field() : ptr(nullptr), size(0) {}
    RT_Field(const char* p, int sz) : ptr(p), size(p ? sz : 0) {}

    // A negative size reads as empty, as in the conversions and the printer.
    std::string to_string() const {
        return ptr && size > 0 ? std::string(ptr, static_cast<size_t>(size)) : std::string();
    }
    int to_int() const { return str_to_int(ptr, size); }
    unsigned int to_uint() const { return str_to_uint(ptr, size); }
    double to_double() const { return str_to_double(ptr, size); }
    int64_t to_int64() const { return str_to_int64(ptr, size); }
    uint64_t to_uint64() const { return str_to_uint64(ptr, size); }

    // True for a present field, empty or not.
    explicit operator bool() const { return ptr != nullptr; }
    // True when there is no value to read: absent or zero bytes.
    bool empty() const { return ptr == nullptr || size == 0; }
};

VORN_EXPORT std::ostream& operator<<(std::ostream& os, const RT_Field& f);

} // namespace ZBV
