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
#include "support/wire_bytes.h"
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

// Applies to every handshake and to each echo write and read below.
const int kLimitMs = 5000; // generous: real gateways on a loaded machine
// A distinctive password, so that a search of the log cannot find it by chance in other text.
const char kPassword[] = "pw-Secret-7731";

std::string loopback(unsigned short port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Bytes go out through the gateway and come back from the echo listener.
void expect_echo_through(sys_socket_t sock) {
    ASSERT_NE(sock, SYS_INVALID_SOCKET);
    bool blocking = false;
    EXPECT_EQ(sys_so_get_blocking(sock, &blocking), 0);
    EXPECT_TRUE(blocking);
    const std::string out = "bytes both ways through the gateway";
    int n = 0;
    ASSERT_EQ(
        sys_write_socket_complete(sock, out.data(), static_cast<int>(out.size()), &n, kLimitMs), 0);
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
    // A free port can be taken by someone else before microsocks binds it, so up to three ports
    // are tried. up() is true only once the process is listening.
    Microsocks(const std::string& user = "", const std::string& pass = "") {
        for (int attempt = 0; attempt < 3 && !m_up; ++attempt) {
            m_port = vorn_test::free_loopback_port();
            std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p",
                                             std::to_string(m_port)};
            // Credentials are put on the command line only when a user name is given.
            if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
            // reset deletes the ForeignProcess of the previous attempt before keeping the new one.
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
    // Same three-attempt retry as Microsocks. The configuration is written again on each attempt
    // because it contains the newly picked port.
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
    // Each "socks" rule in the configuration is evaluated in the order written. The block for
    // blocked_port comes before the general pass for loopback, so connections to that one port are
    // refused while all other loopback destinations are allowed.
    void write_config(unsigned short blocked_port) {
        std::ofstream conf(m_dir.file("danted.conf"));
        conf << "logoutput: stderr\n"
             << "internal: 127.0.0.1 port = " << m_port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: none\n";
        // Only when the tests run as root does the configuration name root for both privilege
        // levels.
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

// Skips the calling test, with a message, when the program cannot be found. It is written as a
// bare if statement, so it is placed as a statement at the top of a test.
#define SKIP_UNLESS_PROGRAM(name) \
    if (!vorn_test::program_exists(name)) GTEST_SKIP() << name " is not installed"

} // namespace

// Without credentials a version 5 handshake succeeds, bytes pass both ways, the echo listener sees
// exactly one connection, and the gateway's bound address is reported as text that is not empty.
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
    // VORN_LOG_ALL captures every level, so debug lines are searched for the passwords as well.
    StderrCapture log(VORN_LOG_ALL);

    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), echo.address().c_str(), "alice",
                                     kPassword, kLimitMs, nullptr),
              0);
    expect_echo_through(sock);

    sys_socket_t wrong = SYS_INVALID_SOCKET;
    // A wrong password fails with SYS_ERROR_EACCESS, and the socket stays invalid.
    EXPECT_EQ(sys_tcp_connect_socks5(&wrong, gw.address().c_str(), echo.address().c_str(), "alice",
                                     "not-the-password", kLimitMs, nullptr),
              SYS_ERROR_EACCESS);
    EXPECT_EQ(wrong, SYS_INVALID_SOCKET);

    // Without credentials the gateway accepts none of the offered methods.
    EXPECT_EQ(sys_tcp_connect_socks5(&wrong, gw.address().c_str(), echo.address().c_str(), nullptr,
                                     nullptr, kLimitMs, nullptr),
              SYS_ERROR_EACCESS);
    EXPECT_EQ(wrong, SYS_INVALID_SOCKET);
    EXPECT_TRUE(log.has("Specified authentication method(s) unacceptable"));
    // Only the first, successful connection ever reached the destination, because the failed
    // handshakes stopped at the gateway.
    EXPECT_EQ(echo.accepted(), 1u);
    EXPECT_FALSE(log.has(kPassword)) << log.text();
    EXPECT_FALSE(log.has("not-the-password")) << log.text();
}

