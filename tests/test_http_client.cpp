/*
 * Exercises HttpClient2 end to end against in-process HttpsPeer servers that play back scripted
 * PeerReply scripts and record each raw request they receive, over plain HTTP and over TLS. A test
 * fills an HttpRequest2, or passes a URL, calls send_request or get, then checks the HttpResponse2
 * fields and the bytes the peer captured. Small helpers split those captured bytes into the
 * request line and the body. Parameterised suites cross methods with plain and TLS, replay raw
 * reply shapes and try refused TLS peers; other tests cover size limits, timeouts, proxies, CA
 * file choice, threads, abort signals, SIGPIPE and outside servers. StderrCapture collects the
 * client's log for matching, and results are 0, -1 for a request refused before sending, or a
 * libcurl code.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "peers/https_peer.h"
#include "support/foreign_server.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"

using vorn_test::ForeignServer;
using vorn_test::HttpsPeer;
using vorn_test::PeerReply;
using vorn_test::StderrCapture;
using vorn_test::TestCerts;
using ZBV::HttpClient2;
using ZBV::HttpRequest2;
using ZBV::HttpResponse2;

namespace {

// Builds the string from the content pointer and its size, so embedded NUL bytes count and no
// terminator is needed; an empty response body gives "".
std::string body_of(const HttpResponse2& rsp) {
    return std::string(static_cast<const char*>(rsp.content()), rsp.content_size());
}

// CA-signed peers use a test CA that the default bundle does not hold, so TLS tests point the
// client at it; returning the same client lets calls chain, as in trusting(client).get(...).
HttpClient2& trusting(HttpClient2& client) {
    client.set_ca_file(TestCerts::get().ca_file);
    return client;
}

// Everything before the first CRLF; with no CRLF, find gives npos and substr returns the whole
// string.
std::string request_line(const std::string& raw) {
    return raw.substr(0, raw.find("\r\n"));
}

// Everything after the first blank line; +4 skips the CRLF CRLF itself. A request that has no
// blank line yields "", the same as one with an empty body.
std::string request_body(const std::string& raw) {
    const size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

// ---------------------------------------------------------------------------
// Requests and replies over plain HTTP and over TLS.

struct MethodCase {
    // Becomes part of the gtest name, so it holds only letters and digits.
    const char* name;
    ZBV::HttpMethod method;
    ZBV::HttpVersion version;
    const char* body;
    // The exact request line expected for the path "/p/a?x=1" the test sends.
    const char* expect_line;
    // When true, the body must arrive byte for byte with a matching Content-Length; GET and HEAD
    // rows pass an empty body and expect none.
    bool expect_body_sent;
    // False only for HEAD, whose reply carries no body.
    bool expect_reply_body;
};

// Combine below crosses each row with plain and TLS, so five rows give ten tests.
const MethodCase METHODS[] = {
    {"Get11", ZBV::HTTPMETHOD_GET, ZBV::HTTPVERSION_11, "", "GET /p/a?x=1 HTTP/1.1", false, true},
    {"Get10", ZBV::HTTPMETHOD_GET, ZBV::HTTPVERSION_10, "", "GET /p/a?x=1 HTTP/1.0", false, true},
    {"Post", ZBV::HTTPMETHOD_POST, ZBV::HTTPVERSION_11, "{\"k\":\"v\"}", "POST /p/a?x=1 HTTP/1.1",
     true, true},
    {"Put", ZBV::HTTPMETHOD_PUT, ZBV::HTTPVERSION_11, "put body bytes", "PUT /p/a?x=1 HTTP/1.1",
     true, true},
    {"Head", ZBV::HTTPMETHOD_HEAD, ZBV::HTTPVERSION_11, "", "HEAD /p/a?x=1 HTTP/1.1", false, false},
};

// The parameter pairs a method row with a flag that turns TLS on.
class ClientMethods : public ::testing::TestWithParam<std::tuple<MethodCase, bool>> {};

TEST_P(ClientMethods, SendsRequestAndParsesReply) {
    const MethodCase& mc = std::get<0>(GetParam());
    const bool tls = std::get<1>(GetParam());
    // A CA-signed peer needs the test CA, which trusting() supplies below; OFF serves plain HTTP.
    HttpsPeer peer(tls ? HttpsPeer::Tls::CA_SIGNED : HttpsPeer::Tls::OFF);
    const std::string reply_body = "reply-body";
    // X-Multi is sent twice so the check below can see repeated reply headers joined; HEAD gets no
    // reply body.
    peer.push_reply(PeerReply::status(201, "Made It",
                                      mc.method == ZBV::HTTPMETHOD_HEAD ? "" : reply_body,
                                      {{"X-Reply", "r1"}, {"X-Multi", "a"}, {"X-Multi", "b"}}));

    HttpRequest2 req;
    req.method(mc.method).version(mc.version);
    req.url().reset(peer.url("/p/a?x=1").c_str());
    // set returns the header list, so calls chain; X-Third, set in a separate call, must still go
    // out after the first two.
    req.header().set("X-First", "1").set("X-Second", "two").set("Content-Type", "application/json");
    req.header().set("X-Third", "3");
    // strlen of "" is 0, so GET and HEAD rows attach no content.
    req.set_content(mc.body, std::strlen(mc.body));

    HttpClient2 client;
    HttpResponse2 rsp;
    // The third argument is a time limit in seconds, as the timeout test below shows.
    ASSERT_EQ(trusting(client).send_request(rsp, req, 20), 0);
    EXPECT_EQ(rsp.status(), 201);
    EXPECT_EQ(rsp.reason(), "Made It");
    // The peer always replies HTTP/1.1, so even the Get10 row expects 1.1 back.
    EXPECT_EQ(rsp.version(), ZBV::HTTPVERSION_11);
    EXPECT_EQ(rsp.header().get("X-Reply"), "r1");
    // Lookup ignores case, and the two X-Multi values join with a comma and no space.
    EXPECT_EQ(rsp.header().get("x-multi"), "a,b");
    EXPECT_EQ(body_of(rsp), mc.expect_reply_body ? reply_body : "");

    ASSERT_EQ(peer.request_count(), 1u);
    // A copy, so the checks below do not depend on the peer's storage.
    const std::string raw = peer.requests()[0];
    EXPECT_EQ(request_line(raw), mc.expect_line);
    // Our headers go out in the header list's order.
    const size_t first = raw.find("\r\nX-First: 1\r\n");
    const size_t second = raw.find("\r\nX-Second: two\r\n");
    const size_t third = raw.find("\r\nX-Third: 3\r\n");
    ASSERT_NE(first, std::string::npos) << raw;
    ASSERT_NE(second, std::string::npos) << raw;
    ASSERT_NE(third, std::string::npos) << raw;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // The Host header carries the numeric address and the peer's port.
    EXPECT_NE(raw.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
              std::string::npos);
    // A body sent where none is expected, or lost where one is, fails here.
    if (mc.expect_body_sent) {
        EXPECT_EQ(request_body(raw), mc.body);
        EXPECT_NE(raw.find("Content-Length: " + std::to_string(std::strlen(mc.body))),
                  std::string::npos);
    } else {
        EXPECT_EQ(request_body(raw), "");
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClientMethods,
                         ::testing::Combine(::testing::ValuesIn(METHODS), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ClientMethods::ParamType>& info) {
                             // Names come out as, for example, "PostTls" or "Get10Plain".
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Tls" : "Plain");
                         });

TEST(HttpClient, LargePostBodyArrivesWhole) {
    HttpsPeer peer(HttpsPeer::Tls::CA_SIGNED);
    // The extra 7 bytes keep the size off any multiple of 4096.
    std::string big(3 * 1024 * 1024 + 7, 'x');
    // Every 4096th byte gets a letter cycling a to z, so a dropped, repeated or shifted block
    // changes the body and fails the comparison.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    HttpRequest2 req;
    req.method(ZBV::HTTPMETHOD_POST).version(ZBV::HTTPVERSION_11);
    req.url().reset(peer.url("/big").c_str());
    req.set_content(big.data(), big.size());
    HttpClient2 client;
    HttpResponse2 rsp;
    // A longer limit than elsewhere, for the 3 MiB upload over TLS.
    ASSERT_EQ(trusting(client).send_request(rsp, req, 60), 0);
    ASSERT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(request_body(peer.requests()[0]), big);
}

// The handle is reused: what HEAD and POST set must not leak into the next call.
TEST(HttpClient, ReusedHandleResetsMethod) {
    HttpsPeer peer;
    // One default reply answers all four requests, so the indexes below are 0 HEAD, 1 GET, 2 POST,
    // 3 GET.
    peer.set_default_reply(PeerReply::status(200, "OK", "body!"));
    HttpClient2 client;
    HttpResponse2 rsp;

    HttpRequest2 head;
    head.method(ZBV::HTTPMETHOD_HEAD).version(ZBV::HTTPVERSION_11);
    head.url().reset(peer.url("/h").c_str());
    ASSERT_EQ(client.send_request(rsp, head, 20), 0);
    EXPECT_EQ(body_of(rsp), "");

    ASSERT_EQ(client.get(peer.url("/g"), &rsp, 20), 0);
    EXPECT_EQ(body_of(rsp), "body!");

    HttpRequest2 post;
    post.method(ZBV::HTTPMETHOD_POST).version(ZBV::HTTPVERSION_11);
    post.url().reset(peer.url("/p").c_str());
    post.header().set("X-Only-Post", "1");
    post.set_content("abc", 3);
    ASSERT_EQ(client.send_request(rsp, post, 20), 0);
    ASSERT_EQ(client.get(peer.url("/g2"), &rsp, 20), 0);

    const std::vector<std::string> reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The method after HEAD must be GET again.
    EXPECT_EQ(request_line(reqs[1]), "GET /g HTTP/1.1");
    EXPECT_EQ(request_line(reqs[3]), "GET /g2 HTTP/1.1");
    // get() sends no headers of an earlier call and no body.
    EXPECT_EQ(reqs[3].find("X-Only-Post"), std::string::npos);
    EXPECT_EQ(request_body(reqs[3]), "");
}

// ---------------------------------------------------------------------------
// Reply shapes

struct ReplyCase {
    const char* name;
    // Bytes the peer sends verbatim, status line included.
    const char* raw;
    int result; // 0, -1 or a libcurl code
    // Stays 0 when the transfer fails before any status is recorded.
    int status;
    const char* reason;
    ZBV::HttpVersion version;
    const char* headers; // "name=value;..." expected
    const char* body;
    const char* log; // expected in the log, or ""
};

// Interim100 must keep only the final block's headers, which Parsed checks through X-Early for
// every row. JoinRepeated also expects leading spaces trimmed, so "    one" reads "one".
// ReadUntilClose has no length, so its body runs to the close. EmptyReason still records status
// 200 but returns -1 and logs the line.
const ReplyCase REPLIES[] = {
    {"Interim100",
     "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 Fine\r\nX-Late: 2\r\nContent-Length: "
     "2\r\n\r\nok",
     0, 200, "Fine", ZBV::HTTPVERSION_11, "X-Late=2;Content-Length=2", "ok", ""},
    {"JoinRepeated", "HTTP/1.1 200 OK\r\nX-A:    one\r\nX-A: two\r\nContent-Length: 0\r\n\r\n", 0,
     200, "OK", ZBV::HTTPVERSION_11, "X-A=one,two", "", ""},
    {"Chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     0, 200, "OK", ZBV::HTTPVERSION_11, "", "hello world", ""},
    {"ReadUntilClose", "HTTP/1.0 200 OK\r\nX-V: 1\r\n\r\nall the rest", 0, 200, "OK",
     ZBV::HTTPVERSION_10, "X-V=1", "all the rest", ""},
    {"ErrorStatusIsNoFailure", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 0, 404,
     "Not Found", ZBV::HTTPVERSION_11, "", "nope", ""},
    {"EmptyReason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", -1, 200, "", ZBV::HTTPVERSION_11,
     "", "", "Bad HTTP status line in response: HTTP/1.1 200"},
    // libcurl itself refuses a header line without a colon before the client sees it.
    {"HeaderWithoutColon",
     "HTTP/1.1 200 OK\r\nX-One: 1\r\nX-Two: 2\r\nno colon here\r\nContent-Length: 0\r\n\r\n",
     CURLE_WEIRD_SERVER_REPLY, 0, "", ZBV::HTTPVERSION_UNDEFINED, "", "",
     "Error during HTTP transfer: "},
};

// One test per ReplyCase row.
class ClientReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ClientReplies, Parsed) {
    const ReplyCase& rc = GetParam();
    HttpsPeer peer;
    peer.push_reply(PeerReply::raw(rc.raw));
    HttpClient2 client;
    HttpResponse2 rsp;
    StderrCapture log;
    // The log is captured around the call so failures can print it and the expected message can be
    // matched.
    const int result = client.get(peer.url("/r"), &rsp, 20);
    const std::string logged = log.text();
    ASSERT_EQ(result, rc.result) << logged;
    // Cast so the status compares against the int in the table.
    EXPECT_EQ(static_cast<int>(rsp.status()), rc.status);
    EXPECT_EQ(rsp.reason(), rc.reason);
    EXPECT_EQ(rsp.version(), rc.version);
    std::string headers = rc.headers;
    // Walks "name=value;..." pairs, e.g. "X-Late=2;Content-Length=2" gives two checks; an empty
    // string checks nothing.
    while (!headers.empty()) {
        const size_t semi = headers.find(';');
        const std::string pair = headers.substr(0, semi);
        headers = semi == std::string::npos ? "" : headers.substr(semi + 1);
        const size_t eq = pair.find('=');
        EXPECT_EQ(rsp.header().get(pair.substr(0, eq)), pair.substr(eq + 1)) << pair;
    }
    // No row's final reply has X-Early, so this only fails if interim headers leak into the
    // response.
    EXPECT_FALSE(rsp.header().exists("X-Early"));
    EXPECT_EQ(body_of(rsp), rc.body);
    // An empty log string means the row expects no particular message.
    if (*rc.log) {
        EXPECT_NE(logged.find(rc.log), std::string::npos) << logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ClientReplies, ::testing::ValuesIn(REPLIES),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return info.param.name;
                         });

// A version other than 1.0 or 1.1 is refused (by libcurl, before the client sees it).
TEST(HttpClient, UnknownVersionRefused) {
    HttpsPeer peer;
    peer.push_reply(PeerReply::raw("HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"));
    HttpClient2 client;
    HttpResponse2 rsp;
    const int result = client.get(peer.url("/v"), &rsp, 20);
    // The version stays undefined, since no status line was accepted.
    EXPECT_EQ(result, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(rsp.version(), ZBV::HTTPVERSION_UNDEFINED);
}

TEST(HttpClient, TransferFailures) {
    HttpClient2 client;
    HttpResponse2 rsp;
    {
        StderrCapture log;
        // A non-HTTP scheme returns libcurl's code and logs the generic transfer error.
        EXPECT_EQ(client.get("ftp://127.0.0.1/x", &rsp, 5), CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_NE(log.text().find("Error during HTTP transfer: "), std::string::npos);
    }
    EXPECT_EQ(client.get("file:///etc/hostname", &rsp, 5), CURLE_UNSUPPORTED_PROTOCOL);
    // A file URL is refused too, and nothing is read into the response.
    EXPECT_EQ(body_of(rsp), "");

    // A peer that closes without a word, and ones that stop mid-body.
    HttpsPeer silent;
    // Replies are used in order, one per request: /a gets a bare close, /b promises 10 bytes and
    // sends 3, /c ends a 5-byte chunk after 3 bytes.
    silent.push_reply(PeerReply().close());
    silent.push_reply(PeerReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
    silent.push_reply(
        PeerReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
    // A close with no reply at all is CURLE_GOT_NOTHING, while a cut-off body in either framing is
    // CURLE_PARTIAL_FILE.
    EXPECT_EQ(client.get(silent.url("/a"), &rsp, 20), CURLE_GOT_NOTHING);
    EXPECT_EQ(client.get(silent.url("/b"), &rsp, 20), CURLE_PARTIAL_FILE);
    EXPECT_EQ(client.get(silent.url("/c"), &rsp, 20), CURLE_PARTIAL_FILE);

    // Nobody listening.
    vorn_test::RefusingPort nobody;
    // Port 0 would mean no port was found, and the connect check below would be meaningless.
    ASSERT_NE(nobody.port(), 0);
    EXPECT_EQ(client.get("http://127.0.0.1:" + std::to_string(nobody.port()) + "/", &rsp, 20),
              CURLE_COULDNT_CONNECT);
}

// Header lines that begin with "HTTP/" are no status lines: they count
// towards the header limit like any other.
TEST(HttpClient, OverlongHeaderRefusedAndResetOnlyByARealStatusLine) {
    // The second pass fills with lines that start with "HTTP/", which must still count towards the
    // limit rather than restart it.
    for (const char* filler : {"X-Filler-", "HTTP/Pad-"}) {
        SCOPED_TRACE(filler);
        HttpsPeer peer;
        std::string raw = "HTTP/1.1 200 OK\r\n";
        // Each line is about 77 bytes, 9 for the prefix, up to 4 digits, ": ", 60 fill bytes and
        // CRLF, so 1200 lines come to roughly 90 KB of headers.
        for (int i = 0; i < 1200; ++i)
            raw += filler + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
        raw += "Content-Length: 0\r\n\r\n";
        peer.push_reply(PeerReply::raw(raw));
        HttpClient2 client;
        HttpResponse2 rsp;
        StderrCapture log;
        // The header limit shows as CURLE_WRITE_ERROR, with the reason in the log.
        EXPECT_EQ(CURLE_WRITE_ERROR, client.get(peer.url("/"), &rsp, 20)) << log.text();
        EXPECT_TRUE(log.has("HTTP response header too long")) << log.text();
    }
}

// An endless chunked body is refused at the body limit, and the storage it
// filled never grew past the limit either.
TEST(HttpClient, EndlessChunkedBodyHoldsNoMoreThanTheLimit) {
    HttpsPeer peer;
    // Each chunk carries 64 KiB, so the body passes the limit after a bounded number of chunks.
    const std::string data(64 * 1024, 'a');
    char size_line[16];
    // The chunk size line is hex, "10000\r\n" for 65536; 16 bytes hold it with room to spare.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    // send_endlessly repeats the chunk with no terminating zero chunk, so only the client's limit
    // ends the transfer.
    peer.push_reply(PeerReply()
                        .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                        .send_endlessly(size_line + data + "\r\n"));
    HttpClient2 client;
    HttpResponse2 rsp;
    StderrCapture log;
    EXPECT_EQ(CURLE_WRITE_ERROR, client.get(peer.url("/"), &rsp, 60));
    EXPECT_TRUE(log.has("HTTP response body too long")) << log.text();
    // swap_content moves the received body into this buffer so its size and capacity can be
    // checked directly.
    ZBV::DynBuffer body(1);
    rsp.swap_content(body);
    // The body got within one chunk of the limit, so the client stopped near the limit rather than
    // early.
    EXPECT_GT(body.size(), HttpClient2::MAX_RESPONSE_BODY_SIZE - data.size());
    // Capacity at or under the limit shows the storage never grew past it.
    EXPECT_LE(body.capacity(), HttpClient2::MAX_RESPONSE_BODY_SIZE);
}

// A Content-Length over the body limit, or one too large for any number, is
// refused before the body is read, instead of reading up to the close.
TEST(HttpClient, OverflowingOrOverlongContentLengthRefused) {
    // Each length must end the transfer with CURLE_FILESIZE_EXCEEDED, and the "abc" after the
    // headers must not reach the response.
    for (const char* length : {"99999999999999999999999", "18446744073709551616", "67108865"}) {
        SCOPED_TRACE(length);
        HttpsPeer peer;
        peer.push_reply(PeerReply::raw(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length +
                                       "\r\n\r\nabc"));
        HttpClient2 client;
        HttpResponse2 rsp;
        EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, client.get(peer.url("/"), &rsp, 20));
        EXPECT_EQ(body_of(rsp), "");
    }
}

TEST(HttpClient, RequestErrorsSendNothing) {
    HttpsPeer peer;
    HttpClient2 client;
    HttpResponse2 rsp;

    HttpRequest2 req;
    req.url().reset(peer.url("/x").c_str());
    req.version(ZBV::HTTPVERSION_11);
    // Only GET, POST, PUT and HEAD are accepted; every other method returns -1, and the log names
    // it by its numeric value.
    for (ZBV::HttpMethod m :
         {ZBV::HTTPMETHOD_DELETE, ZBV::HTTPMETHOD_OPTIONS, ZBV::HTTPMETHOD_TRACE,
          ZBV::HTTPMETHOD_CONNECT, ZBV::HTTPMETHOD_UNDEFINED}) {
        req.method(m);
        StderrCapture log;
        EXPECT_EQ(client.send_request(rsp, req, 5), -1);
        EXPECT_NE(log.text().find("HTTP request method not supported: " + std::to_string(m)),
                  std::string::npos);
    }
    // A supported method with an undefined version is also refused before sending.
    req.method(ZBV::HTTPMETHOD_GET).version(ZBV::HTTPVERSION_UNDEFINED);
    {
        StderrCapture log;
        EXPECT_EQ(client.send_request(rsp, req, 5), -1);
        EXPECT_NE(log.text().find("HTTP request version has not been set"), std::string::npos);
    }
    // No connection at all, so each refusal happened before any network step.
    EXPECT_EQ(peer.connection_count(), 0u);
}

// A percent-decoded credential with a line break must not add header lines.
TEST(HttpClient, HeaderInjectionRefused) {
    HttpsPeer peer;
    HttpClient2 client;
    HttpResponse2 rsp;
    // CRLF, bare LF and bare CR are each refused.
    const char* bad_values[] = {"pw\r\nX-Evil: 1", "pw\nX-Evil: 1", "pw\rX-Evil: 1"};
    for (const char* value : bad_values) {
        HttpRequest2 req;
        req.method(ZBV::HTTPMETHOD_GET).version(ZBV::HTTPVERSION_11);
        req.url().reset(peer.url("/x").c_str());
        req.header().set("X-Zbv-Password", value);
        StderrCapture log;
        EXPECT_EQ(client.send_request(rsp, req, 5), -1);
        // The log must not echo the injected text either.
        EXPECT_EQ(log.text().find("X-Evil"), std::string::npos);
    }
    HttpRequest2 nul;
    nul.method(ZBV::HTTPMETHOD_GET).version(ZBV::HTTPVERSION_11);
    nul.url().reset(peer.url("/x").c_str());
    // The explicit length 3 keeps the embedded NUL inside the value.
    nul.header().set("X-Name", std::string("a\0b", 3));
    EXPECT_EQ(client.send_request(rsp, nul, 5), -1);
    HttpRequest2 bad_name;
    bad_name.method(ZBV::HTTPMETHOD_GET).version(ZBV::HTTPVERSION_11);
    bad_name.url().reset(peer.url("/x").c_str());
    // A line break in the header name is refused, like one in a value.
    bad_name.header().set("X-Evil: 1\r\nX-Name", "v");
    EXPECT_EQ(client.send_request(rsp, bad_name, 5), -1);
    // None of the five refused requests opened a connection.
    EXPECT_EQ(peer.connection_count(), 0u);
}

// A positive limit ends a transfer close to its time; zero and negative mean
// none. Each request has a peer of its own, all at once.
TEST(HttpClient, TimeoutLimitsTheWholeTransfer) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const int slow_ms = 1500; // longer than the shortest limit, one second
    // A peer delay, a limit in seconds, the expected result, and a window the elapsed time must
    // fall in.
    struct Case {
        int limit_secs;
        int delay_ms;
        int result;
        milliseconds at_least, below;
    };
    // The 1 s limit against a 30 s delay must time out between 950 and 5000 ms; limits 0 and -1
    // wait the full 1500 ms and get "A".
    const Case cases[] = {
        {1, 30000, CURLE_OPERATION_TIMEDOUT, milliseconds(950), milliseconds(5000)},
        {0, slow_ms, 0, milliseconds(slow_ms), milliseconds(slow_ms + 10000)},
        {-1, slow_ms, 0, milliseconds(slow_ms), milliseconds(slow_ms + 10000)},
    };
    struct Outcome {
        int result = -99;
        milliseconds took{0};
        std::string body;
    };
    // Sized up front so each thread writes only its own slot, and the main thread reads them only
    // after join.
    std::vector<Outcome> outcomes(std::size(cases));
    // Held by pointer, so growing the vector never moves a peer.
    std::vector<std::unique_ptr<HttpsPeer>> peers;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        peers.push_back(std::make_unique<HttpsPeer>());
        peers[i]->push_reply(PeerReply()
                                 .delay_ms(cases[i].delay_ms)
                                 .send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA")
                                 .close());
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The URL is built on the main thread and captured by value; cases and outcomes are shared
        // by reference.
        threads.emplace_back([&outcomes, &cases, i, url = peers[i]->url("/slow")] {
            HttpClient2 client;
            HttpResponse2 rsp;
            const Clock::time_point start = Clock::now();
            outcomes[i].result = client.get(url, &rsp, cases[i].limit_secs);
            // Measured around the call alone, so peer setup does not count.
            outcomes[i].took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
            outcomes[i].body = body_of(rsp);
        });
    }
    // Join before reading outcomes, so every thread's writes are complete.
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("limit " + std::to_string(cases[i].limit_secs));
        EXPECT_EQ(outcomes[i].result, cases[i].result);
        EXPECT_GE(outcomes[i].took, cases[i].at_least);
        EXPECT_LT(outcomes[i].took, cases[i].below);
        EXPECT_EQ(outcomes[i].body, cases[i].result == 0 ? "A" : "");
    }
}

// ---------------------------------------------------------------------------
// Proxies

TEST(HttpClient, ProxyFormAndClear) {
    HttpsPeer proxy;
    HttpsPeer direct;
    HttpClient2 client;
    HttpResponse2 rsp;
    // The proxy is given as host:port, with empty user and password.
    client.set_proxy("127.0.0.1:" + std::to_string(proxy.port()), "", "");
    // A ".invalid" host never resolves, so success means the request went through the proxy, which
    // sees the absolute URL in its request line.
    ASSERT_EQ(client.get("http://service.invalid:8080/path?q=1", &rsp, 20), 0);
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(request_line(proxy.requests()[0]),
              "GET http://service.invalid:8080/path?q=1 HTTP/1.1");

    // After clearing, a request goes straight to the peer in origin form, and the proxy's count
    // stays at 1.
    client.clear_proxy();
    ASSERT_EQ(client.get(direct.url("/d"), &rsp, 20), 0);
    ASSERT_EQ(direct.request_count(), 1u);
    EXPECT_EQ(request_line(direct.requests()[0]), "GET /d HTTP/1.1");
    EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClient, ProxyBasicAuthAfterChallenge) {
    HttpsPeer proxy;
    // The first reply is a 407 challenge for Basic auth, the second a 200.
    proxy.push_reply(PeerReply::status(407, "Proxy Authentication Required", "",
                                       {{"Proxy-Authenticate", "Basic realm=\"p\""}}));
    proxy.push_reply(PeerReply::status(200, "OK", "via proxy"));
    HttpClient2 client;
    HttpResponse2 rsp;
    client.set_proxy("127.0.0.1:" + std::to_string(proxy.port()), "puser", "ppass");
    // The client answers the challenge itself, so get returns the second reply and the proxy sees
    // two requests.
    ASSERT_EQ(client.get("http://service.invalid/x", &rsp, 20), 0);
    EXPECT_EQ(rsp.status(), 200);
    EXPECT_EQ(body_of(rsp), "via proxy");
    const std::vector<std::string> reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // base64("puser:ppass")
    EXPECT_NE(reqs[1].find("Proxy-Authorization: Basic cHVzZXI6cHBhc3M="), std::string::npos)
        << reqs[1];
}

// ---------------------------------------------------------------------------
// TLS verification

TEST(HttpClientTls, VerifiedByDefault) {
    HttpClient2 client;
    // Peer verification is on for a fresh client, with the default bundle path.
    EXPECT_TRUE(client.verify_peer());
    EXPECT_EQ(client.ca_file(), HttpClient2::DEFAULT_CA_FILE);
    EXPECT_EQ(std::string(HttpClient2::DEFAULT_CA_FILE), "/etc/ssl/certs/ca-certificates.crt");

    // The test CA is not in the system bundle.
    HttpsPeer peer(HttpsPeer::Tls::CA_SIGNED);
    HttpResponse2 rsp;
    // The default bundle lacks the test CA, so verification fails.
    EXPECT_EQ(client.get(peer.url("/"), &rsp, 20), CURLE_PEER_FAILED_VERIFICATION);
    client.set_ca_file(TestCerts::get().ca_file);
    EXPECT_EQ(client.get(peer.url("/"), &rsp, 20), 0);
    // The peer's certificate verifies under both the numeric URL and the localhost name.
    EXPECT_EQ(client.get(peer.url_localhost("/"), &rsp, 20), 0);
    // An empty path returns to the default bundle, and verification fails again.
    client.set_ca_file("");
    EXPECT_EQ(client.ca_file(), HttpClient2::DEFAULT_CA_FILE);
    EXPECT_EQ(client.get(peer.url("/"), &rsp, 20), CURLE_PEER_FAILED_VERIFICATION);
}

struct TlsCase {
    const char* name;
    HttpsPeer::Tls tls;
};

class HttpClientTlsRefused : public ::testing::TestWithParam<TlsCase> {};

// A peer not vouched for by the configured CA, or vouching for another host,
// is refused, and no request reaches it; only the explicit switch lets it by.
TEST_P(HttpClientTlsRefused, UnlessVerificationOff) {
    // SELF_SIGNED or WRONG_HOST, from the instantiation below.
    HttpsPeer peer(GetParam().tls);
    HttpClient2 client;
    HttpResponse2 rsp;
    trusting(client);
    EXPECT_EQ(client.get(peer.url("/secret"), &rsp, 20), CURLE_PEER_FAILED_VERIFICATION);
    // No request got through before the handshake was refused.
    EXPECT_EQ(peer.request_count(), 0u);

    // Verification switched off lets the same peer through.
    client.set_verify_peer(false);
    EXPECT_FALSE(client.verify_peer());
    ASSERT_EQ(client.get(peer.url("/secret"), &rsp, 20), 0);
    EXPECT_EQ(peer.request_count(), 1u);

    // Switching it back on refuses the peer again, and the count stays at 1.
    client.set_verify_peer(true);
    EXPECT_EQ(client.get(peer.url("/secret"), &rsp, 20), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(peer.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpClientTlsRefused,
                         ::testing::Values(TlsCase{"SelfSigned", HttpsPeer::Tls::SELF_SIGNED},
                                           TlsCase{"WrongHost", HttpsPeer::Tls::WRONG_HOST}),
                         [](const ::testing::TestParamInfo<TlsCase>& info) {
                             return info.param.name;
                         });

// A CA path that does not exist fails the handshake with CURLE_SSL_CACERT_BADFILE, and no request
// reaches the peer.
TEST(HttpClientTls, MissingCaFileFails) {
    HttpsPeer peer(HttpsPeer::Tls::CA_SIGNED);
    HttpClient2 client;
    HttpResponse2 rsp;
    client.set_ca_file(TestCerts::get().dir + "/no-such-ca.pem");
    EXPECT_EQ(client.get(peer.url("/"), &rsp, 20), CURLE_SSL_CACERT_BADFILE);
    EXPECT_EQ(peer.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// Threads and signals

TEST(HttpClient, ManyThreadsAtOnce) {
    HttpsPeer peer(HttpsPeer::Tls::CA_SIGNED);
    peer.set_default_reply(PeerReply::status(200, "OK", "pong"));
    // Eight threads of five calls give 40 requests; each thread has its own client, and the peer
    // is shared.
    const int threads = 8, per_thread = 5;
    std::atomic<int> good{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            HttpClient2 client;
            trusting(client);
            for (int i = 0; i < per_thread; ++i) {
                HttpRequest2 req;
                req.method(ZBV::HTTPMETHOD_POST).version(ZBV::HTTPVERSION_11);
                req.url().reset(peer.url("/t" + std::to_string(t)).c_str());
                const std::string body =
                    "thread " + std::to_string(t) + " call " + std::to_string(i);
                req.set_content(body.data(), body.size());
                HttpResponse2 rsp;
                // Only a 0 result with the expected body counts, through an atomic counter shared
                // by all threads.
                if (client.send_request(rsp, req, 30) == 0 && body_of(rsp) == "pong") ++good;
            }
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(good.load(), threads * per_thread);
    EXPECT_EQ(peer.request_count(), static_cast<size_t>(threads * per_thread));
}

// ---------------------------------------------------------------------------
// Servers that are not part of this project, started and stopped by the test.

// A scratch directory with one file to serve.
struct ServedDir {
    ServedDir() {
        char tmpl[] = "/tmp/vorn_served_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // literal.
        path = ::mkdtemp(tmpl);
        std::ofstream(path + "/hello.txt", std::ios::binary) << "hello from a foreign server\n";
    }
    // The file is removed first, since rmdir only removes an empty directory.
    ~ServedDir() {
        ::unlink((path + "/hello.txt").c_str());
        ::rmdir(path.c_str());
    }
    std::string path;
};

TEST(HttpClientForeign, PythonHttpServer) {
    // Skipped, not failed, where python3 is not installed.
    if (!ForeignServer::available("python3")) GTEST_SKIP() << "python3 not installed";
    ServedDir dir;
    // The command is run in the served directory; "{port}" marks where the server's port goes.
    ForeignServer server(dir.path,
                         {"python3", "-m", "http.server", "{port}", "--bind", "127.0.0.1"});
    ASSERT_TRUE(server.started());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    HttpClient2 client;
    HttpResponse2 rsp;
    ASSERT_EQ(client.get(base + "/hello.txt", &rsp, 20), 0);
    EXPECT_EQ(rsp.status(), ZBV::HTTPSTATUS_OK);
    EXPECT_EQ(rsp.reason(), "OK");
    EXPECT_NE(rsp.version(), ZBV::HTTPVERSION_UNDEFINED);
    EXPECT_EQ(body_of(rsp), "hello from a foreign server\n");
    // 28 is the byte count of "hello from a foreign server\n", newline included; -1 is returned if
    // the header is missing.
    EXPECT_EQ(rsp.header().get<int>("content-length", -1), 28);

    // A 404 is still a completed transfer, so get returns 0.
    ASSERT_EQ(client.get(base + "/missing.txt", &rsp, 20), 0);
    EXPECT_EQ(rsp.status(), ZBV::HTTPSTATUS_NOT_FOUND);

    HttpRequest2 head;
    head.method(ZBV::HTTPMETHOD_HEAD).version(ZBV::HTTPVERSION_11);
    head.url().reset((base + "/hello.txt").c_str());
    ASSERT_EQ(client.send_request(rsp, head, 20), 0);
    EXPECT_EQ(rsp.status(), ZBV::HTTPSTATUS_OK);
    // The HEAD reply leaves the response content empty.
    EXPECT_EQ(rsp.content_size(), 0u);
}

TEST(HttpClientForeign, OpensslWwwServer) {
    if (!ForeignServer::available("openssl")) GTEST_SKIP() << "openssl not installed";
    ServedDir dir;
    const TestCerts& certs = TestCerts::get();
    // s_server with -WWW serves files from the directory it runs in, over TLS with the test server
    // certificate.
    ForeignServer server(
        dir.path, {"openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:{port}", "-cert",
                   certs.server_cert, "-key", certs.server_key});
    ASSERT_TRUE(server.started());
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello.txt";

    HttpClient2 client;
    HttpResponse2 rsp;
    // Not vouched for by the system's CA bundle.
    EXPECT_EQ(client.get(url, &rsp, 20), CURLE_PEER_FAILED_VERIFICATION);
    // Trusting the test CA lets the same URL through.
    ASSERT_EQ(trusting(client).get(url, &rsp, 20), 0);
    EXPECT_EQ(rsp.status(), ZBV::HTTPSTATUS_OK);
    EXPECT_EQ(body_of(rsp), "hello from a foreign server\n");
}

bool sigpipe_is_default() {
    // With a null new action, sigaction only reads the current disposition and changes nothing.
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

// The process's SIGPIPE disposition never changes, not even during a transfer.
TEST(HttpClient, SignalDispositionUntouched) {
    // The test assumes the process starts with the default disposition.
    ASSERT_TRUE(sigpipe_is_default());
    HttpsPeer peer(HttpsPeer::Tls::CA_SIGNED);
    peer.push_reply(
        PeerReply().delay_ms(300).send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").close());
    std::atomic<bool> done{false};
    std::atomic<bool> changed{false};
    // The watcher polls about once a millisecond while the transfer, delayed 300 ms by the peer,
    // runs.
    std::thread watcher([&] {
        while (!done) {
            if (!sigpipe_is_default()) changed = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    HttpClient2 client;
    HttpResponse2 rsp;
    EXPECT_EQ(trusting(client).get(peer.url("/"), &rsp, 20), 0);
    done = true;
    watcher.join();
    EXPECT_FALSE(changed.load());
    // Still default after the transfer ends.
    EXPECT_TRUE(sigpipe_is_default());
}

// Another thread ends a transfer whose peer never answers, at once.
TEST(HttpClient, AbortSignalEndsATransferThatGetsNoAnswer) {
    HttpsPeer peer(HttpsPeer::Tls::CA_SIGNED);
    // The peer holds its reply for 60 seconds, far beyond the 5-second check below.
    peer.set_default_reply(PeerReply().delay_ms(60000));
    // Declared before the client, so it outlives the client that holds a pointer to it.
    ZBV::HttpAbortSignal signal;
    HttpClient2 client;
    client.set_abort_signal(&signal);
    HttpResponse2 rsp;
    std::thread aborter([&] {
        // Waits until the request has reached the peer, so the abort lands mid-transfer.
        peer.wait_requests(1);
        signal.abort();
    });
    const auto start = std::chrono::steady_clock::now();
    // A limit of 0 sets no time limit, so only the abort can end this call.
    EXPECT_EQ(trusting(client).get(peer.url("/"), &rsp, 0),
              static_cast<int>(CURLE_ABORTED_BY_CALLBACK));
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Raised until reset: the next transfer ends before it starts.
    EXPECT_NE(client.get(peer.url("/"), &rsp, 0), 0);
    // Lowered again, so the signal is left cleared.
    signal.reset();
}

// A process-wide CA file serves clients that were given none.
TEST(HttpClient, DefaultCaFileIsProcessWide) {
    HttpsPeer peer(HttpsPeer::Tls::CA_SIGNED);
    HttpResponse2 rsp;
    {
        HttpClient2 client;
        EXPECT_NE(client.get(peer.url("/"), &rsp, 20), 0); // the system bundle does not know it
    }
    // A static setter; clients that are given no CA file of their own use it.
    HttpClient2::set_default_ca_file(TestCerts::get().ca_file);
    HttpClient2 client;
    EXPECT_EQ(TestCerts::get().ca_file, client.ca_file()) << "the file it uses";
    client.set_timeout_ms(20000);
    EXPECT_EQ(client.get(peer.url("/"), &rsp, 0), 0);
    // A client's own file comes first; an empty string falls back to the process-wide file.
    client.set_ca_file("/own/ca.pem");
    EXPECT_EQ("/own/ca.pem", client.ca_file());
    client.set_ca_file("");
    EXPECT_EQ(TestCerts::get().ca_file, client.ca_file());
    // Clearing the process-wide file brings back DEFAULT_CA_FILE and leaves process state as it
    // was for later tests.
    HttpClient2::set_default_ca_file("");
    EXPECT_EQ(HttpClient2::DEFAULT_CA_FILE, client.ca_file());
}

} // namespace
