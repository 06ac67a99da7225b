// URL escaping, unescaping and splitting.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn/utils/string.h"

using namespace ZBV;

// Each row runs escape_url on a copy of the input. Space and apostrophe become %20 and %27.
// Letters, digits and the marks in the fourth row, backtick included, stay as they are. The
// reserved marks in the fifth row are escaped. Bytes outside printable ASCII, zero included,
// become "%" and two upper-case hex digits.
TEST(Url, EscapeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a b'c", "a%20b%27c"},
        {"a`b", "a`b"},
        {"AZaz09!()*-._`~", "AZaz09!()*-._`~"},
        {"/:?&=+%@", "%2F%3A%3F%26%3D%2B%25%40"},
        {std::string("\xff\x00\x7f", 3), "%FF%00%7F"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        // escape_url edits its argument in place and returns a reference to that same string, not
        // to a copy.
        EXPECT_EQ(&escape_url(s), &s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Each row gives the result of the default call, of unescape_url(s, true) and of unescape_url(s,
// false). With true every letter is lowered, decoded ones included ("%41" gives "a"). With false
// every letter is raised. In all three, "+" becomes a space. A "%" with fewer than two bytes after
// it is kept, but a "+" after it is still turned into a space ("100%+" gives "100% ").
TEST(Url, UnescapeTable) {
    struct Case {
        std::string in, plain, lower, upper;
    } cases[] = {
        {"a+b%41%4", "a bA%4", "a ba%4", "A BA%4"},
        {"x+y", "x y", "x y", "X Y"},
        {"%", "%", "%", "%"},
        {"%4", "%4", "%4", "%4"},
        {"%41", "A", "a", "A"},
        {"%7e%7E", "~~", "~~", "~~"},
        {"%zz", "S", "s", "S"}, // not hexadecimal: the arithmetic byte
        {"a%00b", std::string("a\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
        {"100%+", "100% ", "100% ", "100% "},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        // The return value is the length of the decoded string, which is never longer than the
        // input.
        EXPECT_EQ(unescape_url(s), c.plain.size()) << c.in;
        EXPECT_EQ(s, c.plain) << c.in;
        // s is reset before each call because unescape_url has already rewritten it.
        s = c.in;
        EXPECT_EQ(unescape_url(s, true), c.lower.size()) << c.in;
        EXPECT_EQ(s, c.lower) << c.in;
        s = c.in;
        EXPECT_EQ(unescape_url(s, false), c.upper.size()) << c.in;
        EXPECT_EQ(s, c.upper) << c.in;
    }
}

// The char* form decodes in place and writes a terminating zero at the new end.
TEST(Url, UnescapeZeroTerminatedBuffer) {
    char buf[] = "a%41+b%2";
    // "a%41+b%2" gives a, A, space, b and the kept "%2": 6 bytes.
    EXPECT_EQ(unescape_url(buf), 6u);
    EXPECT_STREQ(buf, "aA b%2"); // "%" needs two bytes behind it
    char buf2[] = "%41%42+";
    EXPECT_EQ(unescape_url(buf2), 3u);
    EXPECT_STREQ(buf2, "AB ");
    // buf2 was "%41%42+", so index 4 still holds the '4' of "%42", just past the zero written at
    // index 3.
    EXPECT_EQ(buf2[4], '4'); // bytes behind the new end are left alone
}

// hextoint treats letters without regard to case ('f' and 'F' both give 15) and never rejects a
// byte. Only the low byte of the arithmetic is kept, as the rows' comments trace.
TEST(Url, HexToInt) {
    struct Case {
        char h1, h2;
        unsigned expected;
    } cases[] = {
        {'4', '1', 0x41},
        {'f', 'F', 0xFF},
        {'0', '0', 0x00},
        {'a', '0', 0xA0},
        {'z', 'z', 0x53}, // not hexadecimal: (90-55)*16 + (90-55)
        {'@', '@', 0x10}, // "@" is still a digit: '@' - '0' is 16
        // Bytes of 0x80 and above are negative chars, so "up to '@'":
        // (-1-48)*16 + (-1-48) = -833, whose low byte is 0xBF.
        {'\xFF', '\xFF', 0xBF},
        {'\xC3', 'A', 0x3A}, // (-61-48)*16 + 10 = -1734
    };
    for (const Case& c : cases)
        EXPECT_EQ(hextoint(c.h1, c.h2), c.expected) << int(c.h1) << " " << int(c.h2);
    // unescape_url uses the same arithmetic, so "%" followed by two 0xFF bytes decodes to the
    // single byte 0xBF.
    std::string s = "%\xFF\xFF";
    EXPECT_EQ(unescape_url(s), 1u);
    EXPECT_EQ(s, "\xBF");
}

namespace {
// UrlParts bundles the seven outputs of split_url so that a whole split compares with one
// EXPECT_EQ.
struct UrlParts {
    std::string protocol, host_port, user, passwd, path, query, fragment;
    bool operator==(const UrlParts& o) const {
        return protocol == o.protocol && host_port == o.host_port && user == o.user &&
               passwd == o.passwd && path == o.path && query == o.query && fragment == o.fragment;
    }
};
// Prints the fields in order, separated by "|", so a failure message shows which part differs.
std::ostream& operator<<(std::ostream& os, const UrlParts& p) {
    return os << "{" << p.protocol << "|" << p.host_port << "|" << p.user << "|" << p.passwd << "|"
              << p.path << "|" << p.query << "|" << p.fragment << "}";
}
} // namespace

// The rows show that protocol, host, user, password and fragment are percent-decoded, while path
// and query are kept as written. Even one letter before ":" counts as a protocol ("c:/x"). Without
// "//" the rest after the colon is the path. The user part ends at the first "@" ("a:b@c@d" leaves
// host "c@d"). Everything after "#" is fragment, "?" included. A "+" in the fragment becomes a
// space.
TEST(Url, SplitUrlTable) {
    struct Case {
        const char* url;
        UrlParts parts;
    } cases[] = {
        {"", {"", "", "", "", "", "", ""}},
        {"file", {"", "", "", "", "file", "", ""}},
        {"c:/x", {"c", "", "", "", "/x", "", ""}},
        {"http://h", {"http", "h", "", "", "", "", ""}},
        {"http://u%40x:p%3Aw@h:80/a%20b?q=1#f%21",
         {"http", "h:80", "u@x", "p:w", "/a%20b", "q=1", "f!"}},
        {"http://user@h:1/", {"http", "h:1", "user", "", "/", "", ""}},
        {"http://a:b@c@d/x", {"http", "c@d", "a", "b", "/x", "", ""}},
        {"http://h?x=1&y", {"http", "h", "", "", "", "x=1&y", ""}},
        {"http://h/p#frag?not+query", {"http", "h", "", "", "/p", "", "frag?not query"}},
        {"http://h/p?q#", {"http", "h", "", "", "/p", "q", ""}},
        {"//host/x", {"", "host", "", "", "/x", "", ""}},
        {"/just/a/path?a=b", {"", "", "", "", "/just/a/path", "a=b", ""}},
        {"mailto:someone", {"mailto", "", "", "", "someone", "", ""}},
        {"h%74tp://h%3a1", {"http", "h:1", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        // Every field starts as "x", so each row also shows that parts absent from the URL are
        // cleared, not left as they were.
        UrlParts got{"x", "x", "x", "x", "x", "x", "x"};
        split_url(c.url, &got.protocol, &got.host_port, &got.user, &got.passwd, &got.path,
                  &got.query, &got.fragment);
        EXPECT_EQ(got, c.parts) << c.url;
    }
}

// Null output pointers are skipped. Only the requested parts are filled.
TEST(Url, SplitUrlSkipsNullOutputs) {
    std::string host, query;
    split_url("https://me:secret@h:443/p?q#f", nullptr, &host, nullptr, nullptr, nullptr, &query,
              nullptr);
    EXPECT_EQ(host, "h:443");
    EXPECT_EQ(query, "q");
}

// split_uri splits the same leading parts as split_url, but the path keeps the query, the fragment
// and its escapes.
TEST(Url, SplitUriKeepsTheWholeRest) {
    std::string protocol, host, user, passwd, path;
    split_uri("http://u:p@h:1/a%20b?q=1#f", &protocol, &host, &user, &passwd, &path);
    EXPECT_EQ(protocol, "http");
    EXPECT_EQ(host, "h:1");
    EXPECT_EQ(user, "u");
    EXPECT_EQ(passwd, "p");
    EXPECT_EQ(path, "/a%20b?q=1#f");
}

// A leading "/" yields an empty first segment and "//" yields an empty one between. A trailing "/"
// adds no empty last segment, and an empty path yields none. Each segment is percent-decoded.
TEST(Url, PathVariablesWalkTheSegments) {
    struct Case {
        const char* path;
        std::vector<std::string> segments;
    } cases[] = {
        {"", {}},
        {"x", {"x"}},
        {"a%20b/c/", {"a b", "c"}},
        {"/a", {"", "a"}},
        {"a//b", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        std::string seg;
        // parse_path_variable returns where the next call resumes, or nullptr once no segment is
        // left. seg receives the segment just read.
        for (const char* p = c.path; (p = parse_path_variable(p, &seg)) != nullptr;)
            got.push_back(seg);
        EXPECT_EQ(got, c.segments) << c.path;
    }
}

// parse_query_variable reports name and value as half-open pointer ranges into the query and
// returns where the next variable starts, or nullptr at the end. A trailing "&" adds no empty
// variable, a missing "=" gives an empty value, and the value runs from the first "=" to the next
// "&".
TEST(Url, QueryVariablesWalkTheRange) {
    typedef std::pair<std::string, std::string> NV;
    struct Case {
        std::string query;
        std::vector<NV> vars;
    } cases[] = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1&", {{"a", "1"}}},
        {"a=1&b&=2&c=&d=x=y", {{"a", "1"}, {"b", ""}, {"", "2"}, {"c", ""}, {"d", "x=y"}}},
        {"a%20b=c+d", {{"a%20b", "c+d"}}}, // not decoded
    };
    for (const Case& c : cases) {
        const char* p = c.query.data();
        const char* end = p + c.query.size();
        std::vector<NV> got;
        const char *nb, *ne, *vb, *ve;
        while ((p = parse_query_variable(p, end, &nb, &ne, &vb, &ve)) != nullptr) {
            ASSERT_LE(nb, ne);
            ASSERT_LE(vb, ve);
            ASSERT_LE(ve, end);
            got.emplace_back(std::string(nb, ne), std::string(vb, ve));
            // Caps the loop in case the parser keeps returning non-null without advancing.
            ASSERT_LE(got.size(), 10u);
        }
        EXPECT_EQ(got, c.vars) << c.query;
        // The call that returns nullptr still moves both begin pointers to end, even for an empty
        // query.
        EXPECT_EQ(nb, end);
        EXPECT_EQ(vb, end);
    }
    // A variable without "=" has its value pointers at the "&".
    const std::string q = "flag&x=1";
    const char *nb, *ne, *vb, *ve;
    const char* next = parse_query_variable(q.data(), q.data() + q.size(), &nb, &ne, &vb, &ve);
    // next is one past the "&" at index 4, so the next call starts at "x=1".
    EXPECT_EQ(next, q.data() + 5);
    EXPECT_EQ(vb, q.data() + 4);
    EXPECT_EQ(ve, q.data() + 4);
}
