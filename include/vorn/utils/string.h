#pragma once
// Text helpers: URL escaping and splitting, subject matching, integer text,
// fast parsers for counted (not zero-terminated) field values, trimming,
// case folding, splitting, joining and base64.

#include <strings.h>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/export.h"
#include "vorn/utils/istream.h"

namespace ZBV {

// ---- conversions through streams ------------------------------------------

template <class T>
std::string to_string(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

inline std::string to_string(const std::string& v) {
    return v;
}

// ---- URL text ----------------------------------------------------------------

// Replaces in place every byte outside A-Z a-z 0-9 ! ( ) * - . _ ` ~ with "%XX".
VORN_EXPORT std::string& escape_url(std::string& url);

// In place: "+" becomes a blank, "%" and two more bytes become the byte they
// give. Returns the new length.
VORN_EXPORT size_t unescape_url(std::string& str);
// The same, folding every resulting byte to lower case (to_lower) or upper case.
VORN_EXPORT size_t unescape_url(std::string& str, bool to_lower);
// The same on a zero-terminated buffer, which stays zero-terminated.
VORN_EXPORT size_t unescape_url(char* str);

// The byte given by two hexadecimal digits, high first, either case; not
// validated.
VORN_EXPORT uint8_t hextoint(char h1, char h2);

// Splits a URL into its parts; any output may be null.
VORN_EXPORT void split_url(const char* url, std::string* protocol, std::string* host_port,
                           std::string* user, std::string* passwd, std::string* path,
                           std::string* query, std::string* fragment);
// The same without query and fragment: path gets everything behind the authority.
VORN_EXPORT void split_uri(const char* url, std::string* protocol, std::string* host_port,
                           std::string* user, std::string* passwd, std::string* path);

// One path segment, percent-decoded, into dest; returns where the next one
// starts, or null at the end of the text.
VORN_EXPORT const char* parse_path_variable(const char* ptr, std::string* dest);

// One name=value of a query in [start, end), not decoded; returns where the
// next one starts, or null when the range is empty.
VORN_EXPORT const char* parse_query_variable(const char* start, const char* end,
                                             const char** name_beg, const char** name_end,
                                             const char** val_beg, const char** val_end);

// ---- subjects ------------------------------------------------------------------

// Dotted subject against a pattern: "*" matches one token, ">" one or more,
// "+" zero or more remaining tokens.
VORN_EXPORT bool subjcmp(const char* actual_subj, const char* register_subj);
VORN_EXPORT bool subjcmp(const std::string& actual_s, const std::string& register_s);
// Any of the "|"-separated patterns, tried from left to right.
VORN_EXPORT bool multisubjcmp(const char* actual_subj, const char* registered_subjects);

// ---- integer text -------------------------------------------------------------

// 16 for an optional sign then "0x"/"0X", else 10.
VORN_EXPORT int get_base(const char* pos);
VORN_EXPORT uint32_t strtoui32(const char* nptr, char** endptr, int base);
VORN_EXPORT uint64_t strtoui64(const char* nptr, char** endptr, int base);

// Decimal digits and a terminating zero; return the characters written
// without the zero. dest needs room for 21 bytes (12 for the 32-bit forms).
VORN_EXPORT size_t itoa(char* dest, uint32_t num);
VORN_EXPORT size_t itoa(char* dest, uint64_t num);
VORN_EXPORT size_t itoa(char* dest, int num);

// ---- fast parsers for counted text -------------------------------------------
// They expect digits only (no byte is tested): other bytes give an arithmetic
// result. A null pointer is accepted only with size 0.

VORN_EXPORT uint32_t fast_atoui32(const char* c, size_t size);
VORN_EXPORT uint64_t fast_atoui64(const char* c, size_t size);
VORN_EXPORT int32_t fast_atoi32(const char* c, size_t size);
VORN_EXPORT int64_t fast_atoi64(const char* c, size_t size);
VORN_EXPORT double fast_atof(const char* ptr, size_t size);

// ---- text helpers ---------------------------------------------------------------

VORN_EXPORT const char* skip_ws(const char* str);
VORN_EXPORT const char* first_ws(const char* str);
VORN_EXPORT size_t rtrim_size(const char* str, size_t size);

VORN_EXPORT std::string& ltrim(std::string& s);
VORN_EXPORT std::string& rtrim(std::string& s);
VORN_EXPORT std::string& trim(std::string& s);
VORN_EXPORT std::string ltrim(const std::string& s);
VORN_EXPORT std::string rtrim(const std::string& s);
VORN_EXPORT std::string trim(const std::string& s);

VORN_EXPORT std::string& to_lower(std::string& s);
VORN_EXPORT std::string& to_upper(std::string& s);
VORN_EXPORT std::string to_lower(const std::string& s);
VORN_EXPORT std::string to_upper(const std::string& s);

// Cuts src at every c. Each piece (the text behind the last c included) is
// trimmed when trim_ws, dropped when empty and skip_empty, else written to
// dest. Returns the number of pieces written.
template <class OutputIterator>
size_t split(OutputIterator dest, const char* src, char c, bool trim_ws, bool skip_empty) {
    size_t n = 0;
    const char* start = src;
    for (;;) {
        const char* p = start;
        while (*p != '\0' && *p != c) ++p;
        std::string piece(start, static_cast<size_t>(p - start));
        if (trim_ws) trim(piece);
        if (!(skip_empty && piece.empty())) {
            *dest = piece;
            ++dest;
            ++n;
        }
        if (*p == '\0') break;
        start = p + 1;
    }
    return n;
}

// Append to the vector, which is not cleared first.
VORN_EXPORT size_t split(std::vector<std::string>* dest, const char* src, char c, bool trim_ws,
                         bool skip_empty);
VORN_EXPORT size_t split(std::vector<std::string>* dest, const std::string& src, char c,
                         bool trim_ws, bool skip_empty);

VORN_EXPORT void join(std::string* dest, const std::vector<std::string>& tokens, char delim);
VORN_EXPORT std::string join(const std::vector<std::string>& tokens, char delim);

// Skips leading "." characters, then returns the part behind the last "/",
// "\" or ":".
VORN_EXPORT const char* get_basename(const char* path);

using ::ffs;
using ::strcasecmp;
using ::strncasecmp;

// True when [dest, dest+size) and [src, src+size) overlap.
VORN_EXPORT bool mem_overlap(const void* dest, const void* src, size_t size);

// ---- base64 (RFC 4648 alphabet, "=" padding) ---------------------------------

// revchar's results besides the values 0 to 63 of the alphabet.
constexpr unsigned char BASE64_PAD = 64; // "="
constexpr unsigned char BASE64_END = 66; // input ended while skipping

// Characters base64_encode writes: 4 per started group of 3 bytes, plus CR LF
// between lines of 76 when insertNewLines; 0 for no input.
VORN_EXPORT size_t base64_encode_size(size_t src_len, bool insertNewLines);
// Writes exactly base64_encode_size(size, insertNewLines) characters (no
// terminating zero) and returns that number. The last line has no line break.
VORN_EXPORT size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines);
// Decodes base64 text, skipping every byte outside the alphabet and "=".
// Returns the number of bytes written, 0 on failure (logged at WARN). dest
// must hold 3 bytes for every 4 input bytes; nothing is written behind
// 3 * (size / 4) bytes, whatever the input.
VORN_EXPORT size_t base64_decode(void* dest, const void* src, size_t size);
// The same into dest_size bytes: input that would decode to more fails.
VORN_EXPORT size_t base64_decode(void* dest, size_t dest_size, const void* src, size_t size);
// The decoder's reader: the value of the next alphabet byte at idx_src,
// BASE64_PAD for "=", or BASE64_END when only skipped bytes are left;
// advances idx_src past what it read.
VORN_EXPORT unsigned char revchar(const unsigned char* src, size_t& idx_src, size_t& size);

} // namespace ZBV
