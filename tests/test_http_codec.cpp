// The HTTP/1.x text codec: request and response serialization, incremental
// parsing, limits and the refusal of malformed or hostile input.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"

using namespace ZBV;
using vorn_test::StderrCapture;

namespace {

// Outcome of one serialize call: rc is the codec's return code, and text holds the produced bytes
// only when rc is 0, so it stays empty on failure.
struct Serialized {
    int rc;
    std::string text;
};

// Serializes into a buffer sized from approx_serialize_size and also checks the codec's own rules:
// the estimate must cover the text plus its NUL, the NUL must be written right after the text, and
// a failing call must report zero bytes written.
Serialized serialize(const HttpRequest2& req, bool for_proxy) {
    const size_t room = req.approx_serialize_size();
    // The 64 spare bytes keep an output that exceeds the estimate inside the vector, where
    // EXPECT_LE reports it. The non-zero filler means a NUL found at buf[written] can only have
    // come from serialize.
    std::vector<char> buf(room + 64, '\x7f');
    // The value 999 is chosen so that a failure path which forgets to reset the count to 0 is
    // caught by the check below.
    size_t written = 999;
    Serialized out;
    out.rc = req.serialize(buf.data(), &written, for_proxy);
    if (out.rc == 0) {
        // The + 1 counts the terminating NUL. For GET /x with host h, the text is 47 bytes, and 48
        // fits the estimate of 75.
        EXPECT_LE(written + 1, room) << "approx_serialize_size must bound the output";
        EXPECT_EQ('\0', buf[written]);
        out.text.assign(buf.data(), written);
    } else {
        EXPECT_EQ(0u, written);
    }
    return out;
}

// The same checks as the request overload. A response has no proxy form, so there is no flag.
Serialized serialize(const HttpResponse2& rsp) {
    const size_t room = rsp.approx_serialize_size();
    std::vector<char> buf(room + 64, '\x7f');
    size_t written = 999;
    Serialized out;
    out.rc = rsp.serialize(buf.data(), &written);
    if (out.rc == 0) {
        EXPECT_LE(written + 1, room);
        EXPECT_EQ('\0', buf[written]);
        out.text.assign(buf.data(), written);
    } else {
        EXPECT_EQ(0u, written);
    }
    return out;
}

// Builds the body with an explicit length so that embedded NUL bytes survive, as the round-trip
// test needs for "payload\0bytes".
std::string body_of(const HttpRequest2& r) {
    return std::string(static_cast<const char*>(r.content()), r.content_size());
}
std::string body_of(const HttpResponse2& r) {
    return std::string(static_cast<const char*>(r.content()), r.content_size());
}

// Feeds text the way a socket reader would: bytes arrive in pieces, what was
// consumed is dropped, the rest is passed again with the next piece.
template <class Message, class Parse>
int feed_in_pieces(Message& msg, const std::string& text, size_t cut, Parse parse) {
    // pending holds bytes that were offered to the parser but not yet consumed. It is what a
    // reader would keep between socket reads.
    std::string pending;
    // It starts at 1, the "needs more input" code, so an empty feed reports an incomplete message.
    int rc = 1;
    // The split is at byte cut. A cut of 0 makes the first piece empty, and a cut of text.size()
    // makes the second piece empty; the parser must handle both.
    const std::string pieces[] = {text.substr(0, cut), text.substr(cut)};
    for (const std::string& piece : pieces) {
        pending += piece;
        size_t consumed = 0;
        // Each call sees every unconsumed byte, so a parser that consumed nothing (for example a
        // header still without its empty line) gets the same bytes again plus the new piece.
        rc = parse(msg, pending, &consumed);
        EXPECT_LE(consumed, pending.size());
        // Dropping the consumed prefix means the next call starts at the first unparsed byte.
        // Without it, header bytes would be parsed twice.
        pending.erase(0, consumed);
        // A result of 0 means the message is complete, and a negative result means an error. A
        // positive result means more input is needed, so the loop goes on to the next piece.
        if (rc <= 0) break;
    }
    return rc;
}

// Adapter so feed_in_pieces can call the request parser with the same signature as the response
// parser.
int parse_request(HttpRequest2& r, const std::string& s, size_t* consumed) {
    return r.deserialize(s.c_str(), s.size(), consumed);
}
// Passes true so the response parser also reads the body rather than stopping after the header.
int parse_response(HttpResponse2& r, const std::string& s, size_t* consumed) {
    return r.deserialize(s.c_str(), s.size(), consumed, true);
}

} // namespace

// ---------------------------------------------------------------- enumerations

TEST(HttpConstants, NamesAndValues) {
    // The table is indexed by the enum's numeric value. Index 0 is the undefined method, whose
    // name is empty and has length 0.
    const char* names[] = {"",       "GET",     "POST", "HEAD", "CONNECT",
                           "DELETE", "OPTIONS", "PUT",  "TRACE"};
    // The loop runs from 0 through 8, so it covers the undefined value as well as each named
    // method through TRACE.
    for (int m = 0; m <= 8; ++m) {
        EXPECT_STREQ(names[m], http_method_name(static_cast<HttpMethod>(m)));
        EXPECT_EQ(std::strlen(names[m]), http_method_name_len(static_cast<HttpMethod>(m)));
    }
    EXPECT_STREQ("HTTP/1.0", http_version_name(HTTPVERSION_10));
    EXPECT_STREQ("HTTP/1.1", http_version_name(HTTPVERSION_11));
    EXPECT_EQ(404, HTTPSTATUS_NOT_FOUND);
    EXPECT_EQ(505, HTTPSTATUS_VERSION_NOT_SUPPORTED);
    // Pins the enum to 4 bytes.
    EXPECT_EQ(4u, sizeof(HttpStatus));
}

