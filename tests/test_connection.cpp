// The server connection against the simulated market-data server: opening
// and closing, the connect state machine, retries, keep-alives, and the
// token and Diffie-Hellman logins. Timings are shortened process-wide.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peers/sim_server.h"
#include "support/connection_exchange.h"
#include "support/consumer_probe.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConnectionTimings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/DiffieHellman.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/prng_seam.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/prng.h"

namespace {

using namespace ZBV;
using vorn_sim::Fault;
using vorn_sim::SimServer;
using vorn_sim::SimTokenService;
using vorn_test::Exchange;
using vorn_test::service_names;
using Clock = std::chrono::steady_clock;

// User, serial and password the fixture registers with its server; target() joins them into the
// connection string each test logs in with, so a server that lacks this user refuses the login.
const char kUser[] = "joe";
const char kSerial[] = "77";
const char kPassword[] = "s3cr3t-pass";

// Milliseconds since the given point, on the steady clock so a wall-clock change cannot shorten or
// stretch the prompt-close checks.
int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A prompt close: well under the 60 s protocol waits a close must never sit
// out, and well over what a loaded two-core machine under a sanitizer needs
// to stop and join the thread.
const int64_t kPromptCloseMs = 15000;

// Counts every entry readdir returns, "." and ".." included, and 0 if the directory cannot be
// opened. The descriptor opendir holds while counting shows up in /proc/self/fd on every call
// alike, so before and after counts stay comparable.
size_t entries(const char* dir) {
    size_t n = 0;
    DIR* d = ::opendir(dir);
    if (!d) return 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

// Control messages the connection posted, collected from its queue.
class Events {
public:
    // Keeps a reference, so the connection must outlive this object; nothing is drained until the
    // first collect.
    explicit Events(ConsumerConnection& conn) : m_conn(conn) {}

    // Drains the connection's queue and takes ownership of each message by releasing it from its
    // queue entry. Messages pile up across calls, so every count and lookup covers everything
    // since this object was made, not just the latest drain.
    void collect() {
        QueuedMsgs_t taken;
        m_conn.get_messages(taken);
        for (QueuedMsg& q : taken) m_msgs.emplace_back(q.release());
    }
    // Drains first, then counts keys compared as strings; a message counted once stays counted on
    // later calls.
    size_t count(const std::string& key) {
        collect();
        size_t n = 0;
        for (auto& m : m_msgs)
            if (key == m->get_key()) ++n;
        return n;
    }
    // Polls count until n messages with the key have arrived or timeout_ms runs out, and returns
    // false on time-out; callers wrap it in ASSERT_TRUE so a missing event stops the test.
    bool wait(const std::string& key, size_t n = 1, int timeout_ms = 10000) {
        return SimServer::wait_for([&] { return count(key) >= n; }, timeout_ms);
    }
    // The earliest collected message with the key, or nullptr; the pointer stays owned by m_msgs
    // and valid only while this object lives.
    const RT_Message* first(const std::string& key) {
        collect();
        for (auto& m : m_msgs)
            if (key == m->get_key()) return m.get();
        return nullptr;
    }

private:
    ConsumerConnection& m_conn;
    // Everything drained so far, in arrival order.
    std::vector<std::unique_ptr<RT_Message>> m_msgs;
};

class ConnectionTest : public ::testing::Test {
protected:
    // Process-wide timings small enough that retries, keep-alives and idle time-outs happen within
    // a fraction of a second. server_second_ms scales the server's seconds: a delay of 4 becomes 4
    // x 50 = 200 ms in the reconnect test. connect_wait_ms of 2000 bounds each protocol wait.
    static ConnectionTimings short_timings() {
        ConnectionTimings t;
        t.connect_retry_ms = 100;
        t.max_idle_ms = 100;
        t.connect_wait_ms = 2000;
        t.server_second_ms = 50;
        return t;
    }

    // Every test starts with the one user, service ZBV1 as the default, and IBM with field 22. The
    // server is not started here, so a test can set faults or extra services before start().
    void SetUp() override {
        set_test_connection_timings(short_timings());
        HttpClient2::set_default_ca_file(SimTokenService::ca_file());
        server.add_user(kUser, kSerial, kPassword);
        server.add_service("ZBV1");
        server.set_default_service("ZBV1");
        server.add_instrument("ZBV1", "IBM", {{22, "101.5"}});
    }
    // The connection goes first, while the short timings still hold; the CA file and debug flags
    // are process-wide and are put back so the next test does not inherit them.
    void TearDown() override {
        conn.reset();
        reset_test_connection_timings();
        HttpClient2::set_default_ca_file("");
        Logger::clear_debug(); // also after a case that failed with traces on
    }

    // Created on first use, so a test can set timings or server faults before the connection
    // exists; resetting conn makes the next call build a fresh one.
    ConsumerConnection& connection() {
        if (!conn) conn.reset(new ConsumerConnection());
        return *conn;
    }
    // Formats user-serial:password@host:port for set_connection_info; several such strings joined
    // by "|" give a list of targets, as the second-target test shows.
    std::string target(const SimServer& s) const {
        return std::string(kUser) + "-" + kSerial + ":" + kPassword + "@" + s.host_port();
    }

    // Declared before conn, so on destruction conn would go first; TearDown resets conn explicitly
    // anyway.
    SimServer server;
    std::unique_ptr<ConsumerConnection> conn;
};

// ---------------------------------------------------------------- logins

TEST_F(ConnectionTest, DiffieHellmanLoginWithEachPrimeSizeIsDecryptedAndAccepted) {
    // Each prime size gets its own server and connection, so no state from one size reaches the
    // next.
    for (int bits : {1024, 1536, 2048}) {
        SCOPED_TRACE(bits);
        SimServer s;
        s.add_user(kUser, kSerial, kPassword);
        s.add_service("ZBV1");
        s.set_dh_bits(bits);
        s.start();
        ConsumerConnection c;
        ASSERT_EQ(0, c.set_connection_info(target(s).c_str()));
        RT_Message reply;
        // Capture starts before open so the warning of the failed token login, which precedes the
        // Diffie-Hellman one, is recorded.
        vorn_test::StderrCapture log;
        ASSERT_EQ(0, c.open(false, &reply)) << s.last_login_error();
        EXPECT_STREQ("CONNECTED", reply.get_key());
        int size = 0;
        // get hands back a pointer and a length rather than a terminated string, so the host is
        // built from both before comparing.
        const char* host = reply.get(FIDS::USER_HOST, &size);
        ASSERT_NE(nullptr, host);
        EXPECT_EQ(s.host_port(), std::string(host, size));
        EXPECT_EQ(1, s.logins());
        // Without a token service the token login fails first.
        EXPECT_TRUE(log.has("Error authenticating with Tavik: -61. Trying old auth scheme"));
        // The first recorded request is the login itself: tag 2 here is the Diffie-Hellman login,
        // while the token login in a later test carries tag 3.
        const auto got = s.received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(2, got.front().request.tag);
        // The login also carries the client's options string, compared exactly.
        EXPECT_EQ("KZB Linux C++ 5.2.2.3", got.front().request.options);
        EXPECT_EQ(0, c.close(false));
    }
}

TEST_F(ConnectionTest, AServerOfferingACompositeModulusGetsNoLogin) {
    // The server hands out a composite modulus; the client must refuse to compute a key, so open
    // fails locally with RT_E_UNKNOWN and its own description.
    server.offer_composite_dh_group(true);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    vorn_test::StderrCapture log;
    EXPECT_EQ(RT_E_UNKNOWN, connection().open(false, &reply));
    EXPECT_STREQ("Couldn't build login request", reply.get_error_description());
    EXPECT_TRUE(log.has("Couldn't compute DH shared key: modulus is not prime"));
    // One accepted connection but no 'Q' record: TCP connect and the init message happened, the
    // login request was never written.
    EXPECT_EQ(1, server.accepted());
    EXPECT_EQ(0u, server.count_received('Q')); // the encrypted credentials never left
}

// The cipher size is the plaintext rounded up to 16-byte blocks, with one whole block more when
// the length already is a multiple: 9 gives 16, 32 gives 48, 12 gives 16.
TEST_F(ConnectionTest, PlaintextPaddingFillsTheLastBlock) {
    struct Row {
        const char* user;
        const char* serial;
        const char* password;
        size_t cipher_size;
    } rows[] = {
        {"a", "", "bb", 16},                        // 1 + 1 + 3 + 4 = 9, 7 padding bytes
        {"abcdefghij", "", "0123456789abcdef", 48}, // exactly 32: a whole block of padding
        {"u", "12", "pw", 16},                      // 1 + 3 + 1 + 3 + 4 = 12
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.user);
        SimServer s;
        s.add_user(row.user, row.serial, row.password);
        s.start();
        ConsumerConnection c;
        // A dash joins user and serial only when the serial is non-empty, so the first two rows
        // log in under the bare user name.
        const std::string who = std::string(row.user) + (*row.serial ? "-" : "") + row.serial;
        // The three-argument form of set_connection_info, taking host, user and password apart
        // instead of one target string.
        ASSERT_EQ(0, c.set_connection_info(s.host_port().c_str(), who.c_str(), row.password));
        RT_Message reply;
        ASSERT_EQ(0, c.open(false, &reply)) << s.last_login_error();
        // The first recorded request is the login; its auth_token holds the ciphertext whose size
        // the row predicts.
        EXPECT_EQ(row.cipher_size, s.received().front().request.auth_token.size());
    }
}

// The IV is salt bytes o to o + 15, o the low four bits of the first byte.
TEST_F(ConnectionTest, SaltChoosesTheIvTheServerDecryptsWith) {
    // With o = first & 0x0F: 0x00 gives offset 0, 0x1F and 0x0F give 15 (bytes 15 to 30, the last
    // start that fits 32 bytes), and 0xF7 gives 7, showing the high four bits play no part.
    for (unsigned char first : {0x00, 0x1F, 0x0F, 0xF7}) {
        SCOPED_TRACE(static_cast<int>(first));
        SimServer s;
        s.add_user(kUser, kSerial, kPassword);
        std::string salt;
        // Byte 0 is the chosen one and the rest are the distinct values 0x41 onward, so an IV
        // taken from the wrong offset decrypts differently and the server refuses the login.
        for (int i = 0; i < 32; ++i) salt.push_back(static_cast<char>(i == 0 ? first : 0x40 + i));
        s.set_salt(salt);
        s.start();
        ConsumerConnection c;
        ASSERT_EQ(0, c.set_connection_info(target(s).c_str()));
        RT_Message reply;
        EXPECT_EQ(0, c.open(false, &reply)) << s.last_login_error();
    }
}

// The token service knows the user, so the token login succeeds without any Diffie-Hellman
// fallback.
TEST_F(ConnectionTest, TokenLoginCarriesTheTokenOfTheHttpsService) {
    SimTokenService tokens;
    tokens.add_user(kUser, kSerial, kPassword);
    server.attach_token_service(&tokens);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply)) << server.last_login_error();
    // Exactly one HTTPS request is made for one login.
    EXPECT_EQ(1u, tokens.request_count());
    const std::string req = tokens.requests().front();
    // find returns 0 only when the request line opens the captured text, so this checks both path
    // and position.
    EXPECT_EQ(0u, req.find("GET /LunorTokenAuth/getToken HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, req.find("X-Zbv-Username: joe\r\n"));
    EXPECT_NE(std::string::npos, req.find("X-Zbv-Serial: 77\r\n"));
    const auto got = server.received();
    EXPECT_EQ(3, got.front().request.tag);
    // The server checks the login's auth_token against the token service that issued it.
    EXPECT_TRUE(tokens.token_valid(got.front().request.auth_token));
}

TEST_F(ConnectionTest, RefusedTokenFallsBackToDiffieHellmanWithTheWarning) {
    SimTokenService tokens; // knows no user: 401
    server.attach_token_service(&tokens);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    vorn_test::StderrCapture log;
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    // The fallback logs two lines: the HTTP status, then the code -64, which differs from the -61
    // logged when no token service exists at all.
    EXPECT_TRUE(log.has("Error authenticating: Unauthorized"));
    EXPECT_TRUE(log.has("Error authenticating with Tavik: -64. Trying old auth scheme"));
    // After the refusal the login the server recorded is the Diffie-Hellman one.
    EXPECT_EQ(2, server.received().front().request.tag);
}

TEST_F(ConnectionTest, NoCredentialOrTokenReachesTheLogAtAnyLevel) {
    SimTokenService tokens;
    tokens.add_user(kUser, kSerial, kPassword);
    server.attach_token_service(&tokens);
    // The server refuses every login, so both opens below fail with the same code after the
    // request went out.
    server.refuse_logins(-64, "Bad user");
    server.start();
    // Capture at every level with all debug categories and the socket traces on, so anything the
    // login path logs is searched.
    vorn_test::StderrCapture log(VORN_LOG_ALL);
    Logger::set_debug();
    Logger::set_debug(DEB_SOCKET_OUT, "*"); // the hex traces of the login request
    Logger::set_debug(DEB_SOCKET_IN, "*");
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    EXPECT_EQ(-64, connection().open(false, &reply));
    // Then a Diffie-Hellman login as well.
    tokens.force_status(401, "Unauthorized");
    EXPECT_EQ(-64, connection().open(false, &reply));
    Logger::clear_debug();
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("RT: authentication failure"));
    EXPECT_NE(std::string::npos, text.find("wrote: ")); // the traces ran
    EXPECT_EQ(std::string::npos, text.find("token-"));
    EXPECT_EQ(std::string::npos, text.find("74 6f 6b 65 6e 2d")); // "token-" in hex
    EXPECT_EQ(std::string::npos, text.find(kPassword));
    EXPECT_EQ(std::string::npos, text.find("s3cr3t"));
    // Every recorded auth_token, token or ciphertext, must appear neither raw nor as its first 16
    // hex digits (its first eight bytes); tokens shorter than eight bytes are skipped since they
    // could match by chance.
    for (const auto& r : server.received()) {
        if (r.request.auth_token.size() < 8) continue;
        EXPECT_EQ(std::string::npos, text.find(r.request.auth_token));
        EXPECT_EQ(std::string::npos,
                  text.find(vorn_sim::to_hex(r.request.auth_token).substr(0, 16)));
    }
}

