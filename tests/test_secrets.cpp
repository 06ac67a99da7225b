// Secrets never reach a log line or a dump in clear: the one list of secret
// names, header dumps, request lines and URLs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/log_capture.h"
#include "vorn/HttpHeader2.h"
#include "vorn/HttpRequest2.h"
#include "vorn/private/secrets.h"

using namespace ZBV;
using vorn_test::StderrCapture;

// Every row is checked against both secrets::is_secret_name and HttpHeader2::is_secret, so the two
// checks must agree on each name. The rows mix header names with configuration keys that use
// different case and separators, and the empty name counts as not secret.
TEST(SecretNames, OneListServesHeadersAndConfigurationKeys) {
    const struct {
        const char* name;
        bool secret;
    } rows[] = {
        {"X-Api-Key", true},
        {"X-Passwd", true},
        {"X-Zbv-Password", true},
        {"Authorization", true},
        {"Proxy-Authorization", true},
        {"Set-Cookie", true},
        {"X-Session-Id", true},
        {"OTP_KEY", true},
        {"API_KEY", true},
        {"PRIVATE_KEY", true},
        {"RT_PWD", true},
        {"RT_PASSWD", true},
        {"passcode", true},
        {"client_secret", true},
        {"Token", true},
        {"Content-Type", false},
        {"Host", false},
        {"RT_USER", false},
        {"RT_HOST", false},
        {"Keep-Alive", false},
        {"", false},
    };
    for (const auto& r : rows) {
        // Streaming the name makes a failing row identify itself, since both expectations run
        // inside one loop.
        EXPECT_EQ(r.secret, secrets::is_secret_name(r.name)) << r.name;
        EXPECT_EQ(r.secret, HttpHeader2::is_secret(r.name)) << r.name;
    }
}

// The masks hide user information and the query but keep the scheme, host, port, path and
// fragment. In the third row the user information runs to the last '@' before the host, so all
// five characters of "u:p@w" are masked. In "h/p@x" there is no scheme and the '@' comes after the
// path, so nothing changes. An empty query ("/p?") and an empty URL also stay as they are.
TEST(SecretNames, UrlsLoseUserInformationAndQuery) {
    // In place (for dumps) the length stays; in log lines a fixed mask.
    const struct {
        const char* url;
        const char* in_place;
        const char* shown;
    } rows[] = {
        {"http://h/p", "http://h/p", "http://h/p"},
        {"http://u:pw@h:80/p", "http://****@h:80/p", "http://*****@h:80/p"},
        {"http://u:p@w@h/p", "http://*****@h/p", "http://*****@h/p"},
        {"/p?token=abc&password=xyz", "/p?**********************", "/p?*****"},
        {"https://u@h/p?k=v#f", "https://*@h/p?***#f", "https://*****@h/p?*****#f"},
        {"h/p@x", "h/p@x", "h/p@x"},
        {"/p?", "/p?", "/p?"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        std::string in_place(r.url);
        // The masking writes into the half-open range of the string's own characters. For the
        // empty row the range is empty, and &in_place[0] is still valid because it refers to the
        // terminating null.
        secrets::mask_url_in_place(&in_place[0], &in_place[0] + in_place.size());
        EXPECT_EQ(r.in_place, in_place) << r.url;
        EXPECT_EQ(r.shown, secrets::masked_url(r.url)) << r.url;
    }
}

// Each row is a header block as text. Inside a secret header's value each non-space character
// becomes one star, while spaces and CR LF stay ("a b" becomes "* *"). Continuation lines that
// start with a space or tab belong to the header above: under Cookie they are masked, under
// X-Other they are kept. A request line's URL is masked the same way as mask_url_in_place does it,
// and a status line is left alone.
TEST(HttpHeader2, MaskSecretsTable) {
    const struct {
        const char* text;
        const char* shown;
    } rows[] = {
        {"X-Api-Key: abc\r\nHost: h\r\n", "X-Api-Key: ***\r\nHost: h\r\n"},
        {"X-Passwd: a b\r\n", "X-Passwd: * *\r\n"},
        {"GET /p?token=abc&password=xyz HTTP/1.1\r\nHost: h\r\n",
         "GET /p?********************** HTTP/1.1\r\nHost: h\r\n"},
        {"GET http://u:pw@h/p HTTP/1.1\r\n", "GET http://****@h/p HTTP/1.1\r\n"},
        {"Cookie: a\r\n  b c\r\n\tde\r\nX-Other: f\r\n g\r\n",
         "Cookie: *\r\n  * *\r\n\t**\r\nX-Other: f\r\n g\r\n"},
        {"X-Other: a\r\n b\r\n", "X-Other: a\r\n b\r\n"},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: s\r\n", "HTTP/1.1 200 OK\r\nSet-Cookie: *\r\n"},
    };
    for (const auto& r : rows) {
        const std::string text(r.text);
        // The text is passed as data and size, not as a C string.
        EXPECT_EQ(r.shown, HttpHeader2::mask_secrets(text.data(), text.size())) << r.text;
    }
}

// The "Broken" line has no colon, so deserialize fails with -1 and logs "Bad Header.". That log
// line carries the request, and it must contain none of these: the user name and password from the
// URL, the query value, the API key, or the cookie value that sits on the folded line.
TEST(HttpRequest2, ErrorDumpHidesQueryApiKeysAndFoldedSecrets) {
    StderrCapture log;
    HttpRequest2 req;
    const std::string text =
        "GET http://alice:hunter2@h/p?token=t0k3n HTTP/1.1\r\n"
        "X-Api-Key: k3yv4l\r\nCookie: a=1;\r\n b=s3ss1on\r\nBroken\r\n\r\n";
    size_t consumed = 0;
    EXPECT_EQ(-1, req.deserialize(text.c_str(), text.size(), &consumed));
    const std::string out = log.text();
    EXPECT_NE(std::string::npos, out.find("Bad Header.")) << out;
    for (const char* secret : {"hunter2", "t0k3n", "k3yv4l", "s3ss1on", "alice"})
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret << "\n" << out;
}

// Printing a request shows the method and the URL up to the '?', but never the query after it.
TEST(HttpRequest2, PrintingHidesTheQuery) {
    HttpRequest2 req;
    req.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    req.url().reset("http://h/auth?user=alice&password=hunter2");
    std::ostringstream os;
    os << req;
    EXPECT_NE(std::string::npos, os.str().find("GET http://h/auth?")) << os.str();
    EXPECT_EQ(std::string::npos, os.str().find("hunter2")) << os.str();
}