// ---------------------------------------------------------------- request serialization

TEST(HttpRequest2, GetWithHostGivesFourLines) {
    // HTTP/1.1 with a URL host but no Host header. The serializer adds both the Host line and
    // Content-Length: 0, even though the body is empty.
    HttpRequest2 req;
    req.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    req.url().host("h").path("/x");
    // The estimate is 75 while the actual text is 47 bytes. The estimate only has to bound the
    // output, not match it.
    EXPECT_EQ(75u, req.approx_serialize_size());
    Serialized s = serialize(req, false);
    ASSERT_EQ(0, s.rc);
    EXPECT_EQ("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", s.text);
    EXPECT_EQ(47u, s.text.size());
}

TEST(HttpRequest2, SerializationTable) {
    struct Case {
        const char* what;
        HttpMethod method;
        HttpVersion version;
        const char* host;
        const char* path;
        const char* query;
        const char* fragment;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool for_proxy;
        int rc;
        // For failure cases, a substring match against the captured stderr is enough, so some
        // entries hold only part of the logged line.
        std::string expect; // whole text, or the logged line on failure
    } cases[] = {
        {"1.0 adds no Host",
         HTTPMETHOD_GET,
         HTTPVERSION_10,
         "h",
         "/x",
         "",
         "",
         {},
         "",
         false,
         0,
         "GET /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
        {"explicit Host kept",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "h",
         "/x",
         "",
         "",
         {{"host", "o"}},
         "",
         false,
         0,
         "GET /x HTTP/1.1\r\nhost: o\r\nContent-Length: 0\r\n\r\n"},
        {"no host",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "",
         "/x",
         "",
         "",
         {},
         "",
         false,
         -1,
         "Cannot serialize HttpRequest2. No host info provided.\n"},
        {"explicit Host needs no URL host",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "",
         "/",
         "",
         "",
         {{"Host", "o"}},
         "",
         false,
         0,
         "GET / HTTP/1.1\r\nHost: o\r\nContent-Length: 0\r\n\r\n"},
        {"length mismatch",
         HTTPMETHOD_PUT,
         HTTPVERSION_11,
         "h",
         "/",
         "",
         "",
         {{"Content-Length", "5"}},
         "abc",
         false,
         -1,
         "Cannot serialize HttpRequest2. Content-Length does not equal given content size. "
         "Content-Length = 5, given content size = 3\n"},
        {"length not a number",
         HTTPMETHOD_PUT,
         HTTPVERSION_11,
         "h",
         "/",
         "",
         "",
         {{"Content-Length", "3x"}},
         "abc",
         false,
         -1,
         "Content-Length = 3x, given content size = 3"},
        {"length matching",
         HTTPMETHOD_PUT,
         HTTPVERSION_11,
         "h",
         "/",
         "",
         "",
         {{"Content-Length", "3"}},
         "abc",
         false,
         0,
         "PUT / HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nabc"},
        {"POST query moves",
         HTTPMETHOD_POST,
         HTTPVERSION_11,
         "h",
         "/p",
         "a=1",
         "",
         {},
         "",
         false,
         0,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na=1"},
        {"POST with body keeps query",
         HTTPMETHOD_POST,
         HTTPVERSION_11,
         "h",
         "/p",
         "a=1",
         "",
         {},
         "xy",
         false,
         0,
         "POST /p?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy"},
        {"POST with explicit length keeps query",
         HTTPMETHOD_POST,
         HTTPVERSION_11,
         "h",
         "/p",
         "a=1",
         "",
         {{"Content-Length", "0"}},
         "",
         false,
         0,
         "POST /p?a=1 HTTP/1.1\r\nContent-Length: 0\r\nHost: h\r\n\r\n"},
        {"GET keeps query and fragment",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "h",
         "/g",
         "q=2",
         "f",
         {},
         "",
         false,
         0,
         "GET /g?q=2#f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {"proxy form",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "h",
         "/x",
         "",
         "",
         {},
         "",
         true,
         0,
         "GET http://h/x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {"proxy without host",
         HTTPMETHOD_GET,
         HTTPVERSION_10,
         "",
         "/x",
         "",
         "",
         {},
         "",
         true,
         -1,
         "Cannot serialize HttpRequest2 for proxy. Full url not given\n"},
        {"no method",
         HTTPMETHOD_UNDEFINED,
         HTTPVERSION_11,
         "h",
         "/",
         "",
         "",
         {},
         "",
         false,
         -1,
         "Cannot serialize HttpRequest2. Method has not been set.\n"},
        {"no version",
         HTTPMETHOD_HEAD,
         HTTPVERSION_UNDEFINED,
         "h",
         "/",
         "",
         "",
         {},
         "",
         false,
         -1,
         "Cannot serialize HttpRequest2. Version has not been set.\n"},
        {"header injection",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "h",
         "/",
         "",
         "",
         {{"X-Zbv-Password", "pw\r\nX-Evil: 1"}},
         "",
         false,
         -1,
         "Cannot serialize HttpRequest2. Header or URL holds CR, LF or NUL.\n"},
        {"path injection",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "h",
         "/x HTTP/1.1\r\nX-Evil: 1\r\n",
         "",
         "",
         {},
         "",
         false,
         -1,
         "Header or URL holds CR, LF or NUL."},
        {"host injection",
         HTTPMETHOD_GET,
         HTTPVERSION_11,
         "h\r\nX-Evil: 1",
         "/",
         "",
         "",
         {},
         "",
         false,
         -1,
         "Header or URL holds CR, LF or NUL."},
    };
    for (const Case& c : cases) {
        // The case name appears in any failure message, since many cases share the same
        // expectations.
        SCOPED_TRACE(c.what);
        HttpRequest2 req;
        req.method(c.method).version(c.version);
        req.url().host(c.host).path(c.path).query(c.query).fragment(c.fragment);
        // Headers are set before the body, so the length-mismatch cases compare a preset
        // Content-Length with the body given next.
        for (const auto& h : c.headers) req.header().set(h.first, h.second);
        // Empty bodies are passed with size 0, so each case sets content the same way.
        req.set_content(c.body.data(), c.body.size());
        // Capture begins after setup, so only what serialize logs is checked.
        StderrCapture log;
        Serialized s = serialize(req, c.for_proxy);
        EXPECT_EQ(c.rc, s.rc);
        if (c.rc == 0)
            EXPECT_EQ(c.expect, s.text);
        else
            EXPECT_TRUE(log.has(c.expect)) << log.text();
        // Applies to every case. A failed call returns empty text, so this mainly guards the
        // successful cases against an injected header appearing in the output.
        EXPECT_EQ(std::string::npos, s.text.find("X-Evil"));
    }
}

// A parsed request whose authority decodes to CR or LF must not put them
// into the Host line it would add.
TEST(HttpRequest2, DecodedHostCannotInjectLines) {
    HttpRequest2 req;
    // The authority after // is percent-decoded, so %0d%0a becomes CR LF and %20 becomes a space
    // inside the host.
    const std::string text = "GET //h%0d%0aX-Evil:%201/x HTTP/1.1\r\n\r\n";
    size_t consumed = 0;
    // Parsing accepts the decoded host. The refusal has to happen later, when serialize would copy
    // that host into the Host line it adds.
    ASSERT_EQ(0, req.deserialize(text.c_str(), text.size(), &consumed));
    EXPECT_EQ("h\r\nX-Evil: 1", req.url().host());
    StderrCapture log;
    Serialized s = serialize(req, false);
    EXPECT_EQ(-1, s.rc);
    EXPECT_TRUE(log.has("Header or URL holds CR, LF or NUL.")) << log.text();
}

// Checks the request line for each named method, from GET through TRACE.
TEST(HttpRequest2, EveryMethodNameAndPartialLength) {
    for (int m = HTTPMETHOD_GET; m <= HTTPMETHOD_TRACE; ++m) {
        HttpRequest2 req;
        // The method is changed twice, so the request line must follow the last name set.
        req.method(HTTPMETHOD_TRACE); // change twice: the fixed part follows the last name
        // HTTP/1.0 is used so that no Host line is needed; the URL has only a path.
        req.method(static_cast<HttpMethod>(m)).version(HTTPVERSION_10);
        req.url().path("/");
        Serialized s = serialize(req, false);
        ASSERT_EQ(0, s.rc);
        // Compares only the request line, up to and including the first CRLF, so the rest of the
        // message does not matter here.
        EXPECT_EQ(std::string(http_method_name(static_cast<HttpMethod>(m))) + " / HTTP/1.0\r\n",
                  s.text.substr(0, s.text.find("\r\n") + 2));
    }
}

// After clear, every message field is back to unset, but the configured header length limit is
// kept.
TEST(HttpRequest2, ClearKeepsMaxHeaderLen) {
    HttpRequest2 req;
    req.max_header_len(100);
    req.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    req.url().host("h").path("/a");
    req.header().set("A", "b");
    req.set_content("xyz", 3);
    req.clear();
    EXPECT_EQ(HTTPMETHOD_UNDEFINED, req.method());
    EXPECT_EQ(HTTPVERSION_UNDEFINED, req.version());
    // A cleared URL prints as "/", the same value a failed parse leaves behind in the parse table.
    EXPECT_EQ("/", req.url().to_string());
    // An empty header reports a serialize size of 1. The same value appears after a parse that
    // fails on Content-Length.
    EXPECT_EQ(1u, req.header().serialize_size());
    EXPECT_EQ(0u, req.content_size());
    EXPECT_EQ(100u, req.max_header_len());
    // The estimate for a cleared request must come out at exactly 62.
    EXPECT_EQ(46u + 14u + 1u + 1u, req.approx_serialize_size());
}

// Printing is for logs: it writes the absolute URL and ends lines with a plain newline rather than
// CRLF.
TEST(HttpRequest2, PrintingMasksSecretHeaders) {
    HttpRequest2 req;
    req.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    req.url().host("h").path("/LunorTokenAuth/getToken");
    req.header().append("X-Zbv-Username", "alice").append("X-Zbv-Password", "hunter2");
    std::ostringstream os;
    os << req;
    EXPECT_NE(std::string::npos, os.str().find("GET http://h/LunorTokenAuth/getToken HTTP/1.1\n"));
    EXPECT_NE(std::string::npos, os.str().find("X-Zbv-Username: alice\n"));
    // The password value must not appear in the printed text, while the username header is printed
    // in full.
    EXPECT_EQ(std::string::npos, os.str().find("hunter2"));
    std::ostringstream empty;
    // A request with no method and no version must still print, and the first line starts with
    // this placeholder text.
    empty << HttpRequest2().method(HTTPMETHOD_UNDEFINED);
    EXPECT_EQ(0u, empty.str().find("NO METHOD / NO VERSION\n")) << empty.str();
}

// ---------------------------------------------------------------- request parsing

TEST(HttpRequest2, ParseTable) {
    struct Case {
        std::string text;
        int rc;
        size_t consumed;
        HttpMethod method;
        HttpVersion version;
        std::string url;
        std::string body;
        std::string log;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", 1, 40, HTTPMETHOD_GET, HTTPVERSION_11,
         "/a", "ab", ""},
        {"\r\n  POST /p?x=1 HTTP/1.0\r\nContent-Length: 2\r\n\r\nxyEXTRA", 0, 49, HTTPMETHOD_POST,
         HTTPVERSION_10, "/p?x=1", "xy", ""},
        {"GET http://h:1/a HTTP/1.1\r\n\r\n", 0, 29, HTTPMETHOD_GET, HTTPVERSION_11, "http://h:1/a",
         "", ""},
        {"GET /a HTTP/1\r\n\r\n", 0, 17, HTTPMETHOD_GET, HTTPVERSION_10, "/a", "", ""},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 0, 22, HTTPMETHOD_OPTIONS, HTTPVERSION_11, "/*", "", ""},
        {"GET /a HTTP/1.1\r\nHost: h", 1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "",
         ""},
        {"GET /a\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "",
         "Cannot deserialize HttpRequest2. Version not recognized."},
        {"GET /a HTTP/1.1 \r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "",
         "Cannot deserialize HttpRequest2. Version not recognized."},
        {"GET /a HTTP/2\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "",
         "Version not recognized."},
        {"get /a HTTP/1.1\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "",
         "Cannot deserialize HttpRequest2. Method not recognized."},
        {"GETX /a HTTP/1.1\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "",
         "Method not recognized."},
        {"GET\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "",
         "Cannot deserialize HttpRequest2. No URL found."},
        {"GET /a HTTP/1.1\r\nNoColon\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED,
         "/", "", "Cannot deserialize HttpRequest2. Bad Header."},
        {std::string("GET /a HTTP/1.1\r\nA: b\0c\r\n\r\n", 27), -1, 0, HTTPMETHOD_UNDEFINED,
         HTTPVERSION_UNDEFINED, "/", "", "Bad Header."},
        {"GET /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED,
         HTTPVERSION_UNDEFINED, "/", "", "Cannot deserialize HttpRequest2. Bad Content-Length."},
        {"GET /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED,
         HTTPVERSION_UNDEFINED, "/", "", "Bad Content-Length."},
        {"GET /a HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", -1, 0, HTTPMETHOD_UNDEFINED,
         HTTPVERSION_UNDEFINED, "/", "", "Bad Content-Length."},
        {"GET /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", -1, 0,
         HTTPMETHOD_UNDEFINED, HTTPVERSION_UNDEFINED, "/", "", "Bad Content-Length."},
        {"PUT /a HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nab", INT_MAX - 2, 49, HTTPMETHOD_PUT,
         HTTPVERSION_11, "/a", "ab", ""},
    };
    // Each case parses a fresh request in one call, with stderr captured around it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StderrCapture log;
        HttpRequest2 req;
        // The value 777 shows that deserialize writes consumed on every path, including the
        // failures, which expect 0.
        size_t consumed = 777;
        EXPECT_EQ(c.rc, req.deserialize(c.text.c_str(), c.text.size(), &consumed));
        EXPECT_EQ(c.consumed, consumed);
        EXPECT_EQ(c.method, req.method());
        EXPECT_EQ(c.version, req.version());
        EXPECT_EQ(c.url, req.url().to_string());
        EXPECT_EQ(c.body, body_of(req));
        // Cases without an expected log line must log nothing at all, so accepted input stays
        // quiet.
        if (c.log.empty())
            EXPECT_EQ("", log.text());
        else
            EXPECT_TRUE(log.has(c.log)) << log.text();
    }
}

