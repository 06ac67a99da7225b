// HttpUrl composition and HttpHeader2: exact size accounting, ordering,
// case-insensitive lookup, incremental parsing and the refusal of header
// lines that could inject further lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "vorn/HttpHeader2.h"
#include "vorn/Logger.h"
#include "vorn/detail/HttpUrl.h"

using namespace ZBV;
using vorn_test::StderrCapture;

namespace {

std::string serialized(const HttpHeader2& h) {
    std::vector<char> buf(h.serialize_size());
    // Preset to a value that serialize would not write, so a call that leaves it untouched fails
    // the check two lines below.
    size_t written = 12345;
    // The buffer is exactly serialize_size() bytes, so the size must cover the text plus its
    // terminator: written counts the text only and the byte at buf[written] must be the NUL.
    EXPECT_EQ(0, h.serialize(buf.data(), &written));
    EXPECT_EQ(h.serialize_size() - 1, written);
    EXPECT_EQ('\0', buf[written]);
    return std::string(buf.data(), written);
}

// The size the header must report, computed from its entries.
size_t expected_size(const HttpHeader2& h) {
    // Starts at 1 for the terminating NUL. Each entry adds 4 for ": " and "\r\n", so Host/h gives
    // 1 + 4 + 1 + 4 = 10, the figure SetKeepsFirstSpellingAndPosition checks.
    size_t n = 1;
    for (const auto& entry : h) n += entry.first.size() + entry.second.size() + 4;
    return n;
}

// Copies the entries in iteration order, so comparisons see both the contents and the order of
// names and values.
std::vector<std::pair<std::string, std::string>> entries(const HttpHeader2& h) {
    return std::vector<std::pair<std::string, std::string>>(h.begin(), h.end());
}

} // namespace

// ---------------------------------------------------------------- HttpUrl

TEST(HttpUrl, TextIsRebuiltFromItsParts) {
    // A default URL prints as "/" and is not absolute.
    HttpUrl url;
    EXPECT_EQ("/", url.to_string());
    EXPECT_FALSE(url.absolute());
    url.protocol("http");
    EXPECT_EQ("/", url.to_string()) << "a protocol without a host is not absolute";
    url.host("h");
    EXPECT_TRUE(url.absolute());
    EXPECT_EQ("http://h/", url.to_string());
    // A path given without a leading slash gains one: "a" reads back as "/a".
    url.path("a").query("x=1").fragment("f");
    EXPECT_EQ("/a", url.path());
    EXPECT_EQ("http://h/a?x=1#f", url.to_string());
    // Empty query and fragment drop their "?" and "#" separators entirely.
    url.query("").fragment("");
    EXPECT_EQ("http://h/a", url.to_string());
    // An empty path reads back as "/", never as "".
    url.path("");
    EXPECT_EQ("/", url.path());
    // The host may carry a port, and a path that already starts with "/" is kept as given.
    url.protocol("https").host("h:443").path("/a").query("x=1");
    EXPECT_EQ("https://h:443/a?x=1", url.to_string());
    url.clear();
    EXPECT_EQ("/", url.to_string());
    EXPECT_EQ("", url.protocol());
    EXPECT_EQ("", url.host());
    EXPECT_EQ("", url.query());
}

