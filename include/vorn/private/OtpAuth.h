#pragma once
// One authentication with the one-time-password service, without I/O: the
// request from the target and its one-time password, and what the service's
// reply says, in the two steps the connection needs around the counter (which
// moves on once the service has seen the password); and when the session it
// gives is to be renewed. The connection sends the request, writes the
// counter and session files and arms the renewal timer.
// One-time passwords, tokens and cookies never reach a log line in clear.

#include <ctime>
#include <memory>
#include <string>

namespace ZBV {

class ConfigFile;
class ConnectionInfo;
class HttpRequest2;
class HttpResponse2;

// Where the service runs and which reply header carries the token: the
// OTP_MACHINE_* keys for a machine account, else the OTP_INDIV_* keys; a
// missing key (or no configuration) reads as "".
struct OtpAuthService {
    std::string host;
    std::string path;
    std::string token_header;
};
OtpAuthService otp_auth_service(const std::shared_ptr<const ConfigFile>& config,
                                bool machine_account);

// The POST to the service: compact JSON of "username", "serial", "otp", then
// "keyId" (the file name) for a machine account, else "appId" and "deviceId".
// The body holds the password: wipe it with wipe_otp_auth_request once sent.
void build_otp_auth_request(const OtpAuthService& service, const ConnectionInfo& who,
                            const std::string& otp, const std::string& app_id,
                            const std::string& device_id, HttpRequest2* request);
// Wipes the request's body, which holds the one-time password.
void wipe_otp_auth_request(HttpRequest2* request);

// First step of a reply: RT_E_NO_CONN for a transport failure (the client's
// result) or a 500, with its ERROR line and error_text; 0 when the service
// answered otherwise, and the counter is spent.
int otp_reply_failure(int transport_result, const HttpResponse2& response, std::string* error_text);

// The session an answered authentication gives.
struct OtpSessionReply {
    std::string auth_token; // from the service's token header
    std::string cookie;     // the whole "Set-Cookie" value
    std::string expiry;     // the cookie's "Expires" text; empty when it has none
    std::string session_id; // the cookie's "ZbvSessionId"; empty when it has none
    ~OtpSessionReply();     // wipes token and cookie
};

// Second step, for a reply that passed the first: 0 for a 200 with the token
// header and a cookie (reply filled; the lines of the success and of the
// expiry logged), else RT_E_ACCESS with its ERROR line (error_text left alone
// for a status other than 200 and 401).
int read_otp_session_reply(const HttpResponse2& response, const std::string& token_header,
                           OtpSessionReply* reply, std::string* error_text);

// When a session's renewal is due, seen at now.
struct OtpRenewalPlan {
    enum Kind {
        GOOD,    // from the session's own expiry
        DEFAULT, // the expiry text was unreadable: OTP_SESSION_DURATION_SEC from now
        EXPIRED  // the expiry has passed: no renewal
    };
    Kind kind = EXPIRED;
    unsigned int interval_ms = 0; // the renewal timer's interval; a far expiry is renewed
                                  // early rather than overflowing it
    std::string expiry;           // the text the session keeps: the default one for DEFAULT
};
OtpRenewalPlan plan_otp_renewal(const std::string& expiry, time_t now);

} // namespace ZBV