// ClosedLoopbackPort gives an address where nothing listens. The gateway's failure to connect
// there must come back as SYS_ERROR_ECONNREFUSED, with no socket.
TEST(SocksRealGateway, MicrosocksReportsARefusedDestination) {
    SKIP_UNLESS_PROGRAM("microsocks");
    Microsocks gw;
    if (!gw.up()) GTEST_SKIP() << "microsocks did not start on a loopback port";
    const vorn_test::ClosedLoopbackPort closed_port;
    sys_socket_t sock = SYS_INVALID_SOCKET;
    EXPECT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), closed_port.host_port().c_str(),
                                     nullptr, nullptr, kLimitMs, nullptr),
              SYS_ERROR_ECONNREFUSED);
    EXPECT_EQ(sock, SYS_INVALID_SOCKET);
}

class SocksDante : public ::testing::TestWithParam<int> {};

// Runs once per protocol version. Empty user name and password mean no credentials are sent. The
// destination blocked by the dante rule must give -1, no socket, and no connection at the blocked
// listener. Only version 4 is checked for its log text.
TEST_P(SocksDante, ExchangesBytesAndHonoursABlockingRule) {
    SKIP_UNLESS_PROGRAM("danted");
    EchoListener echo;
    // Both listeners are made before Danted so that the blocked port is known when the
    // configuration is written.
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

// The third argument names each instance after its parameter value.
INSTANTIATE_TEST_SUITE_P(Versions, SocksDante,
                         ::testing::Values(SOCKS_PROTOCOL_4, SOCKS_PROTOCOL_5),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return "Version" + std::to_string(i.param);
                         });

// ---------------------------------------------------------------- scripted gateway

namespace {

// Turns hex text, which may contain spaces, into raw bytes.
std::string bytes(const char* hex) {
    const vorn_test::Bytes b = vorn_test::hex(hex);
    return std::string(b.begin(), b.end());
}

// A short limit, so that the time-out tests finish quickly.
const int kShortLimitMs = 300;

// After a failure that followed the gateway connection: the caller's socket
// is -1 and really closed (the gateway sees the end of the stream).
void expect_closed_by_client(sys_socket_t sock, const SocksGatewayPeer& gw, size_t count = 1) {
    EXPECT_EQ(sock, SYS_INVALID_SOCKET);
    EXPECT_TRUE(gw.wait_clients_closed(count)) << "the caller's socket was left open";
}

// The default GatewayScript is used for version 5. Only the reply is set.
GatewayScript v5_script(const std::string& reply) {
    GatewayScript s;
    s.reply = reply;
    return s;
}

GatewayScript v4_script(const std::string& reply) {
    GatewayScript s;
    s.version = 4;
    s.reply = reply;
    return s;
}

// kGatewayOnlyName can only be resolved by the scripted gateway, so the client must pass the name
// on as it is instead of resolving it.
std::string name_dest(unsigned short port) {
    return std::string(vorn_test::kGatewayOnlyName) + ":" + std::to_string(port);
}

} // namespace

TEST(SocksVersion4, RequestBytesForAddressesNamesAndUserIds) {
    struct Row {
        const char* what;
        std::string dest;
        const char* user;
        std::string request;
    } rows[] = {
        {"address", "127.0.0.1:4660", "alice", bytes("04 01 1234 7f000001 616c696365 00")},
        {"empty user id", "127.0.0.1:4660", "", bytes("04 01 1234 7f000001 00")},
        {"no user id", "localhost:80", nullptr, bytes("04 01 0050 7f000001 00")},
        {"4a", name_dest(4660), "bob",
         bytes("04 01 1234 00000001 626f62 00") + vorn_test::kGatewayOnlyName + '\0'},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SocksGatewayPeer gw(v4_script(GatewayScript::v4_granted()));
        sys_socket_t sock = SYS_INVALID_SOCKET;
        SocketCloser closer{sock};
        ASSERT_EQ(
            sys_tcp_connect_socks4(&sock, gw.address().c_str(), r.dest.c_str(), r.user, kLimitMs),
            0);
        EXPECT_NE(sock, SYS_INVALID_SOCKET);
        // Every row uses a fresh gateway, so exactly one session is recorded.
        ASSERT_EQ(gw.sessions().size(), 1u);
        EXPECT_EQ(gw.sessions()[0].request, r.request);
    }
}

