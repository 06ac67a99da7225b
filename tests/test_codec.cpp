// Big-endian codec, hashes and HashMap.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/HashMap.h"
#include "vorn/utils/hash.h"
#include "vorn/utils/numeric.h"

using namespace ZBV;

namespace {

// Builds a byte vector from int literals, so table rows can list values such as 0xFF without
// narrowing errors in brace initialisation; each int is cast to unsigned char, so only its low
// eight bits are kept.
std::vector<unsigned char> bytes(std::initializer_list<int> l) {
    std::vector<unsigned char> v;
    for (int b : l) v.push_back(static_cast<unsigned char>(b));
    return v;
}

// Heap copy of exactly n bytes, so that a read past the end is caught by ASan.
std::vector<unsigned char> exact(const std::vector<unsigned char>& v, size_t n) {
    // Copies the first n bytes into a new heap block, so the readers get a range whose end is the
    // allocation's end; n must not exceed v.size(). With n of 0 the readers get an empty range
    // p..p.
    return std::vector<unsigned char>(v.begin(), v.begin() + static_cast<long>(n));
}

} // namespace

// Each row gives four bytes and their signed and unsigned readings: FF FF FF FE is -2 and
// 0xFFFFFFFE, 80 00 00 00 is INT32_MIN and 0x80000000.
TEST(Codec, IntegersAreBigEndianAtAnyAlignment) {
    struct Case {
        std::vector<unsigned char> in;
        int32_t s32;
        uint32_t u32;
    } cases[] = {
        {bytes({0x00, 0x00, 0x00, 0x01}), 1, 1u},
        {bytes({0x12, 0x34, 0x56, 0x78}), 0x12345678, 0x12345678u},
        {bytes({0xFF, 0xFF, 0xFF, 0xFE}), -2, 0xFFFFFFFEu},
        {bytes({0x80, 0x00, 0x00, 0x00}), INT32_MIN, 0x80000000u},
    };
    for (const Case& c : cases) {
        // Odd offset: the codec must not rely on alignment.
        std::vector<unsigned char> buf(9, 0xAA);
        // Puts the row's bytes at offsets 3 to 6 of a buffer filled with 0xAA, so the read starts
        // at an odd address with filler on both sides.
        std::memcpy(buf.data() + 3, c.in.data(), 4);
        EXPECT_EQ(getint32be(buf.data() + 3), c.s32);
        EXPECT_EQ(getuint32be(buf.data() + 3), c.u32);
        int32_t v = 0;
        // The unbounded parse form stores the value and returns how many bytes it used, which is 4
        // here.
        EXPECT_EQ(parse_int32be(buf.data() + 3, &v), 4);
        EXPECT_EQ(v, c.s32);

        // Writes at offset 1 and then checks that out[0] and out[5] still hold 0xAA, so setint32be
        // writes exactly the four bytes it reports.
        std::vector<unsigned char> out(9, 0xAA);
        EXPECT_EQ(setint32be(out.data() + 1, c.s32), 4);
        EXPECT_EQ(0, std::memcmp(out.data() + 1, c.in.data(), 4));
        EXPECT_EQ(out[0], 0xAA);
        EXPECT_EQ(out[5], 0xAA);
    }

    // FF FE read as 16 bits gives -2 signed and 0xFFFE = 65534 unsigned; both parse forms report 2
    // bytes used.
    const auto fffe = bytes({0xFF, 0xFE});
    EXPECT_EQ(getint16be(fffe.data()), -2);
    EXPECT_EQ(getuint16be(fffe.data()), 65534);
    int16_t s16 = 0;
    uint16_t u16 = 0;
    EXPECT_EQ(parse_int16be(fffe.data(), &s16), 2);
    EXPECT_EQ(parse_uint16be(fffe.data(), &u16), 2);
    EXPECT_EQ(s16, -2);
    EXPECT_EQ(u16, 65534);
    unsigned char o[2];
    // The most significant byte comes first: 0x1234 is written as 0x12 then 0x34.
    EXPECT_EQ(setint16be(o, 0x1234), 2);
    EXPECT_EQ(o[0], 0x12);
    EXPECT_EQ(o[1], 0x34);
}

