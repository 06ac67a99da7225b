// One authentication with the one-time-password service, without I/O
// (OtpAuth.h). Runs on the thread that holds the connection lock; holds no
// state of its own.
#include "vorn/private/OtpAuth.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "vorn/ConfigFile.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/TimerManager.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/otp.h"

namespace ZBV {

namespace {

const char kOtpServerError[] = "Error receiving response from OTP auth server";
const char kOtpInternalError[] = "OTP auth server internal error";
const char kOtpFailed[] = "OTP Authentication failed";
const int kStatusOk = 200;
const int kStatusUnauthorized = 401;
const int kStatusInternalError = 500;

// clear() alone would leave the characters in the string's buffer, so they are overwritten with
// OPENSSL_cleanse first; an empty string skips the cleanse.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// A null config yields an empty string, so otp_auth_service then returns a service whose host,
// path and token_header are all empty.
std::string config_value(const std::shared_ptr<const ConfigFile>& config, const char* name) {
    return config ? config->get(name) : std::string();
}

} // namespace

OtpAuthService otp_auth_service(const std::shared_ptr<const ConfigFile>& config,
                                bool machine_account) {
    OtpAuthService s;
    s.host =
        config_value(config, machine_account ? "OTP_MACHINE_AUTH_HOST" : "OTP_INDIV_AUTH_HOST");
    s.path =
        config_value(config, machine_account ? "OTP_MACHINE_AUTH_PATH" : "OTP_INDIV_AUTH_PATH");
    s.token_header = config_value(
        config, machine_account ? "OTP_MACHINE_TOKEN_HEADER" : "OTP_INDIV_TOKEN_HEADER");
    return s;
}

void build_otp_auth_request(const OtpAuthService& service, const ConnectionInfo& who,
                            const std::string& otp, const std::string& app_id,
                            const std::string& device_id, HttpRequest2* request) {
    request->method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    request->url().protocol("https");
    request->url().host(service.host.c_str());
    request->url().path(service.path.c_str());
    request->header().append("Content-Type", "application/json");
    JsonMembers members = {{"username", who.user}, {"serial", who.serial}, {"otp", otp}};
    if (who.machine_account) {
        members.emplace_back("keyId", who.file_name);
    } else {
        members.emplace_back("appId", app_id);
        members.emplace_back("deviceId", device_id);
    }
    // The body holds the otp in clear; it is logged only with that member masked, and this local
    // copy is wiped once handed to set_content.
    std::string body = json_object(members);
    ZLOG_DEBUG_S(DEB_APP, "Body para is " << log_safe(mask_json_member(body, "otp")) << "\n");
    request->set_content(body.data(), body.size());
    wipe(body);
    wipe(members[2].second);
}

// Overwrites the request's content in place (const is cast away), which holds the otp; the content
// size is left as it is.
void wipe_otp_auth_request(HttpRequest2* request) {
    if (request->content_size() != 0)
        OPENSSL_cleanse(const_cast<void*>(request->content()), request->content_size());
}

// A transport error or a 500 maps to RT_E_NO_CONN, while 0 leaves every other status for
// read_otp_session_reply to judge. The transport result is checked first, so the status of a
// failed exchange is never read.
int otp_reply_failure(int transport_result, const HttpResponse2& response,
                      std::string* error_text) {
    if (transport_result != 0) {
        ZLOG_S(VORN_LOG_ERROR,
               "Error receiving response from OTP auth server, err:" << transport_result << "\n");
        *error_text = kOtpServerError;
        return RT_E_NO_CONN;
    }
    if (static_cast<int>(response.status()) == kStatusInternalError) {
        ZLOG_S(VORN_LOG_ERROR, kOtpInternalError << "\n");
        *error_text = kOtpInternalError;
        return RT_E_NO_CONN;
    }
    return 0;
}

// Token and cookie are session secrets, so they are cleansed before their memory is freed.
OtpSessionReply::~OtpSessionReply() {
    wipe(auth_token);
    wipe(cookie);
}

int read_otp_session_reply(const HttpResponse2& response, const std::string& token_header,
                           OtpSessionReply* reply, std::string* error_text) {
    const int status = static_cast<int>(response.status());
    if (status == kStatusUnauthorized) {
        ZLOG_S(VORN_LOG_ERROR, "OTP Authentication failed, tavik request key: "
                                   << log_safe(response.header().get("X-VelQon-Request-Key"))
                                   << ", status:" << status << "\n");
        *error_text = "OTP authentication failed";
        return RT_E_ACCESS;
    }
    // Unlike the 401 case, error_text is not set here, so the caller keeps whatever text it held.
    if (status != kStatusOk) {
        ZLOG_S(VORN_LOG_ERROR, "Unknown status: " << status << "\n");
        return RT_E_ACCESS;
    }
    // An empty token_header, as from a missing config key, fails before any header lookup.
    if (token_header.empty() || !response.header().exists(token_header) ||
        !response.header().exists("Set-Cookie")) {
        ZLOG_S(VORN_LOG_ERROR, "OTP Authentication failed, No cookie or auth token found, status:"
                                   << status << "\n");
        *error_text = kOtpFailed;
        return RT_E_ACCESS;
    }
    reply->auth_token = response.header().get(token_header);
    reply->cookie = response.header().get("Set-Cookie");
    // The text is fixed: operators search for it.
    ZLOG_INFO_S("OTP Authentication successfully\n");
    ZLOG_DEBUG_S(DEB_APP, "OTP Cookie: " << mask_secret(reply->cookie) << "\n");

    // If the cookie has no Expires value, expiry stays empty; plan_otp_renewal then works out the
    // renewal from it.
    find_session_value(reply->expiry, reply->cookie, "Expires", "=", ";");
    if (reply->expiry.empty())
        ZLOG_S(VORN_LOG_ERROR, "No expire time found in the OTP cookie, use default value: "
                                   << OTP_SESSION_DURATION_SEC << " seconds\n");
    else
        ZLOG_INFO_S("Current OTP session expires at " << log_safe(reply->expiry) << "\n");
    find_session_value(reply->session_id, reply->cookie, "ZbvSessionId", "=", ";");
    return 0;
}

// Three cases, decided by what parse_cookie_date returns. A negative value gives DEFAULT with a
// new expiry of now plus OTP_SESSION_DURATION_SEC. An expiry already reached returns at once, with
// kind and interval_ms as OtpRenewalPlan starts them. A later expiry gives GOOD. Example: when =
// now + 3600 gives duration 3600 and interval_ms 3600000.
OtpRenewalPlan plan_otp_renewal(const std::string& expiry, time_t now) {
    OtpRenewalPlan plan;
    const time_t when = parse_cookie_date(expiry);
    int64_t duration = 0;
    if (when < 0) {
        plan.kind = OtpRenewalPlan::DEFAULT;
        plan.expiry = format_cookie_date(now + OTP_SESSION_DURATION_SEC);
        duration = OTP_SESSION_DURATION_SEC;
    } else if (now >= when) {
        plan.expiry = expiry;
        return plan;
    } else {
        plan.kind = OtpRenewalPlan::GOOD;
        plan.expiry = expiry;
        duration = static_cast<int64_t>(when) - now;
    }
    // The interval is clamped one below NO_TIMER_ARMED_MS, so it can never equal that value and
    // always fits in unsigned int.
    const int64_t longest = static_cast<int64_t>(TimerManager::NO_TIMER_ARMED_MS) - 1;
    // Multiplying in 64 bits keeps a long session from overflowing before the clamp is applied.
    const int64_t ms = duration * 1000;
    plan.interval_ms = static_cast<unsigned int>(ms > longest ? longest : ms);
    return plan;
}

} // namespace ZBV
