#pragma once
// Printing helpers for output streams: hex dumps, local time stamps, argument
// lists, escaped strings, and wide text on narrow streams.

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>

#include "vorn/export.h"
#include "vorn/sys/time.h"

namespace ZBV {

// A byte range printed 16 bytes a line with offsets and a text column. At most
// max_size bytes are printed; offsets start at begin_addr.
struct VORN_EXPORT hex_dump {
    hex_dump(const void* b, size_t sz, size_t begin = 0, size_t max = 0xFFFFFFFFu)
        : buff(b), size(sz), begin_addr(begin), max_size(max) {}

    const void* buff;
    size_t size;
    size_t begin_addr;
    size_t max_size;
};

// A time stamp printed as local time "MM/DD/YY hh:mm:ss", with ".mmm" when m
// is not negative.
struct VORN_EXPORT print_time {
    explicit print_time(sys_time_t tt) : t(tt), m(-1) {}
    print_time(sys_time_t tt, int ms) : t(tt), m(ms) {}

    sys_time_t t;
    int m;
};

// A program's argument list: " argc:2 { {a}, {b} }".
struct VORN_EXPORT args_dump {
    args_dump(int c, char** v) : argc(c), argv(v) {}

    int argc;
    char** argv;
};

VORN_EXPORT std::ostream& operator<<(std::ostream& os, const hex_dump& d);
VORN_EXPORT std::wostream& operator<<(std::wostream& os, const hex_dump& d);
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const print_time& p);
VORN_EXPORT std::wostream& operator<<(std::wostream& os, const print_time& p);
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const args_dump& a);
VORN_EXPORT std::wostream& operator<<(std::wostream& os, const args_dump& a);

// The same dump into a C file, without the leading line feed and the size
// limit; the file is flushed.
VORN_EXPORT void hexdump_file(const void* buff, int size, int start, FILE* fp);

// A backslash before each of ( ) [ \ ] { | }.
VORN_EXPORT std::ostream& escape_container_string(std::ostream& os, const std::string& s);
VORN_EXPORT std::wostream& escape_container_string(std::wostream& os, const std::string& s);

namespace Detail {
namespace VornOStream {

// Wide text on a narrow stream, converted with the global locale's facet;
// characters that cannot be converted are skipped.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const std::wstring& s);
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const wchar_t* s);
VORN_EXPORT std::ostream& operator<<(std::ostream& os, wchar_t c);

// Writes the converted range [begin, end); nothing when end < begin.
VORN_EXPORT void write_wide(std::ostream& os, const wchar_t* begin, const wchar_t* end);

} // namespace VornOStream
} // namespace Detail

} // namespace ZBV
