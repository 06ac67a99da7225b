// Memory a server can make the connection spend: what it holds unsent for a
// peer that does not read, the messages a small deflated stream (a zlib
// bomb) becomes, and the messages of a flood that a consumer falls behind,
// charged what the allocator really holds for them. Small limits are set for
// the tests; the counters checked are the connection's own.
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/md_server_peer.h"
#include "peers/sim_server.h"
#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConnectionLimits.h"
#include "vorn/private/ConnectionTimings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/sys/networking.h"

namespace {

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::control_body;
using vorn_test::MdServerPeer;
using vorn_test::PeerEncoder;
using vorn_test::response_body;
using Clock = std::chrono::steady_clock;

const size_t kQueueBound = 256 * 1024;
const size_t kUnsentBound = 256 * 1024;
// One message may be queued past the bound (the one that reached it).
const size_t kOneMessage = 8 * 1024;
// Decoded input held between reads: one decoding step and a partial message.
const size_t kHeldInput = 80 * 1024;

const int kBlocks = 40;
const int kPerBlock = 500;
const int kBombMessages = kBlocks * kPerBlock;

// Small updates in blocks of one tag each, then "END": deflated, the
// repetition shrinks the stream about a hundredfold.
std::string bomb_stream() {
    std::string s;
    for (int b = 0; b < kBlocks; ++b) {
        const std::string m = PeerEncoder::message('R', response_body(b + 1, "K", {{22, "1"}}));
        for (int i = 0; i < kPerBlock; ++i) s += m;
    }
    return s + PeerEncoder::message('R', response_body(999, "END", {}));
}

// What the application took: every bomb message once, in order, then END.
struct Taken {
    std::vector<int> tags;
    bool ended = false;
    size_t others = 0; // control events and the like

