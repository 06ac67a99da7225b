// Escaping of outside text for log lines.

#include "vorn/private/log_text.h"

#include <cstdio>
#include <cstring>

namespace ZBV {

namespace {

void append_escaped(std::string& out, const char* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            // Bytes from 0x80 on stay: they are how UTF-8 text is written.
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

} // namespace

outside_text::outside_text(const char* s) : data(s ? s : ""), size(s ? std::strlen(s) : 0) {}

std::string escaped_outside_text(const char* p, size_t n)
{
    std::string out;
    out.reserve(n);
    append_escaped(out, p, n);
    return out;
}

std::string hex_escaped_controls(const std::string& s, bool keep_line_feeds)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c < 0x20 || c == 0x7F) && !(keep_line_feeds && c == '\n')) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const outside_text& t)
{
    return os << escaped_outside_text(t.data, t.size);
}

} // namespace ZBV