// The body can arrive over several calls. Each later call passes only the new bytes, not the whole
// message again.
TEST(HttpRequest2, BodyArrivesInLaterCalls) {
    HttpRequest2 req;
    const std::string head = "GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nab";
    size_t consumed = 0;
    // Content-Length is 3 and only "ab" is present, so the call returns 1 (one byte missing) and
    // consumes all 40 bytes given.
    ASSERT_EQ(1, req.deserialize(head.c_str(), head.size(), &consumed));
    EXPECT_EQ(head.size(), consumed);
    // Only "c" completes the body, so consumed is 1 and "de" is left for whoever parses the next
    // message.
    ASSERT_EQ(0, req.deserialize("cde", 3, &consumed));
    EXPECT_EQ(1u, consumed) << "bytes beyond the body belong to the next message";
    EXPECT_EQ("abc", body_of(req));
    // The Content-Length header is kept as received after the body completes.
    EXPECT_EQ("3", req.header().get("Content-Length"));
}

// A bad Content-Length clears the whole header, including "A: 1", which was parsed before it.
TEST(HttpRequest2, BadContentLengthEmptiesHeader) {
    StderrCapture log;
    HttpRequest2 req;
    const std::string text = "GET / HTTP/1.1\r\nA: 1\r\nContent-Length: x\r\n\r\n";
    size_t consumed = 0;
    EXPECT_EQ(-1, req.deserialize(text.c_str(), text.size(), &consumed));
    EXPECT_FALSE(req.header().exists("A"));
    EXPECT_EQ(1u, req.header().serialize_size());
}

