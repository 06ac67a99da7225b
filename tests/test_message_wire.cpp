/*
 * Pins the message wire format with golden bytes and checks the decoder against it. Messages are
 * built with RT_Message setters, turned to bytes by wire_of and read back through decode, which
 * gives deserialize a heap copy of exactly the input's size. content_of compares two messages by
 * every header text, code and field. expect_same_lookups compares them by lookups of ids that
 * share low bits with stored ones. The tests go from fixed byte layouts, through what a decode
 * leaves behind on success and failure, to malformed and truncated input and to random and corpus
 * round trips; the last test can rewrite that corpus.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wire_bytes.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/rt_fields.h"

using namespace ZBV;
using vorn_test::StderrCapture;

namespace {

using vorn_test::Bytes;
using vorn_test::hex;
using vorn_test::wire_of;

// Decodes from a heap copy of exactly the input's size, so that the address
// sanitizer sees any read past it.
rt_errno decode(RT_Message& m, const Bytes& in) {
    // An empty input still gets a one-byte buffer, and deserialize is then called with a size of
    // 0.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[in.size() ? in.size() : 1]);
    if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
    return m.deserialize(exact.get(), static_cast<unsigned int>(in.size()));
}

// Lookups of every id that shares its low bits with a stored one, and of a
// few that do not: hint, mask and scan must agree between a and b.
void expect_same_lookups(const RT_Message& a, const RT_Message& b) {
    // Fixed probes cover the lowest and highest 16-bit ids and the values around 64 and 512,
    // whatever fields the message holds.
    std::vector<int> probes = {0, 1, 63, 64, 511, 512, 65535};
    // For each stored id, the probes add the ids that differ from it only in bit 9, 10 or 6, plus
    // the next id up. These collide with it in the low bits that lookups use first, so a hint or
    // mask that answers wrongly shows up as a mismatch.
    for (const RT_FidField& f : a)
        for (int id : {f.fid, f.fid ^ 512, f.fid ^ 1024, f.fid ^ 64, f.fid + 1})
            probes.push_back(id & 0xFFFF);
    for (int id : probes) {
        SCOPED_TRACE("fid " + std::to_string(id));
        // Both sizes start at -1, so the size check below also catches one side setting a size
        // while the other leaves it untouched.
        int na = -1, nb = -1;
        const char* va = a.get(id, &na);
        const char* vb = b.get(id, &nb);
        // Both lookups must agree on whether the id is present before sizes and texts are
        // compared.
        ASSERT_EQ(va == nullptr, vb == nullptr);
        ASSERT_EQ(na, nb);
        if (va) {
            EXPECT_EQ(std::string(va, static_cast<size_t>(na)),
                      std::string(vb, static_cast<size_t>(nb)));
        }
        // exists is checked apart from get, since the two may take different paths to their
        // answer.
        EXPECT_EQ(a.exists(id), b.exists(id));
    }
}

std::string fields_of(const RT_Message& m) {
    std::string out;
    // Fields are listed in iteration order, so duplicates, order and erased fields all show in the
    // text.
    for (const RT_FidField& f : m) out += std::to_string(f.fid) + "=" + f.data.to_string() + ";";
    return out;
}

// Everything the wire carries, as one comparable text.
std::string content_of(const RT_Message& m) {
    // Every text is read with its length rather than up to a zero byte, so random texts holding
    // zero bytes still compare whole.
    int n = 0;
    std::string out = "tag=" + std::to_string(m.get_tag()) +
                      " flags=" + std::to_string(m.get_flags()) +
                      " err=" + std::to_string(m.get_error());
    const char* k = m.get_key(&n);
    out += " key=" + std::string(k, static_cast<size_t>(n));
    const char* d = m.get_error_description(&n);
    out += " desc=" + std::string(d, static_cast<size_t>(n));
    const char* s = m.get_stale_reason(&n);
    out += " stale=" + std::string(s, static_cast<size_t>(n));
    const char* p = m.get_permissions(&n);
    out += " perms=" + std::string(p, static_cast<size_t>(n));
    return out + " fields=" + fields_of(m);
}

} // namespace

// ------------------------------------------------------------ golden bytes

TEST(MessageWire, EmptyMessageWithOneLetterKeyIsTwelveBytes) {
    RT_Message m;
    m.set_key("A");
    // The layout is: a four-byte big-endian tag, a flag byte, a marker byte 0x66, a two-byte key
    // length and the key, and a two-byte data length. The data holds a count byte, then the ids,
    // then the values. Here 4+1+1+2+1+2+1 gives 12 bytes, and the data is just the count 0.
    const Bytes expected = hex("00000000 00 66 0001 41 0001 00");
    EXPECT_EQ(m.size(), 12u);
    EXPECT_EQ(wire_of(m), expected);

    RT_Message back;
    EXPECT_EQ(decode(back, expected), RT_NO_ERROR);
    EXPECT_STREQ(back.get_key(), "A");
    EXPECT_EQ(back.count(), 0);
    EXPECT_EQ(back.size(), 12u);
}

TEST(MessageWire, IdsTravelLittleEndianAndValuesBackToBack) {
    RT_Message m;
    m.set_key("A");
    ASSERT_EQ(m.append(10, "AB"), RT_NO_ERROR);
    ASSERT_EQ(m.append(300, ""), RT_NO_ERROR);
    // The data length 9 is 1 count byte, 4 bytes of ids and 4 bytes of values. Id 10 goes as 0A00
    // and id 300 (0x012C) as 2C01, and each value is a length byte then its bytes: 02 41 42 for
    // "AB" and 00 for the empty one.
    const Bytes expected = hex("00000000 00 66 0001 41 0009 02 0A00 2C01 024142 00");
    EXPECT_EQ(wire_of(m), expected);
}

TEST(MessageWire, ErrorCodeIsSignedBigEndian) {
    RT_Message m;
    m.set_key("K").set_error(RT_E_NOT_FOUND, "x");
    m.set_tag(-2);
    // Tag -2 goes as FFFFFFFE. The error block follows the key: a two-byte code, big-endian and
    // signed, then a two-byte description length and its text ("x").
    const Bytes expected = hex("FFFFFFFE C0 66 0001 4B FFCB 0001 78 0001 00");
    EXPECT_EQ(wire_of(m), expected);
    RT_Message back;
    ASSERT_EQ(decode(back, expected), RT_NO_ERROR);
    EXPECT_EQ(back.get_error(), RT_E_NOT_FOUND);
    EXPECT_EQ(back.get_tag(), -2);
}

TEST(MessageWire, AnyErrorCodeFromTheWireIsKept) {
    // Flag 0x80 alone brings in an error block. Code 203 (00CB) is decoded and written back as it
    // came.
    const Bytes in = hex("00000000 80 66 0000 00CB 0000 0001 00");
    RT_Message m;
    ASSERT_EQ(decode(m, in), RT_NO_ERROR);
    EXPECT_EQ(static_cast<int>(m.get_error()), 203);
    EXPECT_EQ(wire_of(m), in);
}

TEST(MessageWire, TextBlocksComeInErrorStalePermissionsOrder) {
    RT_Message m;
    m.set_key("").set_permissions("P").set_stale(true, "S").set_error(RT_E_LIMIT, "E");
    // The setters are called in the reverse order, yet the blocks go error, stale, permissions.
    // Bits 0x10 and 0x08 in the flags mark the stale and permissions blocks.
    const Bytes expected = hex("00000000 D8 66 0000 FFC7 0001 45 0001 53 0001 50 0001 00");
    EXPECT_EQ(wire_of(m), expected);
}

TEST(MessageWire, SlackIsNotSent) {
    RT_Message m;
    ASSERT_EQ(m.append(1, "0123456789"), RT_NO_ERROR);
    ASSERT_EQ(m.append(2, "xy"), RT_NO_ERROR);
    ASSERT_EQ(m.append(3, "abcdef"), RT_NO_ERROR);
    ASSERT_EQ(m.append(4, "q"), RT_NO_ERROR);
    // Shrinking values leaves room unused inside the stored data. The expected data length 0x14 is
    // 20: 1 count byte, 8 bytes of ids and 11 bytes of values, with no slack.
    ASSERT_EQ(m.set(1, "abc"), RT_NO_ERROR); // 7 bytes of slack
    ASSERT_EQ(m.set(3, "z"), RT_NO_ERROR);   // 5 more
    const Bytes expected =
        hex("00000000 00 66 0000 0014 04 0100 0200 0300 0400 03616263 027879 017A 0171");
    EXPECT_EQ(wire_of(m), expected);

    // After an erase, only the fields still present are written and decoded.
    m.erase(1);
    RT_Message back;
    ASSERT_EQ(decode(back, wire_of(m)), RT_NO_ERROR);
    EXPECT_EQ(fields_of(back), "2=xy;3=z;4=q;");
}

// ------------------------------------------------------------ decoding rules

TEST(MessageWire, SuccessfulDecodeStampsTheTimeAndMatchesSize) {
    RT_Message m;
    m.set_key("IBM");
    ASSERT_EQ(m.append(FIDS::BID_1, "10.5"), RT_NO_ERROR);
    const Bytes in = wire_of(m);

    // The stamp comes from the coarse clock, which may lag the fine one by a
    // tick: read the same clock here.
    struct timespec before;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
    RT_Message back;
    ASSERT_EQ(decode(back, in), RT_NO_ERROR);
    EXPECT_EQ(back.size(), in.size());
    const uint64_t t = back.get_msg_time();
    // The upper 32 bits of the stamp hold whole seconds; the test allows up to 60 seconds between
    // the clock read and the decode.
    const int64_t secs = static_cast<int64_t>(t >> 32);
    EXPECT_GE(secs, static_cast<int64_t>(before.tv_sec));
    EXPECT_LE(secs, static_cast<int64_t>(before.tv_sec) + 60);
    // The lower 32 bits must stay under one million.
    EXPECT_LT(t & 0xFFFFFFFFu, 1000000u);

    back.clear();
    // The stamp survives clear, so only a decode can replace it.
    EXPECT_EQ(back.get_msg_time(), t) << "clear keeps the decode time";
}

TEST(MessageWire, MarkerByteMayHoldAnything) {
    Bytes in = hex("00000007 02 00 0001 41 0001 00");
    RT_Message m;
    EXPECT_EQ(decode(m, in), RT_NO_ERROR);
    // Byte 5 is the marker, after four tag bytes and the flag byte. Flag 0x02 shows up as
    // is_response, and neither result depends on the marker.
    in[5] = 0xFF;
    EXPECT_EQ(decode(m, in), RT_NO_ERROR);
    EXPECT_EQ(m.get_tag(), 7);
    EXPECT_TRUE(m.is_response());
}

TEST(MessageWire, TrailingBytesKeepTheDecodedFieldsButFail) {
    RT_Message m;
    ASSERT_EQ(m.append(10, "AB"), RT_NO_ERROR);
    Bytes in = wire_of(m);
    const size_t exact = in.size();
    // Two extra bytes past a complete encoding make the input longer than what the decoder
    // consumes.
    in.push_back(0);
    in.push_back(0);

    RT_Message back;
    StderrCapture log;
    EXPECT_EQ(decode(back, in), RT_E_PROTOCOL);
    // The log names the consumed size and the input size, in that order.
    EXPECT_NE(log.text().find("Parse underflow! " + std::to_string(exact) + " < " +
                              std::to_string(in.size()) + " Buf: "),
              std::string::npos)
        << log.text();
    // The fields read before the check are kept, but no time is stamped.
    EXPECT_EQ(fields_of(back), "10=AB;");
    EXPECT_EQ(back.get_msg_time(), 0u);
}

TEST(MessageWire, ZeroDataLengthKeepsOldFieldsButTakesTheHeader) {
    RT_Message m;
    m.set_key("OLD");
    ASSERT_EQ(m.append(1, "a"), RT_NO_ERROR);
    // A successful decode is needed first so the message holds a non-zero stamp that the failure
    // must reset.
    ASSERT_EQ(decode(m, wire_of(m)), RT_NO_ERROR);
    ASSERT_NE(m.get_msg_time(), 0u);

    // Tag 9, flags C2, key "NEW", error code FFC5 with an empty description, and a data length of
    // 0.
    const Bytes in = hex("00000009 C2 66 0003 4E4557 FFC5 0000 0000");
    StderrCapture log;
    EXPECT_EQ(decode(m, in), RT_E_PROTOCOL);
    EXPECT_NE(log.text().find("msg deserialzation data_len == 0 for msg: "), std::string::npos)
        << log.text();
    // Tag, flags and error code come from the failed input, while the key and the fields stay from
    // before and the stamp is reset to 0.
    EXPECT_EQ(m.get_tag(), 9);
    EXPECT_EQ(m.get_flags(), 0xC2);
    EXPECT_EQ(m.get_error(), RT_E_INVAL);
    EXPECT_STREQ(m.get_key(), "OLD");
    EXPECT_EQ(fields_of(m), "1=a;");
    EXPECT_EQ(m.get_msg_time(), 0u);
}

TEST(MessageWire, EncodingLongerThanInputIsAnOverflow) {
    // The input is 9 bytes. An encoding with a nine-byte key needs 4+1+1+2+9 = 17, which is the
    // number the overflow message reports.
    const Bytes in = hex("00000000 00 66 0009 41"); // the key claims nine bytes
    RT_Message m;
    StderrCapture log;
    EXPECT_EQ(decode(m, in), RT_E_PROTOCOL);
    EXPECT_NE(log.text().find("Parse overflow! 17 > 9 Buf: "), std::string::npos) << log.text();
}

TEST(MessageWire, NullInputIsInvalidAndChangesNothing) {
    RT_Message m;
    m.set_key("K");
    m.set_tag(3);
    // A null buffer is refused with RT_E_INVAL even with a non-zero size, and no earlier state is
    // touched.
    EXPECT_EQ(m.deserialize(nullptr, 12), RT_E_INVAL);
    EXPECT_EQ(m.get_tag(), 3);
    EXPECT_STREQ(m.get_key(), "K");
}

TEST(MessageWire, DecodeReplacesTextsAndFieldsEntirely) {
    RT_Message m;
    m.set_key("OLD").set_permissions("p").set_stale(true, "s");
    ASSERT_EQ(m.append(99, "gone"), RT_NO_ERROR);
    // m_originator_id is not on the wire; the decode still empties it.
    m.get_rep()->m_originator_id = "feature";

    RT_Message fresh;
    fresh.set_key("NEW");
    ASSERT_EQ(fresh.append(10, "v"), RT_NO_ERROR);
    ASSERT_EQ(decode(m, wire_of(fresh)), RT_NO_ERROR);
    EXPECT_EQ(content_of(m), content_of(fresh));
    EXPECT_FALSE(m.exists(99));
    EXPECT_EQ(m.get_rep()->m_originator_id, "");
    EXPECT_EQ(m.get_rep()->perms, "");
    EXPECT_EQ(m.get_rep()->stale_reason, "");
}

TEST(MessageWire, DecodedDuplicatesLookUpLikeAppendedOnes) {
    RT_Message appended;
    ASSERT_EQ(appended.append(10, "first"), RT_NO_ERROR);
    ASSERT_EQ(appended.append(10, "second"), RT_NO_ERROR);
    RT_Message decoded;
    ASSERT_EQ(decode(decoded, wire_of(appended)), RT_NO_ERROR);
    // With id 10 stored twice, both the appended and the decoded message return the later value.
    EXPECT_EQ(decoded.get(10).to_string(), "second");
    // 522 is 10 plus 512, so it shares its low nine bits with 10; decoding over the same message
    // must still find the last 10.
    ASSERT_EQ(appended.append(522, "x"), RT_NO_ERROR);
    ASSERT_EQ(decode(decoded, wire_of(appended)), RT_NO_ERROR);
    EXPECT_EQ(decoded.get(10).to_string(), appended.get(10).to_string());
}

// A decoded message with the error flag and code 0: size() and the writer
// follow the same rule, and the bytes come back unchanged.
TEST(MessageWire, ErrorFlagWithCodeZeroReencodesAsItCame) {
    // Flag 0x80 with code 0000 and description "hi": the error block is still written, because the
    // flag and not the code decides it.
    const Bytes in = hex("00000001 80 66 0001 41 0000 0002 6869 0001 00");
    RT_Message m;
    ASSERT_EQ(decode(m, in), RT_NO_ERROR);
    EXPECT_TRUE(m.is_error());
    EXPECT_EQ(m.get_error(), RT_NO_ERROR);
    EXPECT_EQ(m.size(), in.size());
    EXPECT_EQ(wire_of(m), in);
}

TEST(MessageWire, OverlongTextsAreRefusedNotWrapped) {
    // 65536 is one more than a two-byte length can hold.
    const std::string big(65536, 'k');
    struct Case {
        const char* name;
        void (*make)(RT_Message&, const std::string&);
    };
    const Case cases[] = {
        {"key", [](RT_Message& m,
                   const std::string& t) { m.set_key(t.data(), static_cast<int>(t.size())); }},
        {"error",
         [](RT_Message& m, const std::string& t) {
             m.set_error(RT_E_LIMIT, t.data(), static_cast<int>(t.size()));
         }},
        {"stale",
         [](RT_Message& m, const std::string& t) {
             m.set_stale(true, t.data(), static_cast<int>(t.size()));
         }},
        {"permissions",
         [](RT_Message& m, const std::string& t) {
             m.set_permissions(t.data(), static_cast<int>(t.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message m;
        c.make(m, big);
        // The buffer is filled with 0xEE so that any write, even one that fails part way, shows
        // up.
        Bytes out(m.size(), 0xEE);
        unsigned int n = 99;
        EXPECT_EQ(m.serialize(out.data(), &n), RT_E_LIMIT);
        // n is set to 99 beforehand, so a failed serialize must actually reset it to 0.
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out, Bytes(m.size(), 0xEE)) << "nothing written";
    }
    // 65535 bytes is the longest text and goes through whole.
    RT_Message m;
    // A key of exactly 65535 bytes still encodes and decodes to its full length.
    m.set_key(big.data(), 65535);
    RT_Message back;
    ASSERT_EQ(decode(back, wire_of(m)), RT_NO_ERROR);
    int n = 0;
    back.get_key(&n);
    EXPECT_EQ(n, 65535);
}

// ------------------------------------------------------------ malformed input

TEST(MessageWire, MalformedInputTable) {
    struct Case {
        const char* name;
        const char* bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"short header", "00000000 00 66 00"},
        {"zero data length", "00000000 00 66 0000 0000"},
        {"ids do not fit the data length", "00000000 00 66 0000 0002 01 0A"},
        {"255 fields", "00000000 00 66 0000 0000"},
        {"value walk ends short", "00000000 00 66 0000 0007 02 0A00 0B00 01 41"},
        {"value walk ends long", "00000000 00 66 0000 0006 01 0A00 03 4142"},
        {"value walk ends long by a byte", "00000000 00 66 0000 0007 01 0A00 02 414243"},
        {"data length past input", "00000000 00 66 0000 0009 01 0A00 02 4142"},
        {"data length one byte past input", "00000000 00 66 0000 0007 01 0A00 02 4142"},
        {"trailing bytes", "00000000 00 66 0000 0001 00 00"},
        {"error block missing", "00000000 80 66 0000"},
        {"error text past input", "00000000 80 66 0000 FFCB 0005 41"},
        {"stale text past input", "00000000 10 66 0000 0003 41"},
        {"permissions length cut", "00000000 08 66 0000 00"},
        {"data length cut", "00000000 00 66 0000 00"},
        {"key past input", "00000000 00 66 FFFF 41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.bytes);
        // A count of 255 must be refused even when the data length leaves room for 255 ids and 255
        // empty values.
        if (std::string(c.name) == "255 fields") {
            // n = 255 with room for its ids and 255 empty values.
            const size_t d = 1 + 2 * 255 + 255;
            in = hex("00000000 00 66 0000");
            in.push_back(static_cast<unsigned char>(d >> 8));
            in.push_back(static_cast<unsigned char>(d & 0xFF));
            in.push_back(255);
            in.resize(in.size() + 2 * 255 + 255, 0);
        }
        RT_Message m;
        StderrCapture quiet;
        EXPECT_EQ(decode(m, in), RT_E_PROTOCOL);
        // No failing input may stamp a time.
        EXPECT_EQ(m.get_msg_time(), 0u);
    }
}

TEST(MessageWire, EveryTruncatedPrefixIsRefused) {
    RT_Message m;
    m.set_key("KEY").set_error(RT_E_NOT_FOUND, "err").set_stale(true, "st").set_permissions("pe");
    ASSERT_EQ(m.append(10, "AB"), RT_NO_ERROR);
    // Id 65535 with an empty value and id 300 push the prefixes through the widest id and past a
    // zero-length value.
    ASSERT_EQ(m.append(65535, ""), RT_NO_ERROR);
    ASSERT_EQ(m.append(300, "xyz"), RT_NO_ERROR);
    const Bytes full = wire_of(m);
    StderrCapture quiet;
    // Each strict prefix, from 0 bytes up to one byte short, must fail, and the full encoding must
    // then succeed.
    for (size_t len = 0; len < full.size(); ++len) {
        RT_Message back;
        EXPECT_EQ(decode(back, Bytes(full.begin(), full.begin() + static_cast<long>(len))),
                  RT_E_PROTOCOL)
            << "prefix of " << len;
    }
    RT_Message back;
    EXPECT_EQ(decode(back, full), RT_NO_ERROR);
    EXPECT_EQ(content_of(back), content_of(m));
}

// ------------------------------------------------------------ round trips

TEST(MessageWire, RandomRoundTrips) {
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(4242);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto text = [&](int max) {
        std::string s(static_cast<size_t>(pick(0, max)), '\0');
        for (char& c : s) c = static_cast<char>(pick(0, 255));
        return s;
    };
    RT_Message reused;
    for (int round = 0; round < 400; ++round) {
        RT_Message m;
        const std::string key = text(40);
        m.set_key(key.data(), static_cast<int>(key.size()));
        m.set_tag(pick(-100000, 100000));
        if (pick(0, 3) == 0) {
            const std::string d = text(20);
            // Error codes are drawn from -50 to -65.
            m.set_error(static_cast<rt_errno>(-pick(50, 65)), d.data(), static_cast<int>(d.size()));
        }
        if (pick(0, 3) == 0) {
            const std::string s = text(20);
            m.set_stale(true, s.data(), static_cast<int>(s.size()));
        }
        if (pick(0, 3) == 0) {
            const std::string p = text(20);
            m.set_permissions(p.data(), static_cast<int>(p.size()));
        }
        m.set_response_flag(pick(0, 1) != 0)
            .set_complete(pick(0, 1) != 0)
            .set_aggregated(pick(0, 1) != 0);
        const int n = pick(0, MAX_FIDS_PER_MSG);
        for (int i = 0; i < n; ++i) {
            // Values are up to 12 bytes, but one in ten may be up to 255, the most a one-byte
            // value length allows.
            const std::string v = text(pick(0, 9) == 0 ? 255 : 12);
            // Most ids fall in 0..1100, so many share low bits; one in ten comes from anywhere in
            // the 16-bit range.
            const int fid = pick(0, 9) == 0 ? pick(0, 65535) : pick(0, 1100);
            // set replaces an existing id rather than adding a duplicate, so these rounds leave
            // slack in the stored data.
            ASSERT_EQ(m.set(fid, v.data(), static_cast<int>(v.size())), RT_NO_ERROR);
        }
        // Up to five random fields are erased, and the loop stops early once the message is empty.
        for (int i = 0; i < 5 && m.count() > 0; ++i)
            m.erase(m.get_by_idx(pick(0, m.count() - 1)).fid);

        SCOPED_TRACE("round " + std::to_string(round));
        const Bytes bytes = wire_of(m);
        ASSERT_EQ(bytes.size(), m.size());
        RT_Message back;
        ASSERT_EQ(decode(back, bytes), RT_NO_ERROR);
        EXPECT_EQ(back.size(), bytes.size());
        EXPECT_EQ(content_of(back), content_of(m));
        EXPECT_EQ(wire_of(back), bytes);
        expect_same_lookups(back, m);
        // A message reused from the previous round decodes the same way.
        ASSERT_EQ(decode(reused, bytes), RT_NO_ERROR);
        EXPECT_EQ(content_of(reused), content_of(m));
        expect_same_lookups(reused, m);
    }
}

// A decode that fails in the value walk leaves no trace that lookups could
// follow, whether the message was empty or held fields; both then go on
// exactly like a twin that never saw the input.
TEST(MessageWire, FailedValueWalkLeavesLookupsSound) {
    // Ids 5, 517 and 1029 share their low nine bits; the walk ends short.
    const Bytes bad = hex("00000000 00 66 0000 000D 04 0500 0502 0504 0A00 01 41 01 42");
    for (bool filled : {false, true}) {
        SCOPED_TRACE(filled ? "filled" : "empty");
        // The twin never sees the bad input and serves as the reference for what m must still look
        // like.
        RT_Message m, twin;
        for (RT_Message* x : {&m, &twin})
            if (filled) {
                ASSERT_EQ(x->append(517, "old"), RT_NO_ERROR);
                ASSERT_EQ(x->append(5, "five"), RT_NO_ERROR);
            }
        StderrCapture quiet;
        EXPECT_EQ(decode(m, bad), RT_E_PROTOCOL);
        EXPECT_EQ(fields_of(m), fields_of(twin));
        expect_same_lookups(m, twin);
        for (RT_Message* x : {&m, &twin}) {
            // Appends, duplicates at 1029 and 5, and an erase after the failed decode must behave
            // as they do on the twin.
            ASSERT_EQ(x->append(10, "ten"), RT_NO_ERROR);
            ASSERT_EQ(x->append(1029, "a"), RT_NO_ERROR);
            ASSERT_EQ(x->append(5, "b"), RT_NO_ERROR);
            ASSERT_EQ(x->append(1029, "c"), RT_NO_ERROR);
            x->erase(10);
        }
        EXPECT_EQ(fields_of(m), fields_of(twin));
        expect_same_lookups(m, twin);
        // Lookups are compared both ways, since the probes come from the first message's fields.
        expect_same_lookups(twin, m);
    }
}

// Every seed of the decoder's fuzz corpus decodes and re-encodes to itself.
TEST(MessageWire, FuzzSeedsRoundTrip) {
    const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/fuzz/corpus/message";
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int seen = 0;
    StderrCapture quiet;
    while (struct dirent* e = ::readdir(d)) {
        // Entries starting with a dot, including "." and "..", are skipped.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        RT_Message m;
        const rt_errno rc = decode(m, bytes);
        // Only files named "valid-..." must decode and re-encode byte for byte; other files only
        // have to be decoded.
        if (std::string(e->d_name).compare(0, 6, "valid-") == 0) {
            EXPECT_EQ(rc, RT_NO_ERROR) << e->d_name;
            EXPECT_EQ(wire_of(m), bytes) << e->d_name;
            ++seen;
        }
    }
    ::closedir(d);
    // An empty or missing set of valid seeds fails here rather than passing silently.
    EXPECT_GT(seen, 0);
}

// Writes the decoder's seed corpus (valid encodings) when
// VORN_WRITE_FUZZ_SEEDS is set; otherwise skipped.
TEST(MessageWire, WriteFuzzSeedsWhenAsked) {
    if (!std::getenv("VORN_WRITE_FUZZ_SEEDS"))
        GTEST_SKIP() << "set VORN_WRITE_FUZZ_SEEDS to rewrite the seeds";
    const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/fuzz/corpus/message/";
    auto save = [&](const std::string& name, const RT_Message& m) {
        const Bytes b = wire_of(m);
        std::ofstream(dir + "valid-" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    // m grows from one seed to the next, so each seed holds everything the previous one did.
    RT_Message m;
    m.set_key("A");
    save("empty", m);
    ASSERT_EQ(m.append(10, "AB"), RT_NO_ERROR);
    ASSERT_EQ(m.append(300, ""), RT_NO_ERROR);
    save("two-fields", m);
    m.set_error(RT_E_NOT_FOUND, "not found").set_stale(true, "late").set_permissions("perm");
    save("all-texts", m);

    RT_Message update;
    update.set_key("VOD.L").set_response_flag(true).set_complete(true);
    update.set_tag(77);
    // BID_1 is listed twice, so the seed carries a duplicate id.
    const int ids[] = {FIDS::BID_1,           FIDS::ASK_1,     FIDS::LAST_1,
                       FIDS::BID_VOL_1,       FIDS::ASK_VOL_1, FIDS::CUM_VOL,
                       FIDS::PREV_CLOSE_TIME, FIDS::TURNOVER,  FIDS::VWAP,
                       FIDS::TRD_CNT,         FIDS::BID_1};
    for (int id : ids) ASSERT_EQ(update.append(id, "123.45"), RT_NO_ERROR);
    save("update-with-duplicate", update);

    RT_Message full;
    full.set_key("FULL");
    for (int i = 0; i < MAX_FIDS_PER_MSG; ++i)
        ASSERT_EQ(full.append(i * 257, "v", i % 2), RT_NO_ERROR);
    save("254-fields", full);

    RT_Message big;
    const std::string v(255, 'x');
    // Both values are 255 bytes long, at the highest and lowest ids.
    ASSERT_EQ(big.append(65535, v.data(), 255), RT_NO_ERROR);
    ASSERT_EQ(big.append(0, v.data(), 255), RT_NO_ERROR);
    save("longest-values", big);

    RT_Message control;
    control.set_key("SERVICE_ENABLE");
    ASSERT_EQ(control.append(FIDS::SERVICE_NAME, "ZBV1"), RT_NO_ERROR);
    ASSERT_EQ(control.append(FIDS::SERVICE_NAME, "ZBV2"), RT_NO_ERROR);
    save("control-event", control);
}
