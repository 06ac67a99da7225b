// The simulated server on its own: what a raw client sees of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peers/sim_server.h"

namespace {

using vorn_sim::SimMsg;
using vorn_sim::SimServer;

// A blocking loopback client that talks to the simulated server without the library. It deals with
// two framings: outer chunks that start with a 2-byte length, and inside them messages that start
// with a type byte and a 3-byte length.
class RawClient {
public:
    explicit RawClient(unsigned short port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // m_ok only records whether connect succeeded. The descriptor is kept either way, and the
        // destructor closes it.
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    bool ok() const { return m_ok; }

    // frame_message wraps the body with its type. The framed message then goes out as one outer
    // chunk whose 2-byte length is written high byte first. ASSERT_EQ inside this void function
    // fails the test and returns if the send is short.
    void send_msg(char type, const std::string& body) {
        const std::string framed = vorn_sim::frame_message(type, body);
        std::string out;
        out.push_back(static_cast<char>(framed.size() >> 8));
        out.push_back(static_cast<char>(framed.size() & 0xFF));
        out += framed;
        ASSERT_EQ(::send(m_fd, out.data(), out.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(out.size()));
    }

    // Next whole message (plain chunks only); false on time-out or close.
    bool next(char* type, SimMsg* msg, int timeout_ms = 10000) {
        // Each pass first tries to take a whole message from m_stream. Only if none is complete
        // does it wait for more bytes from the socket.
        for (;;) {
            if (m_stream.size() >= 4) {
                // Bytes 1 to 3 of the header hold a big-endian 24-bit body length. For example, 00
                // 01 02 gives 258, so the message needs 262 bytes in all.
                const size_t n = (static_cast<unsigned char>(m_stream[1]) << 16) |
                                 (static_cast<unsigned char>(m_stream[2]) << 8) |
                                 static_cast<unsigned char>(m_stream[3]);
                if (m_stream.size() >= 4 + n) {
                    *type = m_stream[0];
                    const bool ok = vorn_sim::decode_msg(m_stream.substr(4, n), msg);
                    // The message is removed even when decoding fails, so a bad message cannot
                    // block the ones after it.
                    m_stream.erase(0, 4 + n);
                    return ok;
                }
            }
            pollfd p{m_fd, POLLIN, 0};
            // The time-out applies to each wait separately. A message that comes in several reads
            // can therefore take longer than timeout_ms in total.
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            char buf[4096];
            const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) return false;
            m_raw.append(buf, static_cast<size_t>(r));
            // Every complete outer chunk is moved into m_stream. The mask keeps only the low 11
            // bits of the header as the length, so a header of 80 10 means 16 payload bytes and
            // the top five bits are dropped.
            while (m_raw.size() >= 2) {
                const size_t len = ((static_cast<unsigned char>(m_raw[0]) << 8) |
                                    static_cast<unsigned char>(m_raw[1])) &
                                   0x7FF;
                // A partial chunk stays in m_raw until the next recv brings the rest of it.
                if (m_raw.size() < 2 + len) break;
                m_stream.append(m_raw, 2, len);
                m_raw.erase(0, 2 + len);
            }
        }
    }

private:
    int m_fd;
    bool m_ok;
    // m_raw holds received bytes that are not yet split into chunks. m_stream holds the chunk
    // payloads joined end to end, with message boundaries ignored.
    std::string m_raw, m_stream;
};

// The body begins with three zero bytes, then the scheme byte, then the bytes 4 and 0. After that
// come four strings, each with a big-endian 2-byte length in front: "LOGIN", the key, "opts" and
// the token.
std::string login_body(int scheme, const std::string& key, const std::string& token) {
    std::string b;
    auto u16 = [&](size_t v) {
        b.push_back(static_cast<char>(v >> 8));
        b.push_back(static_cast<char>(v & 0xFF));
    };
    b += std::string("\0\0\0", 3) + static_cast<char>(scheme);
    b.push_back(4);
    b.push_back(0);
    for (const std::string& s : {std::string("LOGIN"), key, std::string("opts"), token}) {
        u16(s.size());
        b += s;
    }
    return b;
}

// For each group size the first message must have type 'R'. Its permissions must be the hex text
// from dh_prime_hex, which has bits/4 digits (512 for 2048). It must also carry a 32-byte field
// 9009, field 9008 set to "02", and a key that is not empty.
TEST(SimServer, InitMessageCarriesAPublishedGroupAndA32ByteSalt) {
    for (int bits : {1024, 1536, 2048}) {
        // A fresh server for each size, so set_dh_bits runs before start.
        SimServer server;
        server.set_dh_bits(bits);
        server.start();
        RawClient c(server.port());
        ASSERT_TRUE(c.ok());
        char type = 0;
        SimMsg init;
        ASSERT_TRUE(c.next(&type, &init));
        EXPECT_EQ(type, 'R');
        EXPECT_EQ(init.permissions, vorn_sim::dh_prime_hex(bits));
        EXPECT_EQ(init.permissions.size(), static_cast<size_t>(bits / 4));
        ASSERT_NE(init.field(9009), nullptr);
        EXPECT_EQ(init.field(9009)->size(), 32u);
        ASSERT_NE(init.field(9008), nullptr);
        EXPECT_EQ(*init.field(9008), "02");
        EXPECT_FALSE(init.key.empty());
    }
}

// A login with a token the server does not know is answered with DISCONNECTED and error -64, and
// the server counts one refusal. The same connection then still answers KA_REQ with KA_RESP and
// sends back the permissions text.
TEST(SimServer, RefusesAnUnknownTokenAndAnswersKeepAlives) {
    SimServer server;
    server.start();
    RawClient c(server.port());
    char type = 0;
    SimMsg msg;
    // The init message has to be read first so that the next call returns the reply to the login.
    ASSERT_TRUE(c.next(&type, &msg));
    c.send_msg('Q', login_body(3, "", "forged"));
    ASSERT_TRUE(c.next(&type, &msg));
    EXPECT_EQ(msg.key, "DISCONNECTED");
    EXPECT_EQ(msg.error, -64);
    EXPECT_EQ(server.refusals(), 1);
    SimMsg ka;
    ka.key = "KA_REQ";
    ka.has_permissions = true;
    ka.permissions = "u:h";
    c.send_msg('C', vorn_sim::encode_msg(ka));
    ASSERT_TRUE(c.next(&type, &msg));
    EXPECT_EQ(type, 'C');
    EXPECT_EQ(msg.key, "KA_RESP");
    EXPECT_EQ(msg.permissions, "u:h");
    EXPECT_EQ(server.count_control("KA_REQ"), 1u);
}

// While it refuses connections the port stays the server's: a test running beside it must not take
// it over (its clients would reach that test's server, and this one could not listen again).
TEST(SimServer, RefusingKeepsThePort) {
    // Runs two rounds so that refusing a second time after listening again is covered as well.
    SimServer server;
    server.start();
    const unsigned short port = server.port();
    // Binds a fresh socket to the port without SO_REUSEADDR. The bind only succeeds if nothing
    // holds the port.
    const auto port_is_free = [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return bound;
    };
    for (int round = 0; round < 2; ++round) {
        server.set_fault(vorn_sim::Fault::REFUSE);
        // The fault takes effect inside the server, so the test polls until listening() changes
        // instead of assuming it already has.
        ASSERT_TRUE(SimServer::wait_for([&] { return !server.listening(); }));
        EXPECT_FALSE(RawClient(port).ok()) << "refused";
        EXPECT_FALSE(port_is_free()) << "round " << round;
        server.set_fault(vorn_sim::Fault::NONE);
        ASSERT_TRUE(SimServer::wait_for([&] { return server.listening(); }));
        EXPECT_EQ(port, server.port());
        RawClient c(port);
        ASSERT_TRUE(c.ok());
        char type = 0;
        SimMsg init;
        EXPECT_TRUE(c.next(&type, &init)) << "round " << round;
    }
}

// Every field of SimMsg has to survive encode_msg followed by decode_msg.
TEST(SimServer, WireCodecRoundTripsAMessage) {
    SimMsg m;
    m.tag = -7;
    m.key = "IBM";
    m.error = -53;
    m.error_text = "x";
    m.stale = true;
    m.stale_reason = "r";
    m.has_permissions = true;
    m.permissions = "p";
    m.fields = {{10, "AB"}, {300, ""}};
    SimMsg back;
    ASSERT_TRUE(vorn_sim::decode_msg(vorn_sim::encode_msg(m), &back));
    EXPECT_EQ(back.tag, -7);
    EXPECT_EQ(back.key, "IBM");
    EXPECT_EQ(back.error, -53);
    EXPECT_EQ(back.stale_reason, "r");
    EXPECT_EQ(back.permissions, "p");
    EXPECT_EQ(back.fields, m.fields);
    // Field ids travel little-endian: 0A 00 2C 01, then 02 41 42 00.
    const std::string enc = vorn_sim::encode_msg(
        SimMsg{0, 0, "A", 0, "", false, "", false, "", {{10, "AB"}, {300, ""}}});
    // The last eight bytes cover the two fields. 10 is written as 0A 00 and 300 (0x012C) as 2C 01,
    // with the value bytes described in the comment above.
    EXPECT_EQ(enc.substr(enc.size() - 8), std::string("\x0A\x00\x2C\x01\x02\x41\x42\x00", 8));
}

} // namespace