// With relay set, the gateway resolves the name and connects to the echo listener. Once the
// closer's scope ends, the gateway must see the client close the connection.
TEST(SocksVersion4, GatewayResolvesWhatTheClientCannot) {
    EchoListener echo;
    GatewayScript script = v4_script(GatewayScript::v4_granted());
    script.relay = true;
    SocksGatewayPeer gw(script);
    sys_socket_t sock = SYS_INVALID_SOCKET;
    {
        SocketCloser closer{sock};
        ASSERT_EQ(sys_tcp_connect_socks(&sock, gw.address().c_str(), name_dest(echo.port()).c_str(),
                                        SOCKS_PROTOCOL_4, "carol", nullptr, kLimitMs, nullptr),
                  0);
        expect_echo_through(sock);
        EXPECT_EQ(gw.sessions()[0].host, vorn_test::kGatewayOnlyName);
    }
    EXPECT_TRUE(gw.wait_clients_closed());
}

// Any status other than granted fails with -1 and closes the socket. Only 0x5B is logged as a
// rejection. 0x5C, 0x5D, 0x00 and 0xDA (granted with the high bit set) are all logged as identd
// failures.
TEST(SocksVersion4, EveryRefusalClosesTheSocket) {
    struct Row {
        unsigned char code;
        const char* log;
    } rows[] = {
        {0x5B, "SOCKS request rejected"},
        {0x5C, "SOCKS gateway requires identd"},
        {0x5D, "SOCKS gateway requires identd"},
        {0x00, "SOCKS gateway requires identd"},
        {0x5A + 0x80, "SOCKS gateway requires identd"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.code));
        std::string reply = GatewayScript::v4_granted();
        // Byte 1 of the granted reply is its status, so only that byte changes between rows.
        reply[1] = static_cast<char>(r.code);
        SocksGatewayPeer gw(v4_script(reply));
        StderrCapture log(VORN_LOG_ERROR);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        EXPECT_EQ(sys_tcp_connect_socks4(&sock, gw.address().c_str(), "127.0.0.1:80", "", kLimitMs),
                  -1);
        EXPECT_TRUE(log.has(r.log)) << log.text();
        expect_closed_by_client(sock, gw);
    }
}

// The user name and password method 02 is offered only when both are present and not empty. Every
// other row offers just method 00. Because the gateway picks 00, no authentication exchange takes
// place and the request follows straight away: 05 01 00, then type 01 with the IPv4 address and
// port 12 34.
TEST(SocksVersion5, OffersUserAndPasswordOnlyWhenBothAreGiven) {
    struct Row {
        const char* user;
        const char* pass;
        std::string offer;
    } rows[] = {
        {nullptr, nullptr, bytes("05 01 00")},      {"alice", "", bytes("05 01 00")},
        {"", kPassword, bytes("05 01 00")},         {"alice", nullptr, bytes("05 01 00")},
        {"alice", kPassword, bytes("05 02 00 02")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.offer.size());
        // The gateway picks "no authentication" even when both are offered.
        SocksGatewayPeer gw(v5_script(GatewayScript::v5_reply(0)));
        sys_socket_t sock = SYS_INVALID_SOCKET;
        SocketCloser closer{sock};
        ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), "127.0.0.1:4660", r.user,
                                         r.pass, kLimitMs, nullptr),
                  0);
        const GatewaySession s = gw.sessions().at(0);
        EXPECT_EQ(s.offer, r.offer);
        EXPECT_EQ(s.auth, "");
        EXPECT_EQ(s.request, bytes("05 01 00 01 7f000001 1234"));
    }
}

// Choosing 02 forces the authentication exchange. It sends version 01, then the user name with its
// one-byte length 05, then the password with its length 0e (14 characters). The second gateway
// answers with status 01, which must give SYS_ERROR_EACCESS and close the socket. Across both runs
// the password must never appear in the log at any level.
TEST(SocksVersion5, SendsUserAndPasswordAndNeverLogsThePassword) {
    StderrCapture log(VORN_LOG_ALL);
    GatewayScript script = v5_script(GatewayScript::v5_reply(0));
    script.choice = bytes("05 02");
    {
        SocksGatewayPeer gw(script);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        SocketCloser closer{sock};
        ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), "127.0.0.1:4660", "alice",
                                         kPassword, kLimitMs, nullptr),
                  0);
        EXPECT_EQ(gw.sessions().at(0).auth, bytes("01 05 616c696365 0e") + kPassword);
    }
    script.auth_reply = bytes("01 01");
    {
        SocksGatewayPeer gw(script);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        EXPECT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), "127.0.0.1:4660", "alice",
                                         kPassword, kLimitMs, nullptr),
                  SYS_ERROR_EACCESS);
        expect_closed_by_client(sock, gw);
    }
    EXPECT_FALSE(log.has(kPassword)) << log.text();
}