TEST(HttpUrl, ResetSplitsAndDropsCredentials) {
    // Each case pairs an input with the expected parts and the rebuilt text. The cases show that
    // the path keeps its percent escapes while host and fragment come back decoded, and that user
    // and password are dropped.
    struct Case {
        const char* in;
        const char* protocol;
        const char* host;
        const char* path;
        const char* query;
        const char* fragment;
        const char* text;
    } cases[] = {
        {"http://user:pw@h:80/p%20q?x=1#f%21", "http", "h:80", "/p%20q", "x=1", "f!",
         "http://h:80/p%20q?x=1#f!"},
        {"https://h", "https", "h", "/", "", "", "https://h/"},
        {"/only/path?a=b", "", "", "/only/path", "a=b", "", "/only/path?a=b"},
        {"relative", "", "", "/relative", "", "", "/relative"},
        {"", "", "", "/", "", "", "/"},
        {"http://h%41:1/x", "http", "hA:1", "/x", "", "", "http://hA:1/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        HttpUrl url;
        url.reset(c.in);
        EXPECT_EQ(c.protocol, url.protocol());
        EXPECT_EQ(c.host, url.host());
        EXPECT_EQ(c.path, url.path());
        EXPECT_EQ(c.query, url.query());
        EXPECT_EQ(c.fragment, url.fragment());
        EXPECT_EQ(c.text, url.to_string());
        // The password must not survive anywhere in the rebuilt text, not just in the host.
        EXPECT_EQ(std::string::npos, url.to_string().find("pw"));
        // The string constructor must split the text exactly as reset does.
        EXPECT_EQ(c.text, HttpUrl(c.in).to_string());
    }
}

// ---------------------------------------------------------------- HttpHeader2

TEST(HttpHeader2, EmptyHeader) {
    // An empty header still needs 1 byte for the terminator. A missing name yields "" from the
    // plain get and the caller's default from the typed get.
    HttpHeader2 h;
    EXPECT_EQ(1u, h.serialize_size());
    EXPECT_EQ("", serialized(h));
    EXPECT_FALSE(h.exists("x"));
    EXPECT_EQ("", h.get("x"));
    EXPECT_EQ(7, h.get("x", 7));
}

// The name is matched case-insensitively. A later set with another spelling replaces the value but
// keeps "Host" and its first position. "Host: xyz\r\n" is 11 bytes plus the NUL, giving 12, and
// "Accept: x\r\n" adds 11.
TEST(HttpHeader2, SetKeepsFirstSpellingAndPosition) {
    HttpHeader2 h;
    h.set("Host", "h");
    EXPECT_EQ(10u, h.serialize_size());
    EXPECT_EQ("Host: h\r\n", serialized(h));
    h.set("host", "xyz");
    EXPECT_EQ(12u, h.serialize_size());
    EXPECT_EQ("Host: xyz\r\n", serialized(h));
    h.set("Accept", "x");
    h.set("HOST", "xyz");
    EXPECT_EQ(12u + 11u, h.serialize_size());
    EXPECT_EQ("Host: xyz\r\nAccept: x\r\n", serialized(h));
    EXPECT_EQ("xyz", h.get("HOST"));
    EXPECT_TRUE(h.exists("hOsT"));
}

// Appending to an existing name, in any spelling, joins the values with "," under the first
// spelling. String and integer values are both accepted.
TEST(HttpHeader2, AppendJoinsValuesWithComma) {
    HttpHeader2 h;
    h.append("Accept", "a");
    h.append("ACCEPT", std::string("b"));
    h.append("Accept", 3);
    EXPECT_EQ("Accept: a,b,3\r\n", serialized(h));
    EXPECT_EQ(expected_size(h), h.serialize_size());
}

// Any sequence of set, append and erase keeps the maintained size exact.
TEST(HttpHeader2, SizeStaysExactOverMixedOperations) {
    // Traced, the table ends with only "A: back". A was erased earlier, so the final append to A
    // creates a fresh entry after Content-Length, which is then erased too.
    enum Op { SET, APPEND, ERASE };
    struct Step {
        Op op;
        const char* name;
        const char* value;
    } steps[] = {
        {SET, "A", "1"},        {APPEND, "a", "22"},
        {SET, "B", ""},         {APPEND, "b", ""},
        {ERASE, "nothing", ""}, {SET, "a", "longer value"},
        {ERASE, "A", ""},       {APPEND, "C", "x y"},
        {SET, "c", "z"},        {ERASE, "b", ""},
        {ERASE, "c", ""},       {SET, "Content-Length", "12"},
        {APPEND, "A", "back"},  {ERASE, "content-length", ""},
    };
    HttpHeader2 h;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name) + "=" + s.value);
        switch (s.op) {
        case SET:
            h.set(s.name, s.value);
            break;
        case APPEND:
            h.append(s.name, s.value);
            break;
        case ERASE:
            h.erase(s.name);
            break;
        }
        EXPECT_EQ(expected_size(h), h.serialize_size());
        // The length of the serialized text must equal the maintained size less the terminator
        // after every step.
        EXPECT_EQ(h.serialize_size() - 1, serialized(h).size());
    }
    EXPECT_EQ("A: back\r\n", serialized(h));
}

// Erasing a missing name changes nothing. Erasing "Drop"/"value" removes 4 + 5 + 4 = 13 bytes.
TEST(HttpHeader2, EraseRemovesExactlyItsShare) {
    HttpHeader2 h;
    h.set("Keep", "1").set("Drop", "value");
    const size_t before = h.serialize_size();
    h.erase("absent");
    EXPECT_EQ(before, h.serialize_size());
    h.erase("DROP");
    EXPECT_EQ(before - (4 + 5 + 4), h.serialize_size());
    EXPECT_FALSE(h.exists("Drop"));
    h.set("Drop", "again");
    EXPECT_EQ("Keep: 1\r\nDrop: again\r\n", serialized(h)) << "a re-added header goes last";
    h.clear();
    EXPECT_EQ(1u, h.serialize_size());
    EXPECT_FALSE(h.exists("Keep"));
}