// Parsing cut at any byte offset gives the same message as one parse.
TEST(HttpRequest2, IncrementalParseMatchesWholeParse) {
    // The leading blanks, the duplicate X-A headers that differ only in case, and the body make
    // every cut point a different parser state.
    const std::string text =
        "  PUT /path/x?q=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 11\r\n\r\n"
        "hello world";
    HttpRequest2 whole;
    size_t consumed = 0;
    ASSERT_EQ(0, whole.deserialize(text.c_str(), text.size(), &consumed));
    ASSERT_EQ(text.size(), consumed);
    // Headers with the same name in any case are merged into one value, joined by a comma in
    // arrival order.
    EXPECT_EQ("1,2", whole.header().get("X-A"));
    // The cut runs from 0 through text.size() inclusive, so the ends, where one piece is empty,
    // are covered too.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        HttpRequest2 req;
        EXPECT_EQ(0, feed_in_pieces(req, text, cut, parse_request));
        EXPECT_EQ(whole.method(), req.method());
        EXPECT_EQ(whole.version(), req.version());
        EXPECT_EQ(whole.url().to_string(), req.url().to_string());
        // Lookup is case-insensitive, so "x-a" finds the merged value.
        EXPECT_EQ("1,2", req.header().get("x-a"));
        // Equal serialize sizes show that splitting the input neither adds nor loses headers.
        EXPECT_EQ(whole.header().serialize_size(), req.header().serialize_size());
        EXPECT_EQ("hello world", body_of(req));
    }
}

