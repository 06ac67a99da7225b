// A consumer used from two application threads against the simulated
// server: a disconnect on one thread while dispatch(-1) waits on another,
// round after round and pinned to one and to two processors, requests and
// cancels on one thread while another dispatches, and connect while the
// communication thread it started is busy with the connection lock held.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/sanitized.h"
#include "vorn/HttpClient2.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConnectSeam.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_sim::SimTokenService;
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

// ---------------------------------------------------------------- connect and a busy thread

// What the communication thread is busy with, holding the connection lock,
// when connect goes on after starting it.
enum class Busy {
    TokenRequest,   // the login's HTTPS request to a token service that never answers
    ThreadStartHook // the application's thread-start hook, held until the test lets it go
};

struct BusyCase {
    const char* name;
    Busy busy;
    bool async;
};

std::ostream& operator<<(std::ostream& os, const BusyCase& c) {
    return os << c.name;
}

// The thread-start hook. Its bound only ends a test that never lets it go.
class StartHook {
public:
    static void run(void* self) {
        StartHook* h = static_cast<StartHook*>(self);
        std::unique_lock<std::mutex> lock(h->m_mutex);
        h->m_entered = true;
        h->m_cv.wait_for(lock, std::chrono::seconds(120), [h] { return h->m_released; });
        h->m_returned = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    bool entered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    bool returned() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_returned;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_released = false;
    bool m_returned = false;
};

class ConnectWhileTheThreadIsBusy : public ::testing::TestWithParam<BusyCase> {
protected:
    void SetUp() override {
        ConnectionTimings t = vorn_test::short_timings();
        t.connect_wait_ms = 60000; // the login's request ends only when disconnect aborts it
        set_test_connection_timings(t);
        HttpClient2::set_default_ca_file(SimTokenService::ca_file());
    }
    void TearDown() override {
        reset_test_after_thread_start();
        HttpClient2::set_default_ca_file("");
        reset_test_connection_timings();
    }
};

// The seam holds connect, right after it started the communication thread,
// until that thread is busy with the lock held. connect, and a call another
// thread made meanwhile, must then return while the thread is still at it:
// the request still open at the token service, the hook not yet returned.
// Far below the request's own time-out, a connect that waits for the thread
// fails here instead of hanging for a minute.
TEST_P(ConnectWhileTheThreadIsBusy, ConnectAndOtherCallsReturnWhileItIsAtIt) {
    const int kReturnMs = 20000;
    const BusyCase c = GetParam();
    SimTokenService tokens;
    tokens.never_answer(true);
    SimServer server;
    vorn_test::populate(server, 1);
    if (c.busy == Busy::TokenRequest) server.attach_token_service(&tokens);
    server.start();
    RT_Consumer consumer("/nonexistent/zbvrt.cfg");
    ASSERT_EQ(RT_NO_ERROR, consumer.set_connection_info(vorn_test::target_of(server).c_str()));
    StartHook hook;
    if (c.busy == Busy::ThreadStartHook)
        consumer.set_notify_function(nullptr, &hook, &StartHook::run, nullptr, nullptr);
    const auto busy = [&] {
        return c.busy == Busy::TokenRequest ? tokens.request_count() == 1 : hook.entered();
    };
    const auto still_busy = [&] {
        return c.busy == Busy::TokenRequest
                   ? tokens.request_count() == 1 && tokens.open_connections() == 1
                   : !hook.returned();
    };

    std::atomic<bool> thread_busy{false};
    std::atomic<bool> held{false};
    std::atomic<bool> other_returned{false};
    unsigned int tags = 1;
    std::thread other;
    set_test_after_thread_start([&] {
        thread_busy = SimServer::wait_for(busy, 30000);
        // Made while connect holds the consumer.
        other = std::thread([&] {
            tags = consumer.num_tags(nullptr);
            other_returned = true;
        });
        held = true;
    });
    rt_errno rc = RT_E_UNKNOWN;
    std::atomic<bool> returned{false};
    std::thread connecting([&] {
        rc = consumer.connect(c.async, kVersion, kPlatform);
        returned = true;
    });
    // The bound counts from the end of the hold, however long the thread
    // took to get busy.
    SimServer::wait_for([&] { return held.load(); }, 60000);
    const bool connect_back = SimServer::wait_for([&] { return returned.load(); }, kReturnMs);
    const bool busy_after = still_busy();
    const bool other_back =
        connect_back && SimServer::wait_for([&] { return other_returned.load(); }, kReturnMs);
    sys_socket_t notify = SYS_INVALID_SOCKET;
    const rt_errno notify_rc = connect_back ? consumer.get_notify_socket(&notify) : RT_E_UNKNOWN;

    // Lets the thread go: disconnect aborts the login's request first.
    hook.release();
    EXPECT_EQ(RT_NO_ERROR, consumer.disconnect(false));
    connecting.join();
    if (other.joinable()) other.join();
    ASSERT_TRUE(thread_busy) << "the communication thread never got busy";
    EXPECT_TRUE(busy_after) << "connect returned once the thread was through";
    EXPECT_EQ(RT_NO_ERROR, rc);
    ASSERT_TRUE(connect_back) << "connect waited for the communication thread";
    EXPECT_TRUE(other_back) << "a call of another thread waited for the communication thread";
    EXPECT_EQ(0u, tags);
    EXPECT_EQ(RT_NO_ERROR, notify_rc);
    EXPECT_NE(SYS_INVALID_SOCKET, notify);
    EXPECT_EQ(RT_ConsumerProbe::connection(consumer).getFD(), notify);
    if (c.busy == Busy::TokenRequest) {
        EXPECT_TRUE(SimServer::wait_for([&] { return tokens.open_connections() == 0; }))
            << "disconnect left the login's request open";
        EXPECT_EQ(0, server.logins());
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ConnectWhileTheThreadIsBusy,
    ::testing::Values(BusyCase{"AsyncConnectTokenRequest", Busy::TokenRequest, true},
                      BusyCase{"AsyncConnectThreadStartHook", Busy::ThreadStartHook, true},
                      BusyCase{"SyncConnectThreadStartHook", Busy::ThreadStartHook, false}),
    [](const ::testing::TestParamInfo<BusyCase>& info) { return info.param.name; });

} // namespace
