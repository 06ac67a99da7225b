// A consumer used from two application threads against the simulated
// server: a disconnect on one thread while dispatch(-1) waits on another,
// round after round and pinned to one and to two processors, and requests
// and cancels on one thread while another dispatches.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/sanitized.h"
#include "vorn/detail/RT_Request.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::MsgLog;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";

using vorn_test::kSanitized;

// Pins the calling thread, and the threads it starts afterwards, to the
// first n processors it may use; the old mask comes back at the end.
class Pinned {
public:
    explicit Pinned(int n) {
        sched_getaffinity(0, sizeof m_old, &m_old);
        CPU_ZERO(&m_new);
        for (int cpu = 0; cpu < CPU_SETSIZE && m_count < n; ++cpu) {
            if (!CPU_ISSET(cpu, &m_old)) continue;
            CPU_SET(cpu, &m_new);
            ++m_count;
        }
        if (m_count == n) m_pinned = sched_setaffinity(0, sizeof m_new, &m_new) == 0;
    }
    ~Pinned() {
        if (m_pinned) sched_setaffinity(0, sizeof m_old, &m_old);
    }
    bool ok() const { return m_pinned; }

private:
    cpu_set_t m_old;
    cpu_set_t m_new;
    int m_count = 0;
    bool m_pinned = false;
};

// Wake-up bytes written and not yet read: those the dispatch's end holds,
// and those the waking end has not sent yet (a small write may wait there for
// the acknowledgement of the one before).
int wakeups_pending(RT_Consumer& c, sys_socket_t dispatch_end) {
    int held = 0;
    int unsent = 0;
    if (::ioctl(dispatch_end, FIONREAD, &held) != 0) return -1;
    if (::ioctl(RT_ConsumerProbe::waking_end(c), SIOCOUTQNSD, &unsent) != 0) return -1;
    return held + unsent;
}

class ConsumerThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A server slowed by a sanitizer may stay silent for a while under a
        // storm of requests: no idle time-out within a test's time.
        ConnectionTimings t = vorn_test::short_timings();
        t.max_idle_ms = 10000;
        set_test_connection_timings(t);
    }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, 2);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
    }
    void TearDown() override { consumer.reset(); }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
};

// ---------------------------------------------------------------- disconnect while dispatch waits

struct WakeupCase {
    int cpus;
    bool keep_registrations;
};

std::ostream& operator<<(std::ostream& os, const WakeupCase& c) {
    return os << c.cpus << " cpu, keep_registrations " << c.keep_registrations;
}

class DisconnectWakesDispatch : public ConsumerThreads,
                                public ::testing::WithParamInterface<WakeupCase> {};

