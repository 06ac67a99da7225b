/*
 * Computes one-time passwords as the HMAC-SHA512 of a counter, keyed with hex-decoded key bytes.
 * Around this it supplies text helpers: JSON string escaping and flat objects, cookie value and
 * date handling, hex-to-decimal counters and masking of secrets before text is logged. The
 * functions share no state and can be called in any order. Key bytes sit in a buffer that is wiped
 * however the function leaves, and the MAC is wiped once it has been turned into hex.
 */
#include "vorn/private/otp.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "vorn/private/log_text.h"

namespace ZBV {

namespace {

// This is the capacity of the decoded key. A longer hex key is still checked whole, but only its
// first 64 bytes reach the HMAC.
const size_t kOtpKeyBytes = 64;

// Returns -1 for anything that is not a hex digit, which is how every caller here tests for
// validity.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Wiped when it goes away: it holds key bytes.
struct KeyBytes {
    unsigned char bytes[kOtpKeyBytes];
    // Counts how many entries of bytes decode_key has actually filled.
    size_t size = 0;
    ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The first 64 bytes of the key; false unless the text is whole hex pairs.
bool decode_key(const std::string& hex, KeyBytes& key) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Decoding goes on after the buffer is full, so a bad digit anywhere in the text still
        // rejects the key.
        if (key.size < kOtpKeyBytes)
            key.bytes[key.size++] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

} // namespace

// Accepts the same text that decode_key accepts. It also refuses keys longer than
// OTP_KEY_MAX_DIGITS hex digits, a cap that decode_key does not apply.
bool is_usable_otp_key(const std::string& key) {
    if (key.empty() || key.size() % 2 != 0 || key.size() > OTP_KEY_MAX_DIGITS) return false;
    for (char c : key)
        if (hex_value(c) < 0) return false;
    return true;
}

// Returns the MAC as uppercase hex, two characters per byte, so SHA-512 yields 128 characters. An
// empty string means a bad key or a failed HMAC call.
std::string otp_password(const std::string& key_hex, int64_t counter) {
    KeyBytes key;
    if (!decode_key(key_hex, key)) return std::string();
    unsigned char message[8];
    const uint64_t c = static_cast<uint64_t>(counter);
    // The counter goes in as eight big-endian bytes. 1 becomes 00 00 00 00 00 00 00 01, and -1,
    // through its unsigned form, becomes eight FF bytes.
    for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(c >> (56 - 8 * i));
    // HMAC pads a key shorter than the hash's block with zero bytes, so a
    // short key needs no padding of its own.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha512(), key.bytes, static_cast<int>(key.size), message, sizeof message, mac,
             &mac_len) == nullptr)
        return std::string();
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * mac_len);
    for (unsigned int i = 0; i < mac_len; ++i) {
        out.push_back(digits[mac[i] >> 4]);
        out.push_back(digits[mac[i] & 15]);
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return out;
}

std::string json_escape(const std::string& value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 8);
    for (unsigned char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 15]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}

// Every value becomes a JSON string. No members give "{}", and names are neither sorted nor
// checked for duplicates.
std::string json_object(const JsonMembers& members) {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ",";
        out +=
            "\"" + json_escape(members[i].first) + "\":\"" + json_escape(members[i].second) + "\"";
    }
    out += "}";
    return out;
}

