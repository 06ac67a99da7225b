/*
 * Builds and parses HTTP/1.0 and 1.1 requests made of a method, URL, version, HttpHeader2 and a
 * body in a DynBuffer. serialize validates the request, then writes the request line, the header,
 * any Host and Content-Length lines it must add, and the body through a cursor writer. deserialize
 * is incremental: the first call that finds the whole header parses it and sets
 * m_header_deserialized, and later calls only append body bytes until the declared Content-Length
 * is reached. clear() resets this state for the next request. m_partial_len tracks the method
 * name's length so that approx_serialize_size can estimate the output without building it.
 */
#include "vorn/HttpRequest2.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/HttpCodec.h"
#include "vorn/private/secrets.h"
#include "vorn/utils/ostream.h"

namespace ZBV {

namespace {

using namespace http_codec;

const size_t kInitialContent = 512;
// 2 blanks, 8 bytes for "HTTP/1.1" and 4 for two CRLF make 14.
const size_t kFixedPartLen = 14; // two blanks, the version, two line ends

const CodecTexts kTexts = {
    "Cannot deserialize HttpRequest2. Header is too large.",
    "Cannot deserialize HttpRequest2. Header is too long.",
    "Cannot deserialize HttpRequest2. Bad Header.",
    "Cannot deserialize HttpRequest2. Bad Content-Length.",
    "Cannot serialize HttpRequest2. Content-Length does not equal given content size. "
    "Content-Length = ",
};

// The method named by an exact upper-case token, or HTTPMETHOD_UNDEFINED.
HttpMethod method_from_token(const char* p, size_t n) {
    // Each method from GET to TRACE is tried in enum order. The match is exact and case-sensitive,
    // so "get" is refused.
    for (int m = HTTPMETHOD_GET; m <= HTTPMETHOD_TRACE; ++m) {
        HttpMethod method = static_cast<HttpMethod>(m);
        if (http_method_name_len(method) == n && std::memcmp(http_method_name(method), p, n) == 0)
            return method;
    }
    return HTTPMETHOD_UNDEFINED;
}

// Writes into dest at a moving cursor; the caller must size dest for everything put, plus the NUL
// that finish adds.
class Writer {
public:
    explicit Writer(void* dest) : m_begin(static_cast<char*>(dest)), m_out(m_begin) {}
    void put(const char* p, size_t n) {
        std::memcpy(m_out, p, n);
        m_out += n;
    }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(const char* s) { put(s, std::strlen(s)); }
    void put_number(unsigned long long n) {
        char digits[24];
        // 24 bytes hold the 20 digits of the largest unsigned long long and the NUL.
        int len = std::snprintf(digits, sizeof(digits), "%llu", n);
        put(digits, static_cast<size_t>(len));
    }
    void put_header(const HttpHeader2& header) {
        size_t written = 0;
        // serialize ends with a NUL that written excludes, so the next put overwrites that NUL.
        header.serialize(m_out, &written);
        m_out += written;
    }
    size_t finish() {
        *m_out = '\0';
        return static_cast<size_t>(m_out - m_begin);
    }

private:
    char* m_begin;
    char* m_out;
};

} // namespace

HttpRequest2::HttpRequest2()
    : m_method(HTTPMETHOD_UNDEFINED),
      m_version(HTTPVERSION_UNDEFINED),
      m_content(kInitialContent),
      m_partial_len(kFixedPartLen),
      m_header_deserialized(false),
      m_max_header_len(8192) {
    // The scheme defaults to http; serialize writes it only for proxy requests.
    m_url.protocol("http");
}

HttpRequest2::~HttpRequest2() = default;

HttpRequest2& HttpRequest2::method(HttpMethod m) {
    // m_partial_len moves by the difference in name length, e.g. a change from GET to POST adds 1.
    m_partial_len = m_partial_len - http_method_name_len(m_method) + http_method_name_len(m);
    m_method = m;
    return *this;
}

void HttpRequest2::set_content(const void* buf, size_t len) {
    if (len == 0)
        m_content.clear();
    else
        m_content.assign(buf, len);
}

void HttpRequest2::append_content(const void* buf, size_t len) {
    if (len != 0) m_content.append(buf, len);
}

void HttpRequest2::clear() {
    method(HTTPMETHOD_UNDEFINED);
    m_version = HTTPVERSION_UNDEFINED;
    m_url.clear();
    m_header.clear();
    m_content.clear();
    // Reset explicitly after method(HTTPMETHOD_UNDEFINED), whatever length that name has.
    m_partial_len = kFixedPartLen;
    m_header_deserialized = false;
}

size_t HttpRequest2::approx_serialize_size() const {
    // The 46 covers parts not in the sum: 8 for "Host: " and its CRLF, and 38 for "Content-Length:
    // ", up to 20 digits and its CRLF. The host term also covers a proxy request line.
    return m_url.host().size() + m_partial_len + m_url.to_string().size() +
           m_header.serialize_size() + m_content.size() + 46;
}

// False (with the ERROR line) when a Content-Length header disagrees with the body.
bool HttpRequest2::check_content_length(size_t* add_length_line) const {
    const int rc = check_declared_length(m_header, m_content.size(), kTexts);
    *add_length_line = rc == 1 ? 1 : 0;
    return rc >= 0;
}

int HttpRequest2::serialize(void* dest, size_t* nwritten, bool for_proxy) const {
    *nwritten = 0;
    if (m_method == HTTPMETHOD_UNDEFINED) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpRequest2. Method has not been set.\n");
        return -1;
    }
    if (for_proxy && !m_url.absolute()) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpRequest2 for proxy. Full url not given\n");
        return -1;
    }
    if (m_version == HTTPVERSION_UNDEFINED) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpRequest2. Version has not been set.\n");
        return -1;
    }
    // Only HTTP/1.1 needs Host. It is taken from the URL unless the header already has one.
    const bool add_host = m_version == HTTPVERSION_11 && !m_header.exists("Host");
    if (add_host && m_url.host().empty()) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpRequest2. No host info provided.\n");
        return -1;
    }
    size_t add_length = 0;
    if (!check_content_length(&add_length)) return -1;
    // A CR or LF from a user name, password or URL must not start a line of its own.
    if (!m_header.valid() || holds_line_breaker(m_url.to_string()) ||
        holds_line_breaker(m_url.host())) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpRequest2. Header or URL holds CR, LF or NUL.\n");
        return -1;
    }
    // A POST with no body, a query and no Content-Length header sends the query as its body. "POST
    // /f?a=1&b=2" gives the body "a=1&b=2" and Content-Length: 7, with no query on the request
    // line.
    const bool move_query = m_method == HTTPMETHOD_POST && m_content.empty() &&
                            !m_url.query().empty() && add_length != 0;

    Writer out(dest);
    out.put(http_method_name(m_method));
    out.put(" ");
    // A proxy gets the absolute form, with the scheme and host before the path.
    if (for_proxy) {
        out.put(m_url.protocol());
        out.put("://");
        out.put(m_url.host());
    }
    out.put(m_url.path());
    if (!move_query && !m_url.query().empty()) {
        out.put("?");
        out.put(m_url.query());
    }
    if (!m_url.fragment().empty()) {
        out.put("#");
        out.put(m_url.fragment());
    }
    out.put(" ");
    out.put(http_version_name(m_version));
    out.put("\r\n");
    out.put_header(m_header);
    if (add_host) {
        out.put("Host: ");
        out.put(m_url.host());
        out.put("\r\n");
    }
    if (add_length != 0) {
        out.put("Content-Length: ");
        out.put_number(move_query ? m_url.query().size() : m_content.size());
        out.put("\r\n");
    }
    // The blank line ends the header before the body.
    out.put("\r\n");
    if (move_query)
        out.put(m_url.query());
    else
        out.put(reinterpret_cast<const char*>(m_content.data()), m_content.size());
    *nwritten = out.finish();
    return 0;
}

