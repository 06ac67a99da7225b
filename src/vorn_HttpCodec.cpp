/*
 * Shared helpers for the HTTP request and header codecs: character and number checks, locating the
 * header block in an input buffer, parsing its fields, checking a declared Content-Length against
 * a body, and copying body bytes up to that length. A deserializer calls locate_header first, then
 * parse_header_fields on the span it reports, then take_to_length on the bytes after it.
 * Serializers call check_declared_length before writing. Errors are logged with a hex dump whose
 * secret header values are masked first.
 */
#include "vorn/private/HttpCodec.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vorn/private/log_text.h"
#include "vorn/utils/ostream.h"

namespace ZBV {
namespace http_codec {

bool is_space(char c) {
    // The cast to unsigned char matters because isspace on a negative char value other than EOF is
    // undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool holds_line_breaker(const std::string& s) {
    // NUL counts too, since a NUL would cut short any zero-terminated copy of the text.
    return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

bool parse_length(const std::string& text, size_t* value) {
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || n < 0 || n > INT_MAX) return false;
    // strtoll gives 0 when it reads no digits, so 0 is accepted only from the literal text "0";
    // negative values and values above INT_MAX were refused just before.
    if (n == 0 && text != "0") return false;
    *value = static_cast<size_t>(n);
    return true;
}

bool parse_exact_unsigned(const std::string& text, unsigned long long* value) {
    // At most 19 digits: 9999999999999999999 is below the unsigned long long maximum, so the loop
    // cannot overflow. Unlike parse_length, signs, blanks and empty text are all rejected.
    if (text.empty() || text.size() > 19) return false;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    *value = n;
    return true;
}

HttpVersion version_from_token(const char* p, size_t n) {
    // Empty tokens and tokens longer than the 8-byte version names are refused before memcmp reads
    // p.
    if (n == 0 || n > 8) return HTTPVERSION_UNDEFINED;
    if (std::memcmp("HTTP/1.0", p, n) == 0) return HTTPVERSION_10;
    if (std::memcmp("HTTP/1.1", p, n) == 0) return HTTPVERSION_11;
    return HTTPVERSION_UNDEFINED;
}

void log_error_dump(const char* file, int line, const char* text, const char* bytes, size_t count) {
    // Return before masking and formatting when ERROR lines would be dropped anyway.
    if (!Logger::would_log(VORN_LOG_ERROR)) return;
    // Secret header values are masked before any bytes reach the log.
    const std::string masked = HttpHeader2::mask_secrets(bytes, count);
    std::ostringstream os;
    os << text << hex_dump(masked.data(), masked.size(), 0, 0xFFFFFFFFu) << "\n";
    const std::string out = os.str();
    Logger::log_p(VORN_LOG_ERROR, file, line, out.data(), out.size());
}

int locate_header(const char* src, size_t len, size_t max_len, const CodecTexts& texts,
                  HeaderSpot* spot) {
    size_t skipped = 0;
    while (skipped < len && is_space(src[skipped])) ++skipped;
    const char* start = src + skipped;
    const size_t avail = len - skipped;
    const char* end = static_cast<const char*>(memmem(start, avail, HEADER_END, HEADER_END_LEN));
    if (end == nullptr) {
        // No end marker yet: wait for more input while the buffer is within max_len, otherwise log
        // at most max_len bytes and fail.
        if (len <= max_len) return 1;
        HTTP_LOG_ERROR_DUMP(texts.header_too_large, start, avail < max_len ? avail : max_len);
        return -1;
    }
    // The + 4 takes the end marker into the length. E.g. 2 leading blanks and 18 header bytes
    // before the marker give skipped = 2 and length = 22, so max_len must be at least 24.
    const size_t header_len = static_cast<size_t>(end - start) + 4;
    if (skipped + header_len > max_len) {
        HTTP_LOG_ERROR_DUMP(texts.header_too_long, start, max_len);
        return -1;
    }
    spot->skipped = skipped;
    spot->length = header_len;
    return 0;
}

int parse_header_fields(HttpHeader2& header, const char* start, const char* fields,
                        size_t header_len, const CodecTexts& texts) {
    // The header parser reads zero-terminated text; a NUL inside the header
    // leaves it incomplete, which is malformed here since the end was found.
    const std::string header_text(fields, start + header_len);
    size_t used = 0;
    if (header.deserialize(header_text.c_str(), &used) != 0) {
        HTTP_LOG_ERROR_DUMP(texts.bad_header, start, header_len);
        return -1;
    }
    std::string length_text;
    size_t length = 0;
    if (header.get(std::string("Content-Length"), &length_text) &&
        !parse_length(length_text, &length)) {
        HTTP_LOG_ERROR_DUMP(texts.bad_content_length, start, header_len);
        // Clearing drops the fields already parsed, so this failure leaves no half-filled header.
        header.clear();
        return -1;
    }
    return 0;
}

int check_declared_length(const HttpHeader2& header, size_t content_size, const CodecTexts& texts) {
    std::string text;
    // 1 means there is no Content-Length, so the caller may add one. Otherwise "12" with 12 bytes
    // of content gives 0, while "+12" or "12 " gives -1.
    if (!header.get(std::string("Content-Length"), &text)) return 1;
    unsigned long long declared = 0;
    if (parse_exact_unsigned(text, &declared) && declared == content_size) return 0;
    ZLOG_S(VORN_LOG_ERROR, texts.length_mismatch << outside_text(text) << ", given content size = "
                                                 << content_size << "\n");
    return -1;
}

int take_to_length(DynBuffer& content, size_t length, const char* src, size_t len,
                   size_t* consumed) {
    // Already complete: return 0. consumed is added to rather than set, so the caller starts it at
    // 0.
    if (content.size() >= length) return 0;
    const size_t missing = length - content.size();
    const size_t take = len < missing ? len : missing;
    if (take != 0) content.append(src, take);
    *consumed += take;
    // Returns the bytes still missing. E.g. length 10, content 4, len 3: missing 6, take 3,
    // returns 3.
    return static_cast<int>(missing - take);
}

} // namespace http_codec
} // namespace ZBV
