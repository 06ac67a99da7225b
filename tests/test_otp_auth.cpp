// One authentication with the one-time-password service, without a socket:
// the request each kind of account sends, and what each kind of reply means
// for the counter and the session.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/log_capture.h"
#include "vorn/ConfigFile.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/TimerManager.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/OtpAuth.h"
#include "vorn/private/otp.h"

namespace {

using namespace ZBV;

// Builds a configuration whose individual host carries a port and whose individual path has no
// leading slash, while the machine path has one. The first test expects "/auth/person", so the
// path gains its slash and the port stays in the host.
std::shared_ptr<const ConfigFile> service_config() {
    auto config = std::make_shared<ConfigFile>();
    config->set("OTP_INDIV_AUTH_HOST", "people.example:8443");
    config->set("OTP_INDIV_AUTH_PATH", "auth/person");
    config->set("OTP_INDIV_TOKEN_HEADER", "X-Person-Token");
    config->set("OTP_MACHINE_AUTH_HOST", "machines.example");
    config->set("OTP_MACHINE_AUTH_PATH", "/auth/machine");
    config->set("OTP_MACHINE_TOKEN_HEADER", "X-Machine-Token");
    return config;
}

// Copies the body by content_size rather than up to a terminator, so a wiped body is searched over
// its whole length.
std::string body_of(const HttpRequest2& request) {
    return std::string(static_cast<const char*>(request.content()), request.content_size());
}

// Each row drives one kind of account through otp_auth_service and build_otp_auth_request. Both
// bodies carry username, serial and otp in that order. The individual body adds appId and
// deviceId. The machine body drops them and adds keyId, taken from ConnectionInfo::file_name.
TEST(OtpAuthRequest, EachKindOfAccountPostsItsOwnMembers) {
    struct Row {
        const char* name;
        bool machine;
        const char* host;
        const char* path;
        const char* token_header;
        const char* body;
    } rows[] = {
        {"individual", false, "people.example:8443", "/auth/person", "X-Person-Token",
         R"({"username":"joe","serial":"77","otp":"ABC123","appId":"app-1","deviceId":"dev-1"})"},
        {"machine", true, "machines.example", "/auth/machine", "X-Machine-Token",
         R"({"username":"joe","serial":"77","otp":"ABC123","keyId":"joe-key"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectionInfo who;
        who.user = "joe";
        who.serial = "77";
        who.file_name = "joe-key";
        who.machine_account = row.machine;
        const OtpAuthService service = otp_auth_service(service_config(), row.machine);
        EXPECT_EQ(row.token_header, service.token_header);
        HttpRequest2 request;
        // The password, app id and device id come as arguments, not from ConnectionInfo; the
        // machine row expects the last two to be left out of its body.
        build_otp_auth_request(service, who, "ABC123", "app-1", "dev-1", &request);
        EXPECT_EQ(HTTPMETHOD_POST, request.method());
        EXPECT_EQ("https", request.url().protocol());
        EXPECT_EQ(row.host, request.url().host());
        EXPECT_EQ(row.path, request.url().path());
        EXPECT_EQ("application/json", request.header().get("Content-Type"));
        EXPECT_EQ(row.body, body_of(request));
        // Wiping comes only after the body has been checked; afterwards the password text must
        // appear nowhere in the content.
        wipe_otp_auth_request(&request);
        EXPECT_EQ(std::string::npos, body_of(request).find("ABC123"));
    }
}

TEST(OtpAuthRequest, NoConfigurationReadsAsEmpty) {
    // A null configuration gives empty host, path and token header instead of failing.
    const OtpAuthService service = otp_auth_service(nullptr, false);
    EXPECT_EQ("", service.host);
    EXPECT_EQ("", service.path);
    EXPECT_EQ("", service.token_header);
}

// Only a transport failure or a 500 leaves the counter where it was.
TEST(OtpAuthReply, OnlyATransportFailureOrA500KeepsTheCounter) {
    // transport is the error value handed to otp_reply_failure. A nonzero value with status 0
    // gives RT_E_NO_CONN and logs that number after "err:". A 500 also gives RT_E_NO_CONN. Every
    // other status, 503 included, returns 0 and leaves both error_text and stderr untouched.
    struct Row {
        const char* name;
        int transport;
        int status;
        int result;
        const char* error_text;
        const char* log;
    } rows[] = {
        {"transport failure", 110, 0, RT_E_NO_CONN, "Error receiving response from OTP auth server",
         "Error receiving response from OTP auth server, err:110"},
        {"500", 0, 500, RT_E_NO_CONN, "OTP auth server internal error",
         "OTP auth server internal error"},
        {"401", 0, 401, 0, "before", nullptr},
        {"200", 0, 200, 0, "before", nullptr},
        {"503", 0, 503, 0, "before", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpResponse2 response;
        response.status(static_cast<HttpStatus>(row.status));
        // Seeded with "before" so each row shows whether the call leaves the caller's text alone.
        std::string error_text = "before";
        vorn_test::StderrCapture log;
        EXPECT_EQ(row.result, otp_reply_failure(row.transport, response, &error_text));
        EXPECT_EQ(row.error_text, error_text);
        if (row.log)
            EXPECT_TRUE(log.has(row.log)) << log.text();
        else
            EXPECT_EQ("", log.text());
    }
}

TEST(OtpAuthReply, A200WithTokenAndCookieGivesTheSession) {
    // The cookie carries the session id, an attribute and an Expires date; its date is the one the
    // success row expects to be logged and kept.
    const std::string dated = "ZbvSessionId=s-42; Path=/; Expires=Wed, 01-Jan-2070 00:00:00 GMT";
    struct Row {
        const char* name;
        int status;
        const char* token_header; // the configured name
        const char* token;        // null: no such header
        const char* cookie;       // null: no Set-Cookie
        int result;
        const char* error_text;
        const char* log;
        const char* expiry;
        const char* session_id;
    } rows[] = {
        {"session", 200, "X-Tok", "tok-1", dated.c_str(), 0, "before",
         "Current OTP session expires at Wed, 01-Jan-2070 00:00:00 GMT",
         "Wed, 01-Jan-2070 00:00:00 GMT", "s-42"},
        {"cookie without expiry", 200, "X-Tok", "tok-1", "ZbvSessionId=s-7", 0, "before",
         "No expire time found in the OTP cookie, use default value: 43199 seconds", "", "s-7"},
        {"cookie without session id", 200, "X-Tok", "tok-1", "Expires=x;", 0, "before",
         "Current OTP session expires at x", "x", ""},
        {"401", 401, "X-Tok", nullptr, nullptr, RT_E_ACCESS, "OTP authentication failed",
         "OTP Authentication failed, tavik request key: rk-9, status:401", "", ""},
        {"other status", 302, "X-Tok", "tok-1", dated.c_str(), RT_E_ACCESS, "before",
         "Unknown status: 302", "", ""},
        {"no token header", 200, "X-Tok", nullptr, dated.c_str(), RT_E_ACCESS,
         "OTP Authentication failed",
         "OTP Authentication failed, No cookie or auth token found, status:200", "", ""},
        {"no cookie", 200, "X-Tok", "tok-1", nullptr, RT_E_ACCESS, "OTP Authentication failed",
         "OTP Authentication failed, No cookie or auth token found, status:200", "", ""},
        {"no token header configured", 200, "", "tok-1", dated.c_str(), RT_E_ACCESS,
         "OTP Authentication failed",
         "OTP Authentication failed, No cookie or auth token found, status:200", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpResponse2 response;
        response.status(static_cast<HttpStatus>(row.status));
        // The request key is added to every reply, but only the 401 row expects it in the log.
        response.header().append("X-VelQon-Request-Key", "rk-9");
        // Appended in lower case while the configured name is "X-Tok", so a match shows the lookup
        // ignores case. The last row configures an empty name, which finds nothing even though the
        // header is present.
        if (row.token) response.header().append("x-tok", row.token); // names match in any case
        if (row.cookie) response.header().append("Set-Cookie", row.cookie);
        OtpSessionReply reply;
        std::string error_text = "before";
        vorn_test::StderrCapture log;
        // A 200 succeeds only with both the token header and a Set-Cookie. A cookie without
        // Expires still succeeds and logs the default. One without a session id succeeds with an
        // empty id. A 302 returns RT_E_ACCESS but leaves error_text as "before".
        EXPECT_EQ(row.result,
                  read_otp_session_reply(response, row.token_header, &reply, &error_text));
        EXPECT_EQ(row.error_text, error_text);
        // Every row must log its line, success rows included.
        EXPECT_TRUE(log.has(row.log)) << log.text();
        EXPECT_EQ(row.expiry, reply.expiry);
        EXPECT_EQ(row.session_id, reply.session_id);
        // On success the token and the whole cookie are kept in reply and the success line is
        // logged, but the token value itself must never reach stderr.
        if (row.result == 0) {
            EXPECT_EQ(row.token, reply.auth_token);
            EXPECT_EQ(row.cookie, reply.cookie);
            EXPECT_TRUE(log.has("OTP Authentication successfully"));
            EXPECT_EQ(std::string::npos, log.text().find("tok-1"));
        }
    }
}

// plan_otp_renewal turns an expiry text and a current time into a kind, a timer interval and the
// expiry to keep. 100 s ahead gives 100000 ms. An expiry beyond what the timer holds is capped at
// one below NO_TIMER_ARMED_MS, so renewal comes early. Now or past gives EXPIRED with 0.
// Unreadable or empty text gives DEFAULT, 43199000 ms and a new date 43199 s after now.
TEST(OtpRenewal, TheTimerRunsUntilTheCookiesExpiry) {
    const std::string dated = "Wed, 01-Jan-2070 00:00:00 GMT";
    const time_t when = parse_cookie_date(dated);
    // Every row's time is computed from this value, so a failed parse stops the test here.
    ASSERT_GT(when, 0);
    const unsigned int longest = TimerManager::NO_TIMER_ARMED_MS - 1;
    struct Row {
        const char* name;
        std::string expiry;
        time_t now;
        OtpRenewalPlan::Kind kind;
        unsigned int interval_ms;
        std::string kept;
    } rows[] = {
        {"100 s ahead", dated, when - 100, OtpRenewalPlan::GOOD, 100000, dated},
        {"far ahead: renewed early", dated, when - 10000000, OtpRenewalPlan::GOOD, longest, dated},
        {"now", dated, when, OtpRenewalPlan::EXPIRED, 0, dated},
        {"passed", dated, when + 1, OtpRenewalPlan::EXPIRED, 0, dated},
        {"unreadable", "soon", when, OtpRenewalPlan::DEFAULT, 43199000,
         format_cookie_date(when + 43199)},
        {"none", "", when, OtpRenewalPlan::DEFAULT, 43199000, format_cookie_date(when + 43199)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const OtpRenewalPlan plan = plan_otp_renewal(row.expiry, row.now);
        EXPECT_EQ(row.kind, plan.kind);
        EXPECT_EQ(row.interval_ms, plan.interval_ms);
        EXPECT_EQ(row.kept, plan.expiry);
    }
}

} // namespace