// FF (nothing acceptable) gives SYS_ERROR_EACCESS. Choosing 02 when no credentials were given also
// gives SYS_ERROR_EACCESS, with its own message. Choosing 00 when 02 was offered succeeds without
// authenticating. A method other than 00, 02 or FF also goes on without authenticating and
// succeeds.
TEST(SocksVersion5, MethodChoices) {
    struct Row {
        const char* what;
        std::string choice;
        const char* user;
        int result;
        const char* log; // null: none
    } rows[] = {
        {"nothing acceptable", bytes("05 ff"), "alice", SYS_ERROR_EACCESS,
         "Specified authentication method(s) unacceptable"},
        {"password wanted, none given", bytes("05 02"), nullptr, SYS_ERROR_EACCESS,
         "Server requires authentication but none supplied."},
        {"no authentication although offered", bytes("05 00"), "alice", 0, nullptr},
        {"another method goes on without", bytes("05 01"), nullptr, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GatewayScript script = v5_script(GatewayScript::v5_reply(0));
        script.choice = r.choice;
        SocksGatewayPeer gw(script);
        StderrCapture log(VORN_LOG_ERROR);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        SocketCloser closer{sock};
        // A password is passed only in rows that have a user name.
        EXPECT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), "127.0.0.1:4660", r.user,
                                         r.user ? kPassword : nullptr, kLimitMs, nullptr),
                  r.result);
        if (r.log) {
            EXPECT_TRUE(log.has(r.log)) << log.text();
        }
        // Only failures are expected to close the socket. Successful rows leave it to the closer.
        if (r.result != 0) expect_closed_by_client(sock, gw);
    }
}

// Codes 3 to 8 map to their own system errors, while 1, 2, 9 and FF map to -1. Every failure must
// close the socket and log nothing at any level.
TEST(SocksVersion5, EveryReplyCodeHasItsResult) {
    struct Row {
        unsigned char code;
        int result;
    } rows[] = {
        {1, -1},
        {2, -1},
        {3, SYS_ERROR_ENETUNREACH},
        {4, SYS_ERROR_EHOSTUNREACH},
        {5, SYS_ERROR_ECONNREFUSED},
        {6, SYS_ERROR_ETIMEDOUT},
        {7, SYS_ERROR_EOPNOTSUPP},
        {8, SYS_ERROR_EAFNOSUPPORT},
        {9, -1},
        {0xFF, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.code));
        // Only the head of a failing reply is read.
        SocksGatewayPeer gw(v5_script(GatewayScript::v5_reply(r.code).substr(0, 4)));
        StderrCapture log(VORN_LOG_ALL);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        EXPECT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), "127.0.0.1:4660", nullptr,
                                         nullptr, kLimitMs, nullptr),
                  r.result);
        expect_closed_by_client(sock, gw);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(SocksVersion5, BoundAddressOfEachAddressType) {
    struct Row {
        const char* what;
        std::string reply;
        std::string bound;
    } rows[] = {
        {"IPv4", bytes("05 00 00 01 0a000002 0438"), "10.0.0.2:1080"},
        {"name", bytes("05 00 00 03 0a") + "proxy.test" + bytes("0438"), "proxy.test:1080"},
        {"longest name", bytes("05 00 00 03 ff") + std::string(255, 'n') + bytes("0050"),
         std::string(255, 'n') + ":80"},
        {"IPv6", bytes("05 00 00 04 00000000000000000000000000000001 0438"), "unknown"},
        {"unknown type", bytes("05 00 00 09"), "unknown"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EchoListener echo;
        GatewayScript script = v5_script(r.reply);
        script.relay = true;
        SocksGatewayPeer gw(script);
        StderrCapture log(VORN_LOG_WARN);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        SocketCloser closer{sock};
        std::string bound;
        ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), echo.address().c_str(),
                                         nullptr, nullptr, kLimitMs, &bound),
                  0);
        EXPECT_EQ(bound, r.bound);
        // The warning must appear exactly when the bound address is "unknown", and not otherwise.
        EXPECT_EQ(log.has("Cannot determine SOCKS server's bound address"), r.bound == "unknown");
        // Nothing of the reply is left for the application to read.
        expect_echo_through(sock);
    }
    // A null bound_addr is allowed.
    EchoListener echo;
    GatewayScript script = v5_script(GatewayScript::v5_reply(0));
    script.relay = true;
    SocksGatewayPeer gw(script);
    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), echo.address().c_str(), nullptr,
                                     nullptr, kLimitMs, nullptr),
              0);
    expect_echo_through(sock);
}

