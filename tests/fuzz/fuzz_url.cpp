// URL splitting, percent-decoding, query and path walking, subject matching,
// the masks and escapes of log lines, and the bounded codec reads on
// arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "vorn/HttpHeader2.h"
#include "vorn/private/log_text.h"
#include "vorn/private/secrets.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

using namespace ZBV;

using fuzz::check;

namespace {

// The split functions take a C string, so an embedded NUL ends the text for them; their bounds use
// len, not text.size().
void fuzz_text(const std::string& text) {
    std::string protocol, host, user, passwd, path, query, fragment;
    split_url(text.c_str(), &protocol, &host, &user, &passwd, &path, &query, &fragment);
    const size_t len = std::strlen(text.c_str());
    check(path.size() <= len && query.size() <= len && host.size() <= len);
    split_uri(text.c_str(), &protocol, &host, &user, &passwd, &path);

    std::string s = text;
    // Decodes in place and returns the new length, which never grows: "%41b" becomes "Ab" with n =
    // 2.
    const size_t n = unescape_url(s);
    check(n == s.size() && n <= text.size());
    std::string lower = text;
    // Passing true must not change the decoded length.
    check(unescape_url(lower, true) == n);

    // Copies up to the first NUL and its terminator for the C-string overload.
    std::vector<char> z(text.c_str(), text.c_str() + len + 1);
    const size_t zn = unescape_url(z.data());
    check(zn <= len && z[zn] == '\0');

    // Each call returns the position after one segment and nullptr at the end; counting segments
    // past len + 1 catches a walk that never ends.
    const char* p = text.c_str();
    std::string seg;
    size_t segments = 0;
    while ((p = parse_path_variable(p, &seg)) != nullptr) check(++segments <= len + 1);

    const char* q = text.data();
    const char* end = q + text.size();
    const char *nb, *ne, *vb, *ve;
    size_t vars = 0;
    // Every name and value range must lie inside the text and the cursor must never pass its end.
    while ((q = parse_query_variable(q, end, &nb, &ne, &vb, &ve)) != nullptr) {
        check(nb <= ne && ne <= end && vb <= ve && ve <= end && q <= end);
        check(++vars <= text.size() + 1);
    }

    // Masks for log lines: in place they keep the length and only write '*';
    // escaped text holds no control byte.
    std::string in_place = text;
    if (!in_place.empty()) secrets::mask_url_in_place(&in_place[0], &in_place[0] + in_place.size());
    check(in_place.size() == text.size());
    for (size_t i = 0; i < text.size(); ++i) check(in_place[i] == text[i] || in_place[i] == '*');
    // The results of these masks and of the subject matching below are not checked; they run only
    // so crashes and sanitizer reports show.
    secrets::masked_url(text);
    check(HttpHeader2::mask_secrets(text.data(), text.size()).size() == text.size());
    for (char c : escaped_outside_text(text))
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

    // First line the subject, the rest the pattern list.
    const size_t nl = text.find('\n');
    // Without a newline the whole text is the subject and the pattern list is empty.
    const std::string subject = text.substr(0, nl);
    const std::string patterns = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    subjcmp(subject.c_str(), patterns.c_str());
    subjcmp(subject, patterns);
    multisubjcmp(subject.c_str(), patterns.c_str());
}

// Alternates 2-byte and 4-byte big-endian length reads from one cursor until a read returns 0;
// each read consumes its prefix plus the string: bytes 00 03 'a' 'b' 'c' give n = 5 and s = "abc".
void fuzz_codec(const uint8_t* data, size_t size) {
    // Exact-size heap copy: a read behind the end is an ASan report.
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t* p = buf.data();
    const uint8_t* e = p + size;
    std::string s;
    for (bool long_form = false;; long_form = !long_form) {
        const size_t left = static_cast<size_t>(e - p);
        const int n = long_form ? parse_longstringbe(p, e, &s) : parse_stringbe(p, e, &s);
        if (n == 0) break;
        check(n > 0 && static_cast<size_t>(n) <= left);
        check(s.size() + (long_form ? 4u : 2u) == static_cast<size_t>(n));
        p += n;
    }
    int32_t i32;
    uint16_t u16;
    // Whatever the string loop left over is read as integers; results are unused.
    parse_int32be(p, e, &i32);
    parse_uint16be(p, e, &u16);

    // The number parsers get an explicit length, since the buffer has no terminating NUL.
    const char* c = reinterpret_cast<const char*>(buf.data());
    fast_atoui32(c, size);
    fast_atoui64(c, size);
    fast_atoi32(c, size);
    fast_atoi64(c, size);
    fast_atof(c, size);

    std::ostringstream os;
    os << hex_dump(buf.data(), size, 0, 0xFFFFFFFF);
}

} // namespace

// No quiet_logs call here; both halves get the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_text(std::string(reinterpret_cast<const char*>(data), size));
    fuzz_codec(data, size);
    return 0;
}