TEST(HttpRequest2, HeaderSizeLimits) {
    {
        StderrCapture log;
        HttpRequest2 req;
        // This header of over 9000 bytes never ends. It must still be rejected with "too large"
        // instead of waiting for more input.
        const std::string text = "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a');
        size_t consumed = 0;
        EXPECT_EQ(-1, req.deserialize(text.c_str(), text.size(), &consumed));
        EXPECT_TRUE(log.has("Cannot deserialize HttpRequest2. Header is too large."));
    }
    {
        StderrCapture log;
        HttpRequest2 req;
        // The same header, now terminated, is rejected with a different message, "too long".
        const std::string text = "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n";
        size_t consumed = 0;
        EXPECT_EQ(-1, req.deserialize(text.c_str(), text.size(), &consumed));
        EXPECT_TRUE(log.has("Cannot deserialize HttpRequest2. Header is too long."));
    }
    {
        HttpRequest2 req;
        // 8000 unterminated bytes are under the limit, so the parser asks for more input (rc 1)
        // instead of failing.
        const std::string text = "GET / HTTP/1.1\r\nX: " + std::string(8000, 'a');
        size_t consumed = 0;
        EXPECT_EQ(1, req.deserialize(text.c_str(), text.size(), &consumed));
    }
    {
        // Exactly at the limit (the empty line included) is still accepted.
        HttpRequest2 req;
        std::string text = "GET / HTTP/1.1\r\nX: ";
        // The prefix is 19 bytes, so 8192 - 19 - 4 = 8169 filler bytes, plus CRLF CRLF, makes
        // exactly 8192.
        text += std::string(8192 - text.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(8192u, text.size());
        size_t consumed = 0;
        EXPECT_EQ(0, req.deserialize(text.c_str(), text.size(), &consumed));
    }
}

// A parse error dumps the offending input to the log. Values of the password and cookie headers
// must not appear in that dump.
TEST(HttpRequest2, ErrorDumpMasksSecrets) {
    StderrCapture log;
    HttpRequest2 req;
    const std::string text =
        "GET / HTTP/1.1\r\nX-Zbv-Password: hunter2\r\nCookie: sid=s3cr3t\r\nBroken\r\n\r\n";
    size_t consumed = 0;
    EXPECT_EQ(-1, req.deserialize(text.c_str(), text.size(), &consumed));
    const std::string out = log.text();
    EXPECT_NE(std::string::npos, out.find("Bad Header."));
    EXPECT_EQ(std::string::npos, out.find("hunter2"));
    EXPECT_EQ(std::string::npos, out.find("s3cr3t"));
    EXPECT_EQ(std::string::npos, out.find("68 75 6e 74")) << "no hex of the password either";
}

// The chunk size 10 is hex for 16. After "secret-otp-key-1" (16 bytes) comes "XX" instead of CRLF,
// so the chunk is rejected.
TEST(HttpResponse2, BadChunkDumpLeavesBodyOut) {
    StderrCapture log;
    HttpResponse2 rsp;
    const std::string text =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "10\r\nsecret-otp-key-1XX0\r\n\r\n";
    size_t consumed = 0;
    EXPECT_EQ(-1, rsp.deserialize(text.c_str(), text.size(), &consumed, true));
    const std::string out = log.text();
    EXPECT_NE(std::string::npos, out.find("Cannot deserialize HttpResponse2. Bad chunk."));
    // The error log may describe the chunk but must not contain its data.
    EXPECT_EQ(std::string::npos, out.find("secret")) << out;
    EXPECT_EQ(std::string::npos, out.find("73 65 63 72")) << "no hex of the chunk data either";
}

// ---------------------------------------------------------------- response serialization

TEST(HttpResponse2, SerializationTable) {
    // Response cases. A body with no explicit length gets Content-Length added. With Connection:
    // close and an empty body, none is added. A status of 0 counts as unset. 1000 is refused. CR
    // or LF in a header value or in the reason fails the call.
    struct Case {
        const char* what;
        HttpVersion version;
        int status;
        const char* reason;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int rc;
        std::string expect;
    } cases[] = {
        {"plain",
         HTTPVERSION_11,
         200,
         "OK",
         {},
         "abc",
         0,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
        {"connection close",
         HTTPVERSION_10,
         404,
         "Not Found",
         {{"Connection", "close"}},
         "",
         0,
         "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n"},
        {"explicit length",
         HTTPVERSION_11,
         201,
         "Created",
         {{"Content-Length", "2"}},
         "xy",
         0,
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nxy"},
        {"length mismatch",
         HTTPVERSION_11,
         200,
         "OK",
         {{"Content-Length", "9"}},
         "xy",
         -1,
         "Cannot serialize HttpResponse2. Content-Length does not equal given content size. "
         "Content-Length = 9, given content size = 2\n"},
        {"no version",
         HTTPVERSION_UNDEFINED,
         200,
         "OK",
         {},
         "",
         -1,
         "Cannot serialize HttpResponse2. Version has not been set.\n"},
        {"no status",
         HTTPVERSION_11,
         0,
         "OK",
         {},
         "",
         -1,
         "Cannot serialize HttpResponse2. Status has not been set.\n"},
        {"no reason",
         HTTPVERSION_11,
         200,
         "",
         {},
         "",
         -1,
         "Cannot serialize HttpResponse2. Reason has not been set.\n"},
        {"status too large", HTTPVERSION_11, 1000, "Big", {}, "", -1, "Bad Status code."},
        {"cookie injection",
         HTTPVERSION_11,
         200,
         "OK",
         {{"Set-Cookie", "a\r\nX-Evil: 1"}},
         "",
         -1,
         "Header or reason holds CR, LF or NUL."},
        {"reason injection",
         HTTPVERSION_11,
         200,
         "OK\r\nX-Evil: 1",
         {},
         "",
         -1,
         "Header or reason holds CR, LF or NUL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse2 rsp;
        // The status is cast from int, so values outside the enum's named constants, such as 1000,
        // reach the serializer.
        rsp.version(c.version).status(static_cast<HttpStatus>(c.status)).reason(c.reason);
        for (const auto& h : c.headers) rsp.header().set(h.first, h.second);
        rsp.set_content(c.body.data(), c.body.size());
        StderrCapture log;
        Serialized s = serialize(rsp);
        EXPECT_EQ(c.rc, s.rc);
        if (c.rc == 0)
            EXPECT_EQ(c.expect, s.text);
        else
            EXPECT_TRUE(log.has(c.expect)) << log.text();
    }
}

// The version is never set, yet the parsed copy reports 1.1, so a new response starts at HTTP/1.1.
// The printing test also shows the defaults 200 and OK.
TEST(HttpResponse2, SerializeThenParseRoundTrips) {
    HttpResponse2 out;
    out.status(HTTPSTATUS_ACCEPTED).reason("Accepted for now");
    out.header().set("X-A", "1").set("Content-Type", "text/plain");
    // 13 bytes, including the embedded NUL, which must survive both serialization and parsing.
    out.set_content("payload\0bytes", 13);
    Serialized s = serialize(out);
    ASSERT_EQ(0, s.rc);
    HttpResponse2 in;
    size_t consumed = 0;
    EXPECT_EQ(0, in.deserialize(s.text.c_str(), s.text.size(), &consumed, true));
    EXPECT_EQ(s.text.size(), consumed);
    EXPECT_EQ(HTTPSTATUS_ACCEPTED, in.status());
    EXPECT_EQ("Accepted for now", in.reason());
    EXPECT_EQ(HTTPVERSION_11, in.version());
    EXPECT_EQ(std::string("payload\0bytes", 13), body_of(in));
    // Header lookup after parsing is case-insensitive, as it is for requests.
    EXPECT_EQ("text/plain", in.header().get("content-type"));
}

// ---------------------------------------------------------------- response parsing

TEST(HttpResponse2, ParseTable) {
    // Rules visible in the table. 304 ignores Content-Length. Without a length or chunking, the
    // body runs until close and rc stays 1. parse_body false stops after the header. A chunk is
    // consumed only once its data and trailing CRLF are all present: "3\r\nabc\r\n" is 8 bytes,
    // and the 4-byte chunk with "de" returns 2. The full chunked body "3\r\nabc\r\n0\r\n\r\n" is
    // 13 bytes. Only lowercase "chunked" counts as chunked encoding. Status must be 100 to 999.
    // Failed parses leave status 200 and reason OK untouched. Chunk errors consume only the
    // header.
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string what;
        std::string text;
        bool parse_body;
        int rc;
        size_t consumed;
        int status;
        std::string reason;
        std::string body;
        std::string log;
    } cases[] = {
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", true, 0, 27, 204, "No Content", "", ""},
        {"304 ignores a body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, 0,
         48, 304, "Not Modified", "", ""},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nxyz", true, 1, 22, 200, "OK", "xyz", ""},
        {"header only wanted", "HTTP/1.1 200 OK\r\n\r\nxyz", false, 0, 19, 200, "OK", "", ""},
        {"by length", "HTTP/1.0 200 Fine\r\nContent-Length: 5\r\n\r\nabc", true, 2, 43, 200, "Fine",
         "abc", ""},
        {"length with extra", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd", true, 0, 40, 200,
         "OK", "ab", ""},
        {"chunked", chunked_head + "3\r\nabc\r\n0\r\n\r\n", true, 0, chunked_head.size() + 13, 200,
         "OK", "abc", ""},
        {"chunked cut in data", chunked_head + "3\r\nab", true, 1, chunked_head.size(), 200, "OK",
         "", ""},
        {"chunked two, cut after first", chunked_head + "3\r\nabc\r\n4\r\nde", true, 2,
         chunked_head.size() + 8, 200, "OK", "abc", ""},
        {"chunked ext and trailer", chunked_head + "2;x=y\r\nab\r\n0\r\nT: v\r\n\r\n", true, 0,
         chunked_head.size() + 22, 200, "OK", "ab", ""},
        {"chunked last without end", chunked_head + "1\r\na\r\n0\r\n", true, 1,
         chunked_head.size() + 6, 200, "OK", "a", ""},
        {"chunked data without CRLF yet", chunked_head + "2\r\nab", true, 1, chunked_head.size(),
         200, "OK", "", ""},
        {"Chunked is not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\n",
         true, 1, 50, 200, "OK", "3\r\n", ""},
        {"no reason keeps previous", "HTTP/1.1 500\r\n\r\n", false, 0, 16, 500, "OK", "", ""},
        {"reason after blanks", "HTTP/1.1   404    Gone away \r\n\r\n", false, 0, 32, 404,
         "Gone away ", "", ""},
        {"version prefix", "HTTP/1 200 OK\r\n\r\n", false, 0, 17, 200, "OK", "", ""},
        {"status 99", "HTTP/1.1 99 Low\r\n\r\n", true, -1, 0, 200, "OK", "",
         "Cannot deserialize HttpResponse2. Bad Status code."},
        {"status 1000", "HTTP/1.1 1000 High\r\n\r\n", true, -1, 0, 200, "OK", "",
         "Bad Status code."},
        {"status overflow", "HTTP/1.1 99999999999999999999999 X\r\n\r\n", true, -1, 0, 200, "OK",
         "", "Bad Status code."},
        {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", true, -1, 0, 200, "OK", "",
         "Cannot deserialize HttpResponse2. Version not recognized."},
        {"bad header", "HTTP/1.1 200 OK\r\nA: 1\r\nnocolon\r\n\r\n", true, -1, 0, 200, "OK", "",
         "Cannot deserialize HttpResponse2. Bad Header."},
        {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\nabc",
         true, -1, 0, 200, "OK", "", "Bad Content-Length."},
        {"length beyond int", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", true, -1, 0,
         200, "OK", "", "Bad Content-Length."},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", true, -1, 0, 200, "OK",
         "", "Bad Content-Length."},
        {"negative chunk", chunked_head + "-5\r\nabc\r\n", true, -1, chunked_head.size(), 200, "OK",
         "", "Cannot deserialize HttpResponse2. Bad chunk size."},
        {"chunk beyond int", chunked_head + "80000000\r\nab", true, -1, chunked_head.size(), 200,
         "OK", "", "Bad chunk size."},
        {"chunk size overflow", chunked_head + "fffffffffffffffffffff\r\nab", true, -1,
         chunked_head.size(), 200, "OK", "", "Bad chunk size."},
        {"chunk size not hex", chunked_head + "zz\r\n\r\n", true, -1, chunked_head.size(), 200,
         "OK", "", "Bad chunk size."},
        {"chunk without CRLF after data", chunked_head + "2\r\nabXY0\r\n\r\n", true, -1,
         chunked_head.size(), 200, "OK", "", "Cannot deserialize HttpResponse2. Bad chunk."},
        {"chunk one byte short of its size", chunked_head + "3\r\nab\r\n0\r\n\r\n", true, -1,
         chunked_head.size(), 200, "OK", "", "Cannot deserialize HttpResponse2. Bad chunk."},
    };
    // Each case starts from a fresh response, so the untouched defaults 200 and OK show through on
    // the error rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture log;
        HttpResponse2 rsp;
        size_t consumed = 777;
        EXPECT_EQ(c.rc, rsp.deserialize(c.text.c_str(), c.text.size(), &consumed, c.parse_body));
        EXPECT_EQ(c.consumed, consumed);
        // Compared as int, so statuses outside the named constants, such as 99, print readably on
        // failure.
        EXPECT_EQ(c.status, static_cast<int>(rsp.status()));
        EXPECT_EQ(c.reason, rsp.reason());
        EXPECT_EQ(c.body, body_of(rsp));
        if (c.log.empty())
            EXPECT_EQ("", log.text());
        else
            EXPECT_TRUE(log.has(c.log)) << log.text();
    }
}

// The response header limit is lower than the request one. A 5020-byte header is refused whether
// or not it is terminated, while 4020 bytes only wait for more input.
TEST(HttpResponse2, HeaderLimit) {
    std::string head = "HTTP/1.1 200 OK\r\nX: ";
    {
        StderrCapture log;
        HttpResponse2 rsp;
        const std::string text = head + std::string(5000, 'a');
        size_t consumed = 0;
        EXPECT_EQ(-1, rsp.deserialize(text.c_str(), text.size(), &consumed, true));
        EXPECT_TRUE(log.has("Cannot deserialize HttpResponse2. Header is too long."));
    }
    {
        StderrCapture log;
        HttpResponse2 rsp;
        const std::string text = head + std::string(5000, 'a') + "\r\n\r\n";
        size_t consumed = 0;
        EXPECT_EQ(-1, rsp.deserialize(text.c_str(), text.size(), &consumed, true));
        EXPECT_TRUE(log.has("Header is too long."));
    }
    {
        HttpResponse2 rsp;
        const std::string text = head + std::string(4000, 'a');
        size_t consumed = 0;
        EXPECT_EQ(1, rsp.deserialize(text.c_str(), text.size(), &consumed, true));
        // An incomplete header consumes nothing, so a caller must pass the same bytes again with
        // the rest.
        EXPECT_EQ(0u, consumed);
    }
}

TEST(HttpResponse2, ClearStartsOver) {
    HttpResponse2 rsp;
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
    size_t consumed = 0;
    ASSERT_EQ(0, rsp.deserialize(first.c_str(), first.size(), &consumed, true));
    // clear resets version, status and reason to unset, not to the 1.1 / 200 / OK defaults of a
    // new response.
    rsp.clear();
    EXPECT_EQ(HTTPVERSION_UNDEFINED, rsp.version());
    EXPECT_EQ(HTTPSTATUS_UNDEFINED, rsp.status());
    EXPECT_EQ("", rsp.reason());
    const std::string second = "HTTP/1.0 404 Not Found\r\n\r\n";
    // The second parse stops after the header. No Content-Length or body may carry over from the
    // first message.
    ASSERT_EQ(0, rsp.deserialize(second.c_str(), second.size(), &consumed, false));
    EXPECT_EQ(HTTPSTATUS_NOT_FOUND, rsp.status());
    EXPECT_EQ(HTTPVERSION_10, rsp.version());
    EXPECT_FALSE(rsp.header().exists("Content-Length"));
    EXPECT_EQ(0u, rsp.content_size());
}

// Chunked and length-delimited bodies parse the same wherever the input is cut.
TEST(HttpResponse2, IncrementalParseMatchesWholeParse) {
    // The first text uses a chunk extension and a one-byte chunk that holds a space, then a
    // trailer. The second starts with a stray CRLF and uses a length. Both must yield "hello
    // world".
    const std::string texts[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\n\r\n"
        "5\r\nhello\r\n1;ext\r\n \r\n5\r\nworld\r\n0\r\nTrailer: x\r\n\r\n",
        "\r\nHTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
    };
    for (const std::string& text : texts) {
        HttpResponse2 whole;
        size_t consumed = 0;
        ASSERT_EQ(0, whole.deserialize(text.c_str(), text.size(), &consumed, true));
        ASSERT_EQ(text.size(), consumed);
        ASSERT_EQ("hello world", body_of(whole));
        // Every split point, including both ends, must reach completion with the same body and
        // header size as the single-call parse.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(cut);
            HttpResponse2 rsp;
            EXPECT_EQ(0, feed_in_pieces(rsp, text, cut, parse_response));
            EXPECT_EQ("hello world", body_of(rsp));
            EXPECT_EQ(whole.header().serialize_size(), rsp.header().serialize_size());
        }
    }
}

// A new response prints its default status line. The Set-Cookie value is hidden, while other
// headers print as they are.
TEST(HttpResponse2, PrintingMasksCookies) {
    HttpResponse2 rsp;
    rsp.header().set("Set-Cookie", "sid=abc123").set("Server", "peer");
    rsp.set_content("hi", 2);
    std::ostringstream os;
    os << rsp;
    // find returning 0 means the status line is the very first output, with nothing printed before
    // it.
    EXPECT_EQ(0u, os.str().find("HTTP/1.1 200 OK\n"));
    EXPECT_NE(std::string::npos, os.str().find("Server: peer\n"));
    EXPECT_EQ(std::string::npos, os.str().find("abc123"));
}
