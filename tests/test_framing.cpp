/*
 * Drives a ConsumerConnection against a test server peer over a real socket and checks how it
 * frames, decodes, answers and writes. The FramingTest fixture connects a non-blocking client
 * socket to the peer and starts a session on it. Its pump, read_available and take helpers call
 * read_messages on readable events and move each queued message's key into taken, so tests compare
 * key lists. Line-control messages are checked both through the stream and directly through
 * handle_line_ctrl_msg, with the exit function replaced by record_exit, which only stores its
 * code. The write side covers chunk sizes, request batching, partial writes, error handling and
 * masking of the login token in traces.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peers/md_server_peer.h"
#include "support/consumer_probe.h"
#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"

using namespace ZBV;
using vorn_test::control_body;
using vorn_test::MdServerPeer;
using vorn_test::PeerEncoder;
using vorn_test::response_body;
using vorn_test::WireMsg;

namespace {

// -1 marks that the exit function has not run; SetUp and every keyword-table row reset it before
// acting.
int g_exit_code = -1;
// Installed in place of the exit function, so a KILL records its status and the test process keeps
// running.
void record_exit(int code) {
    g_exit_code = code;
}

// A connection whose server socket is a client connected to the test peer.
class FramingTest : public ::testing::Test {
protected:
    // The user and host set here reappear in keep-alive permissions as "alice:md1:6681" and at the
    // start of the statistics line.
    void SetUp() override {
        ASSERT_TRUE(peer.listening());
        ASSERT_EQ(0, conn.create_comm_pair());
        const int fd = peer.connect_client();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, sys_so_set_blocking(fd, false));
        conn.start_session(fd);
        conn.current_connection.user = "alice";
        conn.current_connection.host = "md1:6681";
        g_exit_code = -1;
        conn.set_exit_function(&record_exit);
    }

    // Reads whatever is there (one read per readable event, as the main
    // loop does) until want messages are queued, an error, or the timeout.
    int pump(size_t want, int timeout_ms = 3000) {
        // Returns the first nonzero result of read_messages at once. On timeout it returns 0 with
        // fewer keys than want, so callers also compare taken.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (taken.size() < want && std::chrono::steady_clock::now() < end) {
            int ev = 0;
            // A 20 ms poll keeps the loop from spinning while the deadline is checked.
            sys_poll1(conn.get_server_socket(), POLLIN, &ev, 20);
            if (ev) {
                const int r = conn.read_messages();
                take();
                if (r != 0) return r;
            }
        }
        return 0;
    }
    // Reads until the socket has nothing more right now.
    int read_available() {
        // Polls with a zero timeout, so it returns as soon as nothing is readable and never waits
        // for data not yet sent.
        for (;;) {
            int ev = 0;
            sys_poll1(conn.get_server_socket(), POLLIN, &ev, 0);
            if (!ev) return 0;
            const int r = conn.read_messages();
            take();
            if (r != 0) return r;
        }
    }
    // get_messages fills a local queue; only the keys are kept, in queue order.
    void take() {
        QueuedMsgs_t out;
        conn.get_messages(out);
        for (QueuedMsg& m : out) taken.push_back(std::string(m->get_key()));
    }

    MdServerPeer peer;
    ConsumerConnection conn;
    std::vector<std::string> taken;
};

// An 'R' message with three fields; the tag varies per update, while the key is what the tests
// compare.
std::string update(const std::string& key, int tag) {
    return PeerEncoder::message(
        'R', response_body(tag, key, {{22, "101.25"}, {25, "101.50"}, {3, "SOME NAME"}}));
}

// A short realistic stream: updates with a keep-alive answer in between.
std::string short_stream() {
    // The KA_RESP between the updates is handled but not queued, so only the three update keys
    // reach taken.
    return update("AAA", 1) + PeerEncoder::message('C', control_body("KA_RESP")) +
           update("BBB", 2) + update("CCC", 3);
}

const std::vector<std::string> kKeys = {"AAA", "BBB", "CCC"};

} // namespace

// Every cut point from 1 to one byte before the end of the 50-byte-chunk wire is tried, in both
// plain and deflated form. The first part must read without error, and the rest must complete
// exactly AAA, BBB, CCC, with nothing left queued at the end.
TEST_F(FramingTest, EveryMessageOnceInOrderWhateverTheSplitPoint) {
    for (bool deflated : {false, true}) {
        const std::string stream = short_stream();
        for (size_t cut = 1;; ++cut) {
            const std::string wire = deflated ? peer.encoder().deflated_chunks(stream, 50)
                                              : PeerEncoder::plain_chunks(stream, 50);
            if (cut >= wire.size()) break;
            taken.clear();
            ASSERT_TRUE(peer.send(wire.substr(0, cut)));
            ASSERT_EQ(0, read_available());
            ASSERT_TRUE(peer.send(wire.substr(cut)));
            ASSERT_EQ(0, pump(3));
            ASSERT_EQ(kKeys, taken) << "deflated " << deflated << " cut " << cut;
        }
    }
    EXPECT_EQ(0u, conn.get_num_messages());
}

TEST_F(FramingTest, PlainAndDeflatedChunksMixedAndOneMessageOverManyChunks) {
    std::vector<std::pair<int, std::string>> fields;
    // 200 fields of 250 bytes give a body over 50000 bytes, more than 20 chunks of 2047.
    for (int fid = 1; fid <= 200; ++fid) fields.push_back({fid, std::string(250, 'a' + fid % 26)});
    const std::string big = PeerEncoder::message('R', response_body(9, "BIG", fields));
    ASSERT_GT(big.size(), 20u * 2047u);
    std::string wire = PeerEncoder::plain_chunks(update("P1", 1));
    // The big message is spread over three codings: its first 7000 bytes deflated after D1, the
    // next 20000 in plain chunks of 2047, and the rest deflated in 300-byte pieces together with
    // D2. Reassembly therefore has to span chunk types.
    wire += peer.encoder().deflated_chunks(update("D1", 2) + big.substr(0, 7000));
    wire += PeerEncoder::plain_chunks(big.substr(7000, 20000), 2047);
    wire += peer.encoder().deflated_chunks(big.substr(27000) + update("D2", 3), 300);
    wire += PeerEncoder::raw_chunk("", false); // empty chunks are legal
    wire += PeerEncoder::plain_chunks(update("P2", 4));
    ASSERT_TRUE(peer.send(wire, 1000));
    ASSERT_EQ(0, pump(5));
    EXPECT_EQ((std::vector<std::string>{"P1", "D1", "BIG", "D2", "P2"}), taken);
}

TEST_F(FramingTest, TwoMessagesInOneChunkWakeTheApplicationOnce) {
    int calls = 0;
    // The callback counts its calls through the context pointer; two messages decoded in one
    // read_messages call must wake it only once.
    conn.set_notify_function([](void* c) { ++*static_cast<int*>(c); }, &calls, nullptr, nullptr,
                             nullptr);
    ASSERT_TRUE(peer.send(PeerEncoder::plain_chunks(update("A", 1) + update("B", 2))));
    int ev = 0;
    ASSERT_EQ(0, sys_poll1(conn.get_server_socket(), POLLIN, &ev, 2000));
    ASSERT_EQ(0, conn.read_messages());
    EXPECT_EQ(2u, conn.get_num_messages());
    EXPECT_EQ(1, calls);
    sys_poll1(conn.getFD(), POLLIN, &ev, 1000);
    EXPECT_EQ(std::make_pair(size_t(1), size_t(1)), drain_notify_sock(conn.getFD()));
}

TEST_F(FramingTest, HighHeaderBitsAreIgnoredAndIncompleteInputWaits) {
    std::string msg = update("HB", 1);
    std::string chunk = PeerEncoder::raw_chunk(msg, false);
    // OR-ing 0xF0 into the first header byte sets high bits the reader must ignore for the message
    // to decode.
    chunk[0] = static_cast<char>(chunk[0] | 0xF0);
    // A message whose header claims more than has arrived waits.
    ASSERT_TRUE(peer.send(chunk.substr(0, 1)));
    ASSERT_EQ(0, read_available());
    ASSERT_TRUE(peer.send(chunk.substr(1, 10)));
    ASSERT_EQ(0, read_available());
    EXPECT_TRUE(taken.empty());
    // A chunk one byte short still waits.
    ASSERT_TRUE(peer.send(chunk.substr(11, chunk.size() - 12)));
    int ev = 0;
    ASSERT_EQ(0, sys_poll1(conn.get_server_socket(), POLLIN, &ev, 3000));
    ASSERT_EQ(0, read_available());
    EXPECT_TRUE(taken.empty());
    ASSERT_TRUE(peer.send(chunk.substr(chunk.size() - 1)));
    ASSERT_EQ(0, pump(1));
    EXPECT_EQ(std::vector<std::string>{"HB"}, taken);
    // The count covers chunk framing as well as the message, so it exceeds msg.size().
    EXPECT_GT(conn.get_bytes_read_count(), msg.size());
}

// ---------------------------------------------------------------- line control

TEST_F(FramingTest, KeepAliveRequestsAreAnsweredAlsoByPrefix) {
    // "KA" and "" are leading parts of KA_REQ and get the same answer. The update behind each
    // request shows the request was read before the peer's reply is checked.
    for (const char* key : {"KA_REQ", "KA", ""}) {
        // An update behind the request marks that the request was read.
        taken.clear();
        ASSERT_TRUE(peer.send(PeerEncoder::plain_chunks(
            PeerEncoder::message('C', control_body(key, 0, "", "user:host")) + update("END", 1))));
        ASSERT_EQ(0, pump(1));
        ASSERT_EQ(std::vector<std::string>{"END"}, taken);
        const std::vector<WireMsg> got = peer.read_messages(1, 3000);
        ASSERT_EQ(1u, got.size()) << key;
        EXPECT_EQ('C', got[0].type);
        RT_Message m;
        ASSERT_EQ(RT_NO_ERROR, m.deserialize(got[0].body.data(), got[0].body.size()));
        EXPECT_STREQ("KA_RESP", m.get_key());
        // The answer echoes the request's permissions text.
        EXPECT_STREQ("user:host", m.get_permissions());
    }
    EXPECT_TRUE(peer.decoder_ok());
}

TEST_F(FramingTest, ClientKeepAliveNamesUserAndHost) {
    ASSERT_EQ(0, conn.write_keepalive_request());
    const std::vector<WireMsg> got = peer.read_messages(1, 3000);
    ASSERT_EQ(1u, got.size());
    RT_Message m;
    ASSERT_EQ(RT_NO_ERROR, m.deserialize(got[0].body.data(), got[0].body.size()));
    EXPECT_STREQ("KA_REQ", m.get_key());
    // Permissions join the user and host set in SetUp with a colon.
    EXPECT_STREQ("alice:md1:6681", m.get_permissions());
}

// RECONNECT with error 5 queues RECONNECTING after BEFORE, ends the read with RT_E_NO_CONN and
// sets the retry wait to 5 seconds.
TEST_F(FramingTest, ReconnectPostsEventDropsSessionAndSetsTheWait) {
    ASSERT_TRUE(peer.send_message('R', response_body(1, "BEFORE", {{1, "x"}})));
    ASSERT_EQ(0, pump(1));
    ASSERT_TRUE(peer.send_message('C', control_body("RECONNECT", 5, "go away")));
    EXPECT_EQ(RT_E_NO_CONN, pump(2));
    EXPECT_EQ((std::vector<std::string>{"BEFORE", "RECONNECTING"}), taken);
    EXPECT_EQ(5, ConsumerConnectionProbe::retry_ms(conn) / 1000);
}

// Updates decoded before the RECONNECT in the same read are queued ahead of RECONNECTING.
TEST_F(FramingTest, UpdatesThenReconnectInOneWriteKeepTheirOrder) {
    ASSERT_TRUE(peer.send(PeerEncoder::plain_chunks(
        update("U1", 1) + update("U2", 2) +
        PeerEncoder::message('C', control_body("RECONNECT", 5, "go away")))));
    EXPECT_EQ(RT_E_NO_CONN, pump(3));
    EXPECT_EQ((std::vector<std::string>{"U1", "U2", "RECONNECTING"}), taken);
}

// KILLX is longer than KILL and UNKNOWN_THING matches no keyword, so both are ignored and AFTER
// still arrives. "KI" is a leading part of KILL: it ends the read with an error within 500 ms and
// records status 0.
TEST_F(FramingTest, KillPrefixEndsAndLongerKeyIsIgnored) {
    ASSERT_TRUE(peer.send_message('C', control_body("KILLX")));
    ASSERT_TRUE(peer.send_message('C', control_body("UNKNOWN_THING")));
    ASSERT_TRUE(peer.send_message('R', response_body(1, "AFTER", {{1, "x"}})));
    ASSERT_EQ(0, pump(1));
    EXPECT_EQ(-1, g_exit_code);
    ASSERT_TRUE(peer.send_message('C', control_body("KI", 7, "maintenance")));
    EXPECT_NE(0, pump(2, 500));
    EXPECT_EQ(0, g_exit_code);
}

// Sends what the library logs at `level` and above to a file until stop().
class LogCapture {
public:
    // Logger::log_level returns the previous level, which is kept so stop can restore it.
    explicit LogCapture(LogLevel level = VORN_LOG_INFO)
        : m_old_level(Logger::log_level(level)), m_file(new vorn_test::LogFileCapture) {}
    ~LogCapture() { stop(); }
    // Only the first call reads the file, drops the capture and restores the level. Later calls,
    // including the destructor's, return the stored text.
    std::string stop() {
        if (m_file) {
            m_text = m_file->text();
            m_file.reset();
            Logger::log_level(m_old_level);
        }
        return m_text;
    }

private:
    LogLevel m_old_level;
    std::unique_ptr<vorn_test::LogFileCapture> m_file;
    std::string m_text;
};

// Keys are matched over their own length, in the order KA_REQ, KA_RESP,
// RECONNECT, KILL: a leading part of a keyword matches it, a longer key
// matches nothing.
TEST_F(FramingTest, LineControlKeywordTable) {
    // ANSWER sends KA_RESP, QUIET sends nothing, RECONNECT queues an event, KILL calls the exit
    // function, and IGNORED only logs the unknown key. Worked rows: "K" meets KA_REQ first and is
    // answered. "KA_RES" leads only KA_RESP and stays quiet. "RE" reconnects with error 0, so the
    // retry wait is 0 seconds.
    enum Action { ANSWER, QUIET, RECONNECT, KILL, IGNORED };
    struct Row {
        const char* key;
        int error;
        Action action;
    } rows[] = {
        {"KA_REQ", 0, ANSWER},
        {"KA_R", 0, ANSWER},
        {"K", 0, ANSWER},
        {"", 0, ANSWER},
        {"KA_RESP", 0, QUIET},
        {"KA_RES", 0, QUIET},
        {"RECONNECT", 5, RECONNECT},
        {"RE", 0, RECONNECT},
        {"KILL", 7, KILL},
        {"KI", 0, KILL},
        {"KILLX", 0, IGNORED},
        {"KA_REQX", 0, IGNORED},
        {"RECONNECTX", 3, IGNORED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("key \"") + row.key + "\"");
        RT_Message msg;
        msg.set_tag(0);
        msg.set_key(row.key);
        // Only rows with a nonzero error carry an error code and the text "maintenance", which the
        // KILL reason line repeats.
        if (row.error != 0) msg.set_error(static_cast<rt_errno>(row.error), "maintenance");
        msg.set_permissions("u:h", 3);
        g_exit_code = -1;
        LogCapture cap;
        // Called directly, without the stream, so each row's effects can be checked one by one.
        const int result = conn.handle_line_ctrl_msg(msg);
        const std::string log = cap.stop();

        // A keep-alive request of our own marks the end of what was sent.
        ASSERT_EQ(0, conn.write_keepalive_request());
        std::vector<std::string> sent;
        // Reads one message at a time, up to 50 tries of 100 ms, until the KA_REQ marker appears,
        // so everything the handler sent lies before it.
        for (int i = 0; i < 50 && (sent.empty() || sent.back() != "KA_REQ"); ++i)
            for (const WireMsg& w : peer.read_messages(1, 100)) {
                RT_Message m;
                ASSERT_EQ(RT_NO_ERROR, m.deserialize(w.body.data(), w.body.size()));
                sent.push_back(m.get_key());
            }
        const std::vector<std::string> answered = {"KA_RESP", "KA_REQ"};
        const std::vector<std::string> silent = {"KA_REQ"};
        // Answered rows must have sent exactly one KA_RESP before the marker; all other rows send
        // nothing.
        EXPECT_EQ(row.action == ANSWER ? answered : silent, sent);

        QueuedMsgs_t posted;
        conn.get_messages(posted);
        EXPECT_EQ(row.action == RECONNECT ? 1u : 0u, posted.size());
        if (row.action == RECONNECT && !posted.empty()) {
            EXPECT_STREQ("RECONNECTING", posted.front()->get_key());
            EXPECT_FALSE(posted.front()->is_error());
            EXPECT_EQ(row.error, ConsumerConnectionProbe::retry_ms(conn) / 1000);
            EXPECT_NE(std::string::npos, log.find("Received a Reconnect request"));
        }
        // RECONNECT returns RT_E_NO_CONN, KILL returns RT_E_SHUTDOWN, and every other action
        // returns 0.
        EXPECT_EQ(row.action == RECONNECT ? RT_E_NO_CONN
                  : row.action == KILL    ? RT_E_SHUTDOWN
                                          : 0,
                  result);
        EXPECT_EQ(row.action == KILL ? 0 : -1, g_exit_code);
        if (row.action == KILL) {
            EXPECT_NE(std::string::npos, log.find("Received a KILL message")) << log;
            // The reason line appears only when the message carried an error, so "KILL" logs it
            // and "KI" does not.
            EXPECT_EQ(row.error != 0,
                      log.find("KILL reason: maintenance; err: 7") != std::string::npos)
                << log;
            EXPECT_NE(std::string::npos, log.find("Exiting")) << log;
        }
        // Only IGNORED rows log the unknown-type line with their own key.
        EXPECT_EQ(row.action == IGNORED, log.find(std::string("Unknown control message type: ") +
                                                  row.key + "; Ignoring.") != std::string::npos)
            << log;
    }
}

// After disconnect the write fails with SYS_ERROR_EBADF and is logged, while the test process
// keeps running.
TEST_F(FramingTest, WriteAfterTheSessionWasDroppedIsAnErrorNotASignal) {
    conn.disconnect();
    LogCapture cap;
    EXPECT_EQ(SYS_ERROR_EBADF, conn.write_keepalive_request());
    // stop is called twice; the second call returns the stored text for the failure message.
    EXPECT_NE(std::string::npos, cap.stop().find("RT: Write to Server e:9")) << cap.stop();
}

// The child builds its own peer and connection with the library's exit function; KILL must end it
// with status 0 and the expected text on stderr.
TEST(FramingDeathTest, KillEndsTheProcessWithStatusZero) {
    // The threadsafe style runs the child from a fresh start of the test binary rather than a fork
    // of this state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MdServerPeer peer;
            ConsumerConnection conn;
            const int fd = peer.connect_client();
            conn.start_session(fd);
            peer.send_message('C', control_body("KILL", 3, "shutdown"));
            for (int i = 0; i < 100; ++i) {
                int ev = 0;
                // Polls up to 100 times for 50 ms each. If KILL has not ended the child by then,
                // the _Exit(9) after the loop gives a status the check rejects.
                sys_poll1(fd, POLLIN, &ev, 50);
                if (ev) conn.read_messages();
            }
            std::_Exit(9);
        },
        ::testing::ExitedWithCode(0), "Received a KILL message");
}

// ---------------------------------------------------------------- malformed input

TEST_F(FramingTest, MalformedStreams) {
    struct Case {
        const char* name;
        std::string wire;
        bool fails;
        std::vector<std::string> before; // delivered before the failure
    };
    // The update loses its last 3 bytes, and byte 3 is rewritten to the shortened size minus 4.
    // The framing thus accepts the message while its fields still claim the lost bytes.
    std::string bad_body = update("X", 1);
    bad_body.resize(bad_body.size() - 3); // body shorter than its fields say
    bad_body[3] = static_cast<char>(bad_body.size() - 4);
    // Corrupt zlib fails the read before even OK from the earlier plain chunk is handed over.
    // Undecodable R or C bodies fail after OK. Q, V and Z messages from the server are dropped
    // without error.
    const std::vector<Case> cases = {
        {"corrupt zlib",
         PeerEncoder::plain_chunks(update("OK", 1)) +
             PeerEncoder::raw_chunk("\x12\x34garbage-not-zlib", true),
         true,
         {}}, // the read fails before anything of it is decoded
        {"undecodable R", PeerEncoder::plain_chunks(update("OK", 1) + bad_body), true, {"OK"}},
        {"undecodable C",
         PeerEncoder::plain_chunks(update("OK", 1) + PeerEncoder::message('C', "\x01\x02")),
         true,
         {"OK"}},
        {"request types from the server are dropped",
         PeerEncoder::plain_chunks(PeerEncoder::message('Q', "whatever") +
                                   PeerEncoder::message('V', "ext body") +
                                   PeerEncoder::message('Z', "") + update("OK", 1)),
         false,
         {"OK"}},
    };
    for (const Case& c : cases) {
        // A fresh peer and connection per case, so one failed session cannot affect the next.
        MdServerPeer p;
        ConsumerConnection cc;
        const int fd = p.connect_client();
        ASSERT_GE(fd, 0);
        sys_so_set_blocking(fd, false);
        cc.start_session(fd);
        ASSERT_TRUE(p.send(c.wire));
        std::vector<std::string> got;
        int result = 0;
        // A failing case ends on the error, the others on their last update.
        const auto done = [&] { return result != 0 || (!c.fails && got == c.before); };
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            int ev = 0;
            sys_poll1(fd, POLLIN, &ev, 20);
            if (!ev) continue;
            result = cc.read_messages();
            QueuedMsgs_t out;
            cc.get_messages(out);
            for (QueuedMsg& m : out) got.push_back(m->get_key());
        }
        EXPECT_EQ(c.fails, result != 0) << c.name << " result " << result;
        EXPECT_EQ(c.before, got) << c.name;
    }
}

// An orderly close reads as SYS_ERROR_ECLOSED; a reset, on a second pair, reads as
// SYS_ERROR_ECONNRESET.
TEST_F(FramingTest, ServerCloseAndResetAreReadErrors) {
    peer.close_fin();
    int ev = 0;
    sys_poll1(conn.get_server_socket(), POLLIN, &ev, 2000);
    EXPECT_EQ(SYS_ERROR_ECLOSED, conn.read_messages());

    MdServerPeer p2;
    ConsumerConnection c2;
    const int fd = p2.connect_client();
    c2.start_session(fd);
    p2.reset_rst();
    sys_poll1(fd, POLLIN, &ev, 2000);
    EXPECT_EQ(SYS_ERROR_ECONNRESET, c2.read_messages());
}

// read_single_message answers a keep-alive request and reports complete false. It hands back an R
// message with complete true, and refuses a request type with RT_E_PROTOCOL.
TEST_F(FramingTest, HandshakeReaderTakesOneMessageAndRefusesRequests) {
    ASSERT_TRUE(peer.send_message('C', control_body("KA_REQ", 0, "", "p")));
    RT_Message msg;
    // complete starts true, so the first check shows the call cleared it.
    bool complete = true;
    int ev = 0;
    sys_poll1(conn.get_server_socket(), POLLIN, &ev, 2000);
    EXPECT_EQ(0, conn.read_single_message(&msg, &complete));
    EXPECT_FALSE(complete);
    EXPECT_EQ(1u, peer.read_messages(1, 2000).size()); // answered
    ASSERT_TRUE(peer.send_message('R', response_body(0, "INIT", {{1, "v"}}), true));
    sys_poll1(conn.get_server_socket(), POLLIN, &ev, 2000);
    EXPECT_EQ(0, conn.read_single_message(&msg, &complete));
    EXPECT_TRUE(complete);
    EXPECT_STREQ("INIT", msg.get_key());
    ASSERT_TRUE(peer.send_message('Q', "abc"));
    sys_poll1(conn.get_server_socket(), POLLIN, &ev, 2000);
    EXPECT_EQ(RT_E_PROTOCOL, conn.read_single_message(&msg, &complete));
}

// ---------------------------------------------------------------- write side

TEST_F(FramingTest, RequestOfExactly2051BytesGoesOutAsTwoChunks) {
    // A 2032-byte key with service "S" makes req.size() 2047, and 2051 + 4 bytes arrive. The first
    // two-byte chunk header reads 0x07FF = 2047 and the second, at offset 2049, reads 4, so the
    // output is split 2047 + 4, with the type byte 'Q' first.
    RT_RequestRep req;
    req.tag = 5;
    req.service = "S";
    req.key = std::string(2047 - 14 - 1, 'k');
    ASSERT_EQ(2047u, req.size());
    ASSERT_EQ(0, conn.write_request(req));
    const std::string raw = peer.read_raw(2051 + 4, 3000);
    ASSERT_EQ(2051u + 4u, raw.size());
    EXPECT_EQ(std::string("\x07\xFF", 2), raw.substr(0, 2));
    EXPECT_EQ(std::string("\x00\x04", 2), raw.substr(2049, 2));
    EXPECT_EQ('Q', raw[2]);
}

TEST_F(FramingTest, RequestBatchSharesChunksAndExtendedRequestsUseV) {
    RT_RequestRep plain;
    plain.tag = 1;
    plain.service = "ZBV1";
    plain.key = "IBM";
    conn.add_request(&plain);
    // The copy differs by a comma-separated key and two tags, and is expected to go out as a 'V'
    // message between the two 'Q' messages.
    RT_RequestRep ext = plain;
    ext.key = "A,B";
    ext.tags = {3, 4};
    conn.add_request(&ext);
    conn.add_cancel(1);
    size_t sent = 0;
    EXPECT_EQ(0, conn.write_all_requests(&sent));
    // All three queued items go out, the last being a cancel for tag 1; the second call finds the
    // queue empty.
    EXPECT_EQ(3u, sent);
    EXPECT_EQ(0, conn.write_all_requests(&sent)); // queue taken whole
    EXPECT_EQ(0u, sent);
    const std::vector<WireMsg> got = peer.read_messages(3, 3000);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ('Q', got[0].type);
    EXPECT_EQ('V', got[1].type);
    EXPECT_EQ('Q', got[2].type);
    RT_RequestRep back;
    ASSERT_EQ(0, back.deserialize_ext(got[1].body.data(), got[1].body.size(), 1));
    EXPECT_EQ("A,B", back.key);
    EXPECT_EQ((std::vector<int>{3, 4}), back.tags);
    RT_RequestRep cancel;
    ASSERT_EQ(0, cancel.deserialize(got[2].body.data(), got[2].body.size()));
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, cancel.type);
    EXPECT_TRUE(peer.decoder_ok());
}

TEST_F(FramingTest, PartialWritesCarryOverInOrder) {
    // A 4096-byte send buffer against 400 requests of over 500 bytes each must leave output
    // pending after write_all_requests.
    sys_so_set_send_size(conn.get_server_socket(), 4096);
    const int count = 400;
    for (int i = 0; i < count; ++i) {
        RT_RequestRep r;
        r.tag = i;
        r.service = "SVC";
        r.key = "KEY" + std::to_string(i) + std::string(500, 'x');
        conn.add_request(&r);
    }
    size_t sent = 0;
    EXPECT_EQ(0, conn.write_all_requests(&sent));
    EXPECT_EQ(size_t(count), sent);
    EXPECT_TRUE(conn.output_pending()) << "the socket took everything at once";
    std::vector<WireMsg> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < size_t(count) && std::chrono::steady_clock::now() < end) {
        // Reads with a 1 ms timeout and flushes the rest whenever the socket can take more, until
        // all messages arrive or 20 seconds pass.
        for (WireMsg& m : peer.read_messages(size_t(count) - got.size(), 1)) got.push_back(m);
        int ev = 0;
        sys_poll1(conn.get_server_socket(), POLLOUT, &ev, 0);
        if (ev & POLLOUT) {
            ASSERT_EQ(0, conn.flush_socket());
        }
    }
    ASSERT_EQ(size_t(count), got.size());
    // Tags equal indices, so the check proves the carried-over output kept its order.
    for (int i = 0; i < count; ++i) {
        RT_RequestRep r;
        ASSERT_EQ(0, r.deserialize(got[i].body.data(), got[i].body.size()));
        ASSERT_EQ(i, r.tag);
    }
    EXPECT_FALSE(conn.output_pending());
}

TEST_F(FramingTest, WriteToResetServerDropsSessionWithoutSignal) {
    peer.reset_rst();
    // The reset has arrived once the socket reports it (left unread).
    pollfd reset{conn.get_server_socket(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&reset, 1, 5000));
    ASSERT_NE(0, reset.revents & (POLLERR | POLLHUP));
    RT_RequestRep r;
    r.key = "K";
    int result = 0;
    // Writes right after a reset may still succeed, so up to 5 attempts are made until one fails.
    for (int i = 0; i < 5 && result == 0; ++i) {
        conn.add_request(&r);
        result = conn.write_all_requests();
    }
    EXPECT_GT(result, 0); // a system error number
    EXPECT_EQ(SYS_INVALID_SOCKET, conn.get_server_socket());
    QueuedMsgs_t out;
    conn.get_messages(out);
    // Exactly one DISCONNECTED message is queued, with an error equal to the write result.
    ASSERT_EQ(1u, out.size());
    EXPECT_STREQ("DISCONNECTED", out.front()->get_key());
    EXPECT_EQ(result, static_cast<int>(out.front()->get_error()));
    EXPECT_STREQ("Error during write", out.front()->get_error_description());
}

TEST_F(FramingTest, OverlongRequestIsRefusedNotTruncated) {
    RT_RequestRep r;
    r.key = "K";
    // 70000 option bytes make write_all_requests return RT_E_LIMIT, queue an error message and
    // drop the session without sending any part.
    r.options = std::string(70000, 'o');
    conn.add_request(&r);
    EXPECT_EQ(RT_E_LIMIT, conn.write_all_requests());
    QueuedMsgs_t out;
    conn.get_messages(out);
    ASSERT_EQ(1u, out.size());
    EXPECT_STREQ("Error deserializing requests", out.front()->get_error_description());
    // The session is dropped: the peer reads the end of the stream, no byte before it.
    EXPECT_EQ(SYS_INVALID_SOCKET, conn.get_server_socket());
    // read_raw returning empty within 5 seconds means the stream ended with no data.
    EXPECT_TRUE(peer.read_raw(1, 5000).empty());
}

TEST_F(FramingTest, StatisticsLineCountsBytes) {
    ASSERT_TRUE(peer.send_message('R', response_body(1, "S", {{1, "x"}})));
    ASSERT_EQ(0, pump(1));
    ASSERT_EQ(0, conn.write_keepalive_request());
    std::ostringstream os;
    conn.on_print_stats(os, 0, 1);
    const std::string line = os.str();
    // The line starts with the host set in SetUp, and on_clear_stats resets the read count
    // afterwards.
    EXPECT_EQ(0u, line.find("host=md1:6681 fd=")) << line;
    EXPECT_NE(std::string::npos, line.find(" read=" + std::to_string(conn.get_bytes_read_count())));
    EXPECT_NE(std::string::npos, line.find(" bps(R/W)= ")) << line;
    conn.on_clear_stats(0);
    EXPECT_EQ(0u, conn.get_bytes_read_count());
}

TEST_F(FramingTest, OutputTraceMasksTheLoginToken) {
    // Debug level is needed for the socket-out trace; debugging is cleared before stop, so later
    // tests run without it.
    LogCapture cap(VORN_LOG_DEBUG);
    Logger::set_debug(DEB_SOCKET_OUT, "*");
    RT_RequestRep login;
    login.tag = 3;
    login.type = RT_Request::REQUEST_TYPE_LOGIN;
    login.service = "LOGIN";
    login.options = "KZB Linux C++ 5.2.2.3";
    // The token must reach the wire unchanged but show in the trace only as asterisks, both as
    // text and as hex.
    login.auth_token = "TOPSECRETTOKEN";
    const int r = conn.write_request(login);
    Logger::clear_debug();
    const std::string log = cap.stop();
    ASSERT_EQ(0, r);
    const std::vector<WireMsg> got = peer.read_messages(1, 3000);
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].body.find("TOPSECRETTOKEN")) << "the wire keeps it";
    EXPECT_NE(std::string::npos, log.find("wrote: ")) << log;
    EXPECT_EQ(std::string::npos, log.find("TOPSE")) << log;
    EXPECT_EQ(std::string::npos, log.find("54 4f 50 53")) << log; // "TOPS" in hex
    EXPECT_NE(std::string::npos, log.find("2a 2a 2a 2a")) << log;
}
