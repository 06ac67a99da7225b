// One-time-password targets through the consumer: provisioning a key and
// counter and logging in with them, and a failed session renewal that the
// application sees as a lost session, with its subscriptions stale until the
// reconnect brings them back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "peers/https_peer.h"
#include "peers/otp_service.h"
#include "support/consumer_session.h"
#include "support/foreign_process.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"
#include "vorn/detail/RT_Request.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_sim::SimTokenService;
using vorn_test::CtrlLog;
using vorn_test::MsgLog;
using vorn_test::OtpService;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";
const char kKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const int kInstruments = 3;

class OtpConsumer : public ::testing::Test {
protected:
    // The shortened connection timings are set once for the whole suite and restored after it, so
    // the retries and waits in these tests stay short.
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    // The order matters: the CA file and the token service's session check are in place before the
    // server starts, and the configuration file is written and closed before RT_Consumer reads it
    // from its path. The token service checks sessions with the checker of the in-process
    // one-time-password service, so a login works only with a session that service issued.
    void SetUp() override {
        HttpClient2::set_default_ca_file(vorn_test::TestCerts::get().ca_file);
        vorn_test::populate(server, kInstruments);
        tokens.set_session_check(otp.session_checker());
        server.attach_token_service(&tokens);
        server.start();
        const std::string cfg = dir.file("zbvrt.cfg");
        FILE* f = std::fopen(cfg.c_str(), "w");
        // A failed ASSERT in SetUp returns from SetUp at once, so consumer stays null and the test
        // body does not run.
        ASSERT_NE(nullptr, f);
        // Both the service host and the authentication host point at the same in-process
        // one-time-password service.
        std::fprintf(f,
                     "OTP_INDIV_SERVICE_HOST = \"%s\"\nOTP_INDIV_AUTH_HOST = \"%s\"\n"
                     "DEFAULT_OTP_APP_ID = \"APP-T\"\n",
                     otp.host_port().c_str(), otp.host_port().c_str());
        std::fclose(f);
        consumer.reset(new RT_Consumer(cfg.c_str()));
        // Every connection control message is recorded in ctrl, which the tests count by key
        // (CONNECTED, DISCONNECTED) and read for its error codes.
        consumer->set_connection_ctrl_cb(&CtrlLog::cb, &ctrl, nullptr);
    }
    void TearDown() override {
        // The consumer is destroyed first, while the server, the token service and the
        // one-time-password service it talks to are still alive. The CA file is cleared only after
        // that.
        consumer.reset();
        HttpClient2::set_default_ca_file("");
    }

    // Drives the consumer's message pump until pred holds or timeout_ms runs out, and returns
    // whether pred held.
    bool pump(const std::function<bool()>& pred, int timeout_ms = 20000) {
        return vorn_test::pump_until(*consumer, pred, timeout_ms);
    }
    // Subscribes to instruments I0 through I(kInstruments-1) on service ZBV1, all delivered to
    // log; populate() created the same names in SetUp.
    void subscribe_all() {
        for (int i = 0; i < kInstruments; ++i) {
            int tag = 0;
            consumer->request(RT_Request("ZBV1", ("I" + std::to_string(i)).c_str()), &MsgLog::cb,
                              &log, &tag);
        }
    }

    // Members are destroyed in reverse order, so the temporary directory that holds the
    // configuration file outlives everything else.
    vorn_test::TempDir dir;
    OtpService otp;
    SimTokenService tokens;
    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    CtrlLog ctrl;
    MsgLog log;
};