    void add(QueuedMsgs_t& msgs) {
        for (QueuedMsg& m : msgs) {
            if (std::string("END") == m->get_key()) {
                ended = true;
            } else if (std::string("K") == m->get_key()) {
                tags.push_back(m->get_tag());
            } else {
                ++others;
            }
        }
    }
    void expect_complete() const {
        ASSERT_TRUE(ended);
        ASSERT_EQ(size_t(kBombMessages), tags.size());
        for (size_t i = 0; i < tags.size(); ++i)
            ASSERT_EQ(int(i / kPerBlock) + 1, tags[i]) << "message " << i;
        EXPECT_EQ(0u, others);
    }
};

std::string keepalive_request(size_t perms_size) {
    return PeerEncoder::message('C', control_body("KA_REQ", 0, "", std::string(perms_size, 'p')));
}

void shrink_buffers(int client_fd, int server_fd) {
    const int small = 4096;
    ::setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(server_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// ---------------------------------------------------------------- what a message really holds

// A chunk split from a free one may keep the few bytes a split would leave.
const size_t kAllocatorSlack = 48;

// A block as the allocator holds it: what it reports usable, and its header.
size_t block_size(const void* p) {
    return malloc_usable_size(const_cast<void*>(p)) + 8;
}

// A text's block, unless the string holds it inside itself.
size_t text_block(const std::string& s) {
    const char* inside = reinterpret_cast<const char*>(&s);
    const bool held_inside = s.data() >= inside && s.data() < inside + sizeof s;
    return held_inside ? 0 : block_size(s.data());
}

// What a queued message holds, asked of the allocator block by block: its
// place in the queue's block, the message, its representation, the id
// block, the value buffer and the texts kept outside their strings.
size_t real_size(const RT_Message& m) {
    const RT_MessageRep& r = *m.get_rep();
    return sizeof(QueuedMsg) + block_size(&m) + block_size(&r) + block_size(r.fids) +
           block_size(r.data.data()) + text_block(r.key) + text_block(r.perms) +
           text_block(r.err_desc) + text_block(r.stale_reason) + text_block(r.m_originator_id);
}

// The two floods of a hostile server that a consumer falls behind: updates
// of one subscription, each with two field ids it has not sent before, and
// events naming one service 254 times.
struct Flood {
    const char* name;
    std::string (*body)(int tag, int i);
    bool control_events; // tag 0: they reach the control callback
};

std::string fresh_ids_update(int tag, int i) {
    const int fid = 1000 + (2 * i) % 60000;
    vorn_sim::SimMsg m;
    m.tag = tag;
    m.key = "I0";
    m.fields = {{fid, "1"}, {fid + 1, "2"}};
    return vorn_sim::encode_msg(m);
}

std::string service_named_254_times(int, int) {
    vorn_sim::SimMsg m;
    m.key = "SERVICE_ENABLE";
    for (int k = 0; k < 254; ++k) m.fields.emplace_back(FIDS::SERVICE_NAME, "ZBV1");
    return vorn_sim::encode_msg(m);
}

const Flood kFloods[] = {{"fresh field ids", &fresh_ids_update, false},
                         {"a service named 254 times", &service_named_254_times, true}};

std::string flood_stream(const Flood& flood, int tag, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += vorn_sim::frame_message('R', flood.body(tag, i));
    return s;
}

// A connection built with the small bounds these tests fill.
std::unique_ptr<ConsumerConnection> bounded_connection() {
    ConnectionLimits limits;
    limits.max_queued_bytes = kQueueBound;
    limits.max_unsent_bytes = kUnsentBound;
    set_test_connection_limits(limits);
    std::unique_ptr<ConsumerConnection> conn(new ConsumerConnection());
    reset_test_connection_limits();
    return conn;
}

// ---------------------------------------------------------------- the framing codec, driven by the
// test

class BoundsFramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn = bounded_connection();
        ASSERT_TRUE(peer.listening());
        ASSERT_EQ(0, conn->create_comm_pair());
        client_fd = peer.connect_client();
        ASSERT_GE(client_fd, 0);
        ASSERT_EQ(0, sys_so_set_blocking(client_fd, false));
        conn->start_session(client_fd);
    }

    bool readable(int timeout_ms) {
        int ev = 0;
        sys_poll1(conn->get_server_socket(), POLLIN, &ev, timeout_ms);
        return ev != 0;
    }

    MdServerPeer peer;
    std::unique_ptr<ConsumerConnection> conn;
    int client_fd = -1;
};

TEST_F(BoundsFramingTest, ZlibBombIsDecodedInStepsUpToTheBoundAndNothingIsLost) {
    const std::string stream = bomb_stream();
    const std::string wire = peer.encoder().deflated_chunks(stream);
    ASSERT_LT(wire.size() * 50, stream.size());
    ASSERT_TRUE(peer.send(wire));

    Taken taken;
    size_t most_queued = 0;
    size_t most_held = 0;
    bool woken = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!taken.ended && Clock::now() < deadline) {
        // The reader is called again and again without a take in between:
        // once the queue is at its bound it reads and decodes nothing more.
        for (int call = 0; call < 3; ++call) {
            int r = 0;
            if (conn->has_buffered_message()) {
                r = conn->decode_messages();
            } else if (!conn->input_paused() && readable(50)) {
                r = conn->read_messages();
            }
            ASSERT_EQ(0, r);
            most_queued = std::max(most_queued, conn->get_queued_bytes());
            most_held = std::max(most_held, ConsumerConnectionProbe::held_input(*conn));
        }
        if (conn->input_paused()) {
            const uint64_t read_before = conn->get_bytes_read_count();
            ASSERT_EQ(0, conn->read_messages());
            EXPECT_EQ(read_before, conn->get_bytes_read_count());
        }
        const bool was_paused = conn->input_paused();
        QueuedMsgs_t out;
        conn->get_messages(out);
        taken.add(out);
        // Taking a queue at its bound wakes the communication thread's end.
        if (was_paused && !woken)
            woken = drain_notify_sock(conn->get_thread_comm_sock()).second > 0;
    }
    taken.expect_complete();
    EXPECT_TRUE(woken);
    EXPECT_GE(most_queued, kQueueBound);               // the bound was reached...
    EXPECT_LE(most_queued, kQueueBound + kOneMessage); // ...and held
    EXPECT_LE(most_held, kHeldInput);
    EXPECT_EQ(0u, conn->get_queued_bytes());
}

TEST_F(BoundsFramingTest, DecodingBufferedInputStopsAtTheBound) {
    // The socket-free half: all the input is there at once.
    const std::string wire = peer.encoder().deflated_chunks(bomb_stream());
    ASSERT_EQ(0, conn->feed_input(wire.data(), wire.size()));
    ASSERT_EQ(0, conn->decode_messages());
    EXPECT_TRUE(conn->input_paused());
    const size_t queued = conn->get_num_messages();
    EXPECT_LT(queued, size_t(kBombMessages));
    EXPECT_LE(conn->get_queued_bytes(), kQueueBound + kOneMessage);
    // A second call adds nothing while nobody takes.
    ASSERT_EQ(0, conn->decode_messages());
    EXPECT_EQ(queued, conn->get_num_messages());

    Taken taken;
    while (!taken.ended && conn->has_buffered_message()) {
        QueuedMsgs_t out;
        conn->get_messages(out);
        taken.add(out);
        ASSERT_EQ(0, conn->decode_messages());
        EXPECT_LE(conn->get_queued_bytes(), kQueueBound + kOneMessage);
    }
    QueuedMsgs_t out;
    conn->get_messages(out);
    taken.add(out);
    taken.expect_complete();
}

