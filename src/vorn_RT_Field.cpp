/*
 * Converts length-bounded text to numbers, treating a null pointer as 0 and a negative size as
 * empty, and prints fields. Field names for printing come from one process-wide callback that can
 * be swapped atomically from any thread; default_field_name falls back to "{NOMAP}" when none is
 * set.
 */
#include <atomic>
#include <ostream>
#include <string>

#include "vorn/detail/RT_FidField.h"
#include "vorn/detail/RT_Field.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

// Clamps negative sizes to 0, so a size of -3 reads no bytes.
size_t counted(int size) {
    return size > 0 ? static_cast<size_t>(size) : 0;
}

std::atomic<detail::DefaultFieldNameFn> g_default_field_name{nullptr};

} // namespace

int str_to_int(const char* p, int size) {
    return p ? fast_atoi32(p, counted(size)) : 0;
}

unsigned int str_to_uint(const char* p, int size) {
    return p ? fast_atoui32(p, counted(size)) : 0u;
}

double str_to_double(const char* p, int size) {
    return p ? fast_atof(p, counted(size)) : 0.0;
}

int64_t str_to_int64(const char* p, int size) {
    return p ? fast_atoi64(p, counted(size)) : 0;
}

uint64_t str_to_uint64(const char* p, int size) {
    return p ? fast_atoui64(p, counted(size)) : 0u;
}

std::ostream& operator<<(std::ostream& os, const RT_Field& f) {
    os << "Val = ";
    // A null pointer prints as not found, unlike an empty value (non-null pointer with size <= 0).
    if (!f.ptr) return os << "{#NF#} Size=0";
    if (f.size <= 0) return os << "{} Size = 0";
    os.write(f.ptr, f.size);
    return os << " Size=" << f.size;
}

namespace detail {
void set_default_field_name_fn(DefaultFieldNameFn fn) {
    g_default_field_name.store(fn);
}

std::string default_field_name(int fid) {
    std::string name;
    const DefaultFieldNameFn fn = g_default_field_name.load();
    // Used both when no callback is installed and when the callback returns false for this id.
    if (!fn || !fn(fid, &name)) name = "{NOMAP}";
    return name;
}
} // namespace detail

std::ostream& operator<<(std::ostream& os, const RT_FidField& f) {
    return os << detail::default_field_name(f.fid) << "[" << f.fid << "] " << f.data;
}

} // namespace ZBV