// A name destination is sent as address type 03 in byte 3 of the request, with the name and port
// unchanged.
TEST(SocksVersion5, NameDestinationsGoToTheGatewayWhole) {
    EchoListener echo;
    GatewayScript script = v5_script(GatewayScript::v5_reply(0));
    script.relay = true;
    SocksGatewayPeer gw(script);
    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), name_dest(echo.port()).c_str(),
                                     nullptr, nullptr, kLimitMs, nullptr),
              0);
    expect_echo_through(sock);
    const GatewaySession s = gw.sessions().at(0);
    EXPECT_EQ(s.host, vorn_test::kGatewayOnlyName);
    EXPECT_EQ(s.port, echo.port());
    EXPECT_EQ(s.request[3], 3);
}

// 255 is the largest length that fits in one length byte. The host here is 247 characters plus
// ".invalid", which makes exactly 255. User name, password and host must each reach the gateway
// unchanged.
TEST(SocksVersion5, LongestFieldsAreSentWhole) {
    GatewayScript script = v5_script(GatewayScript::v5_reply(0));
    script.choice = bytes("05 02");
    SocksGatewayPeer gw(script);
    const std::string user(255, 'u'), pass(255, 'p');
    const std::string host = std::string(247, 'h') + ".invalid";
    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), (host + ":80").c_str(),
                                     user.c_str(), pass.c_str(), kLimitMs, nullptr),
              0);
    const GatewaySession s = gw.sessions().at(0);
    EXPECT_EQ(s.user, user);
    EXPECT_EQ(s.password, pass);
    EXPECT_EQ(s.host, host);
    EXPECT_EQ(s.port, 80);
}

// ---------------------------------------------------------------- refused before connecting