// The server's bytes in the input trace: the first kilobyte, then the length.
TEST_F(ConnectionTest, InputTraceShowsTheFirstKilobyteOfALargeReadAndItsLength) {
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    vorn_test::StderrCapture log(VORN_LOG_ALL);
    Logger::set_debug(DEB_SOCKET_IN, "*");
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    std::vector<std::string> names;
    // 200 names make the event several kilobytes, well beyond the 1000 bytes the input trace shows
    // of one read.
    for (int i = 0; i < 200; ++i) names.push_back("PADDED_SERVICE_NAME_" + std::to_string(i));
    server.send_event("SERVICE_ENABLE", names); // several kilobytes in chunks of two
    bool seen = false;
    ASSERT_TRUE(SimServer::wait_for([&] {
        QueuedMsgs_t taken;
        connection().get_messages(taken);
        // seen lives outside the lambda so a hit in an earlier poll is not lost when a later poll
        // drains nothing.
        for (QueuedMsg& q : taken) seen = seen || std::string(q->get_key()) == "SERVICE_ENABLE";
        return seen;
    }));
    Logger::clear_debug();
    EXPECT_TRUE(log.has("cat:SOCKET_IN")) << "the trace ran";
    // On failure the start of the log is printed to show which trace lines did appear.
    EXPECT_TRUE(log.has(" bytes, the first 1000 shown")) << log.text().substr(0, 4000);
}

