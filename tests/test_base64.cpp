// Base64: encoding sizes and line breaks, the decoder's skipping and failure
// rules, and that decoding never writes behind the caller's buffer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vorn/utils/string.h"

using vorn_test::StderrCapture;

namespace {

// Gives the encoder 8 bytes more than base64_encode_size promises, then checks that it used
// exactly that size and left the '#' guard alone.
std::string encode(const std::string& in, bool lines) {
    std::string out(ZBV::base64_encode_size(in.size(), lines) + 8, '#');
    const size_t n = ZBV::base64_encode(&out[0], in.data(), in.size(), lines);
    EXPECT_EQ(n, ZBV::base64_encode_size(in.size(), lines));
    EXPECT_EQ(out.substr(n), std::string(8, '#')) << "wrote past the encoded size";
    out.resize(n);
    return out;
}

// Decodes into a buffer of exactly 3 bytes per 4 input bytes plus a guard.
std::string decode(const std::string& in, size_t* result) {
    // The decoder is not told the room; the test holds it to 3 bytes per 4 input bytes, blanks
    // counted, so "YW Jj" (5 bytes) gets room 3.
    const size_t room = in.size() / 4 * 3;
    std::vector<unsigned char> out(room + 8, 0xEE);
    *result = ZBV::base64_decode(out.data(), in.data(), in.size());
    for (size_t i = room; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "wrote past the caller's buffer at " << i;
    return std::string(out.begin(), out.begin() + static_cast<long>(*result));
}

// Values i * 7 + 1 wrap around as chars, so longer inputs cover bytes above 0x7f as well as low
// ones.
std::string bytes_0_to(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(i * 7 + 1);
    return s;
}

} // namespace

// With line breaks a CRLF follows each full 76-character line but the last: 57 bytes fill one line
// (76, no break), 58 add a CRLF and one padded group (82), and 115 give 76 + 2 + 76 + 2 + 4 = 160.
TEST(Base64, EncodingTable) {
    struct Row {
        std::string in;
        bool lines;
        size_t size;
        const char* starts;
        const char* ends;
    } rows[] = {
        {"abc", false, 4, "YWJj", "YWJj"},
        {"abc", true, 4, "YWJj", "YWJj"},
        {"a", false, 4, "YQ==", "YQ=="},
        {"ab", false, 4, "YWI=", "YWI="},
        {"", true, 0, "", ""},
        {std::string(57, 'x'), true, 76, "eHh4", "eHh4"},
        {std::string(58, 'x'), true, 82, "eHh4", "\r\neA=="},
        {std::string(58, 'x'), false, 80, "eHh4", "eHh4eA=="},
        {std::string(114, 'x'), true, 154, "eHh4", "eHh4"},
        {std::string(115, 'x'), true, 160, "eHh4", "\r\neA=="},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.in.size()) + (r.lines ? " bytes, lines" : " bytes"));
        const std::string out = encode(r.in, r.lines);
        EXPECT_EQ(out.size(), r.size);
        EXPECT_EQ(out.compare(0, std::string(r.starts).size(), r.starts), 0) << out;
        const std::string end = r.ends;
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
        // Only outputs longer than one line plus its break have a CRLF to check at offset 76.
        if (r.lines && out.size() > 78) {
            EXPECT_EQ(out.substr(76, 2), "\r\n");
        }
    }
}

// A failure returns nothing at all, not even groups decoded before it: "YWJj\r\n" loses its "abc".
// Blanks and CRLF inside the text are skipped, and anything after the padding is ignored.
TEST(Base64, DecodingTable) {
    struct Row {
        std::string in;
        std::string out;
        const char* warning; // null: none
    } rows[] = {
        {"YWJj", "abc", nullptr},
        {"YW Jj", "abc", nullptr},
        {"YW\r\nJj", "abc", nullptr},
        {"YQ==", "a", nullptr},
        {"YWI=", "ab", nullptr},
        {"YQ=A", "a", "there should be two '=' at end, not one"},
        {"YQ==ignored", "a", nullptr},
        {"YWJjYQ==", "abca", nullptr},
        {"", "", nullptr},
        {"YWJj\r\n", "", "failing early on length"},
        {"=ABC", "", "failing early on '='"},
        {"Y=BC", "", "failing early on '='"},
        {"YQ=", "", "failing early on length"},
        {"YQ", "", "failing early on length"},
        {"Y", "", "failing early on length"},
        {"YWJ", "", "failing early on length"},
        {"YWJjY", "", "failing early on length"},
        {"   ", "", "failing early on length"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("input \"" + r.in + "\"");
        // Captures warnings on stderr for this row only; rows that expect none must log nothing.
        StderrCapture log(ZBV::VORN_LOG_WARN);
        size_t n = 0;
        const std::string out = decode(r.in, &n);
        EXPECT_EQ(out, r.out);
        if (r.warning) {
            EXPECT_TRUE(log.has(r.warning)) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

// Lengths 0 to 199 cover each remainder mod 3 and, with lines, inputs on both sides of several
// 57-byte line boundaries.
TEST(Base64, RoundTripsWithAndWithoutLineBreaks) {
    for (size_t n = 0; n < 200; ++n) {
        const std::string in = bytes_0_to(n);
        for (bool lines : {false, true}) {
            size_t got = 0;
            EXPECT_EQ(decode(encode(in, lines), &got), in) << n << " bytes";
            EXPECT_EQ(got, n);
        }
    }
}

// The four-argument form takes the destination size and refuses the whole input, returning 0, when
// the decoded bytes would not fit.
TEST(Base64, BoundedDecodeRefusesWhatDoesNotFit) {
    StderrCapture log(ZBV::VORN_LOG_WARN);
    unsigned char out[8];
    std::fill(out, out + sizeof out, 0xEE);
    // Two whole groups need 6 bytes; with room for 4 the second is refused.
    EXPECT_EQ(ZBV::base64_decode(out, 4, "YWJjYWJj", 8), 0u);
    // Bytes 4 and 5 stay untouched, although the first group's 3 bytes would fit in the room.
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(out[5], 0xEE);
    EXPECT_TRUE(log.has("decoded data exceeds destination size"));
    EXPECT_EQ(ZBV::base64_decode(out, 6, "YWJjYWJj", 8), 6u);
    EXPECT_EQ(std::string(out, out + 6), "abcabc");
    // A padded tail needs only its own bytes.
    EXPECT_EQ(ZBV::base64_decode(out, 1, "YQ==", 4), 1u);
    EXPECT_EQ(ZBV::base64_decode(out, 0, "YQ==", 4), 0u);
}

TEST(Base64, RevcharSkipsToTheNextAlphabetByte) {
    const unsigned char text[] = " \r\nA=\t";
    size_t size = sizeof text - 1;
    size_t idx = 0;
    // size excludes the array's NUL. The blanks, CR and LF are skipped: A at index 3 gives value 0
    // and leaves idx just past it, and the tab after = is skipped on the way to the end, leaving
    // idx at size.
    EXPECT_EQ(ZBV::revchar(text, idx, size), 0);
    EXPECT_EQ(idx, 4u);
    EXPECT_EQ(ZBV::revchar(text, idx, size), ZBV::BASE64_PAD);
    EXPECT_EQ(ZBV::revchar(text, idx, size), ZBV::BASE64_END);
    EXPECT_EQ(idx, size);
}