// The bounded forms take an end pointer. For each avail from 0 to 4, a read either uses its full
// width and stores a value, or returns 0 and leaves the 77 sentinel as it was. With 00 00 01 02,
// the 32-bit reads give 0x102 = 258 and the 16-bit reads give the leading 00 00 = 0.
TEST(Codec, BoundedIntegerReadsRefuseShortInput) {
    const auto four = bytes({0x00, 0x00, 0x01, 0x02});
    for (size_t avail = 0; avail <= 4; ++avail) {
        auto in = exact(four, avail);
        const unsigned char* p = in.data();
        int32_t s32 = 77;
        uint32_t u32 = 77;
        int16_t s16 = 77;
        uint16_t u16 = 77;
        EXPECT_EQ(parse_int32be(p, p + avail, &s32), avail >= 4 ? 4 : 0) << avail;
        EXPECT_EQ(parse_uint32be(p, p + avail, &u32), avail >= 4 ? 4 : 0) << avail;
        EXPECT_EQ(parse_int16be(p, p + avail, &s16), avail >= 2 ? 2 : 0) << avail;
        EXPECT_EQ(parse_uint16be(p, p + avail, &u16), avail >= 2 ? 2 : 0) << avail;
        EXPECT_EQ(s32, avail >= 4 ? 0x102 : 77);
        EXPECT_EQ(u32, avail >= 4 ? 0x102u : 77u);
        EXPECT_EQ(s16, avail >= 2 ? 0 : 77);
        EXPECT_EQ(u16, avail >= 2 ? 0 : 77);
    }
    // An end before the start is no room at all.
    int32_t v = 5;
    EXPECT_EQ(parse_int32be(four.data() + 4, four.data(), &v), 0);
    EXPECT_EQ(v, 5);
}

// The length prefix is 16 bits, so 70000 is written as 70000 - 65536 = 4464. Only those 4464
// characters follow it, and the call returns 2 + 4464 = 4466: out[4465] is the last 'x' written
// and out[4466] keeps its zero.
TEST(Codec, SetStringWritesLengthModulo65536) {
    unsigned char two[2] = {0xAA, 0xAA};
    EXPECT_EQ(setstringbe(two, std::string()), 2);
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 0);

    const std::string big(70000, 'x');
    std::vector<unsigned char> out(70002, 0);
    EXPECT_EQ(setstringbe(out.data(), big), 4466);
    EXPECT_EQ(getuint16be(out.data()), 4464);
    EXPECT_EQ(out[4465], 'x');
    EXPECT_EQ(out[4466], 0); // nothing beyond the counted bytes

    std::vector<unsigned char> lout(10);
    // The long form uses a 32-bit length, so "hello" takes 4 + 5 = 9 bytes.
    EXPECT_EQ(setlongstringbe(lout.data(), "hello"), 9);
    EXPECT_EQ(getuint32be(lout.data()), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lout.data()) + 4, 5), "hello");
}