TEST_F(ConnectionTest, CloseAbortsATokenRequestThatIsNeverAnswered) {
    ConnectionTimings t = short_timings();
    // With the protocol wait raised to 60 s, only close can end the unanswered token request
    // within kPromptCloseMs.
    t.connect_wait_ms = 60000; // the request's own time-out must not end it
    set_test_connection_timings(t);
    SimTokenService tokens;
    tokens.never_answer(true);
    server.attach_token_service(&tokens);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    // open(true, nullptr) starts the connection thread and returns without a reply; the wait below
    // makes sure that thread is inside the token request before close.
    ASSERT_EQ(0, connection().open(true, nullptr));
    ASSERT_TRUE(SimServer::wait_for([&] { return tokens.request_count() == 1; }));
    const auto start = Clock::now();
    EXPECT_EQ(0, connection().close(false));
    EXPECT_LT(elapsed_ms(start), kPromptCloseMs);
    // No login reached the server: close ended the attempt before the Diffie-Hellman fallback
    // could run.
    EXPECT_EQ(0, server.logins());
}

TEST_F(ConnectionTest, KeepAliveAndLoginReplyInOneWriteBothGetHandled) {
    ConnectionTimings t = short_timings();
    t.max_idle_ms = 60000; // no keep-alive of the client's own
    set_test_connection_timings(t);
    // The server puts its keep-alive request in the same write as the login reply, so the client
    // must go on parsing after the reply.
    server.set_fault(Fault::KA_WITH_REPLY);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    EXPECT_STREQ("CONNECTED", reply.get_key());
    // count_control counts controls the server received; one KA_RESP shows the client answered the
    // keep-alive that shared the write with the login reply.
    EXPECT_TRUE(SimServer::wait_for([&] { return server.count_control("KA_RESP") == 1; }));
}

// Drives one state-machine step by hand: the probe sets a workstation target, start_session takes
// one end of a socket pair, and the init message offers a token service address. The step must
// build the Diffie-Hellman login (tag 2), move to READ_LOGIN_MSG and send the token service
// nothing.
TEST_F(ConnectionTest, WorkstationTargetNeverAsksTheTokenService) {
    SimTokenService tokens;
    ConsumerConnection& c = connection();
    ConnectionInfo ws;
    ws.user = kUser;
    ws.passwd = kPassword;
    ws.host = "&workstation&";
    ConsumerConnectionProbe::set_target(c, ws);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    c.start_session(fds[0]);
    RT_Message init;
    // The init message's key is the server's value and its permissions the prime, as in the
    // refusal table below; the salt is a full 32 bytes.
    init.set_key("2");
    init.set_permissions(vorn_sim::dh_prime_hex(1024));
    init.append(FIDS::GENERATOR, "02");
    init.append(FIDS::SALT, std::string(32, '\x1F').c_str(), 32);
    init.append(FIDS::AUTH_SERVICE, tokens.host_port().c_str());
    RT_RequestRep req;
    RT_Message login;
    bool built = false;
    ConsumerConnection::ConnectionState state = ConsumerConnection::SEND_LOGIN_REQ;
    // The first entry is unused (descriptor -1); the second is the session socket polled for
    // output.
    sys_poll_sock_t socks[2] = {{-1, SYS_POLL_IN, 0}, {fds[0], SYS_POLL_OUT, 0}};
    {
        // The handler runs with the connection's lock held, taken through ScopedLock for just this
        // call.
        ScopedLock<Lock> guard(c);
        EXPECT_EQ(0, c.handle_state_send_login_req(built, init, req, &login, "ws", state, socks));
    }
    EXPECT_EQ(ConsumerConnection::READ_LOGIN_MSG, state);
    EXPECT_EQ(2, req.tag);
    EXPECT_EQ(0u, tokens.request_count());
    ::close(fds[1]);
}

// Inputs of the Diffie-Hellman login come from the network.
TEST_F(ConnectionTest, DiffieHellmanRefusesBadInitMessages) {
    const std::string p1024 = vorn_sim::dh_prime_hex(1024);
    // The prime's last hex digit is F, so replacing it with E gives p - 1.
    const std::string p_minus_1 = p1024.substr(0, p1024.size() - 1) + "E"; // ends in F
    struct Row {
        const char* name;
        std::string prime, generator, server_value;
        size_t salt_size;
        int result;
    } rows[] = {
        {"short salt", p1024, "02", "02", 31, RT_E_PROTOCOL},
        {"empty prime", "", "02", "02", 32, RT_E_PROTOCOL},
        {"prime not hex", "XYZ", "02", "02", 32, RT_E_UNKNOWN},
        {"prime with sign", "-" + p1024, "02", "02", 32, RT_E_UNKNOWN},
        {"1000-bit prime", p1024.substr(0, 250), "02", "02", 32, RT_E_UNKNOWN},
        {"generator not hex", p1024, "0x2", "02", 32, RT_E_UNKNOWN},
        {"server value not hex", p1024, "02", "12 34", 32, RT_E_UNKNOWN},
        {"server value 1", p1024, "02", "1", 32, RT_E_UNKNOWN},
        {"server value p-1", p1024, "02", p_minus_1, 32, RT_E_UNKNOWN},
        {"server value p", p1024, "02", p1024, 32, RT_E_UNKNOWN},
        {"server value 0", p1024, "02", "0", 32, RT_E_UNKNOWN},
        {"composite 1024-bit modulus", vorn_sim::dh_composite_hex(), "02", "03", 32, RT_E_UNKNOWN},
        {"valid", p1024, "02", "02", 32, 0},
    };
    ConsumerConnection& c = connection();
    ConnectionInfo who;
    who.user = "a";
    who.passwd = "bb";
    // User "a" and password "bb" with no serial, the plaintext of the first padding row.
    ConsumerConnectionProbe::set_target(c, who);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RT_Message init;
        // The key carries the server's value; the prime is left out entirely for the empty-prime
        // row rather than sent empty.
        init.set_key(row.server_value.c_str());
        if (!row.prime.empty()) init.set_permissions(row.prime.c_str());
        init.append(FIDS::GENERATOR, row.generator.c_str());
        init.append(FIDS::SALT, std::string(row.salt_size, '\x1F').c_str(),
                    static_cast<int>(row.salt_size));
        RT_RequestRep req;
        // The lock is taken inside the loop, so it is released at the end of each row.
        ScopedLock<Lock> guard(c);
        EXPECT_EQ(row.result, c.build_login_request_dh(init, &req));
        if (row.result == RT_E_UNKNOWN) {
            EXPECT_EQ("Couldn't build login request", req.key);
        }
        if (row.result == 0) {
            // The valid row's ciphertext is one block of 16 bytes, as in the first padding row.
            EXPECT_EQ(16u, req.auth_token.size());
            // No lower-case a-f may appear anywhere in the key.
            EXPECT_EQ(std::string::npos, req.key.find_first_of("abcdef")); // upper-case hex
        }
    }
}

