/*
 * Tests RT_Request and its RT_RequestRep: default and parsed construction, the service::key split,
 * deep copies, the plain and extended wire forms, key-list handling and printing. Wire tests build
 * a request and compare the bytes from wire_of with hand-written hex. They then decode those bytes
 * back through the exact-size helper. Reader tests feed short, trailing, malformed and random
 * inputs and capture stderr to check the logged reason and that token bytes never show. The last
 * two tests read the fuzz seed corpora, whose valid- files must round-trip byte for byte, and can
 * rewrite them on request.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wire_bytes.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/RT_RequestRep.h"

using namespace ZBV;
using vorn_test::StderrCapture;

namespace {

using vorn_test::Bytes;
using vorn_test::hex;
using vorn_test::wire_of;

// Decodes from an exact-size heap copy so that over-reads are caught.
int decode(RT_Request& r, const Bytes& in, bool extended) {
    // An empty input still gets a one-byte buffer, so the reader sees a non-null pointer with a
    // count of 0 and must refuse it on length alone.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[in.size() ? in.size() : 1]);
    if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
    const unsigned int n = static_cast<unsigned int>(in.size());
    // Both readers get the same exact-size buffer; the extended one is always called with 1 as its
    // third argument in these tests.
    return extended ? r.deserialize_ext(exact.get(), n, 1) : r.deserialize(exact.get(), n);
}

// Joins every field that travels on the wire into one string, so two requests can be compared
// whole. Each text is read by pointer and length, so bytes after an embedded NUL still count,
// which the random round trips rely on.
std::string content_of(const RT_Request& r) {
    std::ostringstream os;
    os << "tag=" << r.get_tag() << " tags=";
    for (int t : r.tags()) os << t << ",";
    int n = 0;
    os << " type=" << r.get_type() << " sym=" << r.get_symbol_type();
    const char* s = r.get_service(&n);
    os << " service=" << std::string(s, static_cast<size_t>(n));
    s = r.get_key(&n);
    os << " key=" << std::string(s, static_cast<size_t>(n));
    s = r.get_options(&n);
    os << " options=" << std::string(s, static_cast<size_t>(n));
    s = r.get_auth(&n);
    os << " auth=" << std::string(s, static_cast<size_t>(n));
    return os.str();
}

// Captures what the stream operator writes, for the printing tests.
std::string printed(const RT_Request& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

} // namespace

// ------------------------------------------------------------ construction

TEST(Request, NewRequestHasTheDefaults) {
    const RT_Request r;
    EXPECT_EQ(r.get_tag(), -1);
    EXPECT_TRUE(r.tags().empty());
    EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_WATCH);
    EXPECT_EQ(r.get_symbol_type(), RT_Request::SYMBOL_TYPE_UNKNOWN);
    EXPECT_STREQ(r.get_service(), "");
    EXPECT_STREQ(r.get_key(), "");
    EXPECT_FALSE(r.get_rep()->bypass_filters());
    EXPECT_EQ(r.get_rep()->next, nullptr);
    // 14 bytes is the plain form of empty texts: 4 for the tag, 1 each for type and symbol type,
    // and a 2-byte length for each of service, key, options and token.
    EXPECT_EQ(r.size(), 14u);
}

TEST(Request, ConstructorsFillTheFields) {
    // A key holding "::" overrides the service argument, so S1 gives way to S2. A null auth
    // pointer is stored as an empty token.
    const RT_Request snap("S1", "S2::XYZ", true, RT_Request::SYMBOL_TYPE_ISIN, "opt", nullptr);
    EXPECT_STREQ(snap.get_service(), "S2");
    EXPECT_STREQ(snap.get_key(), "XYZ");
    EXPECT_TRUE(snap.is_snapshot());
    EXPECT_EQ(snap.get_symbol_type(), RT_Request::SYMBOL_TYPE_ISIN);
    EXPECT_STREQ(snap.get_options(), "opt");
    EXPECT_STREQ(snap.get_auth(), "");

    const RT_Request cancel(RT_Request::REQUEST_TYPE_CANCEL, "S", "K", "o", "a");
    EXPECT_EQ(cancel.get_type(), RT_Request::REQUEST_TYPE_CANCEL);
    EXPECT_FALSE(cancel.is_snapshot());
    EXPECT_STREQ(cancel.get_auth(), "a");

    // The same 17-byte plain form as in PlainWatchRequestIs17Bytes, parsed by the constructor that
    // reports through the error pointer. The pointer is preset to 99 so that a written 0 can be
    // seen.
    const Bytes plain = hex("00000007 01 00 0002 5331 0001 41 0000 0000");
    int error = 99;
    const RT_Request decoded(plain.data(), static_cast<int>(plain.size()), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(decoded.get_tag(), 7);
    EXPECT_STREQ(decoded.get_key(), "A");
}

TEST(Request, SetKeySplitsAtTheFirstDoubleColon) {
    struct Case {
        const char* text;
        const char* service;
        const char* key;
    };
    // Only a double colon splits, at its first occurrence. With no split the service keeps its old
    // value OLD, while "::K" sets it to empty and "S::" leaves an empty key.
    const Case cases[] = {
        {"S2::XYZ", "S2", "XYZ"}, {"A:B", "OLD", "A:B"}, {"X::Y::Z", "X", "Y::Z"},
        {"::K", "", "K"},         {"S::", "S", ""},      {"", "OLD", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RT_Request r;
        r.set_service("OLD").set_key(c.text);
        EXPECT_STREQ(r.get_service(), c.service);
        EXPECT_STREQ(r.get_key(), c.key);
    }
    RT_Request r;
    // Seven bytes cover exactly "S9::ABC", so the "-tail" suffix is never read.
    r.set_key("S9::ABC-tail", 7); // only the counted bytes
    EXPECT_STREQ(r.get_service(), "S9");
    EXPECT_STREQ(r.get_key(), "ABC");
}

TEST(Request, CopiesAreDeep) {
    RT_Request a("S", "A,B");
    a.get_rep()->tags = {1, 2};
    // b is changed after the copy; a keeps its key and its two tags only if b owns a separate rep.
    RT_Request b(a);
    b.set_key("C");
    b.get_rep()->tags.push_back(3);
    EXPECT_STREQ(a.get_key(), "A,B");
    EXPECT_EQ(a.tags().size(), 2u);
    RT_Request c;
    c = a;
    EXPECT_EQ(content_of(c), content_of(a));
    // Self-assignment must leave the content unchanged.
    c = c;
    EXPECT_EQ(content_of(c), content_of(a));
}

TEST(Request, SnapshotClearAndBypassSetters) {
    RT_Request r;
    r.set_snapshot(true);
    EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_SNAP);
    r.set_snapshot(false);
    EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_WATCH);
    // set_snapshot only moves between WATCH and SNAP; a CANCEL request stays CANCEL.
    r.set_type(RT_Request::REQUEST_TYPE_CANCEL).set_snapshot(false);
    EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_CANCEL);

    RT_RequestRep& rep = *r.get_rep();
    rep.bypass_filters(true);
    rep.tag = 5;
    rep.key = "K";
    EXPECT_TRUE(rep.bypass_filters());
    // clear() brings back the defaults of a new request, including tag -1, an empty key and the
    // bypass flag off.
    rep.clear();
    EXPECT_FALSE(rep.bypass_filters());
    EXPECT_EQ(rep.tag, -1);
    EXPECT_EQ(rep.key, "");
    EXPECT_EQ(RT_RequestRep::rep_freelist_total_size(true), 0);
}

// ------------------------------------------------------------ golden bytes

TEST(RequestWire, PlainWatchRequestIs17Bytes) {
    // Service S1, key A and tag 7 give 4+1+1+(2+2)+(2+1)+2+2 = 17 bytes. The key has no comma, so
    // the plain form is used.
    RT_Request r("S1", "A");
    r.get_rep()->tag = 7;
    const Bytes expected = hex("00000007 01 00 0002 5331 0001 41 0000 0000");
    EXPECT_FALSE(r.is_extended_req());
    EXPECT_EQ(r.size(), 17u);
    EXPECT_EQ(wire_of(r), expected);

    RT_Request back;
    ASSERT_EQ(decode(back, expected, false), 0);
    // The plain reader also makes tags hold the single tag, hence "tags=7,".
    EXPECT_EQ(content_of(back), "tag=7 tags=7, type=1 sym=0 service=S1 key=A options= auth=");
}

TEST(RequestWire, KeyWithACommaUsesTheExtendedForm) {
    RT_Request r;
    r.set_key("A,B");
    r.get_rep()->tags = {3, 4};
    // Extended layout: a 4-byte tag count, 4 bytes per tag, type and symbol type, the service with
    // a 2-byte length, the key with a 4-byte length, then options and token with 2-byte lengths.
    // Here that is 4+8+1+1+2+4+3+2+2 = 27.
    const Bytes expected = hex("00000002 00000003 00000004 01 00 0000 00000003 412C42 0000 0000");
    EXPECT_TRUE(r.is_extended_req());
    EXPECT_EQ(r.size(), 27u);
    EXPECT_EQ(wire_of(r), expected);

    RT_Request back;
    ASSERT_EQ(decode(back, expected, true), 0);
    EXPECT_EQ(back.tags(), (std::vector<int>{3, 4}));
    EXPECT_EQ(back.get_tag(), -1) << "the extended form leaves tag alone";
    EXPECT_STREQ(back.get_key(), "A,B");
}

TEST(RequestWire, ExtendedRequestWithoutTagsWritesACountOfZero) {
    RT_Request r;
    r.set_key("A,B");
    // With no tags the writer emits a count of 0, even though the extended reader refuses that
    // count (see ExtendedTagCountMustBePositiveAndFit).
    EXPECT_EQ(wire_of(r), hex("00000000 01 00 0000 00000003 412C42 0000 0000"));
}

TEST(RequestWire, OverlongTextsAreRefusedNotWrapped) {
    // 65536 bytes is one more than a 16-bit length can hold.
    const std::string big(65536, 's');
    struct Case {
        const char* name;
        void (*make)(RT_Request&, const std::string&);
    };
    const Case cases[] = {
        {"service",
         [](RT_Request& r, const std::string& t) {
             r.set_service(t.data(), static_cast<int>(t.size()));
         }},
        {"plain key",
         [](RT_Request& r, const std::string& t) {
             r.set_key(t.data(), static_cast<int>(t.size()));
         }},
        {"options",
         [](RT_Request& r, const std::string& t) {
             r.set_options(t.data(), static_cast<int>(t.size()));
         }},
        {"token", [](RT_Request& r,
                     const std::string& t) { r.set_auth(t.data(), static_cast<int>(t.size())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Request r;
        c.make(r, big);
        // The output is prefilled with 0xEE and n is preset to 5. A refused write must leave the
        // buffer untouched and set n to 0, not emit a truncated length.
        Bytes out(r.size(), 0xEE);
        unsigned int n = 5;
        EXPECT_EQ(r.serialize(out.data(), &n), RT_E_LIMIT);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out, Bytes(r.size(), 0xEE));
    }
    // The extended key has a 32-bit length and may be longer.
    RT_Request ext;
    std::string keys = big;
    // The comma switches the key to the extended form, whose 4-byte length carries all 65536
    // bytes.
    keys[100] = ',';
    ext.set_key(keys.data(), static_cast<int>(keys.size()));
    ext.get_rep()->tags = {1, 2};
    RT_Request back;
    ASSERT_EQ(decode(back, wire_of(ext), true), 0);
    EXPECT_EQ(content_of(back), content_of(ext));
}

// ------------------------------------------------------------ readers

TEST(RequestWire, PlainReaderToleratesMissingTrailingLengths) {
    // Options and token lengths are absent at the very end.
    const Bytes in = hex("00000007 01 00 0002 5331 0004 41424344");
    // The preset options and token must survive, because the input ends right after the key and
    // the reader keeps whatever it did not read.
    RT_Request r;
    r.set_options("keep").set_auth("tok");
    ASSERT_EQ(decode(r, in, false), 0);
    EXPECT_STREQ(r.get_key(), "ABCD");
    EXPECT_STREQ(r.get_options(), "keep");
    EXPECT_STREQ(r.get_auth(), "tok");
}

TEST(RequestWire, ShortestInputs) {
    RT_Request r;
    {
        StderrCapture log;
        // Both readers refuse anything under 13 bytes and log the same message.
        EXPECT_EQ(decode(r, Bytes(13, 0), false), RT_E_PROTOCOL);
        EXPECT_NE(log.text().find("Parse overflow req must be >= 13 bytes"), std::string::npos)
            << log.text();
    }
    {
        StderrCapture log;
        EXPECT_EQ(decode(r, Bytes(13, 0), true), RT_E_PROTOCOL);
        EXPECT_NE(log.text().find("Parse overflow req must be >= 13 bytes"), std::string::npos);
    }
    // Fourteen bytes of tag, type 2, symbol type 3 and four zero lengths form the smallest
    // accepted plain request.
    EXPECT_EQ(decode(r, hex("00000001 02 03 0000 0000 0000 0000"), false), 0);
    EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_SNAP);
    EXPECT_EQ(r.get_symbol_type(), RT_Request::SYMBOL_TYPE_ISIN);
    // A null buffer with enough length is RT_E_INVAL rather than a protocol error.
    EXPECT_EQ(r.deserialize(nullptr, 20), RT_E_INVAL);
    EXPECT_EQ(r.deserialize_ext(nullptr, 20, 1), RT_E_INVAL);
    // The length check comes first, whatever the pointer.
    for (int extended = 0; extended < 2; ++extended) {
        StderrCapture log;
        EXPECT_EQ(extended ? r.deserialize_ext(nullptr, 0, 1) : r.deserialize(nullptr, 0),
                  RT_E_PROTOCOL);
        EXPECT_NE(log.text().find("Parse overflow req must be >= 13 bytes"), std::string::npos);
    }
}

TEST(RequestWire, TrailingBytesAreAProtocolError) {
    Bytes in = hex("00000007 01 00 0002 5331 0001 41 0000 0000");
    // One extra byte after a complete 17-byte request makes the plain reader refuse the whole
    // input.
    in.push_back(0);
    RT_Request r;
    StderrCapture log;
    EXPECT_EQ(decode(r, in, false), RT_E_PROTOCOL);
    EXPECT_NE(log.text().find("RT_Request. Protocol error!!"), std::string::npos) << log.text();
}

TEST(RequestWire, ExtendedTagCountMustBePositiveAndFit) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* log;
        std::vector<int> tags_after; // fields read before the failure keep their values
    };
    // Every case starts from tags {42} and type CANCEL. A bad or oversized count leaves the old
    // tags, while tags that were fully read before the type bytes ran out replace them.
    const Case cases[] = {
        {"zero tags",
         "00000000 01 00 0000 00000000 0000 0000",
         "Number of tags contained in the extended request should not be less than or equal to "
         "zero",
         {42}},
        {"negative tags",
         "FFFFFFFF 01 00 0000 00000000 0000 0000",
         "Number of tags contained in the extended request should not be less than or equal to "
         "zero",
         {42}},
        // A huge count must be refused before any room is reserved for it.
        {"huge count",
         "7FFFFFFF 00000001 00000002 01 00 0000",
         "RT_Request. Protocol error!!",
         {42}},
        {"tags past input",
         "00000004 00000001 00000002 00000003",
         "RT_Request. Protocol error!!",
         {42}},
        {"type bytes past input",
         "00000003 00000001 00000002 00000003 01",
         "RT_Request. Protocol error!!",
         {1, 2, 3}},
        {"no type bytes",
         "00000003 00000001 00000002 00000003",
         "RT_Request. Protocol error!!",
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Request r;
        // Tags and type are preset to values no input holds, so the checks can tell read fields
        // from fields left alone.
        r.get_rep()->tags = {42};
        r.set_type(RT_Request::REQUEST_TYPE_CANCEL);
        StderrCapture log;
        EXPECT_EQ(decode(r, hex(c.bytes), true), RT_E_PROTOCOL);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        EXPECT_EQ(r.tags(), c.tags_after);
        EXPECT_EQ(r.get_type(), RT_Request::REQUEST_TYPE_CANCEL)
            << "type bytes missing: type left alone";
    }
}

TEST(RequestWire, ErrorDumpsHideTheTokenBytes) {
    // "53 33 43 52 33 54" is the token S3CR3T; the dump shows all other bytes.
    struct Case {
        const char* name;
        const char* bytes;
        bool extended;
    };
    // Each input carries a six-byte token and fails after the token's length is read, either
    // because of a trailing byte or because a length of 9 runs past the end.
    const Case cases[] = {
        {"plain, trailing byte", "00000003 04 00 0001 4C 0001 4B 0000 0006 533343523354 00", false},
        {"plain, token cut short", "00000003 04 00 0001 4C 0001 4B 0000 0009 533343523354", false},
        {"extended, trailing byte",
         "00000001 00000003 04 00 0001 4C 00000003 4B2C4B 0000 0006 533343523354 00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Request r;
        StderrCapture log;
        EXPECT_EQ(decode(r, hex(c.bytes), c.extended), RT_E_PROTOCOL);
        const std::string text = log.text();
        EXPECT_NE(text.find("RT_Request. Protocol error!!"), std::string::npos) << text;
        EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
        EXPECT_EQ(text.find("53 33 43"), std::string::npos) << text;
        // The six token bytes show up in the dump as six identical masking bytes.
        EXPECT_NE(text.find("2a 2a 2a 2a 2a 2a"), std::string::npos) << text;
        // Only the token is masked; the dump keeps the service bytes.
        EXPECT_NE(text.find("4c 00"), std::string::npos) << "the service is still shown: " << text;
    }
}

TEST(RequestWire, EveryTruncatedPrefixIsRefused) {
    // A plain login request with tag 3. The extended request gets three tags and a comma-separated
    // key.
    RT_Request plain(RT_Request::REQUEST_TYPE_LOGIN, "LOGIN", "KEY", "client", "token");
    plain.get_rep()->tag = 3;
    RT_Request ext("SVC", "A,B,C", false, RT_Request::SYMBOL_TYPE_NATIVE, "opt", "tok");
    ext.get_rep()->tags = {1, 2, 3};
    // The bounded string reader leaves a string that does not fit unread, so
    // a prefix that ends right after a string (or, in the extended form, two
    // bytes into the key's 32-bit length, which then read as empty options)
    // is a complete request. Every other prefix is refused.
    const std::vector<size_t> lenient[2] = {{18, 26}, {18, 23, 25, 32, 37}};
    // The refusals log to stderr; the capture keeps that noise out of the test output.
    StderrCapture quiet;
    for (int extended = 0; extended < 2; ++extended) {
        const Bytes full = wire_of(extended ? ext : plain);
        std::vector<size_t> accepted;
        for (size_t len = 0; len < full.size(); ++len) {
            // Every length from 0 up to one short of the full request is tried as input.
            const Bytes prefix(full.begin(), full.begin() + static_cast<long>(len));
            RT_Request r;
            const int rc = decode(r, prefix, extended != 0);
            if (rc == 0) {
                accepted.push_back(len);
            } else {
                EXPECT_EQ(rc, RT_E_PROTOCOL) << "prefix of " << len;
            }
        }
        EXPECT_EQ(accepted, lenient[extended]);
        RT_Request r;
        // The untruncated bytes must still decode.
        EXPECT_EQ(decode(r, full, extended != 0), 0);
    }
}

TEST(RequestWire, RandomRoundTrips) {
    // A fixed seed makes all 500 rounds repeat exactly.
    std::mt19937 rng(99);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto text = [&](int max, bool commas) {
        std::string s(static_cast<size_t>(pick(0, max)), '\0');
        for (char& c : s) {
            c = static_cast<char>(pick(0, 255));
            // A comma in the key selects the extended form, so plain keys get ';' instead.
            if (!commas && c == ',') c = ';';
        }
        return s;
    };
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool extended = pick(0, 1) != 0;
        RT_RequestRep q;
        // Every byte value for type and symbol type must survive the round trip, even those with
        // no named constant.
        q.type = static_cast<RT_Request::ReqType>(pick(0, 255));
        q.symbol_type = static_cast<RT_Request::SymbolType>(pick(0, 255));
        q.service = text(20, true);
        q.key = text(60, false);
        if (extended)
            q.key.insert(static_cast<size_t>(pick(0, static_cast<int>(q.key.size()))), ",");
        q.options = text(20, true);
        q.auth_token = text(40, true);
        if (extended) {
            // At least one tag, since the extended reader refuses a count of 0.
            const int n = pick(1, 30);
            for (int i = 0; i < n; ++i) q.tags.push_back(pick(-1000000, 1000000));
        } else {
            q.tag = pick(-1000000, 1000000);
            q.tags = {q.tag};
        }
        Bytes out(q.size());
        unsigned int n = 0;
        ASSERT_EQ(q.serialize(out.data(), &n), 0);
        ASSERT_EQ(n, out.size());
        RT_RequestRep back;
        ASSERT_EQ(
            extended ? back.deserialize_ext(out.data(), n, 1) : back.deserialize(out.data(), n), 0);
        // The extended reader leaves tag alone, so it is copied over before the comparison.
        if (extended) back.tag = q.tag;
        EXPECT_EQ(back.tag, q.tag);
        EXPECT_EQ(back.tags, q.tags);
        EXPECT_EQ(back.type, q.type);
        EXPECT_EQ(back.symbol_type, q.symbol_type);
        EXPECT_EQ(back.service, q.service);
        EXPECT_EQ(back.key, q.key);
        EXPECT_EQ(back.options, q.options);
        EXPECT_EQ(back.auth_token, q.auth_token);
        // The decoded request must report the same size that was written.
        EXPECT_EQ(back.size(), n);
    }
}

// ------------------------------------------------------------ key lists

TEST(RequestKeys, DecodeTrimsAndDropsEmptyPieces) {
    RT_Request r;
    // Pieces are trimmed and empty ones dropped, so " a , ,b," yields a and b. The stale entry
    // shows that the output vector is cleared first.
    r.set_key(" a , ,b,");
    std::vector<std::string> symbols{"stale"};
    EXPECT_EQ(r.decode_key(symbols), 0);
    EXPECT_EQ(symbols, (std::vector<std::string>{"a", "b"}));

    r.set_key("");
    StderrCapture log;
    // An empty key is refused, and the output vector is still emptied.
    EXPECT_EQ(r.decode_key(symbols), RT_E_PROTOCOL);
    EXPECT_TRUE(symbols.empty());
    EXPECT_NE(log.text().find("RT_Request. Trying to decode empty key"), std::string::npos);
}

TEST(RequestKeys, EncodeJoinsWithCommas) {
    RT_Request r;
    EXPECT_EQ(r.encode_key({"a", "b"}), 0);
    EXPECT_STREQ(r.get_key(), "a,b");
    // Unlike decode_key, encode_key does not trim.
    EXPECT_EQ(r.encode_key({" x "}), 0);
    EXPECT_STREQ(r.get_key(), " x ");
    StderrCapture log;
    // An empty list is refused and leaves the key empty.
    EXPECT_EQ(r.encode_key({}), RT_E_PROTOCOL);
    EXPECT_STREQ(r.get_key(), "");
    EXPECT_NE(log.text().find("RT_Request. Trying to encode empty vector"), std::string::npos);
}

TEST(RequestKeys, SplitMakesOneRequestPerKey) {
    RT_Request bulk("S1", "A,B", true, RT_Request::SYMBOL_TYPE_CUSIP, "o", "t");
    bulk.get_rep()->bypass_filters(true);
    std::vector<RT_Request> reqs(3);
    // Each split request takes service, options, token and type (SNAP, printed as 2) from bulk.
    // "S2::B" sets its own service, and reqs is resized from 3 to the number of keys.
    ASSERT_EQ(bulk.split({"A", "S2::B"}, reqs), 0);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(content_of(reqs[0]), "tag=-1 tags= type=2 sym=0 service=S1 key=A options=o auth=t");
    EXPECT_EQ(content_of(reqs[1]), "tag=-1 tags= type=2 sym=0 service=S2 key=B options=o auth=t");
    // bypass_filters is not carried into the split requests.
    EXPECT_FALSE(reqs[0].get_rep()->bypass_filters());

    bulk.get_rep()->tags = {11, 12};
    // Tags are handed out by position: the first key gets 11 and the second 12.
    ASSERT_EQ(bulk.split({"A", "S2::B"}, reqs), 0);
    EXPECT_EQ(reqs[0].get_tag(), 11);
    EXPECT_EQ(reqs[1].get_tag(), 12);
}

TEST(RequestKeys, SplitRefusesFewerTagsThanKeys) {
    RT_Request bulk("S1", "A,B,C");
    bulk.get_rep()->tags = {1, 2};
    std::vector<RT_Request> reqs(1);
    StderrCapture quiet;
    // Fewer tags than keys is RT_E_INVAL, and the output vector is cleared.
    EXPECT_EQ(bulk.split({"A", "B", "C"}, reqs), RT_E_INVAL);
    EXPECT_TRUE(reqs.empty());

    bulk.get_rep()->tags = {1, 2, 3, 4};
    // Extra tags are allowed; only the first two are used.
    ASSERT_EQ(bulk.split({"A", "B"}, reqs), 0);
    EXPECT_EQ(reqs.size(), 2u);
}

TEST(RequestKeys, SplitOfNoKeysWarnsAndGivesNothing) {
    const RT_Request bulk("S1", "A,B");
    std::vector<RT_Request> reqs(2);
    StderrCapture log;
    // An empty key list is not an error: it returns 0 with a warning and an empty output.
    EXPECT_EQ(bulk.split({}, reqs), 0);
    EXPECT_TRUE(reqs.empty());
    EXPECT_NE(log.text().find("No valid symbols to create requests."), std::string::npos);
}

// ------------------------------------------------------------ printing

TEST(RequestPrint, EachTypeHasItsForm) {
    struct Case {
        RT_Request::ReqType type;
        const char* options;
        const char* token;
        const char* expected;
    };
    // Watch and snapshot print tag, key, service and snap flag, adding o: and a: only when those
    // texts are non-empty. Cancel prints only the tag, other types print all four texts, and the
    // token is shown only by its size.
    const Case cases[] = {
        {RT_Request::REQUEST_TYPE_WATCH, "", "", "REQ(T:5 K:KEY S:SVC snap:0)"},
        {RT_Request::REQUEST_TYPE_SNAP, "o1", "", "REQ(T:5 K:KEY S:SVC snap:1 o:o1)"},
        {RT_Request::REQUEST_TYPE_WATCH, "", "secret",
         "REQ(T:5 K:KEY S:SVC snap:0 a:AUTH:{OPAQUE sz=6})"},
        {RT_Request::REQUEST_TYPE_CANCEL, "o", "secret", "CXL(5)"},
        {RT_Request::REQUEST_TYPE_LOGIN, "client", "secret",
         "LOGIN(SVC,KEY,AUTH:{OPAQUE sz=6},client)"},
        {RT_Request::REQUEST_TYPE_LOGOUT, "o", "secret", "LOGOUT(SVC,KEY,AUTH:{OPAQUE sz=6},o)"},
        {static_cast<RT_Request::ReqType>(9), "o", "", "UNKNOWN(SVC,KEY,AUTH:{OPAQUE sz=0},o)"},
    };
    for (const Case& c : cases) {
        RT_Request r(c.type, "SVC", "KEY", c.options, c.token);
        r.get_rep()->tag = 5;
        const std::string text = printed(r);
        EXPECT_EQ(text, c.expected);
        // No form may print the token's text.
        EXPECT_EQ(text.find("secret"), std::string::npos);
    }
}

// ------------------------------------------------------------ fuzz seeds

TEST(RequestWire, FuzzSeedsRoundTrip) {
    for (int extended = 0; extended < 2; ++extended) {
        // VORN_SOURCE_DIR must be defined at compile time as the source root; each form has its
        // own corpus directory.
        const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/fuzz/corpus/" +
                                (extended ? "request_ext" : "request");
        DIR* d = ::opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        int seen = 0;
        while (struct dirent* e = ::readdir(d)) {
            // Only files named valid-… are checked, which also skips "." and "..".
            if (std::string(e->d_name).compare(0, 6, "valid-") != 0) continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            RT_Request r;
            EXPECT_EQ(decode(r, bytes, extended != 0), 0) << e->d_name;
            // Re-serializing the decoded request must give back the exact seed bytes.
            EXPECT_EQ(wire_of(r), bytes) << e->d_name;
            ++seen;
        }
        ::closedir(d);
        // An empty corpus directory fails, so a missing seed set is noticed.
        EXPECT_GT(seen, 0) << dir;
    }
}

// Writes the readers' seed corpora when VORN_WRITE_FUZZ_SEEDS is set.
TEST(RequestWire, WriteFuzzSeedsWhenAsked) {
    // Without the variable the seeds are left alone, so normal runs never write to the source
    // tree.
    if (!std::getenv("VORN_WRITE_FUZZ_SEEDS"))
        GTEST_SKIP() << "set VORN_WRITE_FUZZ_SEEDS to rewrite the seeds";
    // Each request is written as wire_of bytes to valid-<name>, overwriting any earlier file.
    auto save = [](const std::string& sub, const std::string& name, const RT_Request& r) {
        const Bytes b = wire_of(r);
        std::ofstream(std::string(VORN_SOURCE_DIR) + "/tests/fuzz/corpus/" + sub + "/valid-" + name,
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    RT_Request watch("S1", "A");
    watch.get_rep()->tag = 7;
    save("request", "watch", watch);
    // A null auth pointer stores an empty token, which the seed's token length will show.
    RT_Request snap("ZBV1", "VOD.L", true, RT_Request::SYMBOL_TYPE_NATIVE, "opts", nullptr);
    snap.get_rep()->tag = 123456;
    save("request", "snapshot", snap);
    // A cancel with every text empty, so only tag, type and zero lengths are written.
    RT_Request cancel(RT_Request::REQUEST_TYPE_CANCEL, "", "", "", "");
    cancel.get_rep()->tag = 9;
    save("request", "cancel", cancel);
    RT_Request login(RT_Request::REQUEST_TYPE_LOGIN, "LOGIN", "0123abcd", "KZB Linux C++ 5.2.2.3",
                     "t0k3n");
    login.get_rep()->tag = 3;
    save("request", "login", login);

    RT_Request two;
    two.set_key("A,B");
    two.get_rep()->tags = {3, 4};
    save("request_ext", "two-keys", two);
    // Five comma-separated keys with five tags produce an extended-form seed.
    RT_Request many("ZBV1", "IBM.N,VOD.L,MSFT.O,BARC.L,SAP.DE", false,
                    RT_Request::SYMBOL_TYPE_NATIVE, "o", "tok");
    many.get_rep()->tags = {10, 11, 12, 13, 14};
    save("request_ext", "five-keys", many);
}
