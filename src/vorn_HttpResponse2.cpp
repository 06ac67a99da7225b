/*
 * Builds and parses HTTP response messages. serialize checks the version, status, reason and
 * header. It then writes the status line, the header fields, an optional Content-Length line, a
 * blank line and the content into a caller's buffer. deserialize finds and parses the header once
 * and sets m_header_deserialized; after that, each call feeds only body bytes through take_body.
 * take_body picks chunked decoding, a declared length or reading until close. In the paths shown,
 * a negative result is an error, 0 ends the message and a positive one asks for more input.
 */
#include "vorn/HttpResponse2.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/HttpCodec.h"
#include "vorn/private/log_text.h"
#include "vorn/utils/ostream.h"

namespace ZBV {

namespace {

using namespace http_codec;

const size_t kInitialContent = 512;

const CodecTexts kTexts = {
    "Cannot deserialize HttpResponse2. Header is too long.",
    "Cannot deserialize HttpResponse2. Header is too long.",
    "Cannot deserialize HttpResponse2. Bad Header.",
    "Cannot deserialize HttpResponse2. Bad Content-Length.",
    "Cannot serialize HttpResponse2. Content-Length does not equal given content size. "
    "Content-Length = ",
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The chunk size at the start of a size line (hexadecimal, extensions after
// ";" ignored); false when it is missing, negative or beyond INT_MAX.
bool parse_chunk_size(const char* line, size_t line_len, size_t* size) {
    // Copied into a std::string so strtol cannot read past the line; for "1a;ext=x" it reads 0x1a
    // = 26 and stops at ';'.
    const std::string text(line, line_len);
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 16);
    // The INT_MAX bound keeps take_chunks' int count of missing bytes positive.
    if (end == text.c_str() || errno == ERANGE || n < 0 || n > INT_MAX) return false;
    *size = static_cast<size_t>(n);
    return true;
}

// In HTTP, responses with these statuses carry no body, so deserialize stops after their header.
bool status_has_no_body(int status) {
    return status == 100 || status == 101 || status == 204 || status == 304;
}

} // namespace

HttpResponse2::HttpResponse2()
    : m_version(HTTPVERSION_11),
      m_status(HTTPSTATUS_OK),
      m_reason("OK"),
      m_content(kInitialContent),
      m_header_deserialized(false) {}

HttpResponse2::~HttpResponse2() = default;

void HttpResponse2::set_content(const void* buf, size_t len) {
    // A zero length clears instead of passing buf on, so buf is not read then.
    if (len == 0)
        m_content.clear();
    else
        m_content.assign(buf, len);
}

void HttpResponse2::append_content(const void* buf, size_t len) {
    if (len != 0) m_content.append(buf, len);
}

// Leaves version and status undefined and the reason empty, so serialize fails until they are set
// again, and the next deserialize parses a fresh header.
void HttpResponse2::clear() {
    m_version = HTTPVERSION_UNDEFINED;
    m_status = HTTPSTATUS_UNDEFINED;
    m_reason.clear();
    m_header.clear();
    m_content.clear();
    m_header_deserialized = false;
}

size_t HttpResponse2::approx_serialize_size() const {
    // Adds a fixed 55 bytes to the reason, header and content sizes; serialize takes no size for
    // dest and checks none.
    return m_reason.size() + m_header.serialize_size() + m_content.size() + 55;
}

// dest must hold the whole message plus one byte for the closing NUL, which *nwritten does not
// count; on any failure *nwritten stays 0 and nothing is written.
int HttpResponse2::serialize(void* dest, size_t* nwritten) const {
    *nwritten = 0;
    if (m_version == HTTPVERSION_UNDEFINED) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpResponse2. Version has not been set.\n");
        return -1;
    }
    if (m_status == HTTPSTATUS_UNDEFINED) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpResponse2. Status has not been set.\n");
        return -1;
    }
    if (m_reason.empty()) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpResponse2. Reason has not been set.\n");
        return -1;
    }
    // The status line has room for exactly three digits.
    if (m_status < 100 || m_status > 999) {
        HTTP_LOG_ERROR_TEXT("Cannot serialize HttpResponse2. Bad Status code.\n");
        return -1;
    }
    // A negative result fails; a result of 1 asks for a Content-Length line, which is left out
    // when the header says Connection: close.
    const int declared = check_declared_length(m_header, m_content.size(), kTexts);
    if (declared < 0) return -1;
    const bool add_length = declared == 1 && m_header.get(std::string("Connection")) != "close";
    if (!m_header.valid() || holds_line_breaker(m_reason)) {
        HTTP_LOG_ERROR_TEXT(
            "Cannot serialize HttpResponse2. Header or reason holds CR, LF or NUL.\n");
        return -1;
    }

    char* const begin = static_cast<char*>(dest);
    char* out = begin;
    const char* version = http_version_name(m_version);
    const size_t version_len = std::strlen(version);
    std::memcpy(out, version, version_len);
    out += version_len;
    out += std::sprintf(out, " %03d ", static_cast<int>(m_status));
    std::memcpy(out, m_reason.data(), m_reason.size());
    out += m_reason.size();
    *out++ = '\r';
    *out++ = '\n';
    size_t header_written = 0;
    m_header.serialize(out, &header_written);
    out += header_written;
    if (add_length) out += std::sprintf(out, "Content-Length: %zu\r\n", m_content.size());
    *out++ = '\r';
    *out++ = '\n';
    std::memcpy(out, m_content.data(), m_content.size());
    out += m_content.size();
    *out = '\0';
    *nwritten = static_cast<size_t>(out - begin);
    return 0;
}