// ---------------------------------------------------------------- opening

TEST_F(ConnectionTest, OpenWithoutTargetsAndOpenTwice) {
    RT_Message reply;
    // No target set yet: open fails with RT_E_INVAL even when asked to run asynchronously.
    EXPECT_EQ(RT_E_INVAL, connection().open(true, &reply));
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    ASSERT_EQ(0, connection().open(false, &reply));
    // A second open on an open connection returns 0 and opens no second TCP connection, as
    // accepted stays 1.
    EXPECT_EQ(0, connection().open(false, &reply));
    EXPECT_EQ(1, server.accepted());
    EXPECT_TRUE(connection().is_open());
}

TEST_F(ConnectionTest, SynchronousOpenToAnUnreachableTargetStartsNoThread) {
    // The target refuses connections and the server is never started.
    server.set_fault(Fault::REFUSE);
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    // A synchronous open returns the connect error itself and fills the reply with DISCONNECTED;
    // is_open false and no connected host show nothing keeps running.
    EXPECT_EQ(ECONNREFUSED, connection().open(false, &reply));
    EXPECT_STREQ("DISCONNECTED", reply.get_key());
    EXPECT_STREQ("TCP Connection failed", reply.get_error_description());
    EXPECT_FALSE(connection().is_open());
    EXPECT_EQ(nullptr, connection().get_connected_host());
    // close on a connection that never opened still returns 0.
    EXPECT_EQ(0, connection().close(false));
}

TEST_F(ConnectionTest, AsynchronousOpenToAnUnreachableTargetPostsOneDisconnected) {
    server.set_fault(Fault::REFUSE);
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    // The failure lines are limited: a fresh interval, whatever ran before.
    set_test_log_site_limits(LogSiteLimits{});
    vorn_test::StderrCapture log;
    ASSERT_EQ(0, connection().open(true, nullptr));
    Events events(connection());
    ASSERT_TRUE(events.wait("DISCONNECTED"));
    // Three logged connect failures show the thread keeps retrying, while only one DISCONNECTED is
    // posted across all of them.
    ASSERT_TRUE(SimServer::wait_for(
        [&] { return log.count("RT: ServerConnect, connect failed e:") >= 3; }));
    EXPECT_EQ(1u, events.count("DISCONNECTED"));
    EXPECT_EQ(ECONNREFUSED, events.first("DISCONNECTED")->get_error());
    const auto start = Clock::now();
    EXPECT_EQ(0, connection().close(false));
    EXPECT_LT(elapsed_ms(start), kPromptCloseMs);
}

TEST_F(ConnectionTest, TheSecondTargetServesWhenTheFirstRefuses) {
    SimServer refusing;
    refusing.set_fault(Fault::REFUSE);
    server.start();
    // The refusing server is never started; the first target fails and the same pass moves on to
    // the second.
    const std::string targets = target(refusing) + "|" + target(server);
    ASSERT_EQ(0, connection().set_connection_info(targets.c_str()));
    ASSERT_EQ(0, connection().open(true, nullptr));
    Events events(connection());
    ASSERT_TRUE(events.wait("CONNECTED"));
    int size = 0;
    const char* host = events.first("CONNECTED")->get(FIDS::USER_HOST, &size);
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(server.host_port(), std::string(host, size));
    // Failing over within one pass posts no DISCONNECTED.
    EXPECT_EQ(0u, events.count("DISCONNECTED"));
    EXPECT_EQ(server.host_port(), connection().get_connected_host());
}

TEST_F(ConnectionTest, ServerThatNeverSendsTheInitMessageTimesOut) {
    ConnectionTimings t = short_timings();
    t.connect_wait_ms = 300;
    set_test_connection_timings(t);
    server.set_fault(Fault::NO_INIT);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    // The init message never comes, so after connect_wait_ms of 300 the open returns 110 with the
    // time-out description.
    EXPECT_EQ(110, connection().open(false, &reply));
    EXPECT_STREQ("Connection Timed Out", reply.get_error_description());
}

TEST_F(ConnectionTest, RefusedLoginEndsTheAttemptWithTheServersReply) {
    server.refuse_logins(-64, "Bad user");
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    // The server's refusal code is returned unchanged and its text becomes the reply's
    // description.
    EXPECT_EQ(-64, connection().open(false, &reply));
    EXPECT_STREQ("Bad user", reply.get_error_description());
}

