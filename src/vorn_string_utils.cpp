// Text helpers: URL escaping and splitting, subject matching, integer text,
// fast parsers, trimming, case folding, splitting, joining and base64.

#include "vorn/private/url_parts.h"
#include "vorn/utils/string.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "vorn/Logger.h"

namespace ZBV {

namespace {

// Whitespace and case folding of the "C" locale, independent of the
// process's current locale.
inline bool is_c_space(unsigned char c) {
    // Counts space plus the controls from tab to carriage return: \t \n \v \f \r.
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Letters, digits and the nine marks below pass escape_url as they are; every other byte, space
// included, is percent-encoded.
inline bool is_unreserved(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '_':
    case '`':
    case '~':
        return true;
    default:
        return false;
    }
}

enum class Fold { none, lower, upper };

inline char fold(char c, Fold f) {
    switch (f) {
    case Fold::lower:
        return ascii_lower(c);
    case Fold::upper:
        return ascii_upper(c);
    default:
        return c;
    }
}

// Percent-decodes s[0, n) in place and returns the new length.
size_t unescape_range(char* s, size_t n, Fold f) {
    size_t i = 0;
    // Nothing moves until the first '%', so this prefix is folded where it lies; '+' always
    // decodes to a space.
    for (; i < n && s[i] != '%'; ++i) s[i] = fold(s[i] == '+' ? ' ' : s[i], f);
    size_t out = i;
    while (i < n) {
        const char c = s[i];
        if (c == '+') {
            s[out++] = fold(' ', f);
            ++i;
        } else if (c == '%' && n - i > 2) {
            s[out++] = fold(static_cast<char>(hextoint(s[i + 1], s[i + 2])), f);
            i += 3;
        } else {
            s[out++] = fold(c, f);
            ++i;
        }
    }
    return out;
}

// Copies the range and percent-decodes it without case folding.
std::string decoded(const char* b, const char* e) {
    std::string s(b, static_cast<size_t>(e - b));
    unescape_url(s);
    return s;
}

// A null destination is skipped, so callers of split_url ask only for the parts they want.
inline void put(std::string* dest, std::string&& v) {
    if (dest) *dest = std::move(v);
}

// Stops at the first character listed in stops or at the terminating NUL, whichever comes first.
inline const char* find_any(const char* p, const char* stops) {
    while (*p && !std::strchr(stops, *p)) ++p;
    return p;
}

// Scheme and authority of a URL; returns where the path starts.
const char* split_scheme_authority(const char* url, std::string* protocol, std::string* host_port,
                                   std::string* user, std::string* passwd) {
    const url_parts::Authority a = url_parts::locate_authority(url);
    // With an authority, begin points past "//", so begin - 2 is the "//" that follows the
    // scheme's colon. Without one, begin is just past the colon, or 0.
    const char* p = url + (a.present ? a.begin - 2 : a.begin);
    if (p != url) {
        put(protocol, decoded(url, p - 1));
    } else {
        put(protocol, std::string());
    }
    if (a.present) {
        const char* auth = url + a.begin;
        const char* auth_end = url + a.end;
        if (a.at != std::string::npos) {
            const char* at = url + a.at;
            const char* colon =
                static_cast<const char*>(std::memchr(auth, ':', static_cast<size_t>(at - auth)));
            put(user, decoded(auth, colon ? colon : at));
            put(passwd, colon ? decoded(colon + 1, at) : std::string());
            put(host_port, decoded(at + 1, auth_end));
        } else {
            put(user, std::string());
            put(passwd, std::string());
            put(host_port, decoded(auth, auth_end));
        }
        // The path starts at the first '/', '?' or '#' after the authority.
        return auth_end;
    }
    put(host_port, std::string());
    put(user, std::string());
    put(passwd, std::string());
    return p;
}

// First character of a pattern token, '\0' for an empty one.
inline char lead(const char* b, const char* e) {
    return b < e ? *b : '\0';
}

inline bool same_token(const char* a, const char* ae, const char* b, const char* be) {
    return (ae - a) == (be - b) && std::memcmp(a, b, static_cast<size_t>(ae - a)) == 0;
}

// Compares dot-separated tokens from the left. A pattern token starting with '*' matches any one
// token, and one starting with '>' or '+' matches all the rest. A '+' token in last place may also
// match nothing. "a.b.c" matches "a.*.c" and "a.+", and "a" matches "a.+" but not "a.>". Only the
// first character of a token is checked for a wildcard.
bool subject_matches(const char* s, const char* se, const char* p, const char* pe) {
    while (s < se || p < pe) {
        const char* sd = static_cast<const char*>(std::memchr(s, '.', static_cast<size_t>(se - s)));
        const char* pd = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(pe - p)));
        const char pl = lead(p, pd ? pd : pe);
        if (sd && pd) {
            if (pl == '>' || pl == '+') return true;
            if (pl != '*' && !same_token(s, sd, p, pd)) return false;
            s = sd + 1;
            p = pd + 1;
        } else if (sd) {
            // The subject goes on but the pattern is on its last token, so only '>' or '+' can
            // cover the rest.
            return pl == '>' || pl == '+';
        } else if (pd) {
            // The subject is on its last token and the pattern goes on. It matches only when this
            // pattern token fits and the next one starts with '+', which may stand for no tokens.
            const char* next = pd + 1;
            const char* next_end =
                static_cast<const char*>(std::memchr(next, '.', static_cast<size_t>(pe - next)));
            return lead(next, next_end ? next_end : pe) == '+' &&
                   (pl == '*' || same_token(p, pd, s, se));
        } else {
            return pl == '>' || pl == '*' || pl == '+' || same_token(p, pe, s, se);
        }
    }
    // Both ranges ran out together, as with "a." against "a." or two empty ranges.
    return true;
}

