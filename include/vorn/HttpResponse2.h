#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "vorn/DynBuffer.h"
#include "vorn/HttpHeader2.h"
#include "vorn/detail/http_constants.h"
#include "vorn/export.h"

namespace ZBV {

// An HTTP/1.x response: status line, header and body, with its own text codec.
class VORN_EXPORT HttpResponse2 {
public:
    HttpResponse2();
    ~HttpResponse2();

    HttpVersion version() const { return m_version; }
    HttpResponse2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }
    HttpStatus status() const { return m_status; }
    HttpResponse2& status(HttpStatus s) {
        m_status = s;
        return *this;
    }
    const std::string& reason() const { return m_reason; }
    HttpResponse2& reason(const char* r) {
        m_reason = r ? r : "";
        return *this;
    }

    HttpHeader2& header() { return m_header; }
    const HttpHeader2& header() const { return m_header; }

    size_t content_size() const { return m_content.size(); }
    // The body, followed by a terminating zero.
    const void* content() const { return m_content.c_str(); }
    void set_content(const void* buf, size_t len);
    void append_content(const void* buf, size_t len);
    void* reserve_content(size_t len) { return m_content.reserve_write(len); }
    void commit_content(size_t len) { m_content.commit_write(len); }
    void swap_content(DynBuffer& other) { m_content.swap(other); }

    void clear();

    // Upper bound of what serialize writes, terminating zero included.
    size_t approx_serialize_size() const;
    // 0, or -1 (with an ERROR line) for an unset or inconsistent response.
    int serialize(void* dest, size_t* nwritten) const;
    // src holds len bytes and a terminating zero. Returns -1 when malformed,
    // 0 when complete, else a positive count: 1 while more is needed without a
    // known amount, otherwise the body bytes still missing.
    int deserialize(const char* src, size_t len, size_t* consumed, bool parse_body);

    // The longest response header the parser accepts.
    static constexpr size_t MAX_HEADER_LEN = 4096;

private:
    int parse_header(const char* start, size_t header_len);
    int take_body(const char* src, size_t len, size_t* consumed);
    int take_chunks(const char* src, size_t len, size_t* consumed);

    HttpVersion m_version;
    HttpStatus m_status;
    std::string m_reason;
    HttpHeader2 m_header;
    DynBuffer m_content;
    bool m_header_deserialized;
};

// Version, status, reason, the header lines (secret values masked) and a hex dump of the body.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const HttpResponse2& rsp);

} // namespace ZBV
