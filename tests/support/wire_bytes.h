#pragma once
// Byte strings for wire-format tests: hex literals and checked encodings.
#include <gtest/gtest.h>

#include <vector>

namespace vorn_test {

typedef std::vector<unsigned char> Bytes;

// "0a ff 01" -> {0x0a, 0xff, 0x01}; blanks are ignored.
inline Bytes hex(const char* text) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == ' ') continue;
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            out.push_back(static_cast<unsigned char>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

// Serialises into a guarded buffer: the writer must produce exactly size()
// bytes and touch nothing behind them.
template <class T>
Bytes wire_of(const T& obj) {
    Bytes out(obj.size() + 16, 0xEE);
    unsigned int n = 0;
    EXPECT_EQ(obj.serialize(out.data(), &n), 0);
    EXPECT_EQ(n, obj.size());
    EXPECT_EQ(out[n], 0xEE) << "wrote past size()";
    out.resize(n);
    return out;
}

} // namespace vorn_test
