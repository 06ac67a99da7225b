#pragma once
// Pieces of the one-time-password sessions and provisioning that need no
// connection: the HMAC one-time password, compact JSON bodies, cookie values,
// expiry texts, the provisioning reply's counter and masking for log lines.

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace ZBV {

const int OTP_AUTH_MAX_RETRY = 5;
const int OTP_SESSION_DURATION_SEC = 43199;
const size_t OTP_LEN = 128;

// The one-time password for counter under the hexadecimal key: HMAC-SHA-512
// of the counter as 8 big-endian bytes, upper-case hex (OTP_LEN characters).
// At most the first 64 key bytes are used; a shorter key is used as it is.
// Empty when the key is empty or not hexadecimal.
std::string otp_password(const std::string& key_hex, int64_t counter);

// The counter file (key, line feed, counter) is read only up to this size.
const size_t OTP_COUNTER_FILE_MAX = 64 * 1024;
// The longest key that leaves room in that file for the line feed and any
// 64-bit counter.
const size_t OTP_KEY_MAX_DIGITS = OTP_COUNTER_FILE_MAX - 32;
// A key otp_password can use and the counter file can hold: whole pairs of
// hexadecimal digits, at most OTP_KEY_MAX_DIGITS of them.
bool is_usable_otp_key(const std::string& key);

// value escaped for the inside of a JSON string.
std::string json_escape(const std::string& value);
// A compact JSON object of string members, in the given order.
typedef std::vector<std::pair<std::string, std::string>> JsonMembers;
std::string json_object(const JsonMembers& members);

// The value of name in a cookie text: after the first character of delimiter
// that follows the first occurrence of name, up to the first character of
// end_mark or the end. Empty when name or the delimiter is missing.
void find_session_value(std::string& value, const std::string& cookie, const char* name,
                        const char* delimiter, const char* end_mark);

// A cookie date as seconds since 1970; -1 when it cannot be read.
time_t parse_cookie_date(const std::string& text);
// t as "%a, %d-%b-%Y %H:%M:%S GMT" in UTC with English names, whatever the
// process's locale.
std::string format_cookie_date(time_t t);

// The text after the first occurrence of mark up to the next double quote;
// false when mark or that quote is missing.
bool find_quoted_after(const std::string& body, const char* mark, std::string& value);
// A hexadecimal counter text (leading white space and "0x" allowed, reading
// stops at the first other character) as the signed decimal text of its 64
// bits. False when it holds no hexadecimal digit or more than 64 bits.
bool hex_counter_to_decimal(const std::string& text, std::string& decimal);

// "****" for a non-empty secret, "" for an empty one.
std::string mask_secret(const std::string& secret);
// body with the text of every `"name":"...` member masked.
std::string mask_json_member(const std::string& body, const char* name);
// Text from the network or a file, control characters as \xNN.
std::string log_safe(const std::string& text);

} // namespace ZBV