template <class UInt>
UInt digits_value(const char* c, size_t size) {
    UInt v = 0;
    for (size_t i = 0; i < size; ++i)
        v = static_cast<UInt>(v * 10u +
                              (static_cast<UInt>(static_cast<unsigned char>(c[i])) - UInt('0')));
    return v;
}

// Leading blanks and zeros go first, so the length that picks a fast path counts significant
// digits only: "  000123" leaves "123".
inline void skip_ws_zeros(const char*& c, size_t& size) {
    while (size && (is_c_space(static_cast<unsigned char>(*c)) || *c == '0')) {
        ++c;
        --size;
    }
}

inline void skip_ws_only(const char*& c, size_t& size) {
    while (size && is_c_space(static_cast<unsigned char>(*c))) {
        ++c;
        --size;
    }
}

// strtod of counted text: a bounded local copy for field-sized values, a
// heap copy beyond, so that long text is read whole rather than cut.
double counted_strtod(const char* c, size_t size) {
    char buf[256];
    // The test is strictly below the buffer size so the terminating NUL still fits.
    if (size < sizeof buf) {
        std::memcpy(buf, c, size);
        buf[size] = '\0';
        return std::strtod(buf, nullptr);
    }
    std::string copy(c, size);
    return std::strtod(copy.c_str(), nullptr);
}

// Digits of any length as a double. Short text keeps the 32-bit parser's
// arithmetic; longer text, like the library conversion the 32-bit parser
// falls back on, stops at the first non-digit (a trailing blank, say) but is
// read whole: exactly in 64 bits up to 19 digits, by strtod beyond.
double unsigned_digits_to_double(const char* c, size_t size) {
    skip_ws_zeros(c, size);
    // Nine digits stay below 10^9, inside 32 bits.
    if (size <= 9) return static_cast<double>(digits_value<uint32_t>(c, size));
    size_t digits = 0;
    while (digits < size && c[digits] >= '0' && c[digits] <= '9') ++digits;
    // Nineteen digits stay below 10^19, inside 64 bits.
    if (digits <= 19) return static_cast<double>(digits_value<uint64_t>(c, digits));
    return counted_strtod(c, digits);
}

// Holds the powers of ten for fractions of up to nine digits in fast_atof.
const double kPow10[10] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

} // namespace

// ---- URL text --------------------------------------------------------------------

std::string& escape_url(std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    size_t extra = 0;
    for (unsigned char c : url)
        if (!is_unreserved(c)) extra += 2;
    if (!extra) return url;
    std::string out;
    out.reserve(url.size() + extra);
    for (unsigned char c : url) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    url.swap(out);
    return url;
}

namespace {

// The digit rule works on the char value, so a byte of 0x80 and above (a
// negative char here) counts as "up to '@'". Unsigned arithmetic keeps the
// low 8 bits of that signed result without shifting a negative value.
unsigned hex_digit_value(char h) {
    const int c = ascii_upper(h);
    return static_cast<unsigned>(c <= '@' ? c - '0' : c - 55);
}

} // namespace

