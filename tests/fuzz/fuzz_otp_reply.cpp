// What the one-time-password code reads from outside: a provisioning reply
// body (key and counter marks, the hexadecimal counter, the masked log
// text), a cookie (session values and its date), a session file and the
// authentication service's whole reply.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "vorn/HttpResponse2.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/OtpAuth.h"
#include "vorn/private/file_io.h"
#include "vorn/private/otp.h"

using fuzz::check;

namespace {

// Made once per process with mkdtemp and reused by every run; the run aborts if the directory
// cannot be created.
std::string session_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz_otp_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (!dir) std::abort();
        return std::string(dir) + "/Keys-Session.data";
    }();
    return path;
}

} // namespace

// The same bytes serve in turn as provisioning body, cookie, HTTP reply and session file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string key, counter, decimal;
    // The key ends at its closing quote, so it never holds one.
    if (ZBV::find_quoted_after(text, "key\":\"", key)) check(key.find('"') == std::string::npos);
    // Twenty is the digit count of the largest unsigned 64-bit value.
    if (ZBV::find_quoted_after(text, "counter\":\"", counter) &&
        ZBV::hex_counter_to_decimal(counter, decimal))
        check(!decimal.empty() && decimal.size() <= 20);
    // The masked text never shows what the reader would take as the key.
    const std::string masked = ZBV::mask_json_member(text, "key");
    // The check is limited to keys without backslash or '*' and to text that really carries the
    // key mark.
    if (!key.empty() && key.find_first_of("\\*") == std::string::npos &&
        text.find("key\":\"") != std::string::npos)
        check(masked.find("key\":\"" + key + "\"") == std::string::npos);

    std::string value;
    // Both lookups write into value; the second overwrites the session id with the expiry text
    // that the date parser then reads.
    ZBV::find_session_value(value, text, "ZbvSessionId", "=", ";");
    check(value.size() <= text.size());
    ZBV::find_session_value(value, text, "Expires", "=", ";");
    const time_t when = ZBV::parse_cookie_date(value);
    if (when >= 0 && when < 253402300800) // up to year 9999
        check(ZBV::parse_cookie_date(ZBV::format_cookie_date(when)) == when);
    // Escaping for logs may lengthen the text but never shortens it.
    check(ZBV::log_safe(text).size() >= text.size());

    ZBV::HttpResponse2 response;
    size_t used = 0;
    // Parsed with its body; only a reply that otp_reply_failure accepts with 0 is read as a
    // session reply, and that read may succeed or refuse access, nothing else.
    if (response.deserialize(text.c_str(), text.size(), &used, true) == 0) {
        std::string error_text;
        if (ZBV::otp_reply_failure(0, response, &error_text) == 0) {
            ZBV::OtpSessionReply reply;
            const int r = ZBV::read_otp_session_reply(response, "X-Tok", &reply, &error_text);
            check(r == 0 || r == ZBV::RT_E_ACCESS);
            // The session id is cut out of the cookie, so it is never longer.
            if (r == 0) check(reply.session_id.size() <= reply.cookie.size());
        }
    }

    ZBV::ConnectionInfo info;
    info.file_name = "Keys";
    info.session_file = session_path();
    // The fuzz bytes become the session file; a successful read must yield three non-empty fields,
    // and the token and id must each stay on one line.
    if (ZBV::file_io::replace_file(info.session_file, text) == 0) {
        std::string token, id, expiry;
        if (info.read_session_file(token, id, expiry)) {
            check(!token.empty() && !id.empty() && !expiry.empty());
            check(token.find('\n') == std::string::npos && id.find('\n') == std::string::npos);
        }
    }
    return 0;
}