// Each round: connect, dispatch(-1) here, and on another thread a
// disconnect 0 to 2 ms after that dispatch began to wait. The dispatch must
// come back with RT_E_NO_CONN every time; a lost wake-up hangs the round.
// A round that keeps its registrations is woken by the DISCONNECTED it
// queues as well, so the wake-ups are counted before the dispatch takes them.
TEST_P(DisconnectWakesDispatch, EveryRound) {
    const WakeupCase c = GetParam();
    Pinned pin(c.cpus);
    if (!pin.ok()) GTEST_SKIP() << "fewer than " << c.cpus << " processors";
    const int rounds = kSanitized ? 200 : 300;
    MsgLog log;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
        int tag = 0;
        consumer->request(RT_Request("ZBV1", "I0"), &MsgLog::cb, &log, &tag);
        // Take the image first, so that the next dispatch has nothing but the wait.
        ASSERT_TRUE(vorn_test::pump_until(*consumer, [&] { return !log.all.empty(); }));
        log.all.clear();
        const int delay_ms = round % 3;
        sys_socket_t fd = SYS_INVALID_SOCKET;
        ASSERT_EQ(RT_NO_ERROR, consumer->get_notify_socket(&fd));
        std::atomic<bool> returned{false};
        std::atomic<bool> hung{false};
        int owed = 0;
        int pending = 0;
        std::thread other([&] {
            vorn_test::act_once_dispatch_waits(
                consumer.get(), [] {}, 30000, [&] { return returned.load(); });
            // The delay is what the rounds vary: where in the wait the disconnect lands.
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            // Under the consumer's lock a woken dispatch cannot take its
            // wake-ups yet. A waiting dispatch is owed the disconnect's own,
            // whatever else wakes it (the DISCONNECTED a round that keeps its
            // registrations queues).
            consumer->lock();
            const bool waiting = RT_ConsumerProbe::dispatch_waiting(*consumer);
            consumer->disconnect(c.keep_registrations);
            if (waiting) {
                owed = 1 + (consumer->message_queue_size() > 0 ? 1 : 0);
                SimServer::wait_for(
                    [&] { return (pending = wakeups_pending(*consumer, fd)) >= owed; });
            }
            consumer->unlock();
            // A dispatch still waiting long after is hung: count it, wake it.
            if (!SimServer::wait_for([&] { return returned.load(); }, 10000)) {
                hung = true;
                RT_ConsumerProbe::wake_dispatch(*consumer);
            }
        });
        rt_errno rc = RT_NO_ERROR;
        int calls = 0;
        for (; rc == RT_NO_ERROR; ++calls) rc = consumer->dispatch(-1);
        returned = true;
        other.join();
        ASSERT_FALSE(hung) << "dispatch(-1) missed the wake-up of the disconnect";
        ASSERT_GE(pending, owed) << "the disconnect's own wake-up is missing";
        // A wake-up left over from the round before may end the first wait
        // early; the disconnect then finds no dispatch waiting, and the next
        // one meets a closed consumer.
        if (calls == 1 || rc != RT_E_SHUTDOWN) {
            ASSERT_EQ(RT_E_NO_CONN, rc);
        }
        consumer->disconnect(false);
    }
}

INSTANTIATE_TEST_SUITE_P(, DisconnectWakesDispatch,
                         ::testing::Values(WakeupCase{1, false}, WakeupCase{1, true},
                                           WakeupCase{2, false}, WakeupCase{2, true}),
                         [](const ::testing::TestParamInfo<WakeupCase>& info) {
                             return std::to_string(info.param.cpus) + "Cpu" +
                                    (info.param.keep_registrations ? "KeepRegistrations"
                                                                   : "DropRegistrations");
                         });

// ---------------------------------------------------------------- requests and cancels

// One thread subscribes and cancels as fast as it can while another
// dispatches what the server answers. A subscription may see its image
// before its cancel, nothing after it; the consumer ends without a
// subscription and still serves a new one.
TEST_F(ConsumerThreads, RequestAndCancelStormWhileAnotherThreadDispatches) {
    const int rounds = kSanitized ? 50000 : 100000;
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    // Both guarded by the consumer lock, which every callback runs under.
    std::unordered_set<int> cancelled;
    size_t after_cancel = 0;
    log.action = [&](int tag, const RT_Message*, const RT_Record*) {
        after_cancel += cancelled.count(tag);
    };
    std::atomic<bool> done{false};
    std::thread storm([&] {
        for (int i = 0; i < rounds; ++i) {
            int tag = 0;
            consumer->request(RT_Request("ZBV1", i % 2 ? "I0" : "I1"), &MsgLog::cb, &log, &tag);
            consumer->lock();
            consumer->cancel(tag, nullptr);
            cancelled.insert(tag);
            consumer->unlock();
        }
        done = true;
    });
    while (!done) consumer->dispatch(10);
    storm.join();
    EXPECT_EQ(0u, consumer->num_tags(nullptr));
    int tag = 0;
    ASSERT_EQ(RT_NO_ERROR, consumer->request(RT_Request("ZBV1", "I0"), &MsgLog::cb, &log, &tag));
    ASSERT_TRUE(vorn_test::pump_until(
        *consumer,
        [&] { return !log.all.empty() && log.all.back().tag == tag && log.all.back().image; },
        60000));
    EXPECT_EQ(0u, after_cancel);
}

} // namespace