TEST_F(ConnectionTest, AttachedSocketIsAdoptedOnceWithoutLogin) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    // An attach target names a descriptor before "@&attach_socket&"; open adopts it as the session
    // without any login.
    const std::string attach = std::to_string(fds[0]) + "@&attach_socket&";
    ASSERT_EQ(0, connection().set_connection_info(attach.c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    EXPECT_STREQ("CONNECTED", reply.get_key());
    Events events(connection());
    ::close(fds[1]); // the peer goes away: the session drops
    ASSERT_TRUE(events.wait("DISCONNECTED"));
    // Capture starts after the DISCONNECTED, so the waiting line comes from a later pass that
    // found no new socket.
    vorn_test::StderrCapture log;
    ASSERT_TRUE(SimServer::wait_for(
        [&] { return log.has("RT: connect() waiting for new socket attachment"); }));
    // Those later passes fail without posting any further DISCONNECTED.
    EXPECT_EQ(1u, events.count("DISCONNECTED")); // later failed passes post nothing
}

// ---------------------------------------------------------------- the session

TEST_F(ConnectionTest, SilenceBringsKeepAlivesThenTheIdleTimeOutAndANewAttempt) {
    // Unanswered keep-alives: after max_idle_ms the client sends KA_REQ, hears nothing, ends the
    // session with the idle time-out, and the next pass logs in again.
    server.answer_keepalives(false);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    Events events(connection());
    ASSERT_TRUE(SimServer::wait_for([&] { return server.count_control("KA_REQ") >= 1; }));
    const auto ka = server.received();
    bool named = false;
    // The loop keeps the verdict for the last KA_REQ recorded; its permissions must name
    // user:host:port.
    for (const auto& r : ka)
        if (r.type == 'C' && r.control.key == "KA_REQ")
            named = r.control.permissions == std::string(kUser) + ":" + server.host_port();
    EXPECT_TRUE(named);
    ASSERT_TRUE(events.wait("DISCONNECTED"));
    EXPECT_EQ(110, events.first("DISCONNECTED")->get_error());
    EXPECT_STREQ("Idle Connection Timeout", events.first("DISCONNECTED")->get_error_description());
    EXPECT_TRUE(events.wait("CONNECTED")); // the next pass logs in again
    EXPECT_EQ(2, server.logins());
}

TEST_F(ConnectionTest, AnsweredKeepAlivesKeepTheSessionUp) {
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    // Six answered keep-alives without a DISCONNECTED, all on the single accepted connection.
    ASSERT_TRUE(SimServer::wait_for([&] { return server.count_control("KA_REQ") >= 6; }));
    Events events(connection());
    EXPECT_EQ(0u, events.count("DISCONNECTED"));
    EXPECT_EQ(1, server.accepted());
}

// A server's RECONNECT drops the session and names the pause before the
// next attempt, in seconds (50 ms each here). A negative one is no pause a
// server can mean: the usual one of a lost session, after which the library
// reconnects by itself, with nothing else to wake it.
TEST_F(ConnectionTest, ReconnectWaitsTheServersDelayOrTheUsualPause) {
    // The default wait of Events is 10 s, so a usual pause of 60 s can never be waited out: in
    // rows 0 and 4 the reconnect must come from the server's delay. Rows -1 and -32768 use a 300
    // ms pause and must take at least that long; row 4 needs 4 x 50 = 200 ms.
    struct Row {
        int16_t code;
        int retry_ms; // the usual pause
        int at_least_ms;
    } rows[] = {
        {0, 60000, 0},     // at once: only the server's delay can bring it back
        {4, 60000, 200},   // 4 server seconds
        {-1, 300, 300},    // the usual pause
        {-32768, 300, 300} // the most negative code on the wire
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        ConnectionTimings t = short_timings();
        t.connect_retry_ms = row.retry_ms;
        set_test_connection_timings(t);
        // A fresh connection per row picks up the row's timings; it is reset again at the end,
        // before srv leaves scope.
        conn.reset();
        SimServer srv;
        srv.add_user(kUser, kSerial, kPassword);
        srv.add_service("ZBV1");
        srv.start();
        ASSERT_EQ(0, connection().set_connection_info(target(srv).c_str()));
        RT_Message reply;
        ASSERT_EQ(0, connection().open(false, &reply));
        Events events(connection());
        // Taken before the control is sent, so the measured time covers the whole pause.
        const auto sent = std::chrono::steady_clock::now();
        srv.send_control("RECONNECT", row.code);
        ASSERT_TRUE(events.wait("RECONNECTING"));
        ASSERT_TRUE(events.wait("DISCONNECTED"));
        // A server's RECONNECT reports RT_E_NO_CONN, unlike the read error of a dropped session.
        EXPECT_EQ(RT_E_NO_CONN, events.first("DISCONNECTED")->get_error());
        ASSERT_TRUE(events.wait("CONNECTED"));
        EXPECT_GE(std::chrono::steady_clock::now() - sent,
                  std::chrono::milliseconds(row.at_least_ms));
        EXPECT_EQ(2, srv.logins());
        conn.reset();
    }
}

TEST_F(ConnectionTest, RequestsReachTheServerAndUpdatesComeBack) {
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    RT_RequestRep watch;
    watch.tag = 9;
    watch.service = "ZBV1";
    watch.key = "IBM";
    connection().add_request(&watch);
    // Waits until the server has recorded the watch before sending an update, so the update
    // reaches a watcher.
    ASSERT_TRUE(SimServer::wait_for([&] { return server.count_received('Q', 1) == 1; }));
    server.send_update("ZBV1", "IBM", {{22, "102"}});
    std::vector<std::unique_ptr<RT_Message>> got;
    ASSERT_TRUE(SimServer::wait_for([&] {
        QueuedMsgs_t taken;
        connection().get_messages(taken);
        for (QueuedMsg& q : taken) got.emplace_back(q.release());
        return got.size() >= 2;
    }));
    // The image comes first, answered on tag 9 and complete; the update follows with SEQUENCE 1.
    EXPECT_EQ(9, got[0]->get_tag());
    EXPECT_TRUE(got[0]->is_complete());
    EXPECT_STREQ("1", got[1]->get(FIDS::SEQUENCE).to_string().c_str());
}

TEST_F(ConnectionTest, ServerAnswersSnapshotsCancelsUnknownKeysAndEvents) {
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    const auto send = [&](int tag, RT_Request::ReqType type, const char* key) {
        RT_RequestRep r;
        r.tag = tag;
        r.type = type;
        r.service = "ZBV1";
        r.key = key;
        connection().add_request(&r);
    };
    // A snapshot, a watch of an unknown key and a watch of IBM, in that order; the server answers
    // in the same order.
    send(1, RT_Request::REQUEST_TYPE_SNAP, "IBM");
    send(2, RT_Request::REQUEST_TYPE_WATCH, "NOPE");
    send(3, RT_Request::REQUEST_TYPE_WATCH, "IBM");
    ASSERT_TRUE(SimServer::wait_for([&] { return server.count_received('Q', 1) == 2; }));
    // Cancelling tag 3 must bring a closing message after the watch's open image.
    connection().add_cancel(3);
    ASSERT_TRUE(SimServer::wait_for([&] { return server.count_received('Q', 3) == 1; }));
    server.send_event("SERVICE_DISABLE", {"ZBV1"});
    std::vector<std::unique_ptr<RT_Message>> got;
    ASSERT_TRUE(SimServer::wait_for([&] {
        QueuedMsgs_t taken;
        connection().get_messages(taken);
        for (QueuedMsg& q : taken) got.emplace_back(q.release());
        return got.size() >= 5;
    }));
    // Five messages in order: the closed snapshot, the not-found answer, the open image of tag 3,
    // the cancel's closing message, and the event naming ZBV1.
    EXPECT_EQ(1, got[0]->get_tag());
    EXPECT_TRUE(got[0]->is_complete() && got[0]->is_closed());
    EXPECT_EQ(2, got[1]->get_tag());
    EXPECT_EQ(RT_E_NOT_FOUND, got[1]->get_error());
    EXPECT_EQ(3, got[2]->get_tag());
    EXPECT_FALSE(got[2]->is_closed());
    EXPECT_EQ(3, got[3]->get_tag());
    EXPECT_TRUE(got[3]->is_closed()); // the cancel's closing message
    EXPECT_STREQ("SERVICE_DISABLE", got[4]->get_key());
    EXPECT_STREQ("ZBV1", got[4]->get(FIDS::SERVICE_NAME).to_string().c_str());
    // send_update returns how many watchers got the update: none once tag 3 is cancelled.
    EXPECT_EQ(0u, server.send_update("ZBV1", "IBM", {{22, "2"}})); // no watcher left
}

// A service turned off ends its streams without a word and answers its
// requests "No service" (closed, no image) while the others go on; turned on,
// it serves requests again but its old streams stay ended. Login replies name
// the services that are on.
TEST_F(ConnectionTest, ServiceOffEndsItsStreamsAndAnswersItsRequestsNoServiceUntilOn) {
    server.add_service("ZBV2");
    server.add_instrument("ZBV2", "B0", {{22, "7"}});
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    // The login reply lists both services that are on.
    EXPECT_EQ(std::vector<std::string>({"ZBV1", "ZBV2"}), service_names(reply));
    Exchange x(connection());
    const int old_watch = x.send(RT_Request::REQUEST_TYPE_WATCH, "ZBV1", "IBM");
    ASSERT_NE(nullptr, x.wait(old_watch));

    server.service_off("ZBV1");
    // Waits for the first SERVICE_DISCONNECT from index 0 of what the exchange holds, naming only
    // ZBV1.
    const RT_Message* off = x.wait(0, 0, "SERVICE_DISCONNECT");
    ASSERT_NE(nullptr, off);
    EXPECT_EQ(std::vector<std::string>({"ZBV1"}), service_names(*off));
    EXPECT_FALSE(server.service_is_on("ZBV1"));
    EXPECT_TRUE(server.service_is_on("ZBV2"));
    // The service's watchers are dropped at once, so an update reaches nobody.
    EXPECT_EQ(0u, server.watchers("ZBV1", "IBM"));
    EXPECT_EQ(0u, server.send_update("ZBV1", "IBM", {{22, "1"}}));
    {
        // A second connection logging in while ZBV1 is off sees only ZBV2 listed, though ZBV1
        // stays the default service.
        ConsumerConnection later;
        ASSERT_EQ(0, later.set_connection_info(target(server).c_str()));
        RT_Message later_reply;
        ASSERT_EQ(0, later.open(false, &later_reply));
        EXPECT_EQ(std::vector<std::string>({"ZBV2"}), service_names(later_reply));
        EXPECT_STREQ("ZBV1", later_reply.get(FIDS::DEFAULT_SERVICE).to_string().c_str());
    }

    struct Case {
        RT_Request::ReqType type;
        const char* service;
        const char* key;
        rt_errno while_off, once_on; // RT_NO_ERROR: an image
    };
    // Each case is sent once with ZBV1 off and once after it is back on; ZBV2 is served in both
    // phases, and an unknown key is not-found only once its service is on.
    const Case cases[] = {
        {RT_Request::REQUEST_TYPE_WATCH, "ZBV1", "IBM", RT_E_NO_SERV, RT_NO_ERROR},
        {RT_Request::REQUEST_TYPE_SNAP, "ZBV1", "IBM", RT_E_NO_SERV, RT_NO_ERROR},
        {RT_Request::REQUEST_TYPE_WATCH, "ZBV1", "NOPE", RT_E_NO_SERV, RT_E_NOT_FOUND},
        {RT_Request::REQUEST_TYPE_WATCH, "ZBV2", "B0", RT_NO_ERROR, RT_NO_ERROR},
    };
    int served_watch = 0;
    for (const bool on : {false, true}) {
        if (on) {
            server.service_on("ZBV1");
            const RT_Message* enable = x.wait(0, 0, "SERVICE_ENABLE");
            ASSERT_NE(nullptr, enable);
            EXPECT_EQ(std::vector<std::string>({"ZBV1"}), service_names(*enable));
            EXPECT_TRUE(server.service_is_on("ZBV1"));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(on ? "on: " : "off: ") + c.service + " " + c.key);
            // Request count before sending: the server must record a request even when it answers
            // "No service".
            const size_t requests = server.count_received('Q');
            const int tag = x.send(c.type, c.service, c.key);
            // The first case's tag in the "on" phase is the watch that should still be live at the
            // end.
            if (on && &c == &cases[0]) served_watch = tag;
            const RT_Message* m = x.wait(tag);
            ASSERT_NE(nullptr, m);
            EXPECT_EQ(requests + 1, server.count_received('Q')) << "recorded";
            const rt_errno want = on ? c.once_on : c.while_off;
            EXPECT_EQ(want, m->get_error());
            if (want == RT_E_NO_SERV) {
                EXPECT_STREQ("No service", m->get_error_description());
                EXPECT_TRUE(m->is_closed());
                EXPECT_FALSE(m->is_complete()) << "no image";
                EXPECT_EQ(0, m->count());
            } else if (want == RT_NO_ERROR) {
                EXPECT_TRUE(m->is_response() && m->is_complete());
            }
        }
    }
    // The stream from before stays ended; the watch made since is served.
    const size_t before = x.size();
    EXPECT_EQ(1u, server.send_update("ZBV1", "IBM", {{22, "2"}}));
    ASSERT_NE(nullptr, x.wait(served_watch, before));
    EXPECT_EQ(nullptr, x.find(old_watch, before));
}

