// The SOCKS client through real gateways (microsocks, dante) and through a
// scripted gateway for what real ones will not do on demand: every reply
// code, truncated, malformed and trickled replies, silence, 4a resolution.
// Every destination is a listener of the test on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "peers/socks_gateway_peer.h"
#include "support/foreign_process.h"
#include "support/log_capture.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"

using namespace ZBV;
using vorn_test::EchoListener;
using vorn_test::ForeignProcess;
using vorn_test::GatewayScript;
using vorn_test::GatewaySession;
using vorn_test::SocksGatewayPeer;
using vorn_test::StderrCapture;
using vorn_test::TempDir;

namespace {

const int kLimitMs = 5000; // generous: real gateways on a loaded machine
const char kPassword[] = "pw-Secret-7731";

std::string loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// Bytes go out through the gateway and come back from the echo listener.
void expect_echo_through(sys_socket_t sock) {
    ASSERT_NE(sock, SYS_INVALID_SOCKET);
    bool blocking = false;
    EXPECT_EQ(sys_so_get_blocking(sock, &blocking), 0);
    EXPECT_TRUE(blocking);
    const std::string out = "bytes both ways through the gateway";
    int n = 0;
    ASSERT_EQ(sys_write_socket_complete(sock, out.data(), static_cast<int>(out.size()), &n, kLimitMs),
              0);
    std::string back(out.size(), '\0');
    ASSERT_EQ(sys_read_complete(sock, &back[0], static_cast<int>(back.size()), &n, kLimitMs), 0);
    EXPECT_EQ(back, out);
}

// Closes a connected socket at the end of a test.
struct SocketCloser {
    sys_socket_t& sock;
    ~SocketCloser() {
        sys_close_socket(sock);
        sock = SYS_INVALID_SOCKET;
    }
};

// ---------------------------------------------------------------- real gateways

// microsocks: version 5 only, with user name and password when given.
class Microsocks {
public:
    Microsocks(const std::string& user = "", const std::string& pass = "") {
        for (int attempt = 0; attempt < 3 && !m_up; ++attempt) {
            m_port = vorn_test::free_loopback_port();
            std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p",
                                             std::to_string(m_port)};
            if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
            m_proc.reset(new ForeignProcess(args));
            m_up = m_proc->wait_listening(m_port);
        }
    }
    bool up() const { return m_up; }
    std::string address() const { return loopback(m_port); }

private:
    std::unique_ptr<ForeignProcess> m_proc;
    unsigned short m_port = 0;
    bool m_up = false;
};

// dante: versions 4 and 5 without authentication, from a configuration the
// test writes, in the foreground with its pid file in a scratch directory.
// Connections to blocked_port are refused by a rule.
class Danted {
public:
    explicit Danted(unsigned short blocked_port) {
        for (int attempt = 0; attempt < 3 && !m_up; ++attempt) {
            m_port = vorn_test::free_loopback_port();
            write_config(blocked_port);
            m_proc.reset(new ForeignProcess({"danted", "-f", m_dir.file("danted.conf"), "-p",
                                             m_dir.file("danted.pid"), "-N", "1"},
                                            m_dir.file("danted.log")));
            m_up = m_proc->wait_listening(m_port);
        }
    }
    bool up() const { return m_up; }
    std::string address() const { return loopback(m_port); }
    std::string log() const { return vorn_test::read_file(m_dir.file("danted.log")); }

private:
    void write_config(unsigned short blocked_port) {
        std::ofstream conf(m_dir.file("danted.conf"));
        conf << "logoutput: stderr\n"
             << "internal: 127.0.0.1 port = " << m_port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: none\n";
        if (::geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: root\n";
        conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
             << "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << blocked_port << " }\n"
             << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
    }

    TempDir m_dir;
    std::unique_ptr<ForeignProcess> m_proc;
    unsigned short m_port = 0;
    bool m_up = false;
};

#define SKIP_UNLESS_PROGRAM(name)                                                      \
    if (!vorn_test::program_exists(name)) GTEST_SKIP() << name " is not installed"

} // namespace