// Combines two digits into one byte, case-insensitively: '4' and '1' give 0x41, and 'f' and 'F'
// give 255.
uint8_t hextoint(char h1, char h2) {
    return static_cast<uint8_t>((hex_digit_value(h1) << 4) + hex_digit_value(h2));
}

// Decodes in place and shrinks the string to the decoded length, which never exceeds the old one.
size_t unescape_url(std::string& str) {
    const size_t n = unescape_range(&str[0], str.size(), Fold::none);
    str.resize(n);
    return n;
}

// true folds the decoded text to lowercase and false to uppercase; this overload offers no
// unfolded choice.
size_t unescape_url(std::string& str, bool to_lower) {
    const size_t n = unescape_range(&str[0], str.size(), to_lower ? Fold::lower : Fold::upper);
    str.resize(n);
    return n;
}

// The decoded text is no longer than the original, so the new terminator always falls inside the
// old buffer.
size_t unescape_url(char* str) {
    const size_t n = unescape_range(str, std::strlen(str), Fold::none);
    str[n] = '\0';
    return n;
}

namespace url_parts {

Authority locate_authority(const char* url) {
    Authority a;
    const char* p = find_any(url, ":/");
    // A scheme exists only when a ':' comes before any '/', so "a/b:c" has none. Without "//"
    // after it, present stays false and begin marks where the rest starts.
    p = *p == ':' ? p + 1 : url;
    a.begin = static_cast<size_t>(p - url);
    if (p[0] != '/' || p[1] != '/') return a;
    a.present = true;
    const char* auth = p + 2;
    // The authority ends at the first '/', '?' or '#'. end is its offset, and at is set only when
    // an '@' lies inside it.
    const char* auth_end = find_any(auth, "/?#");
    a.begin = static_cast<size_t>(auth - url);
    a.end = static_cast<size_t>(auth_end - url);
    const void* at = std::memchr(auth, '@', static_cast<size_t>(auth_end - auth));
    if (at) a.at = static_cast<size_t>(static_cast<const char*>(at) - url);
    return a;
}

} // namespace url_parts

void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment) {
    const char* p = split_scheme_authority(url, protocol, host_port, user, passwd);
    const char* path_end = find_any(p, "?#");
    put(path, std::string(p, static_cast<size_t>(path_end - p)));
    const char* frag = path_end;
    if (*path_end == '?') {
        const char* q = path_end + 1;
        frag = find_any(q, "#");
        put(query, std::string(q, static_cast<size_t>(frag - q)));
    } else {
        put(query, std::string());
    }
    if (*frag == '#')
        put(fragment, decoded(frag + 1, frag + 1 + std::strlen(frag + 1)));
    else
        put(fragment, std::string());
}

// Works like split_url, but the path is everything after the authority, query and fragment
// included, undecoded.
void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path) {
    const char* p = split_scheme_authority(url, protocol, host_port, user, passwd);
    put(path, std::string(p));
}

// Decodes the segment up to the next '/' and returns where the following one starts, or null once
// ptr is at the end. "a/b" yields "a", then "b", then null.
const char* parse_path_variable(const char* ptr, std::string* dest) {
    if (*ptr == '\0') return nullptr;
    const char* e = ptr;
    while (*e && *e != '/') ++e;
    put(dest, decoded(ptr, e));
    return *e == '/' ? e + 1 : e;
}

// Splits one name=value pair off [start, end) without decoding and returns the start of the next
// pair, or end after the last. Once nothing is left it returns null with all four pointers at end.
// A pair without '=' gets an empty value: "x=1&y" yields x and 1, then y and an empty value.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg,
                                 const char** val_end) {
    if (start >= end) {
        *name_beg = *name_end = *val_beg = *val_end = end;
        return nullptr;
    }
    const size_t len = static_cast<size_t>(end - start);
    const char* amp = static_cast<const char*>(std::memchr(start, '&', len));
    const char* var_end = amp ? amp : end;
    const char* eq =
        static_cast<const char*>(std::memchr(start, '=', static_cast<size_t>(var_end - start)));
    *name_beg = start;
    if (eq) {
        *name_end = eq;
        *val_beg = eq + 1;
    } else {
        *name_end = var_end;
        *val_beg = var_end;
    }
    *val_end = var_end;
    return amp ? amp + 1 : end;
}