// parse_stringbe succeeds only when the whole counted text is present, returning 2 plus the
// length. A short input returns 0 and leaves *s holding "keep". A length of 0 still uses the 2
// prefix bytes.
TEST(Codec, BoundedStringReadsTable) {
    struct Case {
        const char* what;
        std::vector<unsigned char> in;
        int result;
        std::string value; // what *s holds afterwards
    } cases[] = {
        {"nothing", {}, 0, "keep"},
        {"one byte", bytes({0x00}), 0, "keep"},
        {"length 5, 6 bytes", bytes({0x00, 0x05, 'a', 'b', 'c', 'd'}), 0, "keep"},
        {"length 5, 7 bytes", bytes({0x00, 0x05, 'a', 'b', 'c', 'd', 'e'}), 7, "abcde"},
        {"length 0", bytes({0x00, 0x00}), 2, ""},
        {"length FFFF, few bytes", bytes({0xFF, 0xFF, 'a'}), 0, "keep"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> in = c.in;
        std::string s = "keep";
        EXPECT_EQ(parse_stringbe(in.data(), in.data() + in.size(), &s), c.result) << c.what;
        EXPECT_EQ(s, c.value) << c.what;
    }

    // The long form needs 4 length bytes plus the counted text. In "more behind" it reads the one
    // counted byte and returns 5, leaving "bc" unread.
    struct LongCase {
        const char* what;
        std::vector<unsigned char> in;
        int result;
        std::string value;
    } long_cases[] = {
        {"three bytes", bytes({0, 0, 0}), 0, "keep"},
        {"FFFFFFFF, few bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}), 0, "keep"},
        {"one short", bytes({0, 0, 0, 3, 'a', 'b'}), 0, "keep"},
        {"exact", bytes({0, 0, 0, 3, 'a', 'b', 'c'}), 7, "abc"},
        {"more behind", bytes({0, 0, 0, 1, 'a', 'b', 'c'}), 5, "a"},
    };
    for (const LongCase& c : long_cases) {
        std::vector<unsigned char> in = c.in;
        std::string s = "keep";
        EXPECT_EQ(parse_longstringbe(in.data(), in.data() + in.size(), &s), c.result) << c.what;
        EXPECT_EQ(s, c.value) << c.what;
    }
}

// A serialized record cut at every length: the bounded reader must stop with
// 0 at the cut and never read behind it (ASan watches the exact-size copy).
TEST(Codec, BoundedReaderStopsAtEveryTruncation) {
    // Serialises 4 + (2+7) + 2 + (4+13) = 32 bytes into a 64-byte buffer, then trims it to what
    // was written.
    std::vector<unsigned char> full(64);
    unsigned char* w = full.data();
    w += setint32be(w, -123456);
    w += setstringbe(w, "service");
    w += setint16be(w, 42);
    w += setlongstringbe(w, "key.with.dots");
    full.resize(static_cast<size_t>(w - full.data()));

    for (size_t cut = 0; cut <= full.size(); ++cut) {
        auto in = exact(full, cut);
        const unsigned char* p = in.data();
        const unsigned char* e = p + cut;
        int32_t i32 = 0;
        int16_t i16 = 0;
        std::string a, b;
        // Moves p by the count a read used and reports whether that read succeeded. The && chain
        // then stops at the first failing read, so no later read starts from a wrong position.
        auto step = [&](int n) {
            p += n;
            return n != 0;
        };
        const bool complete = step(parse_int32be(p, e, &i32)) && step(parse_stringbe(p, e, &a)) &&
                              step(parse_int16be(p, e, &i16)) && step(parse_longstringbe(p, e, &b));
        // Only the uncut 32 bytes decode fully; every shorter cut must make one of the four reads
        // return 0.
        EXPECT_EQ(complete, cut == full.size()) << cut;
        if (complete) {
            EXPECT_EQ(i32, -123456);
            EXPECT_EQ(a, "service");
            EXPECT_EQ(i16, 42);
            EXPECT_EQ(b, "key.with.dots");
            // p equal to e shows that the four counts add up to exactly the serialised length.
            EXPECT_EQ(p, e);
        }
    }
}

// An all-0xFF value (-1) reverses to itself, and applying the swap twice gives back the input.
TEST(Codec, Bswap64ReversesBytes) {
    EXPECT_EQ(bswap64(0x0102030405060708LL), 0x0807060504030201LL);
    EXPECT_EQ(bswap64(1), 0x0100000000000000LL);
    EXPECT_EQ(bswap64(-1), -1);
    EXPECT_EQ(bswap64(bswap64(0x1122334455667788LL)), 0x1122334455667788LL);
}

// The shown values fit h = h*5 + byte, starting from the seed: "ab" with seed 0 gives
// (0*5+97)*5+98 = 583, and "b" with seed 1 gives 5+98. '\xff' enters as the signed value -1, so
// 0*5-1 wraps to the largest size_t.
TEST(Hash, StringHashes) {
    EXPECT_EQ(hash_string("ab", 0), 583u);
    EXPECT_EQ(hash_string("", 7), 7u);
    EXPECT_EQ(hash_string("\xff", 0), static_cast<size_t>(-1)); // signed byte
    EXPECT_EQ(hash_string("b", 1), 5u + 98u);
    EXPECT_EQ(hash_string(std::string("ab"), 0), 583u);
    // The string form covers embedded zeros; the C form stops at them.
    const std::string with_zero("a\0b", 3);
    // The std::string overload hashes all three bytes, including the zero; the C-string form stops
    // at the zero and hashes only 'a', giving 97.
    EXPECT_EQ(hash_string(with_zero, 0), (97u * 5 + 0) * 5 + 98);
    EXPECT_EQ(hash_string(with_zero.c_str(), 0), 97u);
    // The hash functor for C strings gives the same value as hash_string for "ab".
    EXPECT_EQ(ZBV::hash<char const*>()("ab"), 583u);
}

// Expected hash_binary values over the range [begin, end); an empty range gives 0.
TEST(Hash, BinaryIsOneAtATime) {
    struct Case {
        std::string in;
        size_t h;
    } cases[] = {
        {"", 0u},
        {"a", 0xca2e9442u},
        {"The quick brown fox jumps over the lazy dog", 0x519e91f5u},
        {std::string("\xff\x00\x80", 3), 0xfb9575fcu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hash_binary(c.in.data(), c.in.data() + c.in.size()), c.h) << c.in;
}

namespace {
// Compares C strings by their text, so a lookup through a different pointer to equal text still
// finds the entry.
struct CStrEq {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
} // namespace

TEST(HashMap, DefaultsAndAt) {
    using IdMap = HashMap<int, unsigned>;
    // N0 is 100, and a default-built map has at least that many buckets.
    EXPECT_EQ(IdMap::N0, 100u);
    HashMap<int, unsigned> ids;
    EXPECT_GE(ids.bucket_count(), 100u);
    ids[22] = 1;
    EXPECT_EQ(ids.at(22), 1u);
    // at() throws std::out_of_range for a missing key (23), while key 22 was given its value
    // through operator[].
    EXPECT_THROW(ids.at(23), std::out_of_range);
    // A copy keeps the entries and answers at() through the const overload.
    const HashMap<int, unsigned> copy(ids);
    EXPECT_EQ(copy.at(22), 1u);

    // C-string keys compared by content, as the field map uses them.
    HashMap<const char*, unsigned, ZBV::hash<char const*>, CStrEq> names;
    names["BID"] = 22;
    // key's buffer is a different pointer from the literal "BID", so find succeeds only because
    // hashing and CStrEq work on the text.
    const std::string key = "BID";
    ASSERT_NE(names.find(key.c_str()), names.end());
    EXPECT_EQ(names.at(key.c_str()), 22u);
}