TEST_F(BoundsFramingTest, FloodsAreChargedWhatTheirMessagesHoldAndFillTheBoundWithIt) {
    // Large images first: small messages decoded after them reuse their
    // representations, with the larger blocks those keep.
    std::string images;
    for (int i = 0; i < 64; ++i) {
        vorn_sim::SimMsg m;
        m.tag = 7;
        m.key = std::string(40, 'K') + std::to_string(i);
        for (int f = 0; f < 40; ++f) m.fields.emplace_back(100 + f, std::string(100, 'v'));
        images += vorn_sim::frame_message('R', vorn_sim::encode_msg(m));
    }
    for (const Flood& flood : kFloods) {
        SCOPED_TRACE(flood.name);
        const std::string wire = PeerEncoder::plain_chunks(images + flood_stream(flood, 7, 1500));
        ASSERT_EQ(0, conn->feed_input(wire.data(), wire.size()));
        int full_rounds = 0;
        for (int round = 0; conn->has_buffered_message() && round < 100; ++round) {
            ASSERT_EQ(0, conn->decode_messages());
            const size_t charged = conn->get_queued_bytes();
            const bool full = conn->input_paused();
            QueuedMsgs_t out;
            conn->get_messages(out);
            size_t real = 0;
            size_t largest = 0;
            size_t undercharged = 0;
            for (const QueuedMsg& m : out) {
                const size_t held = real_size(*m);
                undercharged += MessageQueue::footprint(m.get()) + kAllocatorSlack < held;
                real += held;
                largest = std::max(largest, held);
            }
            EXPECT_EQ(0u, undercharged) << "round " << round;
            // Charged what the allocator holds, give or take its rounding.
            EXPECT_GE(charged, real - real / 32) << "round " << round;
            EXPECT_LE(charged, real + real / 16) << "round " << round;
            if (full) {
                // The queue stopped at the bound, counted in real memory
                // (an allocator that rounds less holds a little less).
                ++full_rounds;
                EXPECT_GE(real + real / 16 + largest, kQueueBound) << "round " << round;
                EXPECT_LE(real, kQueueBound + kQueueBound / 32 + largest) << "round " << round;
            }
            out.clear();
            // A take with nothing queued: done with the round taken before.
            conn->get_messages(out);
            ASSERT_TRUE(out.empty());
        }
        EXPECT_FALSE(conn->has_buffered_message());
        EXPECT_GE(full_rounds, 2);
    }
}

TEST_F(BoundsFramingTest, PeerThatSendsKeepAlivesAndNeverReadsIsDroppedAtTheUnsentBound) {
    shrink_buffers(client_fd, peer.conn_fd());
    const std::string ka = PeerEncoder::plain_chunks(keepalive_request(60000));
    vorn_test::StderrCapture log;
    int result = 0;
    size_t most_unsent = 0;
    for (int i = 0; i < 200 && result == 0; ++i) {
        ASSERT_TRUE(peer.send(ka));
        // Everything the peer sent is read and answered (or refused).
        while (result == 0 && readable(0)) {
            result = conn->read_messages();
            most_unsent = std::max(most_unsent, conn->unsent_bytes());
        }
    }
    EXPECT_EQ(RT_E_LIMIT, result);
    EXPECT_LE(most_unsent, kUnsentBound);
    EXPECT_GT(most_unsent, kUnsentBound / 2);
    EXPECT_TRUE(log.has("RT: Write to Server e:-57"));
    EXPECT_TRUE(log.has("CC: Writing keepalive response; err:-57"));
}

// ---------------------------------------------------------------- the communication thread