// ---- subjects -------------------------------------------------------------------------

bool subjcmp(const char* actual_subj, const char* register_subj) {
    return subject_matches(actual_subj, actual_subj + std::strlen(actual_subj), register_subj,
                           register_subj + std::strlen(register_subj));
}

bool subjcmp(const std::string& actual_s, const std::string& register_s) {
    return subject_matches(actual_s.data(), actual_s.data() + actual_s.size(), register_s.data(),
                           register_s.data() + register_s.size());
}

// registered_subjects holds patterns separated by '|'. Each is tried against the whole subject,
// and the first one that matches answers true.
bool multisubjcmp(const char* actual_subj, const char* registered_subjects) {
    const char* se = actual_subj + std::strlen(actual_subj);
    const char* p = registered_subjects;
    for (;;) {
        const char* bar = std::strchr(p, '|');
        const char* pe = bar ? bar : p + std::strlen(p);
        if (subject_matches(actual_subj, se, p, pe)) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

// ---- integer text ----------------------------------------------------------------------

int get_base(const char* pos) {
    if (*pos == '+' || *pos == '-') ++pos;
    return (pos[0] == '0' && (pos[1] == 'x' || pos[1] == 'X')) ? 16 : 10;
}

uint32_t strtoui32(const char* nptr, char** endptr, int base) {
    return static_cast<uint32_t>(strtoui64(nptr, endptr, base));
}

// With base 0 the base comes from get_base after leading whitespace, so a leading zero never
// selects octal as strtoull's own base 0 would.
uint64_t strtoui64(const char* nptr, char** endptr, int base) {
    if (base == 0) {
        while (is_c_space(static_cast<unsigned char>(*nptr))) ++nptr;
        base = get_base(nptr);
    }
    return static_cast<uint64_t>(std::strtoull(nptr, endptr, base));
}

// Writes the decimal digits and a NUL and returns the digit count; dest needs 21 bytes for the
// largest value. Values up to 999 are written directly. Larger ones are built digit by digit from
// the lowest and then reversed, so 1234 is built as "4321" and turned around.
size_t itoa(char* dest, uint64_t num) {
    if (num <= 9) {
        dest[0] = static_cast<char>('0' + num);
        dest[1] = '\0';
        return 1;
    }
    if (num <= 99) {
        dest[0] = static_cast<char>('0' + num / 10);
        dest[1] = static_cast<char>('0' + num % 10);
        dest[2] = '\0';
        return 2;
    }
    if (num <= 999) {
        dest[0] = static_cast<char>('0' + num / 100);
        dest[1] = static_cast<char>('0' + num / 10 % 10);
        dest[2] = static_cast<char>('0' + num % 10);
        dest[3] = '\0';
        return 3;
    }
    size_t n = 0;
    for (; num; num /= 10) dest[n++] = static_cast<char>('0' + num % 10);
    for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
        const char t = dest[i];
        dest[i] = dest[j];
        dest[j] = t;
    }
    dest[n] = '\0';
    return n;
}

size_t itoa(char* dest, uint32_t num) {
    return itoa(dest, static_cast<uint64_t>(num));
}

// Negative values get a '-' first, so dest needs 12 bytes for INT_MIN.
size_t itoa(char* dest, int num) {
    if (num >= 0) return itoa(dest, static_cast<uint64_t>(num));
    *dest = '-';
    // The magnitude of INT_MIN does not fit an int: negate in unsigned.
    return 1 + itoa(dest + 1, static_cast<uint64_t>(0u - static_cast<unsigned>(num)));
}

// ---- fast parsers ----------------------------------------------------------------------

uint32_t fast_atoui32(const char* c, size_t size) {
    skip_ws_zeros(c, size);
    if (size == 0) return 0;
    if (size <= 9) return digits_value<uint32_t>(c, size);
    char buf[32];
    const size_t n = size % sizeof buf;
    std::memcpy(buf, c, n);
    buf[n] = '\0';
    return strtoui32(buf, nullptr, 10);
}

uint64_t fast_atoui64(const char* c, size_t size) {
    skip_ws_zeros(c, size);
    if (size == 0) return 0;
    // Thirteen digits stay below 10^13, well inside 64 bits.
    if (size <= 13) return digits_value<uint64_t>(c, size);
    char buf[64];
    const size_t n = size % sizeof buf;
    std::memcpy(buf, c, n);
    buf[n] = '\0';
    return strtoui64(buf, nullptr, 10);
}

// Only blanks are skipped before the sign; zeros after it are skipped in fast_atoui32. The sign is
// applied by unsigned negation, so "-5" becomes 0u - 5, read back as -5.
int32_t fast_atoi32(const char* c, size_t size) {
    skip_ws_only(c, size);
    if (size == 0) return 0;
    if (*c == '-') return static_cast<int32_t>(0u - fast_atoui32(c + 1, size - 1));
    if (*c == '+') return static_cast<int32_t>(fast_atoui32(c + 1, size - 1));
    return static_cast<int32_t>(fast_atoui32(c, size));
}

int64_t fast_atoi64(const char* c, size_t size) {
    skip_ws_only(c, size);
    if (size == 0) return 0;
    if (*c == '-') return static_cast<int64_t>(uint64_t(0) - fast_atoui64(c + 1, size - 1));
    if (*c == '+') return static_cast<int64_t>(fast_atoui64(c + 1, size - 1));
    return static_cast<int64_t>(fast_atoui64(c, size));
}

// Text without a dot takes the integer path, whatever its length. With a dot, more than nine
// fraction digits go to strtod. Otherwise the whole part and the fraction are parsed apart and
// added: "-12.25" gives 12 and 25 / 100 and returns -12.25.
double fast_atof(const char* ptr, size_t size) {
    if (size == 0) return 0.0;
    const char* dot = static_cast<const char*>(std::memchr(ptr, '.', size));
    if (!dot) {
        // Integer text of any length (a 32-bit path would wrap volumes).
        const char* c = ptr;
        size_t n = size;
        skip_ws_only(c, n);
        if (n == 0) return 0.0;
        if (*c == '-') return 0.0 - unsigned_digits_to_double(c + 1, n - 1);
        if (*c == '+') return unsigned_digits_to_double(c + 1, n - 1);
        return unsigned_digits_to_double(c, n);
    }
    const size_t frac_len = size - static_cast<size_t>(dot - ptr) - 1;
    if (frac_len > 9) return counted_strtod(ptr, size);
    const bool neg = *ptr == '-';
    const char* whole_begin = (*ptr == '-' || *ptr == '+') ? ptr + 1 : ptr;
    const double whole =
        whole_begin < dot
            ? unsigned_digits_to_double(whole_begin, static_cast<size_t>(dot - whole_begin))
            : 0.0;
    // A frac_len of at most nine keeps both the kPow10 index and the digits within range.
    const double frac = fast_atoui32(dot + 1, frac_len) / kPow10[frac_len];
    return neg ? -whole - frac : whole + frac;
}

// ---- text helpers ---------------------------------------------------------------------

const char* skip_ws(const char* str) {
    while (*str && is_c_space(static_cast<unsigned char>(*str))) ++str;
    return str;
}

const char* first_ws(const char* str) {
    while (*str && !is_c_space(static_cast<unsigned char>(*str))) ++str;
    return str;
}

// Returns the length without trailing whitespace; text of whitespace only gives 0.
size_t rtrim_size(const char* str, size_t size) {
    while (size && is_c_space(static_cast<unsigned char>(str[size - 1]))) --size;
    return size;
}

std::string& ltrim(std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_c_space(static_cast<unsigned char>(s[i]))) ++i;
    s.erase(0, i);
    return s;
}