// Looks for name as a plain substring anywhere in cookie. It then takes the text after the first
// delimiter character from there, up to the first end_mark character or to the end. Only the first
// character of delimiter and end_mark counts. With "a=1; sid=xyz; b=2", "sid", "=" and ";" the
// value is "xyz". value is cleared first, so it stays empty on any miss.
void find_session_value(std::string& value, const std::string& cookie, const char* name,
                        const char* delimiter, const char* end_mark) {
    value.clear();
    const size_t at = cookie.find(name);
    if (at == std::string::npos || delimiter == nullptr || *delimiter == '\0') return;
    const size_t delim = cookie.find(delimiter[0], at);
    if (delim == std::string::npos) return;
    const size_t from = delim + 1;
    size_t to = std::string::npos;
    if (end_mark != nullptr && *end_mark != '\0') to = cookie.find(end_mark[0], from);
    value = cookie.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// curl_getdate gives -1 for text it cannot read; empty text gets the same answer without the call.
time_t parse_cookie_date(const std::string& text) {
    if (text.empty()) return -1;
    return curl_getdate(text.c_str(), nullptr);
}

// Formats the time in UTC as "Day, DD-Mon-YYYY hh:mm:ss GMT". An empty string means gmtime_r
// failed, and the modulo keeps both table indexes in range.
std::string format_cookie_date(time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm_utc;
    if (gmtime_r(&t, &tm_utc) == nullptr) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", days[tm_utc.tm_wday % 7],
                  tm_utc.tm_mday, months[tm_utc.tm_mon % 12], tm_utc.tm_year + 1900, tm_utc.tm_hour,
                  tm_utc.tm_min, tm_utc.tm_sec);
    return buf;
}

// Returns the text between the end of mark and the next double quote, so mark must end with the
// opening quote. With the mark "id":" the body {"id":"ab"} yields ab. Escaped quotes are not
// skipped.
bool find_quoted_after(const std::string& body, const char* mark, std::string& value) {
    const size_t at = body.find(mark);
    if (at == std::string::npos) return false;
    const size_t from = at + std::strlen(mark);
    const size_t end = body.find('"', from);
    if (end == std::string::npos) return false;
    value = body.substr(from, end - from);
    return true;
}

// Skips leading whitespace and an optional 0x, then reads hex digits up to the first other
// character. "0x1F" gives "31" and "ff z" gives "255". It fails, leaving decimal untouched, when
// no digit is read or the value needs more than 64 bits.
bool hex_counter_to_decimal(const std::string& text, std::string& decimal) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // "0x" counts as a prefix only before a digit; "0x" alone reads as 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_value(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i) {
        const int d = hex_value(text[i]);
        if (d < 0) break;
        // If any of the top four bits is set, the next shift would drop them. Leading zeros keep
        // value at zero, so they never trigger this.
        if (value > (UINT64_MAX >> 4)) return false; // beyond 64 bits
        value = value << 4 | static_cast<uint64_t>(d);
        ++digits;
    }
    if (digits == 0) return false;
    decimal = std::to_string(static_cast<int64_t>(value));
    return true;
}

// Always returns four stars whatever the length, so the log reveals only whether a secret was
// present.
std::string mask_secret(const std::string& secret) {
    return secret.empty() ? std::string() : "****";
}

std::string mask_json_member(const std::string& body, const char* name) {
    // Any member whose name ends in name, with or without blanks around the
    // colon: the log must not show a secret that the reader would not take.
    const std::string mark = std::string(name) + "\"";
    std::string out;
    size_t pos = 0;
    size_t search = 0;
    for (;;) {
        // mark is name plus the closing quote of the member name, which lets it match the tail of
        // a longer name.
        const size_t at = body.find(mark, search);
        if (at == std::string::npos) break;
        size_t from = at + mark.size();
        // The next search starts after this match, so a mark followed by no string value is passed
        // over instead of found again.
        search = from;
        while (from < body.size() && std::isspace(static_cast<unsigned char>(body[from]))) ++from;
        if (from >= body.size() || body[from] != ':') continue;
        ++from;
        while (from < body.size() && std::isspace(static_cast<unsigned char>(body[from]))) ++from;
        if (from >= body.size() || body[from] != '"') continue;
        ++from;
        // An escaped quote does not end the value.
        size_t end = from;
        while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
        // A backslash as the last byte steps end one past the text; the clamp keeps the append
        // below in range.
        if (end > body.size()) end = body.size();
        // Copies everything up to and including the opening quote, puts the mask in place of the
        // value and resumes at the closing quote. With name password, {"password":"a\"b"} becomes
        // {"password":"****"}.
        out.append(body, pos, from - pos);
        out += "****";
        pos = end;
        search = end;
    }
    out.append(body, pos, std::string::npos);
    return out;
}

std::string log_safe(const std::string& text) {
    return escaped_outside_text(text);
}

} // namespace ZBV