// A connection whose communication thread runs on a socket connected to the
// framing peer (adopted without a login).
class BoundsThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectionTimings t;
        t.connect_retry_ms = 100;
        t.max_idle_ms = 100; // the session would end after 400 ms of silence
        t.connect_wait_ms = 2000;
        build(t);
        ASSERT_TRUE(peer.listening());
        client_fd = peer.connect_client();
        ASSERT_GE(client_fd, 0);
        ASSERT_EQ(0, sys_so_set_blocking(client_fd, false));
    }
    void TearDown() override { conn.reset(); }

    void build(const ConnectionTimings& timings) {
        set_test_connection_timings(timings);
        conn = bounded_connection();
        reset_test_connection_timings();
    }

    void open() {
        const std::string attach = std::to_string(client_fd) + "@&attach_socket&";
        ASSERT_EQ(0, conn->set_connection_info(attach.c_str()));
        RT_Message reply;
        ASSERT_EQ(0, conn->open(false, &reply));
    }
    // The next message from the thread other than its own keep-alive
    // request, which a loaded machine can cause by 100 ms of silence.
    bool next_answer(vorn_sim::SimMsg* answer) {
        for (;;) {
            const auto got = peer.read_messages(1, 10000);
            if (got.size() != 1 || !vorn_sim::decode_msg(got[0].body, answer)) return false;
            if (answer->key != "KA_REQ") return true;
        }
    }
    size_t unsent() {
        ScopedLock<Lock> guard(*conn);
        return conn->unsent_bytes();
    }

    MdServerPeer peer;
    std::unique_ptr<ConsumerConnection> conn;
    int client_fd = -1;
};

TEST_F(BoundsThreadTest, ReadingPausesAtTheBoundWithoutIdleTimeOutAndResumesOnTake) {
    const std::string wire = peer.encoder().deflated_chunks(bomb_stream());
    open();
    ASSERT_TRUE(peer.send(wire));
    ASSERT_TRUE(SimServer::wait_for([&] { return conn->input_paused(); }));
    // The push that pauses the reader publishes its bytes a moment before
    // its count.
    ASSERT_TRUE(SimServer::wait_for([&] { return conn->get_num_messages() > 0; }));
    // A loaded machine may have let the thread ask for one before the pause.
    peer.read_messages(SIZE_MAX, 0);
    const size_t queued = conn->get_num_messages();
    EXPECT_LE(conn->get_queued_bytes(), kQueueBound + kOneMessage);

    // Paused for well over the idle limit: the thread neither reads, nor
    // asks for keep-alives, nor ends the session (a "DISCONNECTED" would be
    // queued).
    const auto until = Clock::now() + std::chrono::milliseconds(1200);
    SimServer::wait_for([&] { return conn->get_num_messages() != queued || Clock::now() >= until; },
                        5000);
    EXPECT_EQ(queued, conn->get_num_messages());
    EXPECT_TRUE(conn->input_paused());
    EXPECT_TRUE(peer.read_messages(1, 0).empty()); // no keep-alive request

    // Dispatch takes; every take wakes the thread, which reads on.
    Taken taken;
    size_t most_queued = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!taken.ended && Clock::now() < deadline) {
        most_queued = std::max(most_queued, conn->get_queued_bytes());
        QueuedMsgs_t out;
        conn->get_messages(out);
        taken.add(out);
        if (out.empty()) SimServer::wait_for([&] { return conn->get_num_messages() > 0; }, 100);
    }
    taken.expect_complete();
    EXPECT_LE(most_queued, kQueueBound + kOneMessage);
    EXPECT_EQ(0, conn->close(false));
}

TEST_F(BoundsThreadTest, PeerThatNeverReadsLosesTheSessionAtTheUnsentBound) {
    vorn_test::StderrCapture log; // the dumps of the refused answers
    shrink_buffers(client_fd, peer.conn_fd());
    open();
    const std::string ka = PeerEncoder::plain_chunks(keepalive_request(60000));
    size_t most_unsent = 0;
    // The peer sends until its writes fail: the client closed the session.
    for (int i = 0; i < 200; ++i) {
        most_unsent = std::max(most_unsent, unsent());
        if (!peer.send(ka)) break;
    }
    std::unique_ptr<RT_Message> event;
    ASSERT_TRUE(SimServer::wait_for([&] {
        QueuedMsgs_t out;
        conn->get_messages(out);
        for (QueuedMsg& m : out)
            if (std::string("DISCONNECTED") == m->get_key()) event.reset(m.release());
        return event != nullptr;
    }));
    EXPECT_EQ(RT_E_LIMIT, event->get_error());
    EXPECT_LE(most_unsent, kUnsentBound);
    EXPECT_EQ(0, conn->close(false));
}