TEST(SocksClient, BadArgumentsAreRefusedBeforeAnyConnection) {
    // Each row breaks one precondition and must fail before any connection is made. Too-long
    // fields, a missing port, a port above 65535 and a missing address all give 22. A gateway
    // given without a port gives -1. long_host is 248 characters plus ".invalid", which is 256,
    // one more than allowed.
    SocksGatewayPeer gw(v5_script(GatewayScript::v5_reply(0)));
    const std::string proxy = gw.address();
    const std::string long_text(256, 'x');
    const std::string long_host = std::string(248, 'h') + ".invalid:80";
    struct Row {
        const char* what;
        int version;
        const char* proxy;
        const char* dest;
        const char* user;
        const char* pass;
        int result;
        const char* log;
    } rows[] = {
        {"user name of 256", 5, proxy.c_str(), "127.0.0.1:80", long_text.c_str(), "pw", 22,
         "SOCKS usernames/passwords cannot exceed 255 characters"},
        {"password of 256", 5, proxy.c_str(), "127.0.0.1:80", "alice", long_text.c_str(), 22,
         "SOCKS usernames/passwords cannot exceed 255 characters"},
        {"host name of 256", 5, proxy.c_str(), long_host.c_str(), nullptr, nullptr, 22,
         "SOCKS destination host names cannot exceed 255 characters"},
        {"v5 name without port", 5, proxy.c_str(), "nowhere.invalid", nullptr, nullptr, 22,
         "Cannot connect to SOCKS server without port specified"},
        {"v4 without port", 4, proxy.c_str(), "127.0.0.1", "", nullptr, 22,
         "Destination port not specified"},
        {"v4 port beyond 16 bits", 4, proxy.c_str(), "127.0.0.1:70000", "", nullptr, 22,
         "Destination port out of range"},
        {"v4 no gateway", 4, nullptr, "127.0.0.1:80", "", nullptr, 22,
         "SOCKS proxy server address not specified"},
        {"v4 no destination", 4, proxy.c_str(), nullptr, "", nullptr, 22,
         "SOCKS destination address not specified"},
        {"v5 no gateway", 5, nullptr, "127.0.0.1:80", nullptr, nullptr, 22,
         "SOCKS proxy server address not specified"},
        {"v5 no destination", 5, proxy.c_str(), nullptr, nullptr, nullptr, 22,
         "SOCKS destination address not specified"},
        {"gateway without port", 5, "127.0.0.1", "127.0.0.1:80", nullptr, nullptr, -1,
         "Could not determine SOCKS proxy server address"},
        {"v4 gateway without port", 4, "127.0.0.1", "127.0.0.1:80", "", nullptr, -1,
         "Could not determine SOCKS proxy server address"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        StderrCapture log(VORN_LOG_ERROR);
        // A sentinel value. It must still be there afterwards, which shows the function never
        // wrote the socket.
        sys_socket_t sock = 12345; // untouched: no connection was made
        EXPECT_EQ(sys_tcp_connect_socks(&sock, r.proxy, r.dest, r.version, r.user, r.pass, kLimitMs,
                                        nullptr),
                  r.result);
        EXPECT_EQ(sock, 12345);
        EXPECT_TRUE(log.has(r.log)) << log.text();
    }
    // The gateway must see no connection from any of the rows.
    EXPECT_EQ(gw.connections(), 0u);
}

// With an empty user name no credentials are used, so the 256-character password is never checked
// for length and only method 00 is offered.
TEST(SocksClient, LongPasswordWithoutUserNameIsNoCredential) {
    SocksGatewayPeer gw(v5_script(GatewayScript::v5_reply(0)));
    const std::string long_pass(256, 'p');
    sys_socket_t sock = SYS_INVALID_SOCKET;
    SocketCloser closer{sock};
    ASSERT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), "127.0.0.1:80", "",
                                     long_pass.c_str(), kLimitMs, nullptr),
              0);
    EXPECT_EQ(gw.sessions().at(0).offer, bytes("05 01 00"));
}

// When the gateway itself refuses the connection, both versions return SYS_ERROR_ECONNREFUSED,
// leave no socket, and log the system error number.
TEST(SocksClient, UnreachableGatewayLeavesTheSocketInvalid) {
    const vorn_test::ClosedLoopbackPort closed_port;
    const std::string closed = closed_port.host_port();
    for (int version : {SOCKS_PROTOCOL_4, SOCKS_PROTOCOL_5}) {
        StderrCapture log(VORN_LOG_ERROR);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        EXPECT_EQ(sys_tcp_connect_socks(&sock, closed.c_str(), "127.0.0.1:80", version, "", "",
                                        kLimitMs, nullptr),
                  SYS_ERROR_ECONNREFUSED);
        EXPECT_EQ(sock, SYS_INVALID_SOCKET);
        EXPECT_TRUE(log.has("Couldn't connect to SOCKS server, err: 111")) << log.text();
    }
}

// ---------------------------------------------------------------- broken gateways