std::string& rtrim(std::string& s) {
    s.resize(rtrim_size(s.data(), s.size()));
    return s;
}

// Trimming the right side first leaves less text for the left erase to move.
std::string& trim(std::string& s) {
    return ltrim(rtrim(s));
}

// The const overloads trim a copy and leave the argument alone.
std::string ltrim(const std::string& s) {
    std::string c(s);
    return ltrim(c);
}
std::string rtrim(const std::string& s) {
    std::string c(s);
    return rtrim(c);
}
std::string trim(const std::string& s) {
    std::string c(s);
    return trim(c);
}

// Folds ASCII only; bytes from 0x80 up are left as they are.
std::string& to_lower(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}
std::string& to_upper(std::string& s) {
    for (char& c : s) c = ascii_upper(c);
    return s;
}
std::string to_lower(const std::string& s) {
    std::string c(s);
    return to_lower(c);
}
std::string to_upper(const std::string& s) {
    std::string c(s);
    return to_upper(c);
}

// Appends the pieces to dest through a back inserter, so earlier contents stay.
size_t split(std::vector<std::string>* dest, const char* src, char c, bool trim_ws,
             bool skip_empty) {
    return split(std::back_inserter(*dest), src, c, trim_ws, skip_empty);
}

size_t split(std::vector<std::string>* dest, const std::string& src, char c, bool trim_ws,
             bool skip_empty) {
    return split(dest, src.c_str(), c, trim_ws, skip_empty);
}

