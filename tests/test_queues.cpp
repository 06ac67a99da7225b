/*
 * Exercises the two queues that a consumer connection shares between the application and its
 * communication thread, and the socket pair each side uses to wake the other. It covers the
 * owned-message wrapper and its list type, the message queue's bulk push and pop with summed ages,
 * the request queue, and control-message construction. The fixture creates the wake-up pair and
 * keeps both ends, so each test can count the bytes waiting at either end after a call. The
 * recurring rule is one wake-up byte, and one notify call, only when a queue goes from empty to
 * non-empty. The last test runs both sides on two threads to show that no wake-up or message is
 * lost under contention.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/consumer_probe.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/monotonic_clock.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"

using namespace ZBV;

namespace {

// Ownership of the returned message passes to the caller, normally a QueuedMsg that deletes it.
RT_Message* keyed(const char* key) {
    RT_Message* m = new RT_Message();
    m->set_key(key);
    return m;
}

// Bytes waiting at one end of the wake-up pair: (sum, count).
std::pair<size_t, size_t> pending(sys_socket_t end) {
    // The poll result is ignored: on an end with nothing waiting this just costs the 200 ms
    // timeout before draining finds (0, 0).
    int ev = 0;
    sys_poll1(end, POLLIN, &ev, 200); // the byte may still be on its way
    // The pair reads as (sum of byte values, number of bytes), so (0, 1) is a single zero byte and
    // (1, 1) a single byte of value 1.
    return drain_notify_sock(end);
}

class QueueTest : public ::testing::Test {
protected:
    // create_comm_pair must succeed before either end is fetched; app_end is what the application
    // polls, thread_end what the communication thread polls.
    void SetUp() override {
        ASSERT_EQ(0, conn.create_comm_pair());
        app_end = conn.getFD();
        thread_end = conn.get_thread_comm_sock();
        ASSERT_NE(SYS_INVALID_SOCKET, app_end);
    }
    // Notify callback that counts its own calls through the int its closure points at.
    static void count_calls(void* closure) { ++*static_cast<int*>(closure); }

    // A fresh connection per test, so queues, counters and the notify function all start empty.
    ConsumerConnection conn;
    sys_socket_t app_end = SYS_INVALID_SOCKET;
    sys_socket_t thread_end = SYS_INVALID_SOCKET;
};

} // namespace

// ---------------------------------------------------------------- QueuedMsg

TEST(QueuedMsgTest, MoveTransfersOwnershipAndReleaseEmpties) {
    // A QueuedMsg owns its message together with the time it was stamped with.
    QueuedMsg a(keyed("A"), clock_type::current());
    RT_Message* raw = a.get();
    QueuedMsg b(std::move(a));
    EXPECT_EQ(nullptr, a.get());
    EXPECT_EQ(raw, b.get());
    // An emptied QueuedMsg reports age -1.0 rather than a time.
    EXPECT_EQ(-1.0, a.age(clock_type::current()));
    EXPECT_GE(b.age(clock_type::current()), 0.0);
    // release hands the pointer back and empties b, so the test now owns the message and must
    // delete it.
    RT_Message* released = b.release();
    EXPECT_EQ(raw, released);
    EXPECT_EQ(-1.0, b.age(clock_type::current()));
    delete released;
}

// The keys of a list, in order ("-" for an empty element).
std::string keys_of(const QueuedMsgs_t& l) {
    std::string keys;
    // One character per element, since list_of gives every message a one-character key.
    for (const QueuedMsg& m : l) keys += m.get() ? m->get_key() : "-";
    return keys;
}

QueuedMsgs_t list_of(const std::string& keys) {
    QueuedMsgs_t l;
    // Each character becomes one message keyed by it, all stamped now.
    for (char k : keys) l.push_back(QueuedMsg(keyed(std::string(1, k).c_str()), monotonic_stamp()));
    return l;
}

// Splicing in front of what is left after taking from the front, into the
// slots already taken or not, and behind; the source is left empty.
TEST(QueuedMsgsTest, SpliceKeepsOrderWhereverItGoes) {
    // Each case: start keys, how many to take from the front, keys to splice, where to splice, and
    // the expected keys.
    struct Case {
        const char* list;
        int taken;
        const char* other;
        bool front;
        const char* expected;
    } cases[] = {
        {"ABCD", 2, "xy", true, "xyCD"},    // into the taken slots
        {"ABCD", 1, "xyz", true, "xyzBCD"}, // more than were taken
        {"ABCD", 0, "x", true, "xABCD"},    {"ABCD", 1, "xy", false, "BCDxy"},
        {"", 0, "xy", false, "xy"},         {"", 0, "xy", true, "xy"},
        {"AB", 0, "", true, "AB"},
    };
    for (const Case& c : cases) {
        QueuedMsgs_t l = list_of(c.list);
        // Each taken message moves into a local that deletes it at the end of the iteration,
        // leaving an empty front slot that pop_front removes.
        for (int i = 0; i < c.taken; ++i) {
            QueuedMsg first(std::move(l.front()));
            l.pop_front();
        }
        QueuedMsgs_t other = list_of(c.other);
        // For example "ABCD" with two taken leaves "CD", and "xy" spliced at begin() gives "xyCD".
        l.splice(c.front ? l.begin() : l.end(), other);
        EXPECT_EQ(c.expected, keys_of(l)) << c.list << " " << c.taken << " " << c.other;
        EXPECT_TRUE(other.empty());
        EXPECT_EQ(std::string(c.expected).size(), l.size());
    }
}

TEST(QueuedMsgsTest, EraseIfKeepsTheOthersInOrderAndPopFrontEmpties) {
    QueuedMsgs_t l = list_of("AbCdE");
    l.pop_front(); // deletes A
    // "AbCdE" less its front is "bCdE"; removing the lowercase keys leaves "CE".
    l.erase_if(
        [](const QueuedMsg& m) { return std::islower(static_cast<unsigned char>(*m->get_key())); });
    EXPECT_EQ("CE", keys_of(l));
    // Popping the last two must leave a list that is empty and still usable for a later push.
    l.pop_front();
    l.pop_front();
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(0u, l.size());
    l.push_back(QueuedMsg(keyed("F"), monotonic_stamp()));
    EXPECT_EQ("F", keys_of(l));
}

TEST(MessageQueueTest, PushAllAndPopAllMoveWholeLists) {
    MessageQueue q;
    QueuedMsgs_t in;
    for (const char* k : {"A", "B", "C"}) in.push_back(QueuedMsg(keyed(k), monotonic_stamp()));
    // push_all moves the whole list and returns how many are now queued: 3 here, then 4 after one
    // more.
    EXPECT_EQ(3u, q.push_all(in, 3));
    EXPECT_TRUE(in.empty());
    in.push_back(QueuedMsg(keyed("D"), monotonic_stamp()));
    EXPECT_EQ(4u, q.push_all(in, 1));
    QueuedMsgs_t out;
    out.push_back(QueuedMsg(keyed("first"), monotonic_stamp()));
    // pop_all appends behind what out already holds and returns the count taken with the summed
    // age, hence "first" ahead of "ABCD".
    const std::pair<size_t, double> taken = q.pop_all(out);
    EXPECT_EQ(4u, taken.first);
    EXPECT_GE(taken.second, 0.0);
    EXPECT_TRUE(q.empty());
    ASSERT_EQ(5u, out.size());
    std::string keys;
    for (const QueuedMsg& m : out) keys += m->get_key();
    EXPECT_EQ("firstABCD", keys);
}

// Waiting costs no processor time: ages must follow the clock, not the
// process's processor time, which would leave them near zero here.
TEST(MessageQueueTest, AgesCountTimeSpentWaiting) {
    MessageQueue q;
    QueuedMsgs_t in;
    in.push_back(QueuedMsg(keyed("A"), monotonic_stamp()));
    in.push_back(QueuedMsg(keyed("B"), monotonic_stamp()));
    q.push_all(in, 2);
    const std::chrono::milliseconds wait(30);
    std::this_thread::sleep_for(wait); // the time under test, not a wait for an event
    QueuedMsgs_t out;
    const std::pair<size_t, double> taken = q.pop_all(out);
    EXPECT_EQ(2u, taken.first);
    // Two messages that each waited at least 30 ms give a sum of at least 60000 microseconds; the
    // upper bound allows 60 s per message.
    EXPECT_GE(taken.second, 2 * 30000.0);
    EXPECT_LT(taken.second, 2 * 60e6) << "microseconds, not nanoseconds";
}

TEST_F(QueueTest, ControlMessagesAreStampedWithTheSameClock) {
    const clock_type before = monotonic_stamp();
    conn.post_control_msg(ConsumerConnection::make_control_msg("CONNECTED", RT_NO_ERROR, nullptr));
    QueuedMsgs_t out;
    conn.get_messages(out);
    ASSERT_EQ(1u, out.size());
    // The enqueue time and monotonic_stamp() must share clock and units for this difference to
    // land between 0 and 60 s in microseconds.
    const double since = out.front().enqueue_time() - before;
    EXPECT_GE(since, 0.0);
    EXPECT_LT(since, 60e6);
}

// ---------------------------------------------------------------- requests

TEST_F(QueueTest, OneWakeUpBytePerEmptyToNonEmptyTransition) {
    // The same request is queued through a raw pointer and as a shared copy, then a cancel is
    // queued, giving three entries.
    RT_RequestRep req;
    req.key = "K1";
    conn.add_request(&req);
    conn.add_request(std::make_shared<RT_RequestRep>(req));
    conn.add_cancel(42);
    // Only the first add found the request list empty, so the thread end holds exactly one zero
    // byte for all three.
    EXPECT_EQ(std::make_pair(size_t(0), size_t(1)), pending(thread_end));

    // The probe takes every queued request at once and leaves the list empty.
    RequestList_t taken = ConsumerConnectionProbe::take_requests(conn);
    ASSERT_EQ(3u, taken.size());
    EXPECT_EQ("K1", taken.front()->key);
    // add_cancel builds a cancel request carrying the given tag and an unknown symbol type.
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, taken.back()->type);
    EXPECT_EQ(42, taken.back()->tag);
    EXPECT_EQ(RT_Request::SYMBOL_TYPE_UNKNOWN, taken.back()->symbol_type);

    conn.add_request(&req); // empty again: a new byte
    EXPECT_EQ(std::make_pair(size_t(0), size_t(1)), pending(thread_end));
}

TEST_F(QueueTest, AddRequestsMovesTheWholeListAndWakesEvenWhenEmpty) {
    std::list<std::shared_ptr<RT_RequestRep>> batch;
    // Even an empty batch writes a wake-up byte.
    conn.add_requests(batch);
    EXPECT_EQ(size_t(1), pending(thread_end).second);
    for (int i = 0; i < 3; ++i) {
        batch.push_back(std::make_shared<RT_RequestRep>());
        batch.back()->tag = i;
    }
    const RT_RequestRep* first = batch.front().get();
    // The batch is moved in whole, so the caller's list is empty afterwards.
    conn.add_requests(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(size_t(1), pending(thread_end).second);
    RequestList_t taken = ConsumerConnectionProbe::take_requests(conn);
    ASSERT_EQ(3u, taken.size());
    EXPECT_EQ(first, taken.front().get()) << "shared, not copied";
    EXPECT_EQ(2, taken.back()->tag);
}

// ---------------------------------------------------------------- messages

TEST_F(QueueTest, TenMessagesWakeOnceAndCallNotifyOnce) {
    int calls = 0;
    // set_notify_function returns the function it replaces, null on a new connection; its last
    // argument, when non-null, receives the old closure.
    EXPECT_EQ(nullptr,
              conn.set_notify_function(&QueueTest::count_calls, &calls, nullptr, nullptr, nullptr));
    // Ten posts but only the first meets an empty queue, so one callback and one byte of value 1
    // on the application end.
    for (int i = 0; i < 10; ++i)
        conn.post_control_msg(
            ConsumerConnection::make_control_msg("CONNECTED", RT_NO_ERROR, nullptr));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(10u, conn.get_num_messages());
    EXPECT_EQ(std::make_pair(size_t(1), size_t(1)), pending(app_end));

    QueuedMsgs_t out;
    // get_messages takes everything queued; msg_count is the running total handed out and
    // avg_msg_age is updated from the taken batch.
    conn.get_messages(out);
    EXPECT_EQ(10u, out.size());
    EXPECT_EQ(10u, conn.msg_count());
    EXPECT_GE(conn.avg_msg_age(), 0.0);

    // Empty queue: nothing changes.
    const double avg = conn.avg_msg_age();
    // Taking from an empty queue must leave both the count and the average age unchanged.
    conn.get_messages(out);
    EXPECT_EQ(10u, conn.msg_count());
    EXPECT_EQ(avg, conn.avg_msg_age());

    // The next push after taking wakes again.
    conn.post_control_msg(ConsumerConnection::make_control_msg("X", RT_NO_ERROR, nullptr));
    EXPECT_EQ(2, calls);
    void* old = nullptr;
    EXPECT_EQ(&QueueTest::count_calls,
              conn.set_notify_function(nullptr, nullptr, nullptr, nullptr, &old));
    EXPECT_EQ(&calls, old);
}

TEST_F(QueueTest, ClearQueueLeavesThePendingByte) {
    conn.post_control_msg(ConsumerConnection::make_control_msg("A", RT_NO_ERROR, nullptr));
    // clear_queue drops the queued messages but not the byte already sent, so the application may
    // wake and then find nothing.
    conn.clear_queue();
    EXPECT_EQ(0u, conn.get_num_messages());
    EXPECT_EQ(size_t(1), pending(app_end).second);
    QueuedMsgs_t out;
    conn.get_messages(out);
    EXPECT_TRUE(out.empty());
}

TEST_F(QueueTest, ControlMessagesCarryErrorOnlyWhenNonZero) {
    // With RT_NO_ERROR the message carries tag 0, the key and no error; the supplied text is not
    // kept as an error description.
    std::unique_ptr<RT_Message> plain(ConsumerConnection::make_control_msg(
        "RECONNECTING", RT_NO_ERROR, "Reconnecting to server"));
    EXPECT_EQ(0, plain->get_tag());
    EXPECT_STREQ("RECONNECTING", plain->get_key());
    EXPECT_EQ(RT_NO_ERROR, plain->get_error());
    EXPECT_FALSE(plain->is_error());
    EXPECT_STREQ("", plain->get_error_description());

    // With a non-zero code the message is an error and carries the text as its description.
    std::unique_ptr<RT_Message> err(ConsumerConnection::make_control_msg(
        "DISCONNECTED", static_cast<rt_errno>(110), "Idle Connection Timeout"));
    EXPECT_EQ(110, static_cast<int>(err->get_error()));
    EXPECT_TRUE(err->is_error());
    EXPECT_STREQ("Idle Connection Timeout", err->get_error_description());
}

TEST(WakeUpPair, DrainReturnsSumAndCountAndStopsAtClosedPeer) {
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    // Both ends of a connected socket pair are needed: a writes, b is drained.
    ASSERT_EQ(0, sys_tcp_pipe_open(&a, &b, false));
    // Each call sends one byte of the given value, so three bytes summing to 3 + 4 + 250 = 257.
    send_notify(a, 3);
    send_notify(a, 4);
    send_notify(a, 250);
    int ev = 0;
    sys_poll1(b, POLLIN, &ev, 1000);
    // The writer closes before draining, so the drain must stop at the closed peer instead of
    // waiting or looping.
    sys_close_socket(a);
    std::pair<size_t, size_t> got(0, 0);
    // The bytes may arrive in more than one piece, so up to 20 rounds of a 100 ms poll and drain
    // accumulate them until all three are counted.
    for (int i = 0; i < 20 && got.second < 3; ++i) {
        sys_poll1(b, POLLIN, &ev, 100);
        const std::pair<size_t, size_t> more = drain_notify_sock(b);
        got.first += more.first;
        got.second += more.second;
    }
    EXPECT_EQ(std::make_pair(size_t(257), size_t(3)), got);
    sys_close_socket(b);
}

// The two sides at once: a communication thread pushes messages and takes
// requests while the application adds requests and takes messages, each
// side waiting only for its wake-up byte. A lost wake-up shows as a wait
// that times out; every message must arrive once and in order.
TEST_F(QueueTest, BothSidesConcurrentlyLoseNoWakeUpAndNoMessage) {
    const int kMessages = 2000;
    const int kRequests = 500;
    // Atomic because the callback runs on the communication thread while the main thread reads it
    // at the end.
    std::atomic<int> notified(0);
    conn.set_notify_function([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &notified,
                             nullptr, nullptr, nullptr);

    std::atomic<int> requests_seen(0);
    std::atomic<bool> thread_timed_out(false);
    std::thread comm([&] {
        int next_tag = 0;
        bool in_order = true;
        const auto take_requests = [&] {
            drain_notify_sock(thread_end); // empty the end first, then take all
            for (const auto& r : ConsumerConnectionProbe::take_requests(conn)) {
                // Cancels are queued with tags 0, 1, 2, ..., so each taken request must carry the
                // next tag.
                in_order = in_order && r->tag == next_tag;
                ++next_tag;
            }
        };
        // After each post a poll with zero timeout checks for a request byte without blocking the
        // stream of messages.
        for (int i = 0; i < kMessages; ++i) {
            conn.post_control_msg(ConsumerConnection::make_control_msg(std::to_string(i).c_str(),
                                                                       RT_NO_ERROR, nullptr));
            int ev = 0;
            sys_poll1(thread_end, POLLIN, &ev, 0);
            if (ev) take_requests();
        }
        // Once every message is posted, the thread waits up to 5 s per wake-up until all 500 tags
        // are seen; a wait that times out means a lost request wake-up.
        while (next_tag < kRequests) {
            int ev = 0;
            sys_poll1(thread_end, POLLIN, &ev, 5000);
            if (!ev) {
                thread_timed_out = true;
                break;
            }
            take_requests();
        }
        // -1 records an out-of-order tag; otherwise the number of requests taken.
        requests_seen = in_order ? next_tag : -1;
    });

    int expected = 0;
    int added = 0;
    bool app_timed_out = false;
    while (expected < kMessages) {
        // One cancel per loop while any remain, tagged with the running count.
        if (added < kRequests) conn.add_cancel(added++);
        int ev = 0;
        // Zero timeout while requests are still being added, so the loop keeps adding; 5 s once
        // all are added.
        sys_poll1(conn.getFD(), POLLIN, &ev, added < kRequests ? 0 : 5000);
        if (!ev) {
            // No byte yet is expected while still adding; only a 5 s wait with nothing to add
            // counts as a lost wake-up.
            if (added < kRequests) continue;
            app_timed_out = true;
            break;
        }
        conn.drain_notify(); // empty the end first, then take all
        QueuedMsgs_t out;
        conn.get_messages(out);
        for (QueuedMsg& m : out) {
            // Messages are keyed 0, 1, 2, ..., so each one taken must carry the next number.
            if (std::to_string(expected) != m->get_key())
                ADD_FAILURE() << "message " << m->get_key() << " where " << expected << " was due";
            ++expected;
        }
    }
    while (added < kRequests) conn.add_cancel(added++);
    comm.join();

    EXPECT_FALSE(app_timed_out) << "lost wake-up after " << expected << " messages";
    EXPECT_FALSE(thread_timed_out) << "lost request wake-up";
    EXPECT_EQ(kMessages, expected);
    EXPECT_EQ(kRequests, requests_seen.load());
    EXPECT_EQ(static_cast<uint64_t>(kMessages), conn.msg_count());
    // The callback fires once per empty-to-non-empty transition: at least once, at most once per
    // message.
    EXPECT_GE(notified.load(), 1);
    EXPECT_LE(notified.load(), kMessages);
    EXPECT_EQ(0u, conn.get_num_messages());
}