TEST(SocksClient, TruncatedRepliesEndWithTheGatewaysClose) {
    // After each partial reply the gateway closes the connection. Every stage of the handshake
    // must then end in SYS_ERROR_ECLOSED with no socket. Some examples: a version 4 reply with
    // only three bytes; a name whose length byte c8 promises 200 bytes when only three come; an
    // IPv6 address with only two of its sixteen bytes.
    struct Row {
        const char* what;
        int version;
        std::string choice;
        std::string auth_reply;
        std::string reply;
    } rows[] = {
        {"v4 reply", 4, "", "", bytes("00 5a 00")},
        {"v5 method choice", 5, bytes("05"), "", ""},
        {"v5 authentication reply", 5, bytes("05 02"), bytes("01"), ""},
        {"v5 reply head", 5, bytes("05 00"), "", bytes("05 00")},
        {"v5 IPv4 address", 5, bytes("05 00"), "", bytes("05 00 00 01 7f 00")},
        {"v5 name", 5, bytes("05 00"), "", bytes("05 00 00 03 c8") + "abc"},
        {"v5 name length", 5, bytes("05 00"), "", bytes("05 00 00 03")},
        {"v5 IPv6 address", 5, bytes("05 00"), "", bytes("05 00 00 04 0000")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GatewayScript script;
        script.version = r.version;
        script.choice = r.choice;
        script.auth_reply = r.auth_reply;
        script.reply = r.reply;
        script.close_after_reply = true;
        SocksGatewayPeer gw(script);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        EXPECT_EQ(sys_tcp_connect_socks(&sock, gw.address().c_str(), "127.0.0.1:80", r.version,
                                        "alice", kPassword, kLimitMs, nullptr),
                  SYS_ERROR_ECLOSED);
        EXPECT_EQ(sock, SYS_INVALID_SOCKET);
    }
}

// The limit covers the whole handshake, not each read. Silence at any stage, or a reply sent one
// byte every 100 ms, must end in SYS_ERROR_ETIMEDOUT and close the socket.
TEST(SocksClient, SilentOrTricklingGatewaysEndWithinTheLimit) {
    struct Row {
        const char* what;
        int version;
        std::string choice;
        std::string reply;
        int drip_ms;
    } rows[] = {
        {"v4 silent", 4, "", "", 0},
        {"v4 trickle", 4, "", GatewayScript::v4_granted(), 100},
        {"v5 silent at the choice", 5, "", "", 0},
        {"v5 silent after the head", 5, bytes("05 00"), bytes("05 00 00 01"), 0},
        // Each byte comes well inside the limit, the whole reply does not.
        {"v5 trickle", 5, bytes("05 00"), GatewayScript::v5_reply(0), 100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GatewayScript script;
        script.version = r.version;
        script.choice = r.choice;
        script.reply = r.reply;
        script.drip_ms = r.drip_ms;
        SocksGatewayPeer gw(script);
        sys_socket_t sock = SYS_INVALID_SOCKET;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sys_tcp_connect_socks(&sock, gw.address().c_str(), "127.0.0.1:80", r.version,
                                        nullptr, nullptr, kShortLimitMs, nullptr),
                  SYS_ERROR_ETIMEDOUT);
        // The limit ends it, not the gateway; the slack holds on a loaded machine.
        const auto took = std::chrono::steady_clock::now() - start;
        // The bound only shows that the call ended on its own limit rather than hanging. kLimitMs
        // is added as slack.
        EXPECT_LT(took, std::chrono::milliseconds(kShortLimitMs + kLimitMs));
        expect_closed_by_client(sock, gw);
    }
}

// With a limit of 0 the client takes only the bytes that have already arrived. The silent gateway
// has sent nothing, so the call times out and closes the socket.
TEST(SocksClient, ZeroLimitTakesOnlyWhatHasArrivedNegativeWaitsWithoutLimit) {
    GatewayScript silent;
    silent.choice = "";
    SocksGatewayPeer quiet(silent);
    sys_socket_t sock = SYS_INVALID_SOCKET;
    EXPECT_EQ(sys_tcp_connect_socks5(&sock, quiet.address().c_str(), "127.0.0.1:80", nullptr,
                                     nullptr, 0, nullptr),
              SYS_ERROR_ETIMEDOUT);
    expect_closed_by_client(sock, quiet);

    // A reply that takes longer than the short limit is still read whole.
    GatewayScript slow = v5_script(GatewayScript::v5_reply(0));
    // A drip of 60 ms per byte makes the reply take longer than kShortLimitMs. With a limit of -1
    // the handshake must still succeed.
    slow.drip_ms = kShortLimitMs / 5;
    SocksGatewayPeer gw(slow);
    // The closer is declared only now, after the first socket is already invalid, so it closes the
    // second connection.
    SocketCloser closer{sock};
    EXPECT_EQ(sys_tcp_connect_socks5(&sock, gw.address().c_str(), "127.0.0.1:80", nullptr, nullptr,
                                     -1, nullptr),
              0);
    EXPECT_NE(sock, SYS_INVALID_SOCKET);
}
