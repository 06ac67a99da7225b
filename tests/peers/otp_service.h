#pragma once
// In-process HTTPS one-time-password services for tests, grown from
// HttpsPeer (CA-signed for 127.0.0.1; trust it with TestCerts' CA file).
//
// Authentication (POST <auth path>, JSON body of string members): the user's
// serial must match and "otp" must be the HMAC-SHA-512 of the user's next
// counter (8 bytes, big-endian) under the user's key, in upper-case hex,
// computed here with OpenSSL directly. A match advances the service's
// counter and answers 200 with the token header and a cookie
// "ZbvSessionId=<id>; Path=/; Expires=<date>; Secure" (cookie shape set by
// set_cookie_mode); a mismatch answers 401 with "X-VelQon-Request-Key".
// push_status makes the next authentications answer a bare status instead
// (a right password is spent by any of them but 500).
//
// Provisioning: POST /services/Passcode issues a passcode for the user
// (readable through passcode()); POST /services/OtpKey with the right
// passcode answers the key reply (set_key_reply), else 401.
//
//   vorn_test::OtpService otp;
//   otp.add_user("joe", "77", "00ff...", 0);
//   config.set("OTP_INDIV_AUTH_HOST", otp.host_port());
//   token_service.set_session_check(otp.session_checker());

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_test {

class HttpsPeer;

// A flat JSON object of string members, in order; false when the text is
// not one. Enough for the bodies the library sends.
bool parse_json_strings(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& members);

// HMAC-SHA-512 of counter (8 bytes big-endian) under the hex key, upper-case hex.
std::string reference_otp(const std::string& key_hex, uint64_t counter);

class OtpService {
public:
    enum class Cookie {
        NORMAL,        // ZbvSessionId and an Expires ahead by expires_in seconds
        NO_EXPIRES,    // ZbvSessionId only
        EXPIRED,       // Expires in the past
        NO_SESSION_ID, // Expires only
        GARBLED_DATE,  // ZbvSessionId and an Expires that is no date
    };

    OtpService();
    ~OtpService();
    OtpService(const OtpService&) = delete;
    OtpService& operator=(const OtpService&) = delete;

    std::string host_port() const; // "127.0.0.1:<port>"
    unsigned short port() const;

    void add_user(const std::string& user, const std::string& serial, const std::string& key_hex,
                  uint64_t next_counter);
    uint64_t next_counter(const std::string& user) const;
    // The next authentications answer these statuses (no body, no cookie).
    void push_status(int status, const std::string& reason);
    void set_cookie_mode(Cookie mode, int expires_in_secs = 3600);
    // Authentications wait this long before answering (0: at once).
    void set_delay_ms(int ms);
    // Name of the response header carrying the token.
    void set_token_header(const std::string& name);

    // Sessions handed out, and a checker for SimTokenService::set_session_check.
    bool session_valid(const std::string& id, const std::string& token) const;
    std::function<bool(const std::string&, const std::string&)> session_checker() const;
    int sessions_issued() const;
    // A session as if handed out earlier.
    void add_session(const std::string& id, const std::string& token);
    // Session ids handed out from now on start with prefix ("S" by default).
    void set_session_id_prefix(const std::string& prefix);

    // Provisioning.
    std::string passcode(const std::string& user) const;
    void set_key_reply(int status, const std::string& reason, const std::string& body);

    size_t request_count() const;
    std::vector<std::string> requests() const; // raw requests as read

private:
    std::string answer(const std::string& request);
    std::string authenticate(const std::string& body, const std::string& path);
    std::string cookie_value(const std::string& session_id) const;

    struct User {
        std::string serial;
        std::string key;
        uint64_t counter = 0;
    };

    std::unique_ptr<HttpsPeer> m_peer;
    mutable std::mutex m_mutex;
    std::map<std::string, User> m_users;
    std::deque<std::pair<int, std::string>> m_forced;
    Cookie m_cookie = Cookie::NORMAL;
    int m_expires_in = 3600;
    int m_delay_ms = 0;
    std::string m_token_header = "X-Velqon-Auth-Token";
    std::map<std::string, std::string> m_sessions; // id -> token
    int m_next_session = 1;
    std::string m_session_prefix = "S";
    std::map<std::string, std::string> m_passcodes; // user -> passcode
    int m_key_status = 200;
    std::string m_key_reason = "OK";
    std::string m_key_body;
};

} // namespace vorn_test