// Appends to dest with delim between tokens only. Empty tokens still get their delimiters, so
// {"a", "", "b"} with ',' adds "a,,b".
void join(std::string* dest, const std::vector<std::string>& tokens, char delim) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) *dest += delim;
        *dest += tokens[i];
    }
}

std::string join(const std::vector<std::string>& tokens, char delim) {
    std::string s;
    join(&s, tokens, delim);
    return s;
}

// Skips leading dots, then returns what follows the last '/', '\\' or ':'. "../dir/file.txt" gives
// "file.txt" and ".hidden" gives "hidden".
const char* get_basename(const char* path) {
    while (*path == '.') ++path;
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    return base;
}

// True when the two ranges of size bytes starting at dest and src share a byte; a size of 0 is
// never an overlap.
bool mem_overlap(const void* dest, const void* src, size_t size) {
    const auto d = reinterpret_cast<uintptr_t>(dest);
    const auto s = reinterpret_cast<uintptr_t>(src);
    return d < s ? s < d + size : d < s + size;
}

// ---- from_string -------------------------------------------------------------------------

template <>
bool from_string<bool>(const std::string& s) {
    const std::string l = to_lower(s);
    if (l == "false" || l == "no") return false;
    if (l == "true" || l == "yes") return true;
    return std::atoi(s.c_str()) != 0;
}

// ---------------------------------------------------------------- base64

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kBase64Skip = 65; // in the table only: bytes outside the alphabet
const size_t kBase64LineLength = 76;

// Built at compile time: each byte maps to kBase64Skip, the alphabet to 0 to 63, and '=' to
// BASE64_PAD.
struct Base64DecodeTable {
    unsigned char value[256];
    constexpr Base64DecodeTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = kBase64Skip;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('=')] = BASE64_PAD;
    }
};
constexpr Base64DecodeTable kBase64Decode;

// Logs the reason and returns 0, which callers of base64_decode read as failure.
size_t base64_fail(const char* why) {
    ZLOG_S(VORN_LOG_WARN, why << "\n");
    return 0;
}

// A decoded group goes out whole, and only when it fits.
bool base64_put(unsigned char* dest, size_t dest_size, size_t& idx_dest, const unsigned char* group,
                size_t n) {
    // Comparing with the room left, rather than adding to idx_dest, avoids overflow; idx_dest
    // never passes dest_size.
    if (n > dest_size - idx_dest) return false;
    std::memcpy(dest + idx_dest, group, n);
    idx_dest += n;
    return true;
}

} // namespace

// Counts four characters per started group of three bytes, plus a CRLF after each full
// 76-character line that more text follows. 57 bytes give 76 characters, and 58 give 80 plus 2.
size_t base64_encode_size(size_t src_len, bool insertNewLines) {
    if (src_len == 0) return 0;
    const size_t chars = (src_len / 3 + (src_len % 3 != 0 ? 1 : 0)) * 4;
    return insertNewLines ? chars + 2 * ((chars - 1) / kBase64LineLength) : chars;
}