// The pointer overload reports presence through its bool result. The default overload returns the
// default only when the name is missing, and returns 0 for text that is no number.
TEST(HttpHeader2, TypedGet) {
    HttpHeader2 h;
    h.set("Content-Length", 42).set("Text", "abc");
    unsigned long len = 0;
    EXPECT_TRUE(h.get("content-length", &len));
    EXPECT_EQ(42u, len);
    EXPECT_EQ(42, h.get("Content-Length", -1));
    EXPECT_EQ(-1, h.get("Missing", -1));
    EXPECT_EQ(0, h.get("Text", -1)) << "text that is no number reads as 0";
    std::string s;
    EXPECT_TRUE(h.get("TEXT", &s));
    EXPECT_EQ("abc", s);
    EXPECT_FALSE(h.get("Missing", &s));
    // A failed lookup leaves the output string as it was.
    EXPECT_EQ("abc", s);
}

// Copies own their index: lookups on a copy must not reach the original's list.
TEST(HttpHeader2, CopiesAreIndependent) {
    HttpHeader2 copy;
    {
        // The original is destroyed at the closing brace, before the copy is modified and read
        // below.
        HttpHeader2 original;
        original.set("A", "1").set("B", "2");
        HttpHeader2 constructed(original);
        copy = original;
        original.set("A", "changed");
        EXPECT_EQ("1", constructed.get("a"));
    }
    copy.set("a", "3");
    copy.erase("b");
    EXPECT_EQ("A: 3\r\n", serialized(copy));
    const HttpHeader2& alias = copy;
    // Self-assignment through a const alias must leave the entries and the size intact.
    copy = alias; // self-assignment changes nothing
    EXPECT_EQ("3", copy.get("A"));
    EXPECT_EQ(expected_size(copy), copy.serialize_size());
}