TEST(SocksRealGateway, MicrosocksVersion5ExchangesBytesBothWays) {
    SKIP_UNLESS_PROGRAM("microsocks");
    Microsocks gw;
    if (!gw.up()) GTEST_SKIP() << "microsocks did not start on a loopback port";
    EchoListener echo;
    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    std::string bound;
    ASSERT_EQ(sys_tcp_connect_socks(&sock, gw.address().c_str(), echo.address().c_str(),
                                    SOCKS_PROTOCOL_5, nullptr, nullptr, kLimitMs, &bound),
              0);
    expect_echo_through(sock);
    EXPECT_EQ(echo.accepted(), 1u);
    EXPECT_FALSE(bound.empty());
}

TEST(SocksRealGateway, MicrosocksChecksUserAndPasswordWithoutLoggingThePassword) {
    SKIP_UNLESS_PROGRAM("microsocks");
    Microsocks gw("alice", kPassword);
    if (!gw.up()) GTEST_SKIP() << "microsocks did not start on a loopback port";
    EchoListener echo;
    StderrCapture log(VORN_LOG_ALL);

    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), echo.address().c_str(), "alice",
                                     kPassword, kLimitMs, nullptr),
              0);
    expect_echo_through(sock);

    sys_socket_t wrong = SYS_INVALID_SOCKET;
    EXPECT_EQ(sys_tcp_connect_socks5(&wrong, gw.address().c_str(), echo.address().c_str(),
                                     "alice", "not-the-password", kLimitMs, nullptr),
              SYS_ERROR_EACCESS);
    EXPECT_EQ(wrong, SYS_INVALID_SOCKET);

    // Without credentials the gateway accepts none of the offered methods.
    EXPECT_EQ(sys_tcp_connect_socks5(&wrong, gw.address().c_str(), echo.address().c_str(), nullptr,
                                     nullptr, kLimitMs, nullptr),
              SYS_ERROR_EACCESS);
    EXPECT_EQ(wrong, SYS_INVALID_SOCKET);
    EXPECT_TRUE(log.has("Specified authentication method(s) unacceptable"));
    EXPECT_EQ(echo.accepted(), 1u);
    EXPECT_FALSE(log.has(kPassword)) << log.text();
    EXPECT_FALSE(log.has("not-the-password")) << log.text();
}

TEST(SocksRealGateway, MicrosocksReportsARefusedDestination) {
    SKIP_UNLESS_PROGRAM("microsocks");
    Microsocks gw;
    if (!gw.up()) GTEST_SKIP() << "microsocks did not start on a loopback port";
    const unsigned short closed_port = vorn_test::free_loopback_port();
    sys_socket_t sock = SYS_INVALID_SOCKET;
    EXPECT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), loopback(closed_port).c_str(),
                                     nullptr, nullptr, kLimitMs, nullptr),
              SYS_ERROR_ECONNREFUSED);
    EXPECT_EQ(sock, SYS_INVALID_SOCKET);
}

class SocksDante : public ::testing::TestWithParam<int> {};

TEST_P(SocksDante, ExchangesBytesAndHonoursABlockingRule) {
    SKIP_UNLESS_PROGRAM("danted");
    EchoListener echo;
    EchoListener blocked;
    Danted gw(blocked.port());
    if (!gw.up()) GTEST_SKIP() << "danted could not be started here: " << gw.log();
    const int version = GetParam();

    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    ASSERT_EQ(sys_tcp_connect_socks(&sock, gw.address().c_str(), echo.address().c_str(), version,
                                    "", "", kLimitMs, nullptr),
              0);
    expect_echo_through(sock);
    EXPECT_EQ(echo.accepted(), 1u);

    StderrCapture log(VORN_LOG_ERROR);
    sys_socket_t refused = SYS_INVALID_SOCKET;
    EXPECT_EQ(sys_tcp_connect_socks(&refused, gw.address().c_str(), blocked.address().c_str(),
                                    version, "", "", kLimitMs, nullptr),
              -1);
    EXPECT_EQ(refused, SYS_INVALID_SOCKET);
    EXPECT_EQ(blocked.accepted(), 0u);
    if (version == SOCKS_PROTOCOL_4) {
        EXPECT_TRUE(log.has("SOCKS request rejected"));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, SocksDante, ::testing::Values(SOCKS_PROTOCOL_4, SOCKS_PROTOCOL_5),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return "Version" + std::to_string(i.param);
                         });