TEST_F(BoundsThreadTest, PeerThatReadsGetsEveryAnswerThoughTheyExceedTheBoundTogether) {
    open();
    const int n = 8; // about 480 KB of answers, one at a time
    const std::string ka = PeerEncoder::plain_chunks(keepalive_request(60000));
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(peer.send(ka));
        vorn_sim::SimMsg answer;
        ASSERT_TRUE(next_answer(&answer)) << i;
        EXPECT_EQ("KA_RESP", answer.key);
        EXPECT_EQ(60000u, answer.permissions.size());
    }
    EXPECT_TRUE(peer.decoder_ok());
    EXPECT_EQ(0u, conn->get_num_messages()); // no "DISCONNECTED"
    EXPECT_EQ(0, conn->close(false));
}

// ---------------------------------------------------------------- a consumer behind a flood

// A consumer whose connection has the small queue bound, on the simulated
// server, subscribed to I0 (a flood's updates come with its server tag).
class BoundsConsumerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, 1);
        server.start();
        ConnectionLimits limits;
        limits.max_queued_bytes = kQueueBound;
        set_test_connection_limits(limits);
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        reset_test_connection_limits();
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        consumer->set_connection_ctrl_cb(&vorn_test::CtrlLog::cb, &ctrl, nullptr);
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, "2.5", "gcc9a_x86_linux64"));
        int tag = 0;
        ASSERT_EQ(RT_NO_ERROR,
                  consumer->request(RT_Request("ZBV1", "I0"), &vorn_test::MsgLog::cb, &log, &tag));
        ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
        server_tag = RT_ConsumerProbe::server_tag_of(*consumer, tag);
    }
    void TearDown() override { consumer.reset(); }

    bool pump(const std::function<bool()>& pred) {
        return vorn_test::pump_until(*consumer, pred, 60000);
    }
    ConsumerConnection& connection() { return RT_ConsumerProbe::connection(*consumer); }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    vorn_test::CtrlLog ctrl;
    vorn_test::MsgLog log;
    int server_tag = 0;
};

TEST_F(BoundsConsumerTest, AConsumerBehindAFloodHoldsNoMoreThanTheBoundInMessages) {
    vorn_test::StderrCapture quiet; // the record refuses its 255th field id
    for (const Flood& flood : kFloods) {
        SCOPED_TRACE(flood.name);
        // About four bounds of messages, counted in what they hold.
        std::unique_ptr<RT_Message> sample(new RT_Message);
        const std::string first = flood.body(server_tag, 0);
        ASSERT_EQ(RT_NO_ERROR, sample->deserialize(first.data(), unsigned(first.size())));
        const int count = int(4 * kQueueBound / MessageQueue::footprint(sample.get()));

        // Messages the connection decoded from the flood and dispatch has not
        // handled yet: those queued and those of the batch in its hands.
        ConsumerConnection& conn = connection();
        const uint64_t taken_before = conn.msg_count();
        int handled = 0;
        auto unhandled = [&] {
            const uint64_t decoded = conn.msg_count() - taken_before + conn.get_num_messages();
            return size_t(decoded) - size_t(handled);
        };
        size_t most_held = 0;
        // The application is slow: each message waits until the reader has
        // stopped at the bound, or has read the whole flood. Held messages
        // are counted at what a fresh one of the flood holds.
        const size_t one_message = real_size(*sample);
        auto on_message = [&] {
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (!conn.input_paused() && unhandled() < size_t(count - handled) &&
                   Clock::now() < until)
                std::this_thread::yield();
            most_held = std::max(most_held, unhandled() * one_message);
            ++handled;
        };
        if (flood.control_events) {
            ctrl.action = [&](bool, const RT_Message* m) {
                if (std::string("SERVICE_ENABLE") == m->get_key()) on_message();
            };
        } else {
            log.action = [&](int, const RT_Message*, const RT_Record*) { on_message(); };
        }
        server.send_raw(PeerEncoder::plain_chunks(flood_stream(flood, server_tag, count)));
        ASSERT_TRUE(pump([&] { return handled == count; })) << handled << " of " << count;
        ctrl.action = nullptr;
        log.action = nullptr;

        // The queue and the batch dispatch works through share the bound.
        EXPECT_LE(most_held, kQueueBound + kQueueBound / 16 + one_message);
        EXPECT_GE(most_held, kQueueBound / 2); // the flood did fill it
    }
}

} // namespace
