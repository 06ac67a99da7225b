#pragma once

// Pieces shared by the HTTP/1.x header, request and response text codecs.

#include <cstddef>
#include <string>

#include "vorn/DynBuffer.h"
#include "vorn/HttpHeader2.h"
#include "vorn/Logger.h"
#include "vorn/detail/http_constants.h"

// Logs one fixed ERROR line (the text ends in a line feed).
#define HTTP_LOG_ERROR_TEXT(text) ZLOG(VORN_LOG_ERROR, text, sizeof(text) - 1)
// An ERROR line followed by a hex dump of the named bytes, secret header values masked.
#define HTTP_LOG_ERROR_DUMP(text, bytes, count) \
    ::ZBV::http_codec::log_error_dump(__FILE__, __LINE__, text, bytes, count)

namespace ZBV {
namespace http_codec {

// The ERROR texts of one message kind's codec.
struct CodecTexts {
    const char* header_too_large;   // no header end within the limit
    const char* header_too_long;    // a complete header over the limit
    const char* bad_header;         // header lines the header parser refuses
    const char* bad_content_length; // a Content-Length that is no usable length
    const char* length_mismatch;    // followed by the declared and the given length
};

// Line end and header end, with their lengths.
const char CRLF[] = "\r\n";
const size_t CRLF_LEN = sizeof CRLF - 1;
const char HEADER_END[] = "\r\n\r\n";
const size_t HEADER_END_LEN = sizeof HEADER_END - 1;

bool is_space(char c);

// CR, LF or NUL would end a header line early and let the rest start one of its own.
bool holds_line_breaker(const std::string& s);

// Reads a length the way atoi does (blanks, sign, digits, anything after
// ignored) but refuses a negative value, a value beyond INT_MAX, and a 0 that
// did not come from the text "0".
bool parse_length(const std::string& text, size_t* value);

// A header value that must be a plain unsigned decimal number.
bool parse_exact_unsigned(const std::string& text, unsigned long long* value);

// A token that is a leading part of "HTTP/1.0" or "HTTP/1.1", tried in that order.
HttpVersion version_from_token(const char* p, size_t n);

void log_error_dump(const char* file, int line, const char* text, const char* bytes, size_t count);

// Where a header lies in the input: after `skipped` leading blanks, `length`
// bytes up to and including the empty line.
struct HeaderSpot {
    size_t skipped = 0;
    size_t length = 0;
};

// 0 with the spot once the header's end is in src (len bytes), 1 while it is
// not and len is within max_len, -1 (with an ERROR line) when the header
// exceeds max_len. Leading whitespace counts as header, so cutting the input
// anywhere gives the same verdict and endless blanks cannot grow the caller's buffer.
int locate_header(const char* src, size_t len, size_t max_len, const CodecTexts& texts,
                  HeaderSpot* spot);

// Parses the header lines behind the start line (fields up to start + header_len)
// into header; -1 (with an ERROR line) when they are malformed or carry a bad
// Content-Length, the header then cleared.
int parse_header_fields(HttpHeader2& header, const char* start, const char* fields,
                        size_t header_len, const CodecTexts& texts);

// For serializing: 1 when header has no Content-Length, 0 when it equals
// content_size, -1 (with an ERROR line) when it disagrees or is no plain number.
int check_declared_length(const HttpHeader2& header, size_t content_size, const CodecTexts& texts);

// Appends to content what src (len bytes) holds of a body of `length` bytes,
// adding the bytes taken to *consumed; returns the bytes still missing.
int take_to_length(DynBuffer& content, size_t length, const char* src, size_t len,
                   size_t* consumed);

} // namespace http_codec
} // namespace ZBV
