// Escaping of outside text for log lines.

#include "vorn/private/log_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vorn/utils/ostream.h"

namespace ZBV {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence of a printable character at p
// (1 to 4), or 0: a control byte, a stray or overlong byte, a surrogate, a
// code point past U+10FFFF, or a C1 control (U+0080 to U+009F, which some
// terminals take as control sequence introducers as they do the raw byte
// 0x9B).
size_t printable_sequence(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x20 || c == 0x7F) return 0;
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        if (c == 0xC2) lo = 0xA0;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (!is_continuation(p[i])) return 0;
    }
    return len;
}

// Each byte that is not part of a printable character (nor a backslash, when
// escape_backslash) goes through escape_byte.
template <typename EscapeByte>
void append_printable(std::string& out, const char* p, size_t n, bool escape_backslash,
                      EscapeByte escape_byte) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n;) {
        const size_t len = escape_backslash && u[i] == '\\' ? 0 : printable_sequence(u + i, n - i);
        if (len == 0) {
            escape_byte(out, u[i]);
            ++i;
        } else {
            out.append(p + i, len);
            i += len;
        }
    }
}

void append_escaped(std::string& out, const char* p, size_t n) {
    append_printable(out, p, n, true, [](std::string& o, unsigned char c) {
        static const char kHex[] = "0123456789abcdef";
        switch (c) {
        case '\\':
            o += "\\\\";
            break;
        case '\n':
            o += "\\n";
            break;
        case '\r':
            o += "\\r";
            break;
        case '\t':
            o += "\\t";
            break;
        default:
            o += "\\x";
            o += kHex[c >> 4];
            o += kHex[c & 0xF];
        }
    });
}

} // namespace

outside_text::outside_text(const char* s) : data(s ? s : ""), size(s ? std::strlen(s) : 0) {}

std::string escaped_outside_text(const char* p, size_t n) {
    std::string out;
    out.reserve(n);
    append_escaped(out, p, n);
    return out;
}

std::string hex_escaped_controls(const std::string& s, bool keep_line_feeds) {
    std::string out;
    out.reserve(s.size());
    append_printable(out, s.data(), s.size(), false,
                     [keep_line_feeds](std::string& o, unsigned char c) {
                         if (keep_line_feeds && c == '\n') {
                             o += '\n';
                             return;
                         }
                         char buf[8];
                         std::snprintf(buf, sizeof buf, "\\x%02X", c);
                         o += buf;
                     });
    return out;
}

std::ostream& operator<<(std::ostream& os, const outside_text& t) {
    return os << escaped_outside_text(t.data, t.size);
}

namespace {

// Bytes of the unit of escaped text that starts at i: an escape (a backslash
// and "n", or "x" and two digits), a character of well-formed UTF-8, or one
// byte.
size_t printed_unit(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') return i + 1 < s.size() && s[i + 1] == 'x' ? 4 : 2;
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

} // namespace

std::string cut_printed(const std::string& printed, size_t limit) {
    if (printed.size() <= limit) return printed;
    size_t shown = 0;
    for (;;) {
        const size_t next = shown + printed_unit(printed, shown);
        if (next > limit) break;
        shown = next;
    }
    std::string out = printed.substr(0, shown);
    out += "... " + std::to_string(printed.size()) + " bytes, the first " + std::to_string(shown) +
           " shown\n";
    return out;
}

std::ostream& operator<<(std::ostream& os, const outside_dump& d) {
    const size_t shown = d.size < OUTSIDE_DUMP_BYTES ? d.size : OUTSIDE_DUMP_BYTES;
    os << hex_dump(d.data, shown, 0, 0xFFFFFFFFu);
    if (shown < d.size) os << "... " << d.size << " bytes, the first " << shown << " shown";
    return os;
}

} // namespace ZBV
