// One-time-password sessions against an in-process one-time-password
// service, the simulated market-data server and its token service:
// authentication and the counter, cookies, retries, the stored session, the
// renewal on the communication thread, time-outs and close.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peers/https_peer.h"
#include "peers/otp_service.h"
#include "peers/sim_server.h"
#include "support/consumer_probe.h"
#include "support/foreign_process.h"
#include "support/log_capture.h"
#include "vorn/ConfigFile.h"
#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConnectionTimings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/otp.h"

namespace {

using namespace ZBV;
using Probe = ZBV::ConsumerConnectionProbe;
using vorn_sim::SimServer;
using vorn_sim::SimTokenService;
using vorn_test::OtpService;
using Clock = std::chrono::steady_clock;

const char kUser[] = "joe";
const char kSerial[] = "77";
// A 128-digit hexadecimal key, also stored in the service for joe.
const char kKey[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Milliseconds on the steady clock since the given time point.
int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Well under the 30 s and 60 s waits those tests make the service take, and
// well over what a loaded two-core machine under a sanitizer needs.
const int64_t kPromptMs = 15000;

// Writes data to path in binary mode. A failed open ends only this function through ASSERT, and
// the calling test goes on.
void write_file(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Control messages the connection posted.
class Events {
public:
    explicit Events(ConsumerConnection& conn) : m_conn(conn) {}
    size_t count(const std::string& key) {
        QueuedMsgs_t taken;
        m_conn.get_messages(taken);
        for (QueuedMsg& q : taken) m_msgs.emplace_back(q.release());
        size_t n = 0;
        for (auto& m : m_msgs)
            if (key == m->get_key()) ++n;
        return n;
    }
    // Polls count(key) until at least n messages with that key have arrived or timeout_ms runs
    // out.
    bool wait(const std::string& key, size_t n = 1, int timeout_ms = 15000) {
        return SimServer::wait_for([&] { return count(key) >= n; }, timeout_ms);
    }
    // Returns the zero-based n-th message with the key, or null if there is none. The pointer
    // stays owned by Events and stays valid as long as this Events lives.
    const RT_Message* nth(const std::string& key, size_t n) {
        count(key);
        for (auto& m : m_msgs)
            if (key == m->get_key() && n-- == 0) return m.get();
        return nullptr;
    }

private:
    ConsumerConnection& m_conn;
    std::vector<std::unique_ptr<RT_Message>> m_msgs;
};

class OtpSession : public ::testing::Test {
protected:
    // connect_wait_ms of 2000 is the whole time budget the retry tests rely on. server_second_ms
    // of 50 shortens the server's notion of a second.
    void SetUp() override {
        ConnectionTimings t;
        t.connect_retry_ms = 100;
        t.max_idle_ms = 1000;
        t.connect_wait_ms = 2000;
        t.server_second_ms = 50;
        set_test_connection_timings(t);
        HttpClient2::set_default_ca_file(vorn_test::TestCerts::get().ca_file);

        // The service expects joe's passwords from counter 0, which matches the counter "0" that
        // target() passes below.
        otp.add_user(kUser, kSerial, kKey, 0);
        tokens.set_session_check(otp.session_checker());
        server.attach_token_service(&tokens);
        server.add_service("ZBV1");
        server.set_default_service("ZBV1");
        server.add_instrument("ZBV1", "IBM", {{22, "101.5"}});
        server.start();

        config = std::make_shared<ConfigFile>();
        config->set("OTP_INDIV_AUTH_HOST", otp.host_port());
        config->set("OTP_INDIV_AUTH_PATH", "/otpv1");
        config->set("OTP_INDIV_TOKEN_HEADER", "X-Velqon-Auth-Token");
        // The machine account goes to a separate path with its own token header.
        // EscapedValuesArriveIntactForMachineAccounts checks both.
        config->set("OTP_MACHINE_AUTH_HOST", otp.host_port());
        config->set("OTP_MACHINE_AUTH_PATH", "/fetchotpv1");
        config->set("OTP_MACHINE_TOKEN_HEADER", "X-Zbv-Auth-Token");
        config->set("DEFAULT_OTP_APP_ID", "ZD_MERIDOX");
        config->set("DEFAULT_OTP_DEVICE_ID", "00000000-0000-0000-0000-000000000000");
        conn.reset(new ConsumerConnection);
        conn->set_config(config);
        target("0");
    }
    void TearDown() override {
        conn.reset();
        reset_test_connection_timings();
        HttpClient2::set_default_ca_file("");
    }

    // The user name joins user and serial with '-', and the service receives them as separate
    // members. The counter and session files are named after the key id "Keys" and live in dir.
    void target(const char* counter, const char* user = "joe-77", bool machine = false) {
        ASSERT_EQ(0, conn->set_connection_info(server.host_port().c_str(), user, "Keys", kKey,
                                               counter, dir.path().c_str(), true, machine));
    }
    std::string counter_file() { return dir.file("Keys.data"); }
    std::string session_file() { return dir.file("Keys-Session.data"); }

    // One authentication on the calling thread, as the login step runs it.
    int authenticate(std::string& error_text) {
        const ConnectionInfo first = conn->get_connection_infos().at(0);
        ScopedLock<Lock> guard(*conn);
        conn->current_connection = first;
        return conn->build_otp_request(error_text);
    }
    // Does the same setup but calls the login step, which retries the authentication. Its failure
    // text ends up in req.key.
    int authenticate_with_retries(RT_RequestRep& req) {
        const ConnectionInfo first = conn->get_connection_infos().at(0);
        ScopedLock<Lock> guard(*conn);
        conn->current_connection = first;
        return conn->build_login_request_otp(&req);
    }
    // Returns the body of the last captured request, or an empty string if the service has seen
    // none.
    std::string last_body() {
        const std::vector<std::string> reqs = otp.requests();
        if (reqs.empty()) return std::string();
        const std::string& r = reqs.back();
        return r.substr(r.find("\r\n\r\n") + 4);
    }

    vorn_test::TempDir dir;
    OtpService otp;
    SimTokenService tokens;
    SimServer server;
    std::shared_ptr<ConfigFile> config;
    std::unique_ptr<ConsumerConnection> conn;
};

// ---- one authentication ------------------------------------------------------------------

TEST_F(OtpSession, CounterZeroGivesASessionAndTheFileHoldsTheNextCounter) {
    std::string error;
    vorn_test::StderrCapture log(VORN_LOG_INFO);
    const time_t before = std::time(nullptr);
    ASSERT_EQ(0, authenticate(error)) << log.text();
    const time_t after = std::time(nullptr);
    // The service checked the password of counter 0 (message bytes all zero).
    EXPECT_EQ(1u, otp.next_counter(kUser));
    // The counter file holds the key, a newline and the next counter to use: 0 was spent, so it
    // now holds 1.
    EXPECT_EQ(std::string(kKey) + "\n1", vorn_test::read_file(counter_file()));
    EXPECT_EQ("1", conn->current_connection.counter);

    // Compact body, members in order, the password of counter 0.
    EXPECT_EQ(
        "{\"username\":\"joe\",\"serial\":\"77\",\"otp\":\"" + vorn_test::reference_otp(kKey, 0) +
            "\",\"appId\":\"ZD_MERIDOX\",\"deviceId\":\"00000000-0000-0000-0000-000000000000\"}",
        last_body());
    const std::string request = otp.requests().back();
    EXPECT_EQ(0u, request.find("POST /otpv1 HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, request.find("Content-Type: application/json\r\n"));

    // Session in memory and on disk; the renewal timer is armed.
    ScopedLock<Lock> guard(*conn);
    EXPECT_EQ("S1", Probe::session_id(*conn));
    EXPECT_EQ("otp-token-S1", Probe::token(*conn));
    // The session file holds three lines: token, session id and expiry. The expiry is the same
    // string kept in memory.
    EXPECT_EQ("otp-token-S1\nS1\n" + Probe::expiry(*conn), vorn_test::read_file(session_file()));
    EXPECT_NE(TimerManager::INVALID_TIMER_ID, Probe::timer_id(*conn));
    // The cookie expires an hour after the service made it; the timer, armed
    // during the authentication, runs until then.
    const time_t expires = parse_cookie_date(Probe::expiry(*conn));
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, after + 3600);
    const int64_t ms = Probe::next_timer_ms(*conn);
    // The timer was armed between before and after, so its interval lies between the time left to
    // the expiry measured at each end.
    EXPECT_GE(ms, (expires - after) * 1000);
    EXPECT_LE(ms, (expires - before) * 1000);
    EXPECT_TRUE(log.has("OTP Authentication successfully")) << log.text();
    EXPECT_TRUE(log.has("Current OTP session expires at ")) << log.text();
    // No secret in clear.
    EXPECT_FALSE(log.has("otp-token-S1")) << log.text();
    // Not even the first 20 characters of the password may appear in the log.
    EXPECT_FALSE(log.has(vorn_test::reference_otp(kKey, 0).substr(0, 20))) << log.text();
}

TEST_F(OtpSession, TheCounterFileDecidesTheCounterAndItsBlanksDoNotMatter) {
    // A carriage return after the key and blanks around the counter.
    write_file(counter_file(), std::string(kKey) + "\r\n  5 \n");
    otp.add_user(kUser, kSerial, kKey, 5);
    std::string error;
    ASSERT_EQ(0, authenticate(error)) << error;
    EXPECT_EQ(6u, otp.next_counter(kUser));
    EXPECT_EQ(std::string(kKey) + "\n6", vorn_test::read_file(counter_file()));
    EXPECT_EQ(0, authenticate(error)) << error;
    EXPECT_EQ(std::string(kKey) + "\n7", vorn_test::read_file(counter_file()));
}

TEST_F(OtpSession, EscapedValuesArriveIntactForMachineAccounts) {
    otp.add_user("q\"u\\o", "7\"}", kKey, 0);
    // Machine accounts send the token under X-Zbv-Auth-Token, so the service is told to expect
    // that header.
    otp.set_token_header("X-Zbv-Auth-Token");
    target("0", "q\"u\\o-7\"}", true);
    std::string error;
    ASSERT_EQ(0, authenticate(error)) << error;
    std::vector<std::pair<std::string, std::string>> members;
    ASSERT_TRUE(vorn_test::parse_json_strings(last_body(), members)) << last_body();
    ASSERT_EQ(4u, members.size());
    EXPECT_EQ("q\"u\\o", members[0].second);
    EXPECT_EQ("7\"}", members[1].second);
    // A fourth member named keyId carries the key id for machine accounts.
    EXPECT_EQ("keyId", members[3].first);
    EXPECT_EQ("Keys", members[3].second);
    EXPECT_EQ(0u, otp.requests().back().find("POST /fetchotpv1 HTTP/1.1\r\n"));
}

TEST_F(OtpSession, MalformedCounterFileSendsNothing) {
    // A key with no counter line is malformed. The authentication fails before any request is
    // sent.
    write_file(counter_file(), std::string(kKey) + "\n");
    std::string error;
    vorn_test::StderrCapture log;
    EXPECT_EQ(RT_E_NO_CONN, authenticate(error));
    EXPECT_EQ("Failed to read counter file", error);
    EXPECT_TRUE(log.has("Malformed OTP counter file " + counter_file())) << log.text();
    EXPECT_EQ(0u, otp.request_count());
}

// Which answers spend the counter, and what each gives.
TEST_F(OtpSession, StatusesAndTheCounter) {
    const struct {
        int status;
        const char* reason;
        int result;
        const char* error;
        const char* line;
        // advances tells whether the answer spent the counter. A 500 keeps it, while 401, 403 and
        // a 200 without a cookie spend it. A 403 leaves the error text untouched.
        bool advances;
    } rows[] = {
        {401, "Unauthorized", RT_E_ACCESS, "OTP authentication failed",
         "OTP Authentication failed, tavik request key: , status:401", true},
        {500, "Internal Server Error", RT_E_NO_CONN, "OTP auth server internal error",
         "OTP auth server internal error", false},
        {403, "Forbidden", RT_E_ACCESS, "unchanged", "Unknown status: 403", true},
        {200, "OK", RT_E_ACCESS, "OTP Authentication failed",
         "OTP Authentication failed, No cookie or auth token found, status:200", true},
    };
    int64_t counter = 0;
    for (const auto& r : rows) {
        otp.push_status(r.status, r.reason);
        std::string error = "unchanged";
        vorn_test::StderrCapture log;
        EXPECT_EQ(r.result, authenticate(error)) << r.status;
        EXPECT_EQ(r.error, error) << r.status;
        EXPECT_TRUE(log.has(r.line)) << log.text();
        // The running counter follows the rows: after the four rows it is 3.
        if (r.advances) ++counter;
        EXPECT_EQ(std::string(kKey) + "\n" + std::to_string(counter),
                  vorn_test::read_file(counter_file()))
            << r.status;
    }
    // A wrong password is a 401 from the service itself, with its request key.
    otp.add_user(kUser, kSerial, kKey, 100);
    std::string error;
    vorn_test::StderrCapture log;
    EXPECT_EQ(RT_E_ACCESS, authenticate(error));
    EXPECT_TRUE(log.has("tavik request key: rk-1, status:401")) << log.text();
}

TEST_F(OtpSession, TransportFailureKeepsTheCounter) {
    const vorn_test::ClosedLoopbackPort closed;
    config->set("OTP_INDIV_AUTH_HOST", closed.host_port());
    std::string error;
    vorn_test::StderrCapture log;
    EXPECT_EQ(RT_E_NO_CONN, authenticate(error));
    EXPECT_EQ("Error receiving response from OTP auth server", error);
    EXPECT_TRUE(log.has("Error receiving response from OTP auth server, err:")) << log.text();
    // When nothing was received, the counter is not spent and the file still holds 0.
    EXPECT_EQ(std::string(kKey) + "\n0", vorn_test::read_file(counter_file()));
}

TEST_F(OtpSession, CookieWithoutExpiresGetsTheDefaultExpiryAndTimer) {
    otp.set_cookie_mode(OtpService::Cookie::NO_EXPIRES);
    std::string error;
    vorn_test::StderrCapture log;
    const time_t before = std::time(nullptr);
    ASSERT_EQ(0, authenticate(error)) << error;
    const time_t after = std::time(nullptr);
    // Without an expiry in the cookie, 43199 seconds is assumed, and the timer is armed for
    // exactly 43,199,000 ms.
    EXPECT_TRUE(log.has("No expire time found in the OTP cookie, use default value: 43199 seconds"))
        << log.text();
    ScopedLock<Lock> guard(*conn);
    const std::string expiry = Probe::expiry(*conn);
    const time_t when = parse_cookie_date(expiry);
    EXPECT_GE(when, before + 43199);
    EXPECT_LE(when, after + 43199);
    // The default expiry is written in cookie date format, so it survives a round trip through
    // parse_cookie_date.
    EXPECT_EQ(format_cookie_date(when), expiry);
    EXPECT_EQ(43199000u, Probe::next_timer_ms(*conn));
    EXPECT_EQ("otp-token-S1\nS1\n" + expiry, vorn_test::read_file(session_file()));
}

TEST_F(OtpSession, UnreadableExpiryInTheCookieGetsTheDefault) {
    otp.set_cookie_mode(OtpService::Cookie::GARBLED_DATE);
    std::string error;
    ASSERT_EQ(0, authenticate(error)) << error;
    ScopedLock<Lock> guard(*conn);
    const std::string expiry = Probe::expiry(*conn);
    EXPECT_GE(parse_cookie_date(expiry), std::time(nullptr) + 43190);
    EXPECT_EQ(43199000u, Probe::next_timer_ms(*conn));
    EXPECT_EQ("otp-token-S1\nS1\n" + expiry, vorn_test::read_file(session_file()));
}

// 100 days do not fit the timer's 32-bit milliseconds: the renewal comes
// early (after the longest interval the list takes), never wrapped round.
TEST_F(OtpSession, FarExpiryArmsTheLongestTimerInsteadOfWrapping) {
    otp.set_cookie_mode(OtpService::Cookie::NORMAL, 100 * 86400);
    std::string error;
    ASSERT_EQ(0, authenticate(error)) << error;
    ScopedLock<Lock> guard(*conn);
    // 100 days is 8,640,000,000 ms, more than the 4,294,967,295 that 32 bits hold, so the interval
    // is capped just under NO_TIMER_ARMED_MS.
    EXPECT_EQ(TimerManager::NO_TIMER_ARMED_MS - 1, Probe::next_timer_ms(*conn));
}

TEST_F(OtpSession, ExpiredCookieOrNoSessionIdFails) {
    const struct {
        OtpService::Cookie mode;
        const char* line;
        bool timer;
    } rows[] = {
        {OtpService::Cookie::EXPIRED, "OTP auth service returned cookie that was already expired",
         false},
        {OtpService::Cookie::NO_SESSION_ID, "No ZbvSessionId found in the OTP cookie", true},
    };
    for (const auto& r : rows) {
        otp.set_cookie_mode(r.mode);
        std::string error;
        vorn_test::StderrCapture log;
        EXPECT_EQ(RT_E_ACCESS, authenticate(error));
        EXPECT_EQ("OTP Authentication failed", error);
        EXPECT_TRUE(log.has(r.line)) << log.text();
        ScopedLock<Lock> guard(*conn);
        EXPECT_EQ(r.timer, Probe::timer_id(*conn) != TimerManager::INVALID_TIMER_ID);
    }
    // Neither left a session file behind.
    EXPECT_NE(0, ::access(session_file().c_str(), F_OK));
}

// Every attempt fails on the missing session id. The login step stops after the fifth, having
// spent counters 0 through 4.
TEST_F(OtpSession, FiveFailedAttemptsAndOnlyOneTimerAfterThem) {
    otp.set_cookie_mode(OtpService::Cookie::NO_SESSION_ID);
    RT_RequestRep req;
    vorn_test::StderrCapture log;
    EXPECT_EQ(RT_E_ACCESS, authenticate_with_retries(req));
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(1u, log.count("Attempt #" + std::to_string(i) +
                                " to perform OTP authentication failed, err: OTP Authentication "
                                "failed"))
            << log.text();
    EXPECT_EQ(0u, log.count("Attempt #6"));
    EXPECT_EQ(1u, log.count("OTP authentication failed for 5 times, pls check your credential or "
                            "re-sync the OTP key and counter"));
    EXPECT_EQ("OTP Authentication failed", req.key);
    EXPECT_EQ(5u, otp.request_count());
    EXPECT_EQ(std::string(kKey) + "\n5", vorn_test::read_file(counter_file()));
    // Each attempt armed the timer afresh; the earlier ones are gone.
    ScopedLock<Lock> guard(*conn);
    ASSERT_NE(TimerManager::INVALID_TIMER_ID, Probe::timer_id(*conn));
    conn->cancel_otp_timer();
    EXPECT_TRUE(Probe::timers_empty(*conn));
}

TEST_F(OtpSession, RetriesStopAtTheFirstSuccess) {
    otp.push_status(500, "Internal Server Error");
    otp.push_status(401, "Unauthorized");
    RT_RequestRep req;
    vorn_test::StderrCapture log;
    EXPECT_EQ(0, authenticate_with_retries(req));
    // Two failed attempts are logged. The 500 kept counter 0, the 401 spent it, and the third
    // request succeeded with 1, so the file holds 2.
    EXPECT_EQ(2u, log.count("Attempt #"));
    EXPECT_EQ(3u, otp.request_count());
    // 500 kept the counter, 401 spent 0, the success spent 1.
    EXPECT_EQ(std::string(kKey) + "\n2", vorn_test::read_file(counter_file()));
}

TEST_F(OtpSession, TimerCallsWithAnotherIdChangeNothing) {
    std::string error;
    ASSERT_EQ(0, authenticate(error));
    ScopedLock<Lock> guard(*conn);
    const unsigned int id = Probe::timer_id(*conn);
    vorn_test::StderrCapture log;
    // A timer callback whose id is not the session's current one is logged and ignored. The
    // session, the timer and the request count stay the same.
    conn->renew_otp_session(id + 7);
    EXPECT_TRUE(log.has("Wrong timer call, passed timer id(" + std::to_string(id + 7) +
                        ") does not match session's timer id(" + std::to_string(id) + ")"))
        << log.text();
    EXPECT_EQ(id, Probe::timer_id(*conn));
    EXPECT_EQ("S1", Probe::session_id(*conn));
    EXPECT_EQ(1u, otp.request_count());
}

TEST_F(OtpSession, IdsFallBackToTheConfiguredDefaults) {
    EXPECT_EQ("ZD_MERIDOX", conn->get_otp_app_id());
    EXPECT_EQ(0, conn->set_otp_app_id("APP-1"));
    EXPECT_EQ(0, conn->set_otp_device_id("DEV-1"));
    EXPECT_EQ("APP-1", conn->get_otp_app_id());
    std::string error;
    ASSERT_EQ(0, authenticate(error));
    EXPECT_NE(std::string::npos, last_body().find("\"appId\":\"APP-1\",\"deviceId\":\"DEV-1\"}"));
    // Setting an empty app id falls back to DEFAULT_OTP_APP_ID from the configuration.
    EXPECT_EQ(0, conn->set_otp_app_id(""));
    EXPECT_EQ("ZD_MERIDOX", conn->get_otp_app_id());
}

// ---- time-outs and close ---------------------------------------------------------------

TEST_F(OtpSession, RetriesShareOneTimeBudget) {
    // Far longer than the whole budget (2 s): only the budget ends the wait.
    otp.set_delay_ms(60000);
    RT_RequestRep req;
    vorn_test::StderrCapture log;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(RT_E_NO_CONN, authenticate_with_retries(req));
    EXPECT_LT(elapsed_ms(start), kPromptMs);
    EXPECT_TRUE(log.has("OTP authentication gave up after 1 attempts")) << log.text();
    EXPECT_EQ(std::string(kKey) + "\n0", vorn_test::read_file(counter_file()));
}

TEST_F(OtpSession, CloseAbortsAnAuthenticationInFlight) {
    // A 60-second connect wait keeps the time budget from ending the request, so only close() can
    // end it.
    ConnectionTimings t;
    t.connect_retry_ms = 100;
    t.connect_wait_ms = 60000;
    set_test_connection_timings(t);
    conn.reset(new ConsumerConnection);
    conn->set_config(config);
    target("0");
    otp.set_delay_ms(30000);
    // Opening with true runs the login on the communication thread, so the open returns while the
    // authentication is still in flight.
    ASSERT_EQ(0, conn->open(true, nullptr));
    ASSERT_TRUE(SimServer::wait_for([&] { return otp.request_count() >= 1; }));
    const Clock::time_point start = Clock::now();
    conn->close(false);
    EXPECT_LT(elapsed_ms(start), kPromptMs);
    // Exactly one request shows that the abort also stopped the retries.
    EXPECT_EQ(1u, otp.request_count()); // no retries after the abort
}

// ---- the login step ----------------------------------------------------------------------

TEST_F(OtpSession, LoginWithANewSessionThenReuseOfTheStoredOne) {
    RT_Message reply;
    ASSERT_EQ(0, conn->open(false, &reply)) << reply;
    EXPECT_EQ(1, server.logins());
    EXPECT_EQ(1u, otp.request_count());
    // The token login's session form carried the session.
    const std::vector<std::string> token_requests = tokens.requests();
    ASSERT_EQ(1u, token_requests.size());
    EXPECT_EQ(0u, token_requests[0].find("GET /XMLTokenAuth HTTP/1.1\r\n"));
    // The token login sends the session id and the token as headers on a GET to the token service.
    EXPECT_NE(std::string::npos, token_requests[0].find("X-Zbv-ZbvSessionId: S1\r\n"));
    EXPECT_NE(std::string::npos, token_requests[0].find("X-Zbv-Auth-Token: otp-token-S1\r\n"));
    conn->close(false);

    // The stored, unexpired session serves without the one-time-password service.
    ASSERT_EQ(0, conn->open(false, &reply)) << reply;
    EXPECT_EQ(2, server.logins());
    EXPECT_EQ(1u, otp.request_count());
    EXPECT_EQ(2u, tokens.request_count());
}

TEST_F(OtpSession, ASessionTheFileCannotKeepServesTheLoginFromMemory) {
    // An ESC byte in the session id makes the session impossible to write to the file. The login
    // must still use it from memory.
    otp.set_session_id_prefix("S\x1b");
    vorn_test::StderrCapture log;
    RT_Message reply;
    ASSERT_EQ(0, conn->open(false, &reply)) << reply;
    EXPECT_EQ(1, server.logins());
    const std::vector<std::string> token_requests = tokens.requests();
    ASSERT_EQ(1u, token_requests.size());
    EXPECT_NE(std::string::npos, token_requests[0].find("X-Zbv-ZbvSessionId: S\x1b"
                                                        "1\r\n"));
    // Nothing the reader would refuse is on disk; the log says why, masked.
    EXPECT_NE(0, ::access(session_file().c_str(), F_OK));
    EXPECT_TRUE(log.has("Unable to write to Keys-Session.data: the session's token [****]"))
        << log.text();
    EXPECT_FALSE(log.has("S\x1b")) << log.text();
    conn->close(false);
}

TEST_F(OtpSession, StoredSessionThatTheTokenServiceRefusesIsReplaced) {
    // The forged session has an expiry far in the future, so it is tried first. The token service
    // refuses it, a fresh authentication follows, and that makes two token requests.
    write_file(session_file(), "forged-token\nS99\nWed, 21 Oct 2037 07:28:00 GMT");
    RT_Message reply;
    vorn_test::StderrCapture log;
    ASSERT_EQ(0, conn->open(false, &reply)) << reply;
    EXPECT_EQ(1u, otp.request_count());
    EXPECT_EQ(2u, tokens.request_count());
    EXPECT_EQ(0u, vorn_test::read_file(session_file()).find("otp-token-S1\nS1\n"));
    EXPECT_FALSE(log.has("forged-token")) << log.text();
}

TEST_F(OtpSession, StoredSessionWithAnUnreadableExpiryGetsTheDefaultWrittenBack) {
    // add_session makes the token service accept S50, so the stored session works without any
    // one-time-password request.
    otp.add_session("S50", "tok-50");
    write_file(session_file(), "tok-50\nS50\nsoon");
    RT_Message reply;
    ASSERT_EQ(0, conn->open(false, &reply)) << reply;
    EXPECT_EQ(0u, otp.request_count());
    const std::string stored = vorn_test::read_file(session_file());
    ASSERT_EQ(0u, stored.find("tok-50\nS50\n"));
    // "tok-50\nS50\n" is 11 characters, so substr(11) is the expiry written back, which replaces
    // the unreadable "soon" with the default of about 43199 seconds.
    EXPECT_GT(parse_cookie_date(stored.substr(11)), std::time(nullptr) + 43000);
}

TEST_F(OtpSession, ExpiredStoredSessionIsNotTried) {
    otp.add_session("S50", "tok-50");
    // An expiry in the past means the stored session is skipped, and only the fresh session
    // reaches the token service.
    write_file(session_file(), "tok-50\nS50\nWed, 21 Oct 2015 07:28:00 GMT");
    RT_Message reply;
    ASSERT_EQ(0, conn->open(false, &reply)) << reply;
    EXPECT_EQ(1u, otp.request_count());
    EXPECT_EQ(1u, tokens.request_count());
}

TEST_F(OtpSession, FailedFreshSessionLoginEndsTheAttemptWithItsCode) {
    // The fresh session is valid, but every token login is refused. The open returns that code and
    // the reply carries it too.
    tokens.force_status(401, "Unauthorized");
    RT_Message reply;
    EXPECT_EQ(RT_E_ACCESS, conn->open(false, &reply));
    EXPECT_EQ(RT_E_ACCESS, reply.get_error());
    EXPECT_EQ(1u, otp.request_count());
    EXPECT_EQ(0, server.logins());
}

// ---- renewal on the communication thread --------------------------------------------------

TEST_F(OtpSession, RenewalBeforeExpiryRunsOnTheCommunicationThread) {
    // A two-second cookie makes the timer fire soon after CONNECTED.
    otp.set_cookie_mode(OtpService::Cookie::NORMAL, 2);
    Events events(*conn);
    vorn_test::StderrCapture log(VORN_LOG_INFO);
    ASSERT_EQ(0, conn->open(true, nullptr));
    ASSERT_TRUE(events.wait("CONNECTED"));
    // The application does nothing: the thread's timer renews the session.
    ASSERT_TRUE(SimServer::wait_for([&] { return otp.sessions_issued() >= 2; }, 15000))
        << log.text();
    ASSERT_TRUE(SimServer::wait_for([&] {
        return log.has("OTP session is renewed, it will expire at ");
    })) << log.text();
    EXPECT_TRUE(log.has("Current OTP session expires! Trying to renew.")) << log.text();
    ASSERT_TRUE(SimServer::wait_for(
        [&] { return vorn_test::read_file(session_file()).find("otp-token-S2\nS2\n") == 0; }));
    // The server connection itself was not touched.
    EXPECT_EQ(1, server.accepted());
    EXPECT_EQ(0u, events.count("DISCONNECTED"));
    EXPECT_EQ(1u, events.count("CONNECTED"));
}

TEST_F(OtpSession, FailedRenewalPostsDisconnectedAndTheThreadReconnects) {
    otp.set_cookie_mode(OtpService::Cookie::NORMAL, 2);
    Events events(*conn);
    ASSERT_EQ(0, conn->open(true, nullptr));
    ASSERT_TRUE(events.wait("CONNECTED"));
    ASSERT_EQ(1, server.logins());
    // The renewal's five attempts are refused; later ones work again.
    for (int i = 0; i < 5; ++i) otp.push_status(401, "Unauthorized");
    otp.set_cookie_mode(OtpService::Cookie::NORMAL, 3600);
    vorn_test::StderrCapture log;
    ASSERT_TRUE(events.wait("DISCONNECTED", 1, 15000)) << log.text();
    const RT_Message* lost = events.nth("DISCONNECTED", 0);
    ASSERT_NE(nullptr, lost);
    // The lost connection reports an access error with its own description, which lets the
    // application tell a failed renewal apart.
    EXPECT_EQ(RT_E_ACCESS, lost->get_error());
    EXPECT_STREQ("OTP session renewal failed", lost->get_error_description());
    EXPECT_TRUE(log.has("Renewing OTP session failed, disconnect the connection to server"))
        << log.text();
    // A second CONNECTED comes from the thread's own reconnect, which gets a new session (the
    // second one issued) and makes the second server login.
    ASSERT_TRUE(events.wait("CONNECTED", 2)) << log.text();
    EXPECT_EQ(2, server.logins());
    EXPECT_EQ(2, otp.sessions_issued());
}

} // namespace