// src holds only bytes not yet consumed, and *consumed says how many of them were used. With
// parse_body false, parsing stops after the header, and later calls go straight to take_body.
int HttpResponse2::deserialize(const char* src, size_t len, size_t* consumed, bool parse_body) {
    *consumed = 0;
    if (m_header_deserialized) return take_body(src, len, consumed);

    HeaderSpot spot;
    int rc = locate_header(src, len, MAX_HEADER_LEN, kTexts, &spot);
    if (rc != 0) return rc;
    // spot.skipped bytes in front of the header are passed over and counted as consumed.
    const char* start = src + spot.skipped;
    rc = parse_header(start, spot.length);
    if (rc != 0) return rc;
    *consumed = spot.skipped + spot.length;
    if (!parse_body || status_has_no_body(m_status)) return 0;
    size_t body_taken = 0;
    rc = take_body(start + spot.length, len - *consumed, &body_taken);
    *consumed += body_taken;
    return rc;
}

int HttpResponse2::parse_header(const char* start, size_t header_len) {
    const char* line_end = static_cast<const char*>(memmem(start, header_len, CRLF, CRLF_LEN));
    const size_t line_len = static_cast<size_t>(line_end - start);

    const char* p = start;
    while (p < line_end && !is_space(*p)) ++p;
    const HttpVersion version = version_from_token(start, static_cast<size_t>(p - start));
    if (version == HTTPVERSION_UNDEFINED) {
        HTTP_LOG_ERROR_DUMP("Cannot deserialize HttpResponse2. Version not recognized.", start,
                            line_len);
        return -1;
    }
    // Parsed from a bounded copy, so the number cannot run past the line.
    const std::string status_text(p, line_end);
    errno = 0;
    // strtol skips the space left after the version; for " 200 OK" it reads 200 and stops at the
    // next space.
    const long status = std::strtol(status_text.c_str(), nullptr, 10);
    if (errno == ERANGE || status < 100 || status > 999) {
        HTTP_LOG_ERROR_DUMP("Cannot deserialize HttpResponse2. Bad Status code.", start, line_len);
        return -1;
    }

    if (parse_header_fields(m_header, start, line_end + 2, header_len, kTexts) != 0) return -1;

    // Version, status and the flag change only after the header fields parsed, so a failed header
    // leaves these as they were.
    m_header_deserialized = true;
    m_version = version;
    m_status = static_cast<HttpStatus>(status);
    // The reason starts three characters behind the first digit of the status.
    const char* digit = p;
    while (digit < line_end && !is_digit(*digit)) ++digit;
    // For "HTTP/1.1 404 Not Found", digit points at '4' and digit+3 at the space, so the reason
    // becomes "Not Found". When no text follows the code, the reason keeps its previous value.
    const char* reason = digit + 3 <= line_end ? digit + 3 : line_end;
    while (reason < line_end && is_space(*reason)) ++reason;
    if (reason < line_end) m_reason.assign(reason, line_end);
    return 0;
}