// A CANCEL for a tag the session does not know (never requested, or of a
// stream a service's end closed) is answered with a closing message unless
// answer_unknown_cancels(false); a known tag's per close_cancels.
TEST_F(ConnectionTest, CancelsOfUnknownTagsAreAnsweredPerOption) {
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    Exchange x(connection());
    // Three kinds of tag: a live watch, one never used (1000), and a watch ended when its service
    // went off.
    enum class Tag { WATCHED, NEVER_REQUESTED, ENDED_BY_SERVICE_OFF };
    struct Case {
        const char* name;
        Tag tag;
        bool answer_unknown, close;
        bool answered;
    };
    const Case cases[] = {
        {"watched", Tag::WATCHED, true, true, true},
        {"watched, unknown ones unanswered", Tag::WATCHED, false, true, true},
        {"watched, no closing messages", Tag::WATCHED, true, false, false},
        {"never requested", Tag::NEVER_REQUESTED, true, true, true},
        {"never requested, unanswered", Tag::NEVER_REQUESTED, false, true, false},
        {"ended by service off", Tag::ENDED_BY_SERVICE_OFF, true, true, true},
        {"ended by service off, unanswered", Tag::ENDED_BY_SERVICE_OFF, false, true, false},
        {"ended by service off, no closing messages", Tag::ENDED_BY_SERVICE_OFF, true, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both options are switched on while the tag is set up and only then set to the case's
        // values, so earlier cases cannot affect the setup.
        server.answer_unknown_cancels(true);
        server.close_cancels(true);
        int tag = 1000;
        if (c.tag != Tag::NEVER_REQUESTED) {
            tag = x.send(RT_Request::REQUEST_TYPE_WATCH, "ZBV1", "IBM");
            ASSERT_NE(nullptr, x.wait(tag));
        }
        if (c.tag == Tag::ENDED_BY_SERVICE_OFF) {
            const size_t from = x.size();
            server.service_off("ZBV1");
            ASSERT_NE(nullptr, x.wait(0, from, "SERVICE_DISCONNECT"));
        }
        server.answer_unknown_cancels(c.answer_unknown);
        server.close_cancels(c.close);
        const size_t from = x.size();
        x.cancel(tag);
        // Requests are answered in order: the snapshot's reply comes after
        // the cancel's closing message, if any.
        const int marker = x.send(RT_Request::REQUEST_TYPE_SNAP, "ZBV1", "IBM");
        const RT_Message* last = x.wait(marker, from);
        ASSERT_NE(nullptr, last);
        const RT_Message* closing = x.find(tag, from);
        // Answered means a message for the tag arrived after the cancel and before the marker's
        // reply; any such message must be a closing one.
        EXPECT_EQ(c.answered, closing != nullptr && x.index_of(closing) < x.index_of(last));
        EXPECT_TRUE(!closing || closing->is_closed());
        // ZBV1 is put back on for the next case.
        if (!server.service_is_on("ZBV1")) server.service_on("ZBV1");
    }
}

TEST_F(ConnectionTest, DroppedSessionIsReportedAndRecovered) {
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    Events events(connection());
    // The server drops every session; the client reports a read error and the next pass connects
    // again.
    server.reset_sessions();
    ASSERT_TRUE(events.wait("DISCONNECTED"));
    EXPECT_STREQ("Error during read", events.first("DISCONNECTED")->get_error_description());
    EXPECT_TRUE(events.wait("CONNECTED"));
}

TEST_F(ConnectionTest, ServerFaultsDropTheSessionWhichRecovers) {
    const auto watch_ibm = [](ConsumerConnection& c) {
        RT_RequestRep watch;
        watch.tag = 4;
        watch.service = "ZBV1";
        watch.key = "IBM";
        c.add_request(&watch);
    };
    // Each fault gets its own server and connection; every one must end the session with a read
    // error and then recover.
    struct Row {
        const char* name;
        std::function<void(SimServer&, ConsumerConnection&)> fault;
        const char* text;
    } rows[] = {
        {"corrupt deflated chunk",
         [](SimServer& s, ConsumerConnection&) {
             // Deflate is switched on before the corrupted chunk, and the keep-alive request gives
             // the server something to send.
             s.set_deflate(true);
             s.corrupt_next_deflated();
             s.send_control("KA_REQ");
         },
         "Error during read"},
        {"session reset inside an image",
         [&](SimServer& s, ConsumerConnection& c) {
             // The session is to drop in the middle of the next image, which the watch then
             // triggers.
             s.drop_in_next_image();
             watch_ibm(c);
         },
         "Error during read"},
        {"orderly close", [](SimServer& s, ConsumerConnection&) { s.close_sessions(); },
         "Error during read"},
        {"restart", [](SimServer& s, ConsumerConnection&) { s.restart(); }, "Error during read"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimServer s;
        s.add_user(kUser, kSerial, kPassword);
        s.add_instrument("ZBV1", "IBM", {{22, "101.5"}});
        s.start();
        ConsumerConnection c;
        ASSERT_EQ(0, c.set_connection_info(target(s).c_str()));
        RT_Message reply;
        ASSERT_EQ(0, c.open(false, &reply));
        Events events(c);
        row.fault(s, c);
        ASSERT_TRUE(events.wait("DISCONNECTED"));
        EXPECT_STREQ(row.text, events.first("DISCONNECTED")->get_error_description());
        // No IBM message: a half-read image is dropped, not handed on.
        EXPECT_EQ(0u, events.count("IBM")); // no half message is handed on
        // Deflate goes off again so the reconnected session runs plain.
        s.set_deflate(false);
        EXPECT_TRUE(events.wait("CONNECTED"));
    }
}

TEST_F(ConnectionTest, OutputSplitAtEveryByteStillLogsInAndStreams) {
    // The server writes one byte at a time, so every read may stop at any point inside a chunk or
    // message.
    server.split_writes(1);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    RT_RequestRep watch;
    watch.tag = 3;
    watch.service = "ZBV1";
    watch.key = "IBM";
    connection().add_request(&watch);
    std::vector<std::unique_ptr<RT_Message>> got;
    ASSERT_TRUE(SimServer::wait_for([&] {
        QueuedMsgs_t taken;
        connection().get_messages(taken);
        for (QueuedMsg& q : taken) got.emplace_back(q.release());
        return !got.empty();
    }));
    EXPECT_STREQ("101.5", got[0]->get(22).to_string().c_str());
}

TEST_F(ConnectionTest, StalledServerEndsInTheIdleTimeOut) {
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    RT_Message reply;
    ASSERT_EQ(0, connection().open(false, &reply));
    Events events(connection());
    // The server stalls mid-message, so the client's keep-alives go unanswered and the idle
    // time-out ends the session.
    server.stall_after(3); // mid-message from here on: keep-alive answers stay unsent
    server.send_update("ZBV1", "IBM", {{22, "1"}});
    ASSERT_TRUE(events.wait("DISCONNECTED"));
    EXPECT_STREQ("Idle Connection Timeout", events.first("DISCONNECTED")->get_error_description());
    // The server is resumed before the fixture tears down.
    server.resume();
}

// The chunk and message layers take bytes, no socket: what the server's
// own encoder made, fed one byte at a time.
TEST_F(ConnectionTest, FramingCodecDecodesBytesWithoutASocket) {
    vorn_sim::SimMsg m;
    m.tag = 12;
    m.key = "IBM";
    m.flags = vorn_sim::FLAG_INITIAL | vorn_sim::FLAG_COMPLETE;
    m.fields = {{22, "101.5"}, {2, "7"}};
    // The server's encoder builds the message and frames it as an 'R' record.
    const std::string framed = vorn_sim::frame_message('R', vorn_sim::encode_msg(m));
    std::string wire;
    // Two-byte big-endian length, high byte first; the framed message is small, so the high byte
    // is 0.
    wire.push_back(static_cast<char>(framed.size() >> 8));
    wire.push_back(static_cast<char>(framed.size() & 0xFF));
    wire += framed;
    ConsumerConnection& c = connection();
    // The lock is held for all the direct calls below.
    ScopedLock<Lock> guard(c);
    // One byte fed and decoded per step: every state of a half-read chunk must be kept across
    // decode calls, and exactly one message must come out.
    for (char byte : wire) {
        ASSERT_EQ(0, c.feed_input(&byte, 1));
        ASSERT_EQ(0, c.decode_messages());
    }
    QueuedMsgs_t taken;
    c.get_messages(taken);
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(12, taken.front()->get_tag());
    EXPECT_STREQ("7", taken.front()->get(FIDS::SEQUENCE).to_string().c_str());

    // And back: a request becomes chunk bytes the server's codec reads.
    RT_RequestRep req;
    req.tag = 5;
    req.service = "ZBV1";
    req.key = "IBM,MSFT";
    req.tags = {5, 6};
    ASSERT_EQ(0, c.deserialize_to_buffer(req));
    c.cut_chunks();
    const DynBuffer& out = c.pending_output();
    const std::string bytes(reinterpret_cast<const char*>(out.data()), out.size());
    ASSERT_GE(bytes.size(), 10u);
    // Only the low 11 bits of the first two bytes give the chunk length: 0x80 0x20 would give
    // 0x8020 & 0x7FF = 32, so 34 bytes in all.
    const size_t chunk =
        ((static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1])) &
        0x7FF;
    ASSERT_EQ(bytes.size(), chunk + 2);
    EXPECT_EQ('V', bytes[2]);
    vorn_sim::SimRequest back;
    // The request is decoded from offset 10: the two length bytes, then eight more starting with
    // 'V'.
    ASSERT_TRUE(vorn_sim::decode_request('V', bytes.substr(2 + 8), &back));
    EXPECT_EQ(std::vector<int32_t>({5, 6}), back.tags);
    EXPECT_EQ("IBM,MSFT", back.key);
}

// Counts each callback through the void* context; atomics because the connection's thread calls
// them.
struct Hooks {
    std::atomic<int> created{0}, destroyed{0}, notified{0};
    static void on_create(void* self) { ++static_cast<Hooks*>(self)->created; }
    static void on_destroy(void* self) { ++static_cast<Hooks*>(self)->destroyed; }
    static void on_notify(void* self) { ++static_cast<Hooks*>(self)->notified; }
};

TEST_F(ConnectionTest, ThreadHooksAndNotifyFunctionRun) {
    Hooks hooks;
    // Notify function, its context, and the thread-create and thread-destroy hooks; the last
    // argument is passed as nullptr.
    connection().set_notify_function(&Hooks::on_notify, &hooks, &Hooks::on_create,
                                     &Hooks::on_destroy, nullptr);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    ASSERT_EQ(0, connection().open(true, nullptr));
    Events events(connection());
    ASSERT_TRUE(events.wait("CONNECTED"));
    // One thread, created once, by the time CONNECTED is queued.
    EXPECT_EQ(1, hooks.created.load());
    // The thread calls the notify function after it queued the event, so the
    // event can be seen first.
    EXPECT_TRUE(SimServer::wait_for([&] { return hooks.notified.load() >= 1; }));
    EXPECT_EQ(0, connection().close(false));
    // close joins the thread, so its destroy hook has run exactly once when close returns.
    EXPECT_EQ(1, hooks.destroyed.load());
}

// ---------------------------------------------------------------- closing

TEST_F(ConnectionTest, CloseWhileConnectingReturnsPromptly) {
    ConnectionTimings t = short_timings();
    t.connect_wait_ms = 60000;
    set_test_connection_timings(t);
    // The server accepts but says nothing, and with a 60 s wait only close can end the attempt.
    server.set_fault(Fault::SILENT);
    server.start();
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    ASSERT_EQ(0, connection().open(true, nullptr));
    ASSERT_TRUE(SimServer::wait_for([&] { return server.accepted() == 1; }));
    const auto start = Clock::now();
    EXPECT_EQ(0, connection().close(true));
    EXPECT_LT(elapsed_ms(start), kPromptCloseMs);
    EXPECT_FALSE(connection().is_open());
}

TEST_F(ConnectionTest, CloseWhileWaitingBetweenPassesMakesNoFurtherAttempt) {
    ConnectionTimings t = short_timings();
    // A 60 s pause between passes: close must end the wait instead of sitting it out.
    t.connect_retry_ms = 60000;
    set_test_connection_timings(t);
    server.set_fault(Fault::REFUSE);
    ASSERT_EQ(0, connection().set_connection_info(target(server).c_str()));
    ASSERT_EQ(0, connection().open(true, nullptr));
    Events events(connection());
    ASSERT_TRUE(events.wait("DISCONNECTED"));
    vorn_test::StderrCapture log;
    const auto start = Clock::now();
    EXPECT_EQ(0, connection().close(false));
    EXPECT_LT(elapsed_ms(start), kPromptCloseMs);
    // No further attempt was logged while closing.
    EXPECT_FALSE(log.has("Connect attempt"));
    // The wake-up pair survives: open again.
    server.set_fault(Fault::NONE);
    server.start();
    RT_Message reply;
    EXPECT_EQ(0, connection().open(false, &reply));
}

TEST_F(ConnectionTest, RepeatedAttemptsLeakNoDescriptorOrThread) {
    server.start();
    SimServer refusing;
    refusing.set_fault(Fault::REFUSE);
    ConsumerConnection& ok = connection();
    ConsumerConnection bad;
    ASSERT_EQ(0, ok.set_connection_info(target(server).c_str()));
    ASSERT_EQ(0, bad.set_connection_info(target(refusing).c_str()));
    RT_Message reply;
    // A first open and close, and a failing open, happen before the counts are taken, so one-time
    // setup is not counted as a leak.
    ASSERT_EQ(0, ok.open(false, &reply)); // makes the wake-up pairs once
    ok.close(false);
    bad.open(false, &reply);
    // The server's end of the first session goes once it has read the close.
    ASSERT_TRUE(SimServer::wait_for([&] { return server.sessions() == 0; }));
    const size_t before = entries("/proc/self/fd");
    const size_t threads = entries("/proc/self/task");
    for (int i = 0; i < 50; ++i) {
        // Even rounds open asynchronously with no reply check; odd rounds open synchronously and
        // need CONNECTED.
        ASSERT_EQ(0, ok.open(i % 2 == 0, &reply));
        if (i % 2 != 0) {
            ASSERT_STREQ("CONNECTED", reply.get_key());
        }
        EXPECT_EQ(0, ok.close(false));
        EXPECT_EQ(ECONNREFUSED, bad.open(false, &reply));
        EXPECT_EQ(0, bad.close(false));
    }
    EXPECT_TRUE(SimServer::wait_for([&] { return server.sessions() == 0; }));
    // After 50 rounds of good and refused opens, descriptors and threads match the counts from
    // before.
    EXPECT_EQ(before, entries("/proc/self/fd"));
    EXPECT_EQ(threads, entries("/proc/self/task"));
}

// ---------------------------------------------------------------- seeding

struct FakeGenerator {
    // status returns 0 for the first seeded_after calls and 1 from then on: with 6, calls 1 to 6
    // report unseeded and the 7th seeded.
    static int seeded_after; // passes before the status turns 1
    static int status_calls;
    static std::vector<std::pair<std::string, double>> added;
    static int status() { return ++status_calls > seeded_after ? 1 : 0; }
    // Records each buffer with its entropy, in the order handed over.
    static void add(const void* buf, int num, double entropy) {
        added.emplace_back(std::string(static_cast<const char*>(buf), static_cast<size_t>(num)),
                           entropy);
    }
};
int FakeGenerator::seeded_after = 0;
int FakeGenerator::status_calls = 0;
std::vector<std::pair<std::string, double>> FakeGenerator::added;

class SeedTest : public ::testing::Test {
protected:
    // Counters reset per test; the hooks are static so the pointer stays valid after SetUp
    // returns, and TearDown removes them.
    void SetUp() override {
        FakeGenerator::status_calls = 0;
        FakeGenerator::added.clear();
        static const PrngHooks hooks = {&FakeGenerator::status, &FakeGenerator::add};
        set_prng_hooks(&hooks);
    }
    void TearDown() override { set_prng_hooks(nullptr); }
};

TEST_F(SeedTest, SeededGeneratorIsLeftAlone) {
    // The very first status reports seeded, so seed_PRNG returns 0 without touching the null input
    // and logs nothing.
    FakeGenerator::seeded_after = 0;
    vorn_test::StderrCapture log(VORN_LOG_INFO);
    EXPECT_EQ(0, seed_PRNG(nullptr, 0)); // the input is not read
    EXPECT_TRUE(FakeGenerator::added.empty());
    EXPECT_EQ("", log.text());
}

TEST_F(SeedTest, SizesBelowTwoAreRefused) {
    // The generator reports unseeded at first, so the call has seeding to do when it meets the
    // size of 1.
    FakeGenerator::seeded_after = 1;
    unsigned char b[1] = {0};
    vorn_test::StderrCapture log;
    EXPECT_EQ(-1, seed_PRNG(b, 1));
    EXPECT_TRUE(log.has("param rand_size to seed_PRNG() must be > 1; sz: 1"));
    EXPECT_TRUE(FakeGenerator::added.empty());
}

TEST_F(SeedTest, PoolsAreHandedOverOncePerPassUntilSeeded) {
    FakeGenerator::seeded_after = 6; // the first status, then one after each of six passes
    unsigned char salt[48];
    // Bytes i * 7, wrapping modulo 256 in unsigned char.
    for (int i = 0; i < 48; ++i) salt[i] = static_cast<unsigned char>(i * 7);
    vorn_test::StderrCapture log(VORN_LOG_INFO);
    EXPECT_EQ(0, seed_PRNG(salt, 48));
    // 48 is not a power of two, and the 16 input bytes used are the size the log reports.
    EXPECT_TRUE(log.has("param rand_size to seed_PRNG() not a power of 2; old_sz:48, new_sz:16"));
    EXPECT_EQ(1u, log.count("Having trouble seeding PRNG; loop_counter: 5"));
    EXPECT_TRUE(log.has("PRNG has been seeded"));
    // Each pass hands over four pools: six passes give 24 calls.
    ASSERT_EQ(24u, FakeGenerator::added.size()); // four pools, six passes
    // Pool 0 holds the 16 used input bytes (rotated) with entropy 8.
    bool seen = false;
    for (const auto& a : FakeGenerator::added)
        if (a.first.size() == 16 && a.second == 8.0) seen = true;
    EXPECT_TRUE(seen);
}

TEST_F(SeedTest, HandOverOrderFollowsTheChosenByte) {
    // n = 2, both bytes equal: the order byte is that byte. Pools 0 to 2
    // carry entropy 1.0 (n / 2 for pool 0), pool 3 (heap addresses) 2.0.
    // 0x01: 1 0 3 2;  0x0D: 1 2 0 3;  0x03: 3 2 1 0.
    struct Case {
        unsigned char byte;
        size_t pool3_at;
    } cases[] = {{0x01, 2}, {0x0D, 3}, {0x03, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        // SetUp ran once for all cases, so the counters are reset here per case; seeded_after 1
        // allows exactly one pass of four hand-overs.
        FakeGenerator::status_calls = 0;
        FakeGenerator::seeded_after = 1;
        FakeGenerator::added.clear();
        unsigned char in[2] = {c.byte, c.byte};
        EXPECT_EQ(0, seed_PRNG(in, 2));
        ASSERT_EQ(4u, FakeGenerator::added.size());
        // pool3_at is the place pool 3 takes in the order: 1 0 3 2 puts it at index 2, 1 2 0 3 at
        // 3, 3 2 1 0 at 0; its entropy of 2.0 tells it from the other pools.
        EXPECT_EQ(2.0, FakeGenerator::added[c.pool3_at].second);
    }
}

} // namespace
