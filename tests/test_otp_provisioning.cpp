// Provisioning of a one-time-password key and counter against an in-process
// provisioning service, and the HTTPS proxy of the connection's requests
// through a real proxy server (tinyproxy) with user and password.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/https_peer.h"
#include "peers/otp_service.h"
#include "peers/sim_server.h"
#include "support/foreign_process.h"
#include "support/log_capture.h"
#include "vorn/ConfigFile.h"
#include "vorn/HttpClient2.h"
#include "vorn/KeyCounter.h"
#include "vorn/Logger.h"
#include "vorn/private/ConnectionTimings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/otp.h"

namespace {

using namespace ZBV;
using vorn_test::ForeignProcess;
using vorn_test::OtpService;
using vorn_test::TempDir;
using Clock = std::chrono::steady_clock;

// A hexadecimal key used only for the connection target in the proxy test.
const char kKey[] = "00112233445566778899aabbccddeeff";

class Provisioning : public ::testing::Test {
protected:
    // The configured device id "dev-9" is deliberately not the one expected in the request bodies.
    // This shows that provisioning sends a fixed device id instead.
    void SetUp() override {
        HttpClient2::set_default_ca_file(vorn_test::TestCerts::get().ca_file);
        config = std::make_shared<ConfigFile>();
        config->set("OTP_INDIV_SERVICE_HOST", otp.host_port());
        config->set("OTP_INDIV_PASSCODE_PATH", "/services/Passcode");
        config->set("OTP_INDIV_KEY_PATH", "/services/OtpKey");
        config->set("OTP_INDIV_AUTH_HOST", otp.host_port());
        config->set("OTP_INDIV_AUTH_PATH", "/otpv1");
        config->set("OTP_INDIV_TOKEN_HEADER", "X-Velqon-Auth-Token");
        config->set("DEFAULT_OTP_APP_ID", "ZD_MERIDOX");
        config->set("DEFAULT_OTP_DEVICE_ID", "dev-9");
        conn.set_config(config);
    }
    void TearDown() override { HttpClient2::set_default_ca_file(""); }

    // Returns the body of the i-th captured raw request, meaning the text after the blank line
    // that ends the headers. at() throws if fewer than i+1 requests were captured.
    std::string body_of(size_t i) {
        const std::string r = otp.requests().at(i);
        return r.substr(r.find("\r\n\r\n") + 4);
    }