TEST(HttpHeader2, DeserializeTable) {
    // rc 0 means the blank line was reached, and consumed then includes it: 6 + 8 + 2 = 16 in the
    // first case. rc 1 means more text is needed, with consumed stopping after the last complete
    // line. rc -1 means a line has no colon. Blanks after the colon are stripped, but trailing
    // blanks and a blank before the colon stay.
    struct Case {
        const char* text;
        int rc;
        size_t consumed;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"A: 1\r\nB:  2 \r\n\r\nbody", 0, 16, {{"A", "1"}, {"B", "2 "}}},
        {"A: 1\r\nB: 2", 1, 6, {{"A", "1"}}},
        {"A 1\r\n\r\n", -1, 0, {}},
        {"X: a\r\nx: b\r\n\r\n", 0, 14, {{"X", "a,b"}}},
        {"\r\n", 0, 2, {}},
        {"", 1, 0, {}},
        {"E:\r\nF:   \r\n\r\n", 0, 13, {{"E", ""}, {"F", ""}}},
        {"N : v\r\n\r\n", 0, 9, {{"N ", "v"}}},
        {"A: 1\r\nbad\r\n\r\n", -1, 6, {{"A", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StderrCapture log;
        HttpHeader2 h;
        // Preset to 999 so that every case must write consumed, including 0 for the malformed
        // first line.
        size_t consumed = 999;
        EXPECT_EQ(c.rc, h.deserialize(c.text, &consumed));
        EXPECT_EQ(c.consumed, consumed);
        EXPECT_EQ(c.headers, entries(h));
        EXPECT_EQ(expected_size(h), h.serialize_size());
        const bool logged = log.text().find("Cannot deserialize HttpHeader2. Malformed header.") !=
                            std::string::npos;
        // The malformed-header log line appears exactly for rc -1. A short input returning 1 must
        // stay silent.
        EXPECT_EQ(c.rc == -1, logged);
    }
}

// A caller feeding text in pieces (re-passing what was not consumed) ends up
// with the same header as one parse, wherever the text is cut.
TEST(HttpHeader2, DeserializeInPieces) {
    const std::string text = "Host: h\r\nAccept: a\r\nX-Long:   some value  \r\naccept: b\r\n\r\n";
    HttpHeader2 whole;
    size_t consumed = 0;
    ASSERT_EQ(0, whole.deserialize(text.c_str(), &consumed));
    ASSERT_EQ(text.size(), consumed);
    // Cuts run from 0, an empty first piece, up to the full text. When the first call returns 1,
    // the unconsumed tail is kept, the rest is appended, and the same header parses again.
    // "accept: b" must merge into Accept whichever call sees it.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        HttpHeader2 h;
        std::string pending = text.substr(0, cut);
        int rc = h.deserialize(pending.c_str(), &consumed);
        if (rc == 1) {
            pending.erase(0, consumed);
            pending += text.substr(cut);
            rc = h.deserialize(pending.c_str(), &consumed);
        }
        EXPECT_EQ(0, rc);
        EXPECT_EQ(entries(whole), entries(h));
        EXPECT_EQ(whole.serialize_size(), h.serialize_size());
    }
}

// A CR, LF or NUL in a name or value (a percent-decoded password, say) must
// never reach the wire as a line of its own.
TEST(HttpHeader2, LineBreakersAreRefusedWhenSerializing) {
    // Names and values carrying CR, LF or NUL, an empty name, and a name with a colon. The NUL
    // case is built with an explicit length so the byte survives in the string.
    struct Case {
        std::string name;
        std::string value;
    } cases[] = {
        {"X-Zbv-Password", "pw\r\nX-Evil: 1"},
        {"X-Zbv-Username", "user\nX-Evil: 1"},
        {"X-Zbv-Serial", std::string("1\0X", 3)},
        {"X-Evil\r\nA", "v"},
        {"", "v"},
        {"A:B", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "|" + c.value);
        HttpHeader2 h;
        h.set("Good", "1");
        // set accepts the bad entry; only valid() and serialize refuse it.
        h.set(c.name, c.value);
        EXPECT_FALSE(h.valid());
        StderrCapture log;
        // Filled with 'Z' so the check below shows serialize actually wrote a terminator at the
        // start, emitting nothing of the good entry either.
        std::vector<char> buf(h.serialize_size(), 'Z');
        size_t written = 99;
        EXPECT_EQ(-1, h.serialize(buf.data(), &written));
        EXPECT_EQ(0u, written);
        EXPECT_EQ('\0', buf[0]);
        EXPECT_NE(std::string::npos, log.text().find("Cannot serialize HttpHeader2."));
    }
    HttpHeader2 fine;
    // Tabs and blanks inside a value do not make the header invalid.
    fine.set("Name", "tab\tand blanks ok");
    EXPECT_TRUE(fine.valid());
}

TEST(HttpHeader2, PrintingMasksSecrets) {
    HttpHeader2 h;
    h.set("X-Zbv-Username", "alice")
        .set("X-Zbv-Password", "hunter2")
        .set("X-Zbv-Auth-Token", "tok123")
        .set("X-Velqon-Auth-Token", "tok456")
        .set("X-Zbv-ZbvSessionId", "sess789")
        .set("Cookie", "c=1")
        .set("Set-Cookie", "d=2")
        .set("Authorization", "Basic abc");
    // Streaming prints each entry as "name: value" followed by "\n". Values of the listed secret
    // headers are masked, and the password is shown as "*****", while the username stays visible.
    std::ostringstream os;
    os << h;
    const std::string text = os.str();
    EXPECT_NE(std::string::npos, text.find("X-Zbv-Username: alice\n"));
    for (const char* secret : {"hunter2", "tok123", "tok456", "sess789", "c=1", "d=2", "abc"})
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    EXPECT_NE(std::string::npos, text.find("X-Zbv-Password: *****\n"));

    const std::string raw = "GET / HTTP/1.1\r\nCookie: c=1\r\nX-Zbv-Password:hunter2\r\nA: b\r\n";
    // Masking raw text keeps its length unchanged. It masks values whether or not a blank follows
    // the colon, and leaves the request line and other headers untouched.
    const std::string masked = HttpHeader2::mask_secrets(raw.data(), raw.size());
    EXPECT_EQ(raw.size(), masked.size());
    EXPECT_EQ(std::string::npos, masked.find("hunter2"));
    EXPECT_EQ(std::string::npos, masked.find("c=1"));
    EXPECT_NE(std::string::npos, masked.find("A: b\r\n"));
    EXPECT_NE(std::string::npos, masked.find("GET / HTTP/1.1\r\n"));
}
