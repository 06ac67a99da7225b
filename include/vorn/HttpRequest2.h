#pragma once

#include <cstddef>
#include <iosfwd>

#include "vorn/DynBuffer.h"
#include "vorn/HttpHeader2.h"
#include "vorn/detail/HttpUrl.h"
#include "vorn/detail/http_constants.h"
#include "vorn/export.h"

namespace ZBV {

// An HTTP/1.x request: start line, header and body, with its own text codec.
class VORN_EXPORT HttpRequest2 {
public:
    HttpRequest2();
    ~HttpRequest2();

    HttpMethod method() const { return m_method; }
    HttpRequest2& method(HttpMethod m);
    HttpVersion version() const { return m_version; }
    HttpRequest2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }

    HttpUrl& url() { return m_url; }
    const HttpUrl& url() const { return m_url; }
    HttpHeader2& header() { return m_header; }
    const HttpHeader2& header() const { return m_header; }

    size_t content_size() const { return m_content.size(); }
    // The body, followed by a terminating zero.
    const void* content() const { return m_content.c_str(); }
    void set_content(const void* buf, size_t len);
    void append_content(const void* buf, size_t len);
    // Room for len more body bytes; commit what was written with commit_content.
    void* reserve_content(size_t len) { return m_content.reserve_write(len); }
    void commit_content(size_t len) { m_content.commit_write(len); }
    void swap_content(DynBuffer& other) { m_content.swap(other); }

    size_t max_header_len() const { return m_max_header_len; }
    void max_header_len(size_t len) { m_max_header_len = len; }

    void clear();

    // Upper bound of what serialize writes, terminating zero included.
    size_t approx_serialize_size() const;
    // 0, or -1 (with an ERROR line) for an unset or inconsistent request.
    // dest must hold approx_serialize_size() bytes.
    int serialize(void* dest, size_t* nwritten, bool for_proxy) const;
    // src holds len bytes and a terminating zero. Returns -1 when malformed,
    // 1 while the header is incomplete, else the body bytes still missing.
    int deserialize(const char* src, size_t len, size_t* consumed);

private:
    int parse_header(const char* start, size_t header_len);
    int take_body(const char* src, size_t len, size_t* consumed);
    bool check_content_length(size_t* add_length_line) const;

    HttpMethod m_method;
    HttpUrl m_url;
    HttpVersion m_version;
    HttpHeader2 m_header;
    DynBuffer m_content;
    size_t m_partial_len;
    bool m_header_deserialized;
    size_t m_max_header_len;
};

// Method, URL, version, the header lines (secret values masked) and a hex dump of the body.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const HttpRequest2& req);

} // namespace ZBV