int HttpResponse2::take_body(const char* src, size_t len, size_t* consumed) {
    // Checked first, so chunked encoding wins over any Content-Length.
    if (m_header.get(std::string("Transfer-Encoding")) == "chunked")
        return take_chunks(src, len, consumed);

    std::string length_text;
    if (m_header.get(std::string("Content-Length"), &length_text)) {
        size_t length = 0;
        if (!parse_length(length_text, &length)) return 0;
        return take_to_length(m_content, length, src, len, consumed);
    }
    // No length given: the body runs until the connection closes.
    append_content(src, len);
    *consumed += len;
    // 1 means more body may follow until the connection closes.
    return 1;
}

// Consumes only whole chunks. For "5\r\nhello\r\n0\r\n\r\n", the first chunk takes 3+5+2 = 10
// bytes, and the last chunk takes 1+4 = 5, so *consumed is 15 and 0 is returned.
int HttpResponse2::take_chunks(const char* src, size_t len, size_t* consumed) {
    size_t pos = 0;
    for (;;) {
        const char* line = src + pos;
        const size_t rest = len - pos;
        const char* eol = static_cast<const char*>(memmem(line, rest, CRLF, CRLF_LEN));
        // A size line without its CRLF is not consumed; the caller passes it again with more
        // bytes.
        if (eol == nullptr) return 1;
        const size_t line_len = static_cast<size_t>(eol - line);
        size_t chunk = 0;
        if (!parse_chunk_size(line, line_len, &chunk)) {
            HTTP_LOG_ERROR_DUMP("Cannot deserialize HttpResponse2. Bad chunk size.", line,
                                line_len);
            return -1;
        }
        const size_t data_at = line_len + 2;
        if (chunk == 0) {
            // The last chunk; trailer lines up to the empty line are skipped.
            const char* end =
                static_cast<const char*>(memmem(line, rest, HEADER_END, HEADER_END_LEN));
            if (end == nullptr) return 1;
            *consumed += static_cast<size_t>(end - line) + 4;
            return 0;
        }
        const size_t data_avail = rest - data_at;
        // Returns how many data bytes are still missing (size 5 with 2 present gives 3); the
        // partial chunk and its size line stay unconsumed.
        if (data_avail < chunk) return static_cast<int>(chunk - data_avail);
        // The data is complete but its closing CRLF has not arrived yet.
        if (data_avail < chunk + 2) return 1;
        if (line[data_at + chunk] != '\r' || line[data_at + chunk + 1] != '\n') {
            // Only the size line: the chunk data may carry a token or key.
            HTTP_LOG_ERROR_DUMP("Cannot deserialize HttpResponse2. Bad chunk.", line, line_len);
            return -1;
        }
        append_content(line + data_at, chunk);
        pos += data_at + chunk + 2;
        *consumed += data_at + chunk + 2;
        // All input went into whole chunks, and the last chunk is still to come.
        if (pos == len) return 1;
    }
}

std::ostream& operator<<(std::ostream& os, const HttpResponse2& rsp) {
    if (rsp.version() == HTTPVERSION_UNDEFINED)
        os << "NO VERSION";
    else
        os << http_version_name(rsp.version());
    os << " " << static_cast<int>(rsp.status()) << " " << outside_text(rsp.reason()) << "\n"
       << rsp.header();
    os << hex_dump(rsp.content(), rsp.content_size(), 0, 0xFFFFFFFFu);
    return os;
}

} // namespace ZBV