    OtpService otp;
    std::shared_ptr<ConfigFile> config;
    ConsumerConnection conn;
};

TEST_F(Provisioning, PasscodeThenKeyAndCounter) {
    vorn_test::StderrCapture log(VORN_LOG_INFO);
    // The passcode request returns 0 on success, and the service then holds a passcode for joe,
    // which the key request below must echo back.
    ASSERT_EQ(0, conn.request_passcode("joe", "77"));
    const std::string passcode = otp.passcode("joe");
    ASSERT_FALSE(passcode.empty());
    const std::string first = otp.requests().at(0);
    EXPECT_EQ(0u, first.find("POST /services/Passcode HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, first.find("Content-Type: application/json\r\n"));
    // The fixed device id, not the configured one.
    EXPECT_EQ(
        "{\"appId\":\"ZD_MERIDOX\",\"username\":\"joe\",\"serial\":\"77\","
        "\"deviceId\":\"00000000-0000-0000-0000-000000000000\"}",
        body_of(0));
    EXPECT_TRUE(log.has("Request_passcode: {\"appId\":\"ZD_MERIDOX\",\"username\":\"joe\""))
        << log.text();

    // Counter "1f" is hexadecimal and is reported in decimal: 0x1f is 31.
    otp.set_key_reply(200, "OK", "{\"key\":\"ABCD\",\"counter\":\"1f\"}");
    KeyCounter kc;
    ASSERT_EQ(0, conn.get_key_and_counter("joe", "77", passcode.c_str(), kc));
    EXPECT_STREQ("ABCD", kc.get_key());
    EXPECT_STREQ("31", kc.get_counter());
    EXPECT_EQ(
        "{\"appId\":\"ZD_MERIDOX\",\"username\":\"joe\",\"serial\":\"77\","
        "\"deviceId\":\"00000000-0000-0000-0000-000000000000\",\"passcode\":\"" +
            passcode + "\"}",
        body_of(1));
    // Passcode and key are masked in the INFO lines.
    EXPECT_TRUE(log.has("Request key and counter: ")) << log.text();
    EXPECT_TRUE(log.has("\"passcode\":\"****\"")) << log.text();
    EXPECT_TRUE(log.has("Key and counter response: {\"key\":\"****\",\"counter\":\"1f\"}"))
        << log.text();
    // Neither the real passcode nor the real key may appear anywhere in the captured log, not even
    // outside the masked members.
    EXPECT_FALSE(log.has(passcode)) << log.text();
    EXPECT_FALSE(log.has("ABCD")) << log.text();
}

TEST_F(Provisioning, ValuesAreEscapedInTheBody) {
    ASSERT_EQ(0, conn.set_otp_app_id("app\"x"));
    // The serial tries to close its string and add an "admin" member. Escaping must keep it a
    // single value.
    ASSERT_EQ(0, conn.request_passcode("jo\"e\\", "7\",\"admin\":\"1"));
    std::vector<std::pair<std::string, std::string>> members;
    ASSERT_TRUE(vorn_test::parse_json_strings(body_of(0), members)) << body_of(0);
    // Exactly four members (app id, username, serial, device id) show that nothing was injected.
    ASSERT_EQ(4u, members.size());
    EXPECT_EQ("app\"x", members[0].second);
    EXPECT_EQ("jo\"e\\", members[1].second);
    EXPECT_EQ("7\",\"admin\":\"1", members[2].second);
}

// What the reply's body gives; a failure leaves the output unchanged.
TEST_F(Provisioning, KeyRepliesTable) {
    // A key of exactly OTP_KEY_MAX_DIGITS characters is accepted; adding two more makes it too
    // long.
    const std::string longest(OTP_KEY_MAX_DIGITS, 'a');
    const std::string too_long = longest + "00";
    // Each row gives a reply body, the expected return code, the key and counter left in the
    // output, and a line the log must contain. An empty line is used for the rows that succeed.
    const struct {
        std::string body;
        int result;
        std::string key;
        const char* counter;
        // Among the passing rows, "ffffffffffffffff" fills 64 bits and reads back as "-1", and
        // "0x10" with its prefix gives 16. A leading-zero key "0016" is kept as it came, and an
        // "otpkey" member wins over "key".
        const char* line;
    } rows[] = {
        {"{\"key\":\"A0\",\"counter\":\"0\"}", 0, "A0", "0", ""},
        {"{\"key\":\"AF\",\"counter\":\"ffffffffffffffff\"}", 0, "AF", "-1", ""},
        {"{\"counter\":\"0x10\",\"key\":\"0016\"}", 0, "0016", "16", ""},
        {"{\"otpkey\":\"F1F1\",\"key\":\"AB\",\"counter\":\"2\"}", 0, "F1F1", "2", ""},
        {"{\"key\":\"" + longest + "\",\"counter\":\"2\"}", 0, longest, "2", ""},
        // Keys the one-time passwords or the counter file could not use.
        {"{\"key\":\"" + too_long + "\",\"counter\":\"2\"}", RT_E_NOT_FOUND, "old", "9",
         "Invalid otp key returned in response JSON"},
        {"{\"key\":\"" + std::string(10u << 20, 'A') + "\",\"counter\":\"2\"}", RT_E_NOT_FOUND,
         "old", "9", "Invalid otp key returned in response JSON"},
        {"{\"key\":\"AB\x01"
         "C\",\"counter\":\"2\"}",
         RT_E_NOT_FOUND, "old", "9", "Invalid otp key returned in response JSON"},
        {"{\"key\":\"AB\x1b"
         "C\",\"counter\":\"2\"}",
         RT_E_NOT_FOUND, "old", "9", "Invalid otp key returned in response JSON"},
        {"{\"key\":\"ABC\",\"counter\":\"2\"}", RT_E_NOT_FOUND, "old", "9",
         "Invalid otp key returned in response JSON"},
        {"{\"key\":\"XY\",\"counter\":\"2\"}", RT_E_NOT_FOUND, "old", "9",
         "Invalid otp key returned in response JSON"},
        {"{\"key\":\"K\"}", RT_E_NOT_FOUND, "old", "9", "No otp counter returned in response JSON"},
        {"{\"counter\":\"1\"}", RT_E_NOT_FOUND, "old", "9", "No otp key returned in response JSON"},
        {"{\"key\": \"K\",\"counter\":\"1\"}", RT_E_NOT_FOUND, "old", "9",
         "No otp key returned in response JSON"},
        {"{\"key\":\"K\",\"counter\":\"zz\"}", RT_E_NOT_FOUND, "old", "9",
         "Invalid otp counter returned in response JSON: zz"},
        {"{\"key\":\"K\",\"counter\":\"10000000000000000\"}", RT_E_NOT_FOUND, "old", "9",
         "Invalid otp counter returned in response JSON"},
    };
    // A passcode is obtained once for all rows, and every key request reuses it.
    ASSERT_EQ(0, conn.request_passcode("joe", "77"));
    const std::string passcode = otp.passcode("joe");
    for (const auto& r : rows) {
        const std::string shown = r.body.substr(0, 80);
        otp.set_key_reply(200, "OK", r.body);
        // Preloading "old" and "9" shows that a failing reply leaves the output exactly as it was.
        KeyCounter kc("old", "9");
        vorn_test::StderrCapture log;
        EXPECT_EQ(r.result, conn.get_key_and_counter("joe", "77", passcode.c_str(), kc)) << shown;
        EXPECT_EQ(r.key, kc.get_key()) << shown;
        EXPECT_STREQ(r.counter, kc.get_counter()) << shown;
        EXPECT_TRUE(log.has(r.line)) << log.text().substr(0, 2000);
        // Even the 10 MiB row must produce less than 4 KiB of log, so the reply body is never
        // logged in full.
        EXPECT_LT(log.text().size(), 4096u) << shown; // the reply is not logged whole
    }
}

TEST_F(Provisioning, ALongReplyIsLoggedByItsStartAndLength) {
    ASSERT_EQ(0, conn.request_passcode("joe", "77"));
    const std::string passcode = otp.passcode("joe");
    // A reply of about two million bytes whose key comes after a long note member, so only the
    // start of the reply can fit in the log.
    const std::string body =
        "{\"note\":\"" + std::string(2000000, 'n') + "\",\"key\":\"ABCD\",\"counter\":\"1f\"}";
    otp.set_key_reply(200, "OK", body);
    KeyCounter kc;
    vorn_test::StderrCapture log(VORN_LOG_INFO);
    ASSERT_EQ(0, conn.get_key_and_counter("joe", "77", passcode.c_str(), kc));
    EXPECT_STREQ("ABCD", kc.get_key());
    EXPECT_TRUE(log.has("Key and counter response: {\"note\":\"nnnn")) << log.text().size();
    // The truncated log line ends with the full body length in bytes.
    EXPECT_TRUE(log.has("... (" + std::to_string(body.size()) + " bytes)")) << log.text().size();
    EXPECT_LT(log.text().size(), 4096u);

    // A key cut by the end of the part shown is masked all the same.
    const std::string cut = "{\"note\":\"" + std::string(1000, 'n') + "\",\"key\":\"" +
                            std::string(600, 'B') + "\",\"counter\":\"1\"}";
    otp.set_key_reply(200, "OK", cut);
    vorn_test::StderrCapture log2(VORN_LOG_INFO);
    ASSERT_EQ(0, conn.get_key_and_counter("joe", "77", passcode.c_str(), kc));
    EXPECT_TRUE(log2.has("\"key\":\"****... (")) << log2.text();
    EXPECT_FALSE(log2.has("BBBB")) << log2.text();
}

TEST_F(Provisioning, StatusesAndTransportFailures) {
    // A 404 with an empty body counts as a connection failure, not as a bad reply, and it leaves
    // the preloaded key untouched.
    otp.set_key_reply(404, "Not Found", "");
    KeyCounter kc("old", "9");
    {
        vorn_test::StderrCapture log;
        EXPECT_EQ(RT_E_NO_CONN, conn.get_key_and_counter("joe", "77", "PC", kc));
        EXPECT_TRUE(log.has("Error receiving response from https://" + otp.host_port() +
                            "/services/OtpKey: Not Found(404)"))
            << log.text();
        EXPECT_STREQ("old", kc.get_key());
    }
    const vorn_test::ClosedLoopbackPort closed;
    // The connection holds the shared ConfigFile, so changing it here redirects the next request
    // to a port where nothing listens.
    config->set("OTP_INDIV_SERVICE_HOST", closed.host_port());
    vorn_test::StderrCapture log;
    EXPECT_EQ(RT_E_NO_CONN, conn.request_passcode("joe", "77"));
    // Transport errors are logged after the path with "err ", unlike the "reason(status)" form
    // used for HTTP statuses.
    EXPECT_TRUE(log.has("/services/Passcode: err ")) << log.text();
}

TEST_F(Provisioning, CloseAbortsARequestInFlight) {
    const int kReplyDelayMs = 30000;
    otp.set_delay_ms(kReplyDelayMs);
    // The closer waits until the service has seen the request, so close() aborts it in flight.
    std::thread closer([&] {
        while (otp.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        conn.close(false);
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(RT_E_NO_CONN, conn.request_passcode("joe", "77"));
    closer.join();
    // Well before the reply would have come, even on a loaded machine.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              kReplyDelayMs / 2);
}

// Of the four calls, only the two with a host log a line. The calls with a null host log nothing,
// even when they carry a user and password.
TEST_F(Provisioning, ProxySettingsAreLoggedAndAnEmptyHostSwitchesThemOff) {
    const vorn_test::ClosedLoopbackPort closed;
    const std::string dead = closed.host_port();
    vorn_test::StderrCapture log(VORN_LOG_INFO);
    conn.set_http_proxy(dead.c_str(), "pu", "secret-pw");
    conn.set_http_proxy(dead.c_str());
    conn.set_http_proxy(nullptr);
    conn.set_http_proxy(nullptr, "x", "y");
    EXPECT_TRUE(log.has("Setting HTTP proxy to [" + dead + " : pu] (password redacted)"))
        << log.text();
    EXPECT_TRUE(log.has("Setting HTTP proxy to [" + dead + "]")) << log.text();
    EXPECT_EQ(2u, log.count("Setting HTTP proxy to ["));
    // The proxy password must never appear in the log, even though it was given.
    EXPECT_FALSE(log.has("secret-pw"));
    // Requests go to the (dead) proxy, not to the service.
    EXPECT_EQ(RT_E_NO_CONN, conn.request_passcode("joe", "77"));
    EXPECT_EQ(0u, otp.request_count());
    // An empty host switches the proxy off, so the next request reaches the service directly.
    conn.set_http_proxy("");
    EXPECT_EQ(0, conn.request_passcode("joe", "77"));
    EXPECT_EQ(1u, otp.request_count());
}

// ---- through a real proxy ------------------------------------------------------------------

// tinyproxy on a loopback port, with Basic authentication; tunnels to any
// port (no ConnectPort lines).
class TinyProxy {
public:
    // If no free port is found or the configuration cannot be written, the constructor returns
    // early with m_up false, and the test then fails on up().
    TinyProxy() {
        m_port = vorn_test::free_loopback_port();
        if (m_port == 0) return;
        const std::string conf = m_dir.file("tinyproxy.conf");
        FILE* f = std::fopen(conf.c_str(), "w");
        if (!f) return;
        // LogLevel Connect makes tinyproxy log each CONNECT with its target, which the test counts
        // to prove the tunnelling.
        std::fprintf(f,
                     "Port %u\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                     "Allow 127.0.0.1\nBasicAuth proxyuser proxy-pass\n"
                     "LogFile \"%s\"\nLogLevel Connect\n",
                     m_port, log_path().c_str());
        std::fclose(f);
        m_proc.reset(new ForeignProcess({"tinyproxy", "-d", "-c", conf}, m_dir.file("out.txt")));
        // up() is true only once the process was seen listening on m_port.
        m_up = m_proc->wait_listening(m_port);
    }
    bool up() const { return m_up; }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string log_path() const { return m_dir.file("tinyproxy.log"); }
    std::string log() const { return vorn_test::read_file(log_path()); }

private:
    TempDir m_dir;
    unsigned short m_port = 0;
    std::unique_ptr<ForeignProcess> m_proc;
    bool m_up = false;
};

TEST_F(Provisioning, ThroughAnAuthenticatingProxy) {
    if (!vorn_test::program_exists("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    // Proxy choice must not depend on the environment of the test run.
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    TinyProxy proxy;
    ASSERT_TRUE(proxy.up()) << "tinyproxy did not start";

    // Credentials set with one host stay when only the host changes.
    const vorn_test::ClosedLoopbackPort closed;
    const std::string dead = closed.host_port();
    // The user and password given here with a dead host must still apply after the next call
    // changes only the host.
    conn.set_http_proxy(dead.c_str(), "proxyuser", "proxy-pass");
    conn.set_http_proxy(proxy.host_port().c_str());
    ASSERT_EQ(0, conn.request_passcode("joe", "77"));
    ASSERT_EQ(1u, otp.request_count());
    otp.set_key_reply(200, "OK", "{\"key\":\"ABCD\",\"counter\":\"5\"}");
    KeyCounter kc;
    ASSERT_EQ(0, conn.get_key_and_counter("joe", "77", otp.passcode("joe").c_str(), kc));
    EXPECT_STREQ("5", kc.get_counter());
    // The proxy tunnelled both requests to the service.
    EXPECT_TRUE(vorn_sim::SimServer::wait_for([&] {
        return vorn_test::count_of(proxy.log(),
                                   "CONNECT 127.0.0.1:" + std::to_string(otp.port())) >= 2;
    })) << proxy.log();

    // A one-time-password authentication goes the same way.
    TempDir dir;
    // The market-data host here is never contacted. Only the one-time-password authentication
    // below is sent, and it goes through the proxy.
    ASSERT_EQ(0, conn.set_connection_info("127.0.0.1:1", "joe-77", "Keys", kKey, "0",
                                          dir.path().c_str(), true, false));
    otp.add_user("joe", "77", kKey, 0);
    {
        // The same steps as a login: under the connection lock, the first target becomes
        // current_connection before build_otp_request runs.
        const ConnectionInfo first = conn.get_connection_infos().at(0);
        ScopedLock<Lock> guard(conn);
        conn.current_connection = first;
        std::string error;
        EXPECT_EQ(0, conn.build_otp_request(error)) << error;
        // Cancels the renewal timer that a successful authentication arms, so no renewal runs
        // after the test.
        conn.cancel_otp_timer();
    }
    // A third request reaching the service shows the authentication also went through the proxy.
    EXPECT_EQ(3u, otp.request_count());

    // A wrong password is refused by the proxy: nothing reaches the service.
    conn.set_http_proxy(proxy.host_port().c_str(), "proxyuser", "wrong");
    vorn_test::StderrCapture log;
    EXPECT_EQ(RT_E_NO_CONN, conn.request_passcode("joe", "77"));
    // The count stays at 3, so the proxy refused the request before anything reached the service.
    EXPECT_EQ(3u, otp.request_count());
    // The error names the service URL, not the proxy, and the wrong password is not logged.
    EXPECT_TRUE(log.has("Error receiving response from https://" + otp.host_port() +
                        "/services/Passcode: err "))
        << log.text();
    EXPECT_FALSE(log.has("wrong")) << log.text();
}

} // namespace
