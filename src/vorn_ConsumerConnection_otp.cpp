// One-time-password sessions: authentication with the one-time-password
// service (its request and reply in OtpAuth.h), the stored session, its
// renewal timer; provisioning of key and
// counter; the HTTPS proxy of every request of the connection.
//
// Every HTTPS request here has a time-out and ends when close aborts it. An
// authentication of up to five attempts runs within one budget (the connect
// attempt's wait), so a renewal holds the connection lock a bounded time.
// Passcodes, keys, one-time passwords, tokens and cookies never reach a log
// line in clear.
#include <openssl/crypto.h>

#include <chrono>
#include <climits>
#include <ctime>

#include "vorn/ConfigFile.h"
#include "vorn/HttpClient2.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/KeyCounter.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/OtpAuth.h"
#include "vorn/private/otp.h"

namespace ZBV {

namespace {

// The device id sent in both provisioning payloads (request_passcode, get_key_and_counter), in
// place of the id that set_otp_device_id or the config gives.
const char kFixedDeviceId[] = "00000000-0000-0000-0000-000000000000";
// Texts handed back through error_text. build_otp_request writes them into the login request's
// key, which run_otp_attempts logs after each failed attempt.
const char kCounterFileError[] = "Failed to read counter file";
const char kOtpServerError[] = "Error receiving response from OTP auth server";
const char kOtpFailed[] = "OTP Authentication failed";
// Provisioning requests may take this long as a whole.
const long kProvisioningTimeoutMs = 60 * 1000;

// A monotonic clock, so m_otp_deadline_ms and otp_time_left_ms are not moved by changes to the
// wall clock.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Overwrites the bytes before clearing, since clear alone leaves the old characters in the
// string's buffer; an empty string has nothing to overwrite.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// With no config attached this yields an empty string instead of dereferencing a null pointer.
std::string config_value(const std::shared_ptr<const ConfigFile>& config, const char* name) {
    return config ? config->get(name) : std::string();
}

// Timer callback. The closure is the connection that armed the timer in setup_otp_session_renew.
// The timer id is passed on so that renew_otp_session can ignore a timer that is no longer the
// session's.
void on_otp_session_expire(unsigned int timer_id, void* closure, sys_time_t, int) {
    static_cast<ConsumerConnection*>(closure)->renew_otp_session(timer_id);
}

} // namespace

// ---------------------------------------------------------------- ids

int ConsumerConnection::set_otp_app_id(const char* id) {
    // A null id is ignored and still reported as success; the id set before stays.
    if (id == nullptr) return 0;
    // The ids have their own lock. build_otp_request reads them through the getters while holding
    // the connection lock, so the order is connection lock first, then otp_variable_lock.
    ScopedLock<Lockable> guard(otp_variable_lock);
    otp_app_id = id;
    return 0;
}

int ConsumerConnection::set_otp_device_id(const char* id) {
    if (id == nullptr) return 0;
    ScopedLock<Lockable> guard(otp_variable_lock);
    otp_device_id = id;
    return 0;
}

std::string ConsumerConnection::get_otp_app_id() const {
    ScopedLock<Lockable> guard(otp_variable_lock);
    // An id set through set_otp_app_id wins. Only when none is set does DEFAULT_OTP_APP_ID from
    // the config apply, and that may be empty too.
    return otp_app_id.empty() ? config_value(m_config, "DEFAULT_OTP_APP_ID") : otp_app_id;
}

std::string ConsumerConnection::get_otp_device_id() const {
    ScopedLock<Lockable> guard(otp_variable_lock);
    return otp_device_id.empty() ? config_value(m_config, "DEFAULT_OTP_DEVICE_ID") : otp_device_id;
}

// ---------------------------------------------------------------- proxy

void ConsumerConnection::set_http_proxy(const char* host) {
    // Only the host changes: a user and password set before through the three-argument overload
    // stay in force.
    if (host == nullptr) return;
    ZLOG_INFO_S("Setting HTTP proxy to [" << log_safe(host) << "]\n");
    ScopedLock<Lockable> guard(proxy_lock);
    proxy_host = host;
}

void ConsumerConnection::set_http_proxy(const char* host, const char* user, const char* password) {
    // All three must be given; a null in any of them leaves the whole proxy setting as it was.
    if (host == nullptr || user == nullptr || password == nullptr) return;
    ZLOG_INFO_S("Setting HTTP proxy to [" << log_safe(host) << " : " << log_safe(user)
                                          << "] (password redacted)\n");
    ScopedLock<Lockable> guard(proxy_lock);
    proxy_host = host;
    proxy_user = user;
    proxy_password = password;
}

// Called for each HTTPS client the connection makes. An empty host means no proxy, and the client
// keeps its own default.
void ConsumerConnection::apply_proxy(HttpClient2& client) const {
    ScopedLock<Lockable> guard(proxy_lock);
    if (!proxy_host.empty()) client.set_proxy(proxy_host, proxy_user, proxy_password);
}

// ---------------------------------------------------------------- authentication

long ConsumerConnection::otp_time_left_ms() const {
    // For example, a deadline 12 000 ms ahead gives 12 000, and a deadline already passed gives 0.
    // The result is clamped where long is narrower than int64_t.
    const int64_t left = m_otp_deadline_ms - steady_ms();
    return left < 1 ? 0 : static_cast<long>(left > LONG_MAX ? LONG_MAX : left);
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::build_otp_request(std::string& error_text) {
    // The service description depends on whether this is a machine account, and it also names the
    // header that carries the token in the reply.
    const OtpAuthService service = otp_auth_service(m_config, current_connection.machine_account);
    int64_t counter = 0;
    // Without a readable counter no password can be made, so nothing is sent.
    if (!current_connection.read_counter_file(current_connection.key, counter)) {
        error_text = kCounterFileError;
        return RT_E_NO_CONN;
    }
    int64_t next_counter = counter;
    // The password is made from counter, and next_counter receives the value to store once the
    // service has seen this password.
    std::string otp = current_connection.generate_otp(counter, next_counter);
    // An empty password is treated as a key that could not be read as hexadecimal.
    if (otp.empty()) {
        error_text = "OTP key is not hexadecimal";
        return RT_E_INVAL;
    }
    HttpRequest2 request;
    const bool machine = current_connection.machine_account;
    // Machine accounts send no app id and no device id.
    build_otp_auth_request(service, current_connection, otp,
                           machine ? std::string() : get_otp_app_id(),
                           machine ? std::string() : get_otp_device_id(), &request);
    // The clear password is wiped once it is copied into the request. The request's own copy is
    // wiped after sending, by wipe_otp_auth_request.
    wipe(otp);

    HttpClient2 client;
    apply_proxy(client);
    client.set_abort_signal(&m_http_abort);
    // Alone it has the attempt's time; within a retry loop what is left of it.
    const long budget = m_otp_deadline_ms != 0 ? otp_time_left_ms() : connect_wait_time_param;
    // A spent budget fails without sending, so no counter value is used up.
    if (budget <= 0) {
        ZLOG_S(VORN_LOG_ERROR, "Error receiving response from OTP auth server, err:"
                                   << "time budget spent\n");
        error_text = kOtpServerError;
        return RT_E_NO_CONN;
    }
    client.set_timeout_ms(budget);
    HttpResponse2 response;
    const int rc = client.send_request(response, request, -1);
    wipe_otp_auth_request(&request);
    // A transport or status failure returns before the counter advances, so the next attempt sends
    // the same counter again.
    const int failed = otp_reply_failure(rc, response, &error_text);
    if (failed != 0) return failed;
    // The service has seen this password: it is spent whatever the answer.
    current_connection.write_counter_file(current_connection.key.c_str(), next_counter);
    current_connection.counter = std::to_string(next_counter);

    OtpSessionReply reply;
    // The reply is read only after the counter is stored, so a bad reply still leaves the counter
    // advanced.
    const int r = read_otp_session_reply(response, service.token_header, &reply, &error_text);
    if (r != 0) return r;
    // The token, cookie and expiry are stored before the expiry check, because
    // setup_otp_session_renew reads otp_expire_datetime.
    otp_auth_token = reply.auth_token;
    otp_cookie = reply.cookie;
    otp_expire_datetime = reply.expiry;
    if (setup_otp_session_renew() == EXPIRED) {
        ZLOG_S(VORN_LOG_ERROR, "OTP auth service returned cookie that was already expired\n");
        error_text = kOtpFailed;
        return RT_E_ACCESS;
    }
    otp_zbvsession_id = reply.session_id;
    if (otp_zbvsession_id.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "No ZbvSessionId found in the OTP cookie\n");
        error_text = kOtpFailed;
        return RT_E_ACCESS;
    }
    // The session file lets login_with_otp_session reuse this session on a later connect without
    // spending a new password.
    current_connection.write_session_file(otp_auth_token, otp_zbvsession_id, otp_expire_datetime);
    return 0;
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::build_login_request_otp(RT_RequestRep* login_req) {
    // One deadline covers every attempt. For example, with connect_wait_time_param at 30 000, all
    // the attempts together get 30 s.
    m_otp_deadline_ms = steady_ms() + connect_wait_time_param;
    const int r = run_otp_attempts(login_req);
    // The deadline is reset to zero so that a later lone build_otp_request falls back to the full
    // connect_wait_time_param.
    m_otp_deadline_ms = 0;
    return r;
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::run_otp_attempts(RT_RequestRep* login_req) {
    int r = 0;
    for (int attempt = 1; attempt <= OTP_AUTH_MAX_RETRY; ++attempt) {
        // The error text lands in login_req->key. The login step passes that key as the error text
        // of the login message.
        r = build_otp_request(login_req->key);
        if (r == 0) return 0;
        ZLOG_S(VORN_LOG_ERROR, "Attempt #" << attempt
                                           << " to perform OTP authentication failed, err: "
                                           << log_safe(login_req->key) << "\n");
        // A close aborts the attempt at once; no further attempt runs.
        if (m_http_abort.aborted()) return r; // closing
        // The budget is checked only before another attempt. When the last attempt fails, control
        // falls through to the summary line instead.
        if (attempt < OTP_AUTH_MAX_RETRY && otp_time_left_ms() <= 0) {
            ZLOG_S(VORN_LOG_ERROR, "OTP authentication gave up after "
                                       << attempt << " attempts: its time is spent\n");
            return r;
        }
    }
    // The text is fixed: operators search for it.
    ZLOG_S(VORN_LOG_ERROR, "OTP authentication failed for "
                               << OTP_AUTH_MAX_RETRY
                               << " times, pls check your credential or re-sync the OTP key and "
                                  "counter\n");
    // The result is the last attempt's error.
    return r;
}

// REQUIRES: the connection lock is held.
ConsumerConnection::SetTimerResult ConsumerConnection::setup_otp_session_renew() {
    // One renewal timer at a time: an earlier attempt may have armed one.
    cancel_otp_timer();
    // plan_otp_renewal works from the stored expiry text and the current wall-clock time.
    const OtpRenewalPlan plan = plan_otp_renewal(otp_expire_datetime, std::time(nullptr));
    // Already expired: no timer is armed, but the old one has still been cancelled.
    if (plan.kind == OtpRenewalPlan::EXPIRED) return EXPIRED;
    // The plan may replace the expiry. For a DEFAULT plan, login_with_otp_session writes this
    // replaced expiry back to the session file.
    otp_expire_datetime = plan.expiry;
    // The list keeps its time from its last dispatch, which may be long ago
    // when no session was up; counting from there would fire at once.
    if (m_timers.empty()) {
        sys_time_t secs = 0;
        unsigned int usecs = 0;
        // If the clock cannot be read, the list keeps its old time.
        if (sys_gettimeofday(&secs, &usecs) == 0) m_timers.set_time(secs, usecs / 1000);
    }
    // The id is stored so that cancel_otp_timer can remove the timer and renew_otp_session can
    // match it.
    m_timers.add_timer(plan.interval_ms, &on_otp_session_expire, this, &otp_expire_timer_id);
    return plan.kind == OtpRenewalPlan::DEFAULT ? DEFAULT : GOOD;
}

// REQUIRES: the connection lock is held.
void ConsumerConnection::cancel_otp_timer() {
    // A failed removal is only logged. The id is reset either way, so a stale id is never matched
    // again.
    if (otp_expire_timer_id != TimerManager::INVALID_TIMER_ID) {
        const int r = m_timers.remove_timer(otp_expire_timer_id);
        if (r != 0) ZLOG_S(VORN_LOG_ERROR, "Remove OTP timer failed, err:" << r << "\n");
    }
    otp_expire_timer_id = TimerManager::INVALID_TIMER_ID;
}

// REQUIRES: the connection lock is held (the communication thread runs the timers).
void ConsumerConnection::renew_otp_session(unsigned int timer_id) {
    // With no armed timer on record there is no session to renew: the connection drops and the
    // application is told.
    if (otp_expire_timer_id == TimerManager::INVALID_TIMER_ID) {
        ZLOG_S(VORN_LOG_ERROR, "Session contains invalid timer id\n");
        disconnect();
        post_control_msg(make_control_msg("DISCONNECTED", RT_E_ACCESS, "OTP session lost"));
        return;
    }
    // A timer that is not the session's current one is ignored, and the session stays up.
    if (otp_expire_timer_id != timer_id) {
        ZLOG_S(VORN_LOG_ERROR, "Wrong timer call, passed timer id("
                                   << timer_id << ") does not match session's timer id("
                                   << otp_expire_timer_id << ")\n");
        return;
    }
    ZLOG_INFO_S("Current OTP session expires! Trying to renew.\n");
    // The old session is dropped before fresh authentication, which runs under its own deadline in
    // build_login_request_otp.
    clear_otp_session();
    // Only the member fields carry the new session. The scratch request just receives any error
    // text.
    RT_RequestRep scratch;
    const int r = build_login_request_otp(&scratch);
    if (r != 0) {
        disconnect();
        ZLOG_S(VORN_LOG_ERROR,
               "Renewing OTP session failed, disconnect the connection to server\n");
        // Like every lost session: the application hears of it and its
        // subscriptions go stale until the reconnect.
        post_control_msg(
            make_control_msg("DISCONNECTED", to_rt_errno(r), "OTP session renewal failed"));
        return;
    }
    ZLOG_INFO_S("OTP session is renewed, it will expire at " << log_safe(otp_expire_datetime)
                                                             << "\n");
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::login_with_otp_session(const RT_Message& init_msg,
                                               RT_RequestRep* login_req) {
    std::string expiry;
    // A stored session is tried first, so a reconnect can skip spending a password.
    if (current_connection.read_session_file(otp_auth_token, otp_zbvsession_id, expiry)) {
        otp_expire_datetime = expiry;
        // The renewal timer is armed before the token login, so a session that is reused is also
        // renewed.
        const SetTimerResult armed = setup_otp_session_renew();
        if (armed != EXPIRED) {
            const int r = build_login_request_tavik(init_msg, login_req, true);
            if (r == 0) {
                // A DEFAULT plan changed the expiry, so the file is rewritten to match.
                if (armed == DEFAULT)
                    current_connection.write_session_file(otp_auth_token, otp_zbvsession_id,
                                                          otp_expire_datetime);
                return 0;
            }
            // On a close, no fresh password is spent.
            if (m_http_abort.aborted()) return r;
        }
        // Not served by the stored session: start afresh.
        clear_otp_session();
        // Clears the error text the failed token login left in the key before fresh authentication
        // writes its own.
        login_req->key.clear();
    }
    // Fresh path: authenticate with a new password, then log in with the session that
    // authentication stored.
    const int r = build_login_request_otp(login_req);
    if (r != 0) return r;
    return build_login_request_tavik(init_msg, login_req, true);
}

// ---------------------------------------------------------------- provisioning

int ConsumerConnection::make_https_post_request(const std::string& host, const std::string& path,
                                                const std::string& payload,
                                                std::string& response_text) {
    HttpClient2 client;
    apply_proxy(client);
    client.set_abort_signal(&m_http_abort);
    // Provisioning uses a fixed 60 s time-out, not the connect attempt's budget.
    client.set_timeout_ms(kProvisioningTimeoutMs);
    HttpRequest2 request;
    request.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    request.url().protocol("https");
    request.url().host(host.c_str());
    request.url().path(path.c_str());
    request.header().append("Content-Type", "application/json");
    request.set_content(payload.data(), payload.size());
    HttpResponse2 response;
    const int rc = client.send_request(response, request, -1);
    // The request's copy of the payload, which may hold a passcode, is overwritten after sending.
    if (request.content_size() != 0)
        OPENSSL_cleanse(const_cast<void*>(request.content()), request.content_size());
    if (rc != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Error receiving response from https://"
                                   << log_safe(host) << log_safe(path) << ": err " << rc << "\n");
        return RT_E_NO_CONN;
    }
    const int status = static_cast<int>(response.status());
    // Only status 200 counts as success; any other status fails with RT_E_NO_CONN.
    if (status != 200) {
        ZLOG_S(VORN_LOG_ERROR, "Error receiving response from https://"
                                   << log_safe(host) << log_safe(path) << ": "
                                   << log_safe(response.reason()) << "(" << status << ")\n");
        return RT_E_NO_CONN;
    }
    response_text.assign(static_cast<const char*>(response.content()), response.content_size());
    return 0;
}

int ConsumerConnection::request_passcode(const char* user, const char* serial) {
    // A null user or serial is rejected before anything is sent.
    if (user == nullptr || serial == nullptr) return RT_E_INVAL;
    const std::string payload = json_object({{"appId", get_otp_app_id()},
                                             {"username", user},
                                             {"serial", serial},
                                             {"deviceId", kFixedDeviceId}});
    ZLOG_INFO_S("Request_passcode: " << log_safe(payload) << "\n");
    // The reply body is not used: success depends only on the transport and the status.
    std::string reply;
    return make_https_post_request(config_value(m_config, "OTP_INDIV_SERVICE_HOST"),
                                   config_value(m_config, "OTP_INDIV_PASSCODE_PATH"), payload,
                                   reply);
}

namespace {

// The reply comes from the service and may be of any size: the log shows its
// start, the key masked, and its length when there is more.
void log_key_and_counter_response(const std::string& body) {
    // For example, a 5 000-byte body logs its first 1 024 bytes with the key masked, followed by
    // "... (5000 bytes)".
    const size_t kShownBytes = 1024;
    if (body.size() <= kShownBytes) {
        ZLOG_INFO_S("Key and counter response: " << log_safe(mask_json_member(body, "key"))
                                                 << "\n");
        return;
    }
    ZLOG_INFO_S("Key and counter response: "
                << log_safe(mask_json_member(body.substr(0, kShownBytes), "key")) << "... ("
                << body.size() << " bytes)\n");
}

} // namespace

int ConsumerConnection::get_key_and_counter(const char* user, const char* serial,
                                            const char* passcode, KeyCounter& out) {
    if (user == nullptr || serial == nullptr || passcode == nullptr) return RT_E_INVAL;
    // The payload carries the passcode, so it is wiped right after sending.
    std::string payload = json_object({{"appId", get_otp_app_id()},
                                       {"username", user},
                                       {"serial", serial},
                                       {"deviceId", kFixedDeviceId},
                                       {"passcode", passcode}});
    ZLOG_INFO_S("Request key and counter: " << log_safe(mask_json_member(payload, "passcode"))
                                            << "\n");
    std::string body;
    const int r =
        make_https_post_request(config_value(m_config, "OTP_INDIV_SERVICE_HOST"),
                                config_value(m_config, "OTP_INDIV_KEY_PATH"), payload, body);
    wipe(payload);
    // The body is logged even on failure, when it may be empty.
    log_key_and_counter_response(body);
    if (r != 0) return r;

    std::string key;
    // find_quoted_after searches for the quoted text after the literal; this is not a full JSON
    // parse.
    if (!find_quoted_after(body, "key\":\"", key)) {
        ZLOG_S(VORN_LOG_ERROR, "No otp key returned in response JSON\n");
        wipe(body);
        return RT_E_NOT_FOUND;
    }
    std::string counter_text;
    if (!find_quoted_after(body, "counter\":\"", counter_text)) {
        ZLOG_S(VORN_LOG_ERROR, "No otp counter returned in response JSON\n");
        wipe(key);
        wipe(body);
        return RT_E_NOT_FOUND;
    }
    // Once both values are copied out, the body holding the key is wiped.
    wipe(body);
    std::string decimal;
    // The service's counter is converted to decimal text, which is the form KeyCounter receives.
    if (!hex_counter_to_decimal(counter_text, decimal)) {
        ZLOG_S(VORN_LOG_ERROR,
               "Invalid otp counter returned in response JSON: " << log_safe(counter_text) << "\n");
        wipe(key);
        return RT_E_NOT_FOUND;
    }
    // The key must be hexadecimal and no longer than OTP_KEY_MAX_DIGITS; otherwise nothing is
    // returned in out.
    if (!is_usable_otp_key(key)) {
        ZLOG_S(VORN_LOG_ERROR, "Invalid otp key returned in response JSON: "
                                   << key.size() << " bytes, not hexadecimal or longer than "
                                   << OTP_KEY_MAX_DIGITS << " digits\n");
        wipe(key);
        return RT_E_NOT_FOUND;
    }
    out = KeyCounter(key.c_str(), decimal.c_str());
    wipe(key);
    return 0;
}

} // namespace ZBV