TEST_F(OtpConsumer, ProvisionedKeyAndCounterLogIn) {
    ASSERT_EQ(RT_NO_ERROR, consumer->set_otp_app_id("APP-1"));
    ASSERT_EQ(RT_NO_ERROR, consumer->request_passcode("joe", "7"));
    // The service hands out a key and a hexadecimal counter.
    otp.set_key_reply(200, "OK", std::string("{\"key\":\"") + kKey + "\",\"counter\":\"a\"}");
    KeyCounter kc;
    ASSERT_EQ(RT_NO_ERROR,
              consumer->get_key_and_counter("joe", "7", otp.passcode("joe").c_str(), kc));
    EXPECT_STREQ(kKey, kc.get_key());
    EXPECT_STREQ("10", kc.get_counter());

    // The service now expects joe's passwords from counter 10. The check of next_counter being 11
    // below shows that the login spent exactly the password of counter 10.
    otp.add_user("joe", "7", kc.get_key(), 10);
    ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(server.host_port().c_str(), "joe-7",
                                                         "Keys", kc.get_key(), kc.get_counter(),
                                                         dir.path().c_str(), true, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    EXPECT_TRUE(consumer->is_connected());
    EXPECT_EQ(11u, otp.next_counter("joe"));
    // The last request to the service carries the app id set through the consumer, not the
    // DEFAULT_OTP_APP_ID written to the configuration file.
    EXPECT_NE(std::string::npos, otp.requests().back().find("\"appId\":\"APP-1\""));
    subscribe_all();
    EXPECT_TRUE(pump([&] { return log.fresh_images() == kInstruments; }));
}

TEST_F(OtpConsumer, FailedRenewalMakesSubscriptionsStaleUntilTheReconnect) {
    otp.add_user("joe", "7", kKey, 0);
    // A two-second cookie makes the session's renewal fire soon after the login.
    otp.set_cookie_mode(OtpService::Cookie::NORMAL, 2);
    ASSERT_EQ(RT_NO_ERROR,
              consumer->set_connection_info(server.host_port().c_str(), "joe-7", "Keys", kKey, "0",
                                            dir.path().c_str(), true, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    subscribe_all();
    ASSERT_TRUE(pump([&] { return log.fresh_images() == kInstruments; }));

    // The renewal, two seconds on, is refused five times; later sessions last.
    for (int i = 0; i < 5; ++i) otp.push_status(401, "Unauthorized");
    otp.set_cookie_mode(OtpService::Cookie::NORMAL, 3600);

    ASSERT_TRUE(pump([&] { return ctrl.count("DISCONNECTED") >= 1; }));
    // Losing the session must make every subscription stale, not only end the connection.
    ASSERT_TRUE(pump([&] { return log.stale() >= static_cast<size_t>(kInstruments); }));
    // ctrl.keys and ctrl.errors run in parallel. Only the first DISCONNECTED entry is checked, and
    // it must carry the access error that the refused renewal produced.
    for (size_t i = 0; i < ctrl.keys.size(); ++i) {
        if (ctrl.keys[i] != "DISCONNECTED") continue;
        EXPECT_EQ(RT_E_ACCESS, ctrl.errors[i]);
        break;
    }
    ASSERT_TRUE(pump([&] { return ctrl.count("CONNECTED") >= 1 && consumer->is_connected(); }));
    // Twice kInstruments fresh images: one set from the first login and one more after the
    // reconnect restored the subscriptions.
    ASSERT_TRUE(pump([&] { return log.fresh_images() >= 2u * kInstruments; }));
    EXPECT_EQ(2, server.logins());
    EXPECT_EQ(2, otp.sessions_issued());
    // An update sent after the reconnect must reach the log exactly once, which shows that the
    // restored subscription is live.
    server.send_update("ZBV1", "I0", {{22, "after"}});
    EXPECT_TRUE(pump([&] {
        return log.count_if([](const vorn_test::Delivery& d) { return d.rec22 == "after"; }) == 1;
    }));
}

// A provisioning call holds the consumer lock through its request; a
// disconnect from another thread ends it instead of waiting for it.
TEST_F(OtpConsumer, DisconnectEndsAProvisioningRequestInFlight) {
    // With a 30-second reply delay, the only way the request can end quickly is the disconnect.
    otp.set_delay_ms(30000);
    const auto start = std::chrono::steady_clock::now();
    rt_errno provisioning = RT_NO_ERROR;
    std::thread caller([&] { provisioning = consumer->request_passcode("joe", "7"); });
    // Waits until the request has reached the service, so the disconnect hits a request in flight
    // and not one that has not started.
    ASSERT_TRUE(SimServer::wait_for([&] { return otp.request_count() >= 1; }));
    EXPECT_EQ(RT_NO_ERROR, consumer->disconnect(false));
    caller.join();
    EXPECT_EQ(RT_E_NO_CONN, provisioning);
    // Ten seconds is far below the 30-second delay, so a pass means the request was cut short
    // rather than answered.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              10000);
    // The signal is down again: the next request works.
    otp.set_delay_ms(0);
    EXPECT_EQ(RT_NO_ERROR, consumer->request_passcode("joe", "7"));
}

} // namespace