// dest needs room for base64_encode_size bytes. No terminating NUL is added, and the count written
// is returned.
size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines) {
    char* out = static_cast<char*>(dest);
    const unsigned char* in = static_cast<const unsigned char*>(src);
    size_t pos = 0;
    size_t line = 0;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned char a = in[i], b = in[i + 1], c = in[i + 2];
        out[pos++] = kBase64Alphabet[a >> 2];
        out[pos++] = kBase64Alphabet[((a & 0x03) << 4) | (b >> 4)];
        out[pos++] = kBase64Alphabet[((b & 0x0F) << 2) | (c >> 6)];
        out[pos++] = kBase64Alphabet[c & 0x3F];
        line += 4;
        // A line break goes in only when more input follows, so the output never ends in CRLF.
        if (insertNewLines && line == kBase64LineLength && i + 3 < size) {
            out[pos++] = '\r';
            out[pos++] = '\n';
            line = 0;
        }
    }
    const size_t rest = size - i;
    // One leftover byte gives two characters and "==", and two give three characters and "="; "M"
    // encodes as "TQ==".
    if (rest > 0) {
        const unsigned char a = in[i];
        const unsigned char b = rest == 2 ? in[i + 1] : 0;
        out[pos++] = kBase64Alphabet[a >> 2];
        out[pos++] = kBase64Alphabet[((a & 0x03) << 4) | (b >> 4)];
        out[pos++] = rest == 2 ? kBase64Alphabet[(b & 0x0F) << 2] : '=';
        out[pos++] = '=';
    }
    return pos;
}

// Returns the value of the next alphabet character or '=', skipping every other byte such as line
// breaks, and BASE64_END when the input runs out. idx_src moves past each byte read.
unsigned char revchar(const unsigned char* src, size_t& idx_src, size_t& size) {
    while (idx_src < size) {
        const unsigned char v = kBase64Decode.value[src[idx_src++]];
        if (v != kBase64Skip) return v;
    }
    return BASE64_END;
}

size_t base64_decode(void* dest, const void* src, size_t size) {
    // Every decoded group costs at least 4 input bytes.
    return base64_decode(dest, size / 4 * 3, src, size);
}

// Decodes four characters at a time into up to three bytes and returns the bytes written. A
// misplaced '=', input that ends inside a group, or a full destination returns 0 with a warning.
// Decoding ends after the first padded group, and whatever follows is ignored.
size_t base64_decode(void* dest, size_t dest_size, const void* src, size_t size) {
    unsigned char* out = static_cast<unsigned char*>(dest);
    const unsigned char* in = static_cast<const unsigned char*>(src);
    const char* const kEarlyPad = "failing early on '='";
    const char* const kEarlyEnd = "failing early on length";
    const char* const kNoRoom = "decoded data exceeds destination size";
    size_t idx_src = 0;
    size_t idx_dest = 0;
    for (;;) {
        if (idx_src >= size) return idx_dest;
        unsigned char group[3];
        const unsigned char c1 = revchar(in, idx_src, size);
        if (c1 == BASE64_PAD) return base64_fail(kEarlyPad);
        // The second character of the group must also exist before the input ends.
        if (c1 == BASE64_END || idx_src >= size) return base64_fail(kEarlyEnd);
        const unsigned char c2 = revchar(in, idx_src, size);
        if (c2 == BASE64_PAD) return base64_fail(kEarlyPad);
        if (c2 == BASE64_END || idx_src >= size) return base64_fail(kEarlyEnd);
        group[0] = static_cast<unsigned char>((c1 << 2) | (c2 >> 4));
        const unsigned char c3 = revchar(in, idx_src, size);
        // '=' in third place leaves one byte. A second '=' is expected, but its absence only draws
        // a warning, while input that stops right at the first '=' still fails.
        if (c3 == BASE64_PAD) {
            if (idx_src >= size) return base64_fail(kEarlyEnd);
            if (revchar(in, idx_src, size) != BASE64_PAD)
                ZLOG_S(VORN_LOG_WARN, "there should be two '=' at end, not one\n");
            if (!base64_put(out, dest_size, idx_dest, group, 1)) return base64_fail(kNoRoom);
            return idx_dest;
        }
        if (c3 == BASE64_END || idx_src >= size) return base64_fail(kEarlyEnd);
        group[1] = static_cast<unsigned char>((c2 << 4) | (c3 >> 2));
        const unsigned char c4 = revchar(in, idx_src, size);
        if (c4 == BASE64_END) return base64_fail(kEarlyEnd);
        // '=' in fourth place leaves two bytes; group[2] is then computed but not written.
        const size_t n = c4 == BASE64_PAD ? 2 : 3;
        group[2] = static_cast<unsigned char>((c3 << 6) | (c4 & 0x3F));
        if (!base64_put(out, dest_size, idx_dest, group, n)) return base64_fail(kNoRoom);
        if (n == 2) return idx_dest;
    }
}

} // namespace ZBV
