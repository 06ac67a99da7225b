// A cancel acting at every cancellation point of the application's thread,
// in turn. This program interposes the C library's cancellation points that
// the library reaches (reads, writes, sends, receives, polls, connects,
// opens, closes, sleeps, joins); every callback has one of its own. A thread
// runs one scenario of public calls, and the cancel is sent at the Nth of
// those points, for N = 1, 2, ... until the scenario runs to its end without
// reaching N.
//
// After each run: the thread ended cancelled; the cancel acted in a wait the
// library lets it through at or in a callback, or once the calls returned,
// never at another point; against the server's sequence numbers nothing was missed or
// repeated; no wake-up was lost; no descriptor or session was left; the
// consumer connects, streams and is destroyed.
//
// ThreadSanitizer intercepts these calls itself: this program stays out of
// its suite (tests/CMakeLists.txt).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "peers/sim_server.h"
#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/delivery_checks.h"
#include "support/sanitized.h"
#include "vorn/HttpClient2.h"
#include "vorn/detail/RT_Request.h"

// ---------------------------------------------------------------- the points

namespace {

// Only the scenario's thread counts its points.
thread_local bool t_counted = false;
std::atomic<int> g_points{0};
std::atomic<int> g_cancel_at{0}; // 0: no cancel

// What the run met; written by the scenario's thread, read after its join.
struct Met {
    bool cancel_sent = false;
    const char* cancelled_at = nullptr; // the point the cancel was sent at
    const char* acted_in = nullptr;     // the point it acted in, if any
};
Met g_met;

bool cancellation_enabled() {
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    int ignored = 0;
    pthread_setcancelstate(old, &ignored);
    return old == PTHREAD_CANCEL_ENABLE;
}

// Entering a cancellation point: the Nth sends the cancel. From there on, the
// first point met with cancellation enabled is where the cancel acts.
void enter_point(const char* name) {
    if (!t_counted) return;
    const int n = ++g_points;
    const int at = g_cancel_at.load();
    if (at == 0 || n < at) return;
    if (n == at) {
        g_met.cancel_sent = true;
        g_met.cancelled_at = name;
        pthread_cancel(pthread_self());
    }
    if (!g_met.acted_in && cancellation_enabled()) {
        g_met.acted_in = name;
        vorn_test::before_cancellation();
    }
}

template <typename Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

#define VORN_CANCEL_POINT(ret, name, params, args)                      \
    extern "C" ret name params {                                        \
        static const auto next = next_definition<ret(*) params>(#name); \
        enter_point(#name);                                             \
        return next args;                                               \
    }

VORN_CANCEL_POINT(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
VORN_CANCEL_POINT(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
VORN_CANCEL_POINT(ssize_t, readv, (int fd, const struct iovec* v, int n), (fd, v, n))
VORN_CANCEL_POINT(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
VORN_CANCEL_POINT(ssize_t, send, (int fd, const void* buf, size_t n, int flags),
                  (fd, buf, n, flags))
VORN_CANCEL_POINT(ssize_t, recv, (int fd, void* buf, size_t n, int flags), (fd, buf, n, flags))
VORN_CANCEL_POINT(ssize_t, sendto,
                  (int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
                   socklen_t len),
                  (fd, buf, n, flags, to, len))
VORN_CANCEL_POINT(ssize_t, recvfrom,
                  (int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len),
                  (fd, buf, n, flags, from, len))
VORN_CANCEL_POINT(ssize_t, sendmsg, (int fd, const struct msghdr* m, int flags), (fd, m, flags))
VORN_CANCEL_POINT(ssize_t, recvmsg, (int fd, struct msghdr* m, int flags), (fd, m, flags))
VORN_CANCEL_POINT(int, poll, (struct pollfd * fds, nfds_t n, int timeout), (fds, n, timeout))
VORN_CANCEL_POINT(int, connect, (int fd, const struct sockaddr* to, socklen_t len), (fd, to, len))
VORN_CANCEL_POINT(int, accept, (int fd, struct sockaddr* from, socklen_t* len), (fd, from, len))
VORN_CANCEL_POINT(int, accept4, (int fd, struct sockaddr* from, socklen_t* len, int flags),
                  (fd, from, len, flags))
VORN_CANCEL_POINT(int, close, (int fd), (fd))
VORN_CANCEL_POINT(int, fsync, (int fd), (fd))
VORN_CANCEL_POINT(int, nanosleep, (const struct timespec* t, struct timespec* rest), (t, rest))
VORN_CANCEL_POINT(int, clock_nanosleep,
                  (clockid_t c, int flags, const struct timespec* t, struct timespec* rest),
                  (c, flags, t, rest))
VORN_CANCEL_POINT(int, pthread_join, (pthread_t t, void** result), (t, result))

extern "C" int open(const char* path, int flags, ...) {
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0; // passed by a creating call only
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    enter_point("open");
    return next(path, flags, mode);
}

// ---------------------------------------------------------------- the scenarios

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_sim::SimTokenService;
using vorn_test::CtrlLog;
using vorn_test::Delivery;
using vorn_test::MsgLog;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";
const int kInstruments = 3;
const int kQueuedUpdates = 10; // per instrument, for the hand-back

// The places a cancel may act inside the library's calls: its waits, and the
// application's callbacks.
bool is_let_through(const char* point) {
    return std::strcmp(point, "poll") == 0 || std::strcmp(point, "nanosleep") == 0 ||
           std::strcmp(point, "callback") == 0;
}

// Every callback of the scenarios has a cancellation point of its own.
void callback_point() {
    enter_point("callback");
    pthread_testcancel();
}

int open_descriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1; // the directory's own
}

bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

enum class Scenario {
    HandBack,         // dispatch(1) takes a queued batch, a slow callback, the rest handed back
    WokenWait,        // dispatch(5000) on a quiet session, woken by an update
    ReRequest,        // dispatch(0) takes a lost session's events: stale marks, re-requests
    RequestAndCancel, // a request, then the cancel of another subscription
    ConnectToken,     // a synchronous connect, token login
    ConnectDh,        // a synchronous connect, Diffie-Hellman login
    DisconnectKeep,   // disconnect(true)
    DisconnectDrop,   // disconnect(false)
    Destruction       // the consumer destroyed
};

struct Row {
    const char* name;
    Scenario scenario;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.name;
}

// One run of a scenario: its own server and consumer, the thread, the checks.
class ScenarioRun {
public:
    explicit ScenarioRun(Scenario s) : m_s(s), m_descriptors(open_descriptors()) {}

    void setup() {
        m_server.reset(new SimServer());
        vorn_test::populate(*m_server, kInstruments);
        if (m_s == Scenario::ConnectToken) {
            m_tokens.reset(new SimTokenService());
            m_tokens->add_user("joe", "7", "secret");
            m_server->attach_token_service(m_tokens.get());
        }
        m_server->start();
        m_consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR,
                  m_consumer->set_connection_info(vorn_test::target_of(*m_server).c_str()));
        m_consumer->set_connection_ctrl_cb(&CtrlLog::cb, &m_ctrl, nullptr);
        m_ctrl.action = [](bool, const RT_Message*) { callback_point(); };
        m_log.action = [](int, const RT_Message*, const RT_Record*) { callback_point(); };
        if (connects_in_body()) return;
        ASSERT_EQ(RT_NO_ERROR, m_consumer->connect(false, kVersion, kPlatform));
        subscribe(m_s == Scenario::RequestAndCancel ? kInstruments - 1 : kInstruments);
        switch (m_s) {
        case Scenario::HandBack:
            queue_slow_updates();
            break;
        case Scenario::ReRequest:
            // The loss and the new session's login wait in the queue.
            m_server->close_sessions();
            ASSERT_TRUE(SimServer::wait_for(
                [&] { return m_server->logins() == 2 && m_consumer->message_queue_size() >= 2; }));
            break;
        default:
            break;
        }
    }

    // The scenario's thread: the calls under test, then the thread's own
    // cancellation point once they returned.
    static void* thread_main(void* self) {
        ScenarioRun* run = static_cast<ScenarioRun*>(self);
        struct Ended {
            std::atomic<bool>& flag;
            ~Ended() { flag = true; }
        } ended{run->m_thread_ended};
        t_counted = true;
        run->body();
        t_counted = false;
        run->m_calls_returned = true;
        vorn_test::before_cancellation();
        pthread_testcancel();
        return nullptr;
    }

    // Beside the thread, on the test's own.
    void alongside() {
        if (m_s != Scenario::WokenWait) return;
        SimServer::wait_for([&] {
            if (m_thread_ended) return true;
            m_consumer->lock();
            const bool waiting = RT_ConsumerProbe::dispatch_waiting(*m_consumer);
            m_consumer->unlock();
            return waiting;
        });
        m_server->send_update("ZBV1", key(0), {{22, "w"}});
    }

    void check_thread(void* result) {
        if (g_met.cancel_sent) {
            EXPECT_EQ(PTHREAD_CANCELED, result) << "the cancel never acted";
        } else {
            EXPECT_TRUE(m_calls_returned);
            EXPECT_NE(PTHREAD_CANCELED, result);
        }
        if (g_met.acted_in) {
            EXPECT_TRUE(is_let_through(g_met.acted_in))
                << "a cancel acted in the library's " << g_met.acted_in;
        } else if (g_met.cancel_sent) {
            EXPECT_TRUE(m_calls_returned) << "the cancel acted outside every point";
        }
    }

    // Work the thread left queued is announced on the notify socket.
    void check_wake_up() {
        if (!m_consumer || !m_consumer->is_connected() || !pending()) return;
        sys_socket_t fd = SYS_INVALID_SOCKET;
        ASSERT_EQ(RT_NO_ERROR, m_consumer->get_notify_socket(&fd));
        EXPECT_TRUE(readable_within(fd, 10000)) << "work queued with no wake-up";
    }

    // The consumer goes on from this thread; a final round of updates reaches
    // every live subscription once, after all it had missed.
    void recover_and_stream() {
        switch (m_s) {
        case Scenario::ConnectToken:
        case Scenario::ConnectDh:
            if (!m_consumer->is_connected()) {
                EXPECT_EQ(nullptr, m_consumer->get_connected_host());
                expect_no_session();
                ASSERT_EQ(RT_NO_ERROR, m_consumer->connect(false, kVersion, kPlatform));
            }
            subscribe(kInstruments);
            break;
        case Scenario::DisconnectKeep:
        case Scenario::DisconnectDrop:
            EXPECT_FALSE(m_consumer->is_connected());
            expect_no_session();
            if (m_s == Scenario::DisconnectKeep) {
                for (int tag : m_tags) EXPECT_EQ("IS", seen_by(tag)) << "tag " << tag;
            } else {
                EXPECT_EQ(0u, m_consumer->num_tags(nullptr));
            }
            ASSERT_EQ(RT_NO_ERROR, m_consumer->connect(false, kVersion, kPlatform));
            if (m_s == Scenario::DisconnectDrop) {
                m_tags.clear();
                subscribe(kInstruments);
            }
            break;
        case Scenario::RequestAndCancel:
            EXPECT_TRUE(SimServer::wait_for([&] {
                return m_server->count_received('Q', RT_Request::REQUEST_TYPE_CANCEL) == 1;
            })) << "the cancel never reached the server";
            break;
        case Scenario::Destruction:
            EXPECT_FALSE(m_consumer);
            expect_no_session();
            return;
        default:
            break;
        }
        ASSERT_TRUE(pump([&] { return !pending(); }))
            << "first subscription saw " << seen_by(m_tags.empty() ? 0 : m_tags[0]);
        final_round();
        expect_no_gap_or_repeat();
    }

    void tear_down() {
        m_consumer.reset();
        expect_no_session();
        m_server.reset();
        m_tokens.reset();
        EXPECT_EQ(m_descriptors, open_descriptors()) << "descriptors left behind";
    }

private:
    static std::string key(int i) { return "I" + std::to_string(i); }
    bool connects_in_body() const {
        return m_s == Scenario::ConnectToken || m_s == Scenario::ConnectDh;
    }

    void body() {
        switch (m_s) {
        case Scenario::HandBack:
            m_consumer->dispatch(1);
            break;
        case Scenario::WokenWait:
            m_consumer->dispatch(5000);
            break;
        case Scenario::ReRequest:
            m_consumer->dispatch(0);
            break;
        case Scenario::RequestAndCancel: {
            int tag = 0;
            m_consumer->request(RT_Request("ZBV1", key(kInstruments - 1).c_str()), &MsgLog::cb,
                                &m_log, &tag);
            m_tags.push_back(tag);
            m_consumer->cancel(m_tags[0], nullptr);
            m_cancelled_tag = m_tags[0];
            break;
        }
        case Scenario::ConnectToken:
        case Scenario::ConnectDh:
            m_consumer->connect(false, kVersion, kPlatform);
            break;
        case Scenario::DisconnectKeep:
            m_consumer->disconnect(true);
            break;
        case Scenario::DisconnectDrop:
            m_consumer->disconnect(false);
            break;
        case Scenario::Destruction:
            m_consumer.reset();
            break;
        }
    }

    void subscribe(int n) {
        for (int i = 0; i < n; ++i) {
            int tag = 0;
            ASSERT_EQ(RT_NO_ERROR, m_consumer->request(RT_Request("ZBV1", key(i).c_str()),
                                                       &MsgLog::cb, &m_log, &tag));
            m_tags.push_back(tag);
        }
        ASSERT_TRUE(pump([&] { return !awaiting_images(); }));
    }

    // Updates that a slow callback takes one per dispatch(1).
    void queue_slow_updates() {
        m_log.action = [](int, const RT_Message* m, const RT_Record*) {
            callback_point();
            if (m->is_response()) return;
            // Busy, with no cancellation point: the call's time runs out.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        const size_t before = m_consumer->message_queue_size();
        for (int u = 0; u < kQueuedUpdates; ++u)
            for (int i = 0; i < kInstruments; ++i)
                m_server->send_update("ZBV1", key(i), {{22, "q"}});
        ASSERT_TRUE(SimServer::wait_for([&] {
            return m_consumer->message_queue_size() >= before + kQueuedUpdates * kInstruments;
        }));
    }

    // What one subscription saw, in order: I fresh image, U update, S stale mark.
    std::string seen_by(int tag) const {
        std::string kinds;
        for (const Delivery& d : m_log.all)
            if (d.tag == tag) kinds += d.stale ? 'S' : d.image ? 'I' : 'U';
        return kinds;
    }
    size_t count(int tag, char kind) const {
        const std::string seen = seen_by(tag);
        return static_cast<size_t>(std::count(seen.begin(), seen.end(), kind));
    }
    // A live subscription without an image since its last stale mark.
    bool awaiting_images() const {
        for (int tag : m_tags) {
            if (tag == m_cancelled_tag) continue;
            const std::string seen = seen_by(tag);
            const size_t stale = seen.rfind('S');
            if (seen.find('I', stale == std::string::npos ? 0 : stale + 1) == std::string::npos)
                return true;
        }
        return false;
    }
    // Deliveries the scenario still waits for, once set up.
    bool pending() const {
        if (awaiting_images()) return true;
        if (m_s == Scenario::HandBack)
            for (int tag : m_tags)
                if (count(tag, 'U') < kQueuedUpdates) return true;
        return m_s == Scenario::WokenWait && count(m_tags[0], 'U') < 1;
    }
    bool pump(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            m_consumer->dispatch(20);
        }
        return true;
    }
    void final_round() {
        for (int i = 0; i < kInstruments; ++i) m_server->send_update("ZBV1", key(i), {{22, "F"}});
        ASSERT_TRUE(pump([&] {
            for (int tag : m_tags) {
                if (tag == m_cancelled_tag) continue;
                const Delivery* last = nullptr;
                for (const Delivery& d : m_log.all)
                    if (d.tag == tag) last = &d;
                if (!last || last->image || last->rec22 != "F") return false;
            }
            return true;
        })) << "the final round did not reach every subscription";
        m_consumer->dispatch(0); // and nothing after it
    }
    // Within a stream every update carries its instrument's next sequence;
    // a cancelled subscription hears nothing after its cancel.
    void expect_no_gap_or_repeat() const {
        vorn_test::expect_no_gap_or_repeat(m_log);
        const size_t finals =
            m_log.count_if([](const Delivery& d) { return d.rec22 == "F" && !d.image; });
        const size_t live = m_tags.size() - (m_cancelled_tag != 0 ? 1 : 0);
        EXPECT_EQ(live, finals) << "final updates delivered";
    }
    void expect_no_session() const {
        EXPECT_TRUE(SimServer::wait_for([&] { return m_server->sessions() == 0; }))
            << m_server->sessions() << " sessions open";
    }

    const Scenario m_s;
    const int m_descriptors; // before the run
    std::unique_ptr<SimTokenService> m_tokens;
    std::unique_ptr<SimServer> m_server;
    std::unique_ptr<RT_Consumer> m_consumer;
    MsgLog m_log;
    CtrlLog m_ctrl;
    std::vector<int> m_tags;
    int m_cancelled_tag = 0;
    std::atomic<bool> m_thread_ended{false};
    std::atomic<bool> m_calls_returned{false};
};

class CancelAtEveryPoint : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        set_test_connection_timings(vorn_test::short_timings());
        HttpClient2::set_default_ca_file(SimTokenService::ca_file());
    }
    static void TearDownTestSuite() {
        HttpClient2::set_default_ca_file("");
        reset_test_connection_timings();
    }

    // One run with the cancel sent at the Nth point (0: none); whether the
    // thread reached that point.
    bool run_with_cancel_at(int n) {
        g_met = Met();
        g_points = 0;
        g_cancel_at = n;
        ScenarioRun run(GetParam().scenario);
        run.setup();
        if (HasFatalFailure()) return false;
        pthread_t thread;
        EXPECT_EQ(0, pthread_create(&thread, nullptr, &ScenarioRun::thread_main, &run));
        run.alongside();
        void* result = nullptr;
        EXPECT_EQ(0, pthread_join(thread, &result));
        g_cancel_at = 0;
        SCOPED_TRACE(std::string("cancel sent at ") +
                     (g_met.cancelled_at ? g_met.cancelled_at : "(none)") + ", acted in " +
                     (g_met.acted_in ? g_met.acted_in : "(no point)"));
        run.check_thread(result);
        run.check_wake_up();
        run.recover_and_stream();
        run.tear_down();
        return g_met.cancel_sent;
    }
};

TEST_P(CancelAtEveryPoint, ActsOnlyInAWaitAndLeavesTheConsumerWhole) {
    // A first run without a cancel: the process-wide state is in place, and
    // the scenario holds as it is.
    run_with_cancel_at(0);
    const int points = g_points.load();
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(points, 0);
    const int kMaxPoints = 5000;
    int n = 1;
    for (; n <= kMaxPoints; ++n) {
        SCOPED_TRACE("cancel at point " + std::to_string(n));
        if (!run_with_cancel_at(n) || HasFailure()) break;
    }
    EXPECT_LT(n, kMaxPoints) << "the scenario never ran to its end";
    std::printf("[ points   ] %d met without a cancel; the cancel sent at 1 to %d in turn\n",
                points, n - 1);
}

INSTANTIATE_TEST_SUITE_P(
    , CancelAtEveryPoint,
    ::testing::Values(Row{"DispatchHandingBackPartOfItsBatch", Scenario::HandBack},
                      Row{"DispatchWokenByAnUpdate", Scenario::WokenWait},
                      Row{"ControlEventsThatReRequest", Scenario::ReRequest},
                      Row{"RequestAndCancel", Scenario::RequestAndCancel},
                      Row{"SynchronousConnectTokenLogin", Scenario::ConnectToken},
                      Row{"SynchronousConnectDiffieHellmanLogin", Scenario::ConnectDh},
                      Row{"DisconnectKeepingRegistrations", Scenario::DisconnectKeep},
                      Row{"DisconnectDroppingRegistrations", Scenario::DisconnectDrop},
                      Row{"Destruction", Scenario::Destruction}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A cancel sent while a synchronous connect waits on a token service that
// never answers: the HTTPS request runs to its time-out, the login goes on
// with the other scheme, and the cancel acts in the wait for the server's
// answer. The attempt's socket goes with the thread.
TEST(CancelDuringTheLoginsHttpsRequest, TheRequestRunsToItsTimeOutAndNoSessionStays) {
    ConnectionTimings timings = vorn_test::short_timings();
    timings.connect_wait_ms = 1000; // the request's time-out
    set_test_connection_timings(timings);
    HttpClient2::set_default_ca_file(SimTokenService::ca_file());
    SimTokenService tokens;
    tokens.never_answer(true);
    SimServer server;
    vorn_test::populate(server, 1);
    server.attach_token_service(&tokens);
    server.start();
    RT_Consumer consumer("/nonexistent/zbvrt.cfg");
    ASSERT_EQ(RT_NO_ERROR, consumer.set_connection_info(vorn_test::target_of(server).c_str()));

    struct Connecting {
        RT_Consumer* consumer;
        std::atomic<bool> returned{false};
        static void* run(void* self) {
            auto* c = static_cast<Connecting*>(self);
            c->consumer->connect(false, kVersion, kPlatform);
            c->returned = true;
            vorn_test::before_cancellation();
            pthread_testcancel();
            return nullptr;
        }
    } connecting{&consumer};
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, &Connecting::run, &connecting));
    const bool asked = SimServer::wait_for([&] { return tokens.request_count() == 1; });
    const auto cancelled = std::chrono::steady_clock::now();
    pthread_cancel(thread);
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join(thread, &result));
    ASSERT_TRUE(asked);
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_FALSE(connecting.returned) << "the cancel did not act in the wait for the answer";
    // The request began before the cancel and ends at its time-out, not before.
    EXPECT_GE(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(500))
        << "the cancel cut the request short";
    EXPECT_TRUE(SimServer::wait_for([&] { return server.sessions() == 0; }))
        << "the attempt's socket stayed open";
    EXPECT_FALSE(consumer.is_connected());
    EXPECT_EQ(nullptr, consumer.get_connected_host());

    tokens.never_answer(false);
    EXPECT_EQ(RT_NO_ERROR, consumer.connect(false, kVersion, kPlatform));
    HttpClient2::set_default_ca_file("");
    reset_test_connection_timings();
}

} // namespace