int HttpRequest2::deserialize(const char* src, size_t len, size_t* consumed) {
    *consumed = 0;
    // Once the header is in, later calls feed only body bytes.
    if (m_header_deserialized) return take_body(src, len, consumed);

    HeaderSpot spot;
    int rc = locate_header(src, len, m_max_header_len, kTexts, &spot);
    // 1 (more input needed) or -1 passes straight out, with consumed still 0.
    if (rc != 0) return rc;
    const char* start = src + spot.skipped;
    rc = parse_header(start, spot.length);
    if (rc != 0) return rc;
    size_t body_taken = 0;
    // Bytes after the body are left unconsumed. rc is 0 when the body is complete, or the count of
    // body bytes still missing.
    rc = take_body(start + spot.length, len - spot.skipped - spot.length, &body_taken);
    *consumed = spot.skipped + spot.length + body_taken;
    return rc;
}

int HttpRequest2::parse_header(const char* start, size_t header_len) {
    // The request line runs to the first CRLF inside the header span.
    const char* line_end = static_cast<const char*>(memmem(start, header_len, CRLF, CRLF_LEN));
    const size_t line_len = static_cast<size_t>(line_end - start);

    const char* p = start;
    while (p < line_end && !is_space(*p)) ++p;
    // Method, URL and version are runs separated by blanks. The version must reach to the end of
    // the line, so trailing blanks make it fail.
    const HttpMethod parsed_method = method_from_token(start, static_cast<size_t>(p - start));
    if (parsed_method == HTTPMETHOD_UNDEFINED) {
        HTTP_LOG_ERROR_DUMP("Cannot deserialize HttpRequest2. Method not recognized.", start,
                            line_len);
        return -1;
    }
    while (p < line_end && is_space(*p)) ++p;
    const char* url_begin = p;
    while (p < line_end && !is_space(*p)) ++p;
    if (p == url_begin) {
        HTTP_LOG_ERROR_DUMP("Cannot deserialize HttpRequest2. No URL found.", start, line_len);
        return -1;
    }
    const std::string url_text(url_begin, p);
    while (p < line_end && is_space(*p)) ++p;
    const HttpVersion version = version_from_token(p, static_cast<size_t>(line_end - p));
    if (version == HTTPVERSION_UNDEFINED) {
        HTTP_LOG_ERROR_DUMP("Cannot deserialize HttpRequest2. Version not recognized.", start,
                            line_len);
        return -1;
    }

    // line_end + 2 skips the request line's CRLF to where the fields start.
    if (parse_header_fields(m_header, start, line_end + 2, header_len, kTexts) != 0) return -1;

    // Method, version and URL are set only after every part has parsed, so a failed parse leaves
    // them as they were.
    m_header_deserialized = true;
    method(parsed_method);
    m_version = version;
    m_url.reset(url_text.c_str());
    return 0;
}

int HttpRequest2::take_body(const char* src, size_t len, size_t* consumed) {
    std::string length_text;
    size_t length = 0;
    if (m_header.get(std::string("Content-Length"), &length_text) &&
        !parse_length(length_text, &length))
        length = 0;
    return take_to_length(m_content, length, src, len, consumed);
}

std::ostream& operator<<(std::ostream& os, const HttpRequest2& req) {
    if (req.method() == HTTPMETHOD_UNDEFINED)
        os << "NO METHOD";
    else
        os << http_method_name(req.method());
    // The URL goes through secrets::masked_url. The header below prints through its own
    // operator<<, which hides secret values.
    os << " " << secrets::masked_url(req.url().to_string()) << " ";
    if (req.version() == HTTPVERSION_UNDEFINED)
        os << "NO VERSION";
    else
        os << http_version_name(req.version());
    os << "\n" << req.header();
    os << hex_dump(req.content(), req.content_size(), 0, 0xFFFFFFFFu);
    return os;
}

} // namespace ZBV
