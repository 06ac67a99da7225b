// Callbacks that throw, against the simulated server: the dispatch that
// threw is cut short, and the next one goes on where it stopped. Every
// client still gets each message of its own instrument once, in order, and
// nothing of another instrument. A callback that cancels its thread ends
// that thread alone; the consumer goes on from another.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/delivery_checks.h"
#include "support/sanitized.h"
#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_Filter.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::CtrlLog;
using vorn_test::Delivery;
using vorn_test::MsgLog;
using vorn_test::pump_until;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";

struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

// One application client: its own log, its instrument, and a name in the
// shared order of deliveries.
struct Client {
    Client(const char* n, const char* k) : name(n), key(k) {}
    std::string name, key;
    MsgLog log;
    int tag = 0;
    long last_seq = -1; // of the instrument, when the round began
};

// A filter that throws on the messages its predicate picks, once each.
class ThrowingFilter : public RT_FilterBase {
public:
    using Pick = std::function<bool(const RT_Message&)>;
    ThrowingFilter(RT_ConsumerImpl& c, Pick* pick) : RT_FilterBase(c), m_pick(pick) {}
    bool filter_off(int, const RT_Message&) override { return false; }
    bool on_message(int, RT_Message& msg, RT_Record&) override {
        if (*m_pick && (*m_pick)(msg)) {
            *m_pick = nullptr;
            throw Boom();
        }
        return false;
    }
    void on_cancel(int) override {}
    const std::type_info& feature_type() const override { return typeid(ThrowingFilter); }

private:
    Pick* m_pick;
};

class ThrowingFeatureImpl : public RT_FeatureImpl {
public:
    explicit ThrowingFeatureImpl(ThrowingFilter::Pick* pick) : m_pick(pick) {}
    filter_ptr_type create_filter(RT_ConsumerImpl& c) override {
        return filter_ptr_type(new ThrowingFilter(c, m_pick));
    }
    const std::type_info& feature_type() const override { return typeid(ThrowingFilter); }
    // Only enabled through the consumer's own operation.
    bool enable(RT_ConsumerImpl&) override { return false; }
    bool disable(RT_ConsumerImpl&) override { return false; }
    bool is_active(const RT_ConsumerImpl&) const override { return false; }

private:
    ThrowingFilter::Pick* m_pick;
};

class ConsumerThrowing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, 3);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
        // ibm_old and ibm_new share one stream; msft has its own.
        subscribe(ibm_old);
        subscribe(ibm_new);
        ASSERT_TRUE(SimServer::wait_for(
            [&] { return server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL) == 1; }));
        subscribe(msft);
        ASSERT_EQ(RT_ConsumerProbe::server_tag_of(*consumer, ibm_old.tag),
                  RT_ConsumerProbe::server_tag_of(*consumer, ibm_new.tag));
    }
    void TearDown() override { consumer.reset(); }

    std::vector<Client*> clients() { return {&ibm_old, &ibm_new, &msft}; }
    void subscribe(Client& c) {
        ASSERT_EQ(RT_NO_ERROR, consumer->request(RT_Request("ZBV1", c.key.c_str()), &MsgLog::cb,
                                                 &c.log, &c.tag));
        ASSERT_TRUE(pump_until(*consumer, [&] { return c.log.fresh_images() == 1; }));
        c.log.action = [this, &c](int, const RT_Message* m, const RT_Record*) {
            // Updates by their place after the round's start: "seq 1" is the first.
            order.push_back(
                c.name +
                (m->is_stale()
                     ? " stale"
                     : " seq " + std::to_string(m->get(FIDS::SEQUENCE).to_int64() - c.last_seq)));
            if (throw_when && throw_when(c, *m)) {
                throw_when = nullptr;
                throw Boom();
            }
        };
    }
    void begin_round() {
        for (Client* c : clients()) {
            if (!c->log.all.empty()) c->last_seq = c->log.all.back().seq;
            c->log.all.clear();
        }
        order.clear();
    }
    // Sends one update per key and waits until the consumer holds them all,
    // so that the next dispatch takes them as one batch.
    void queue_updates(const std::vector<std::string>& keys) {
        const size_t before = consumer->message_queue_size();
        size_t sent = 0; // a stream being merged away may still be watched
        for (const std::string& k : keys) sent += server.send_update("ZBV1", k, {{22, "u"}});
        ASSERT_GE(sent, keys.size());
        ASSERT_TRUE(
            SimServer::wait_for([&] { return consumer->message_queue_size() >= before + sent; }));
    }
    // Dispatches until one throws; false when none did in time.
    bool dispatch_until_thrown() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                consumer->dispatch(20);
            } catch (const Boom&) {
                return true;
            }
        }
        return false;
    }
    size_t updates(const Client& c) const {
        return c.log.count_if([](const Delivery& d) { return !d.image && !d.stale; });
    }
    // Every delivery names the client's tag and instrument; updates follow
    // one another without a gap or a repeat.
    void expect_own_and_in_order(const Client& c) {
        long last = -1;
        for (const Delivery& d : c.log.all) {
            EXPECT_EQ(c.tag, d.tag) << c.name;
            EXPECT_EQ(c.key, d.key) << c.name;
            if (d.stale || d.image) continue;
            if (last >= 0) {
                EXPECT_EQ(last + 1, d.seq) << c.name;
            }
            last = d.seq;
        }
    }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    Client ibm_old{"ibm_old", "I1"}, ibm_new{"ibm_new", "I1"}, msft{"msft", "I2"};
    // Armed: the next delivery it accepts throws.
    std::function<bool(const Client&, const RT_Message&)> throw_when;
    std::vector<std::string> order;
};

struct ThrowCase {
    const char* what;
    bool newest_throws;
    size_t calls_before_throw;
    std::vector<std::string> after_throw; // the deliveries that follow
};

TEST_F(ConsumerThrowing, AThrowingClientCutsTheFanOutAndTheNextDispatchFinishesIt) {
    // Clients of one stream are called newest first.
    const ThrowCase cases[] = {
        {"the first client called throws: the other one has it first thing",
         true,
         1,
         {"ibm_old seq 1", "msft seq 1", "ibm_new seq 2", "ibm_old seq 2", "msft seq 2",
          "ibm_new seq 3", "ibm_old seq 3"}},
        {"the last client called throws: nobody has it twice",
         false,
         2,
         {"msft seq 1", "ibm_new seq 2", "ibm_old seq 2", "msft seq 2", "ibm_new seq 3",
          "ibm_old seq 3"}},
    };
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.what);
        begin_round();
        const Client* thrower = c.newest_throws ? &ibm_new : &ibm_old;
        throw_when = [thrower](const Client& who, const RT_Message& m) {
            return &who == thrower && !m.is_response();
        };
        queue_updates({"I1", "I2", "I1"});
        EXPECT_THROW(consumer->dispatch(0), Boom);
        EXPECT_EQ(c.calls_before_throw, order.size());

        // The rest of the cut dispatch comes first, then a later batch.
        queue_updates({"I2", "I1"});
        ASSERT_TRUE(pump_until(*consumer, [&] {
            return updates(ibm_old) == 3 && updates(ibm_new) == 3 && updates(msft) == 2;
        })) << ::testing::PrintToString(order);
        pump_until(
            *consumer, [] { return false; }, 100); // and nothing more
        EXPECT_EQ(c.after_throw,
                  std::vector<std::string>(order.begin() + static_cast<long>(c.calls_before_throw),
                                           order.end()));
        for (Client* cl : clients()) expect_own_and_in_order(*cl);
    }
}

// The throw leaves a client of an update that came alone: the next
// dispatch(-1) calls it at once instead of waiting for more to arrive.
TEST_F(ConsumerThrowing, AWaitingDispatchFirstFinishesTheCutFanOut) {
    begin_round();
    throw_when = [this](const Client& who, const RT_Message& m) {
        return &who == &ibm_new && !m.is_response();
    };
    queue_updates({"I1"});
    EXPECT_THROW(consumer->dispatch(0), Boom);
    ASSERT_EQ(std::vector<std::string>({"ibm_new seq 1"}), order);

    std::atomic<bool> returned{false};
    std::atomic<bool> waited{false};
    // A dispatch that waits would wait for good: note it and wake it.
    std::thread watcher([&] {
        waited = vorn_test::act_once_dispatch_waits(
            consumer.get(), [&] { RT_ConsumerProbe::wake_dispatch(*consumer); }, 30000,
            [&] { return returned.load(); });
    });
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(-1));
    returned = true;
    watcher.join();
    EXPECT_FALSE(waited.load()) << "dispatch(-1) waited with ibm_old not yet called";
    EXPECT_EQ(std::vector<std::string>({"ibm_new seq 1", "ibm_old seq 1"}), order);
}

// A filter throws before any client of the message was called: they all get
// it first thing in the next dispatch, the client of a first image too.
TEST_F(ConsumerThrowing, AThrowingFilterLeavesTheWholeFanOutForTheNextDispatch) {
    ThrowingFilter::Pick pick;
    RT_Feature feature(new ThrowingFeatureImpl(&pick));
    ASSERT_TRUE(RT_ConsumerImpl::of(*consumer)->enable(feature));

    begin_round();
    pick = [](const RT_Message& m) { return !m.is_response(); };
    queue_updates({"I1", "I2"});
    EXPECT_THROW(consumer->dispatch(0), Boom);
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(pump_until(*consumer, [&] { return order.size() == 3; }));
    EXPECT_EQ(std::vector<std::string>({"ibm_new seq 1", "ibm_old seq 1", "msft seq 1"}), order);

    Client fresh("fresh", "I0");
    pick = [](const RT_Message& m) { return m.is_response(); };
    ASSERT_EQ(RT_NO_ERROR,
              consumer->request(RT_Request("ZBV1", "I0"), &MsgLog::cb, &fresh.log, &fresh.tag));
    ASSERT_TRUE(dispatch_until_thrown());
    EXPECT_TRUE(fresh.log.all.empty());
    ASSERT_TRUE(pump_until(*consumer, [&] { return fresh.log.fresh_images() == 1; }));
    EXPECT_EQ(1u, fresh.log.all.size());
    expect_own_and_in_order(fresh);
    for (Client* cl : clients()) expect_own_and_in_order(*cl);
}

// The stale notices of a lost server or service: the first client told
// throws, and the next dispatch tells the others, once each.
TEST_F(ConsumerThrowing, AThrowInTheStaleFanOutLeavesTheOthersForTheNextDispatch) {
    struct Loss {
        const char* what;
        std::function<void()> lose, restore;
        const char* reason;
    } losses[] = {
        {"server lost", [&] { server.close_sessions(); }, [] {}, "Server Closed Connection"},
        {"service lost", [&] { server.send_event("SERVICE_DISCONNECT", {"ZBV1"}); },
         [&] { server.send_event("SERVICE_ENABLE", {"ZBV1"}); }, "Service Closed Connection"},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.what);
        begin_round();
        throw_when = [](const Client&, const RT_Message& m) { return m.is_stale(); };
        loss.lose();
        ASSERT_TRUE(dispatch_until_thrown());
        ASSERT_EQ(1u, order.size());
        ASSERT_TRUE(pump_until(*consumer, [&] { return order.size() >= 3; }));
        // The other two come next, before anything else.
        std::vector<std::string> told(order.begin(), order.begin() + 3);
        std::sort(told.begin(), told.end());
        EXPECT_EQ(std::vector<std::string>({"ibm_new stale", "ibm_old stale", "msft stale"}), told);
        for (Client* cl : clients()) {
            ASSERT_FALSE(cl->log.all.empty()) << cl->name;
            EXPECT_TRUE(cl->log.all.front().stale) << cl->name;
            EXPECT_EQ(loss.reason, cl->log.all.front().stale_reason) << cl->name;
        }
        loss.restore();
        ASSERT_TRUE(pump_until(*consumer, [&] {
            return ibm_old.log.fresh_images() == 1 && ibm_new.log.fresh_images() == 1 &&
                   msft.log.fresh_images() == 1;
        }));
        // The recovered streams merge again: wait for the second cancel.
        ASSERT_TRUE(pump_until(*consumer, [&] {
            return RT_ConsumerProbe::server_tag_of(*consumer, ibm_old.tag) ==
                   RT_ConsumerProbe::server_tag_of(*consumer, ibm_new.tag);
        }));
        queue_updates({"I1", "I2"});
        ASSERT_TRUE(pump_until(*consumer, [&] {
            return updates(ibm_old) == 1 && updates(ibm_new) == 1 && updates(msft) == 1;
        }));
        for (Client* cl : clients()) {
            EXPECT_EQ(1u, cl->log.stale()) << cl->name;
            expect_own_and_in_order(*cl);
        }
    }
}

// ---------------------------------------------------------------- control callbacks

// A control callback that throws on every event of one name. The library's
// own part of the event (stale marks, recovery, re-requests, the terminate
// rule) still happens; the callback's exception leaves dispatch.
class ThrowingControlCallback : public ::testing::Test {
protected:
    static const int kInstruments = 4;

    struct CtrlBoom : std::runtime_error {
        CtrlBoom() : std::runtime_error("control callback") {}
    };

    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, kInstruments);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        consumer->set_connection_ctrl_cb(&CtrlLog::cb, &ctrl, nullptr);
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
        for (int i = 0; i < kInstruments; ++i) {
            int tag = 0;
            ASSERT_EQ(RT_NO_ERROR, consumer->request(RT_Request("ZBV1", key(i).c_str()),
                                                     &MsgLog::cb, &log, &tag));
            tags.push_back(tag);
        }
        ASSERT_TRUE(pump([&] { return log.fresh_images() == kInstruments; }));
    }
    void TearDown() override { consumer.reset(); }

    static std::string key(int i) { return "I" + std::to_string(i); }
    void throw_on(const std::string& event) {
        ctrl.action = [event](bool, const RT_Message* m) {
            if (event == m->get_key()) throw CtrlBoom();
        };
    }
    // Dispatches until pred holds, counting what left each call.
    bool pump(const std::function<bool()>& pred, int timeout_ms = 15000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            try {
                consumer->dispatch(20);
            } catch (const CtrlBoom&) {
                ++ctrl_throws;
            } catch (const Boom&) {
                ++msg_throws;
            }
        }
        return true;
    }
    // What one subscription saw, in order: I fresh image, U update, S stale mark.
    std::string seen_by(int tag) const {
        std::string kinds;
        for (const Delivery& d : log.all)
            if (d.tag == tag) kinds += d.stale ? 'S' : d.image ? 'I' : 'U';
        return kinds;
    }
    bool every_subscription(size_t stale, size_t images) const {
        for (int tag : tags) {
            const std::string seen = seen_by(tag);
            if (static_cast<size_t>(std::count(seen.begin(), seen.end(), 'S')) != stale ||
                static_cast<size_t>(std::count(seen.begin(), seen.end(), 'I')) != images)
                return false;
        }
        return true;
    }
    bool record_stale(int tag) {
        const RT_Record* rec = nullptr;
        return consumer->get_record(tag, &rec, nullptr) != RT_NO_ERROR || !rec || rec->is_stale();
    }
    // One update per instrument, and the round's updates all delivered.
    void stream_round(size_t round) {
        for (int i = 0; i < kInstruments; ++i) server.send_update("ZBV1", key(i), {{22, "u"}});
        ASSERT_TRUE(pump([&] {
            for (int tag : tags) {
                const std::string seen = seen_by(tag);
                if (static_cast<size_t>(std::count(seen.begin(), seen.end(), 'U')) != round)
                    return false;
            }
            return true;
        }));
    }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    CtrlLog ctrl;
    MsgLog log;
    std::vector<int> tags;
    size_t ctrl_throws = 0, msg_throws = 0;
};

enum class Loss {
    SessionDropped, // the server asks for a reconnect: RECONNECTING, DISCONNECTED, CONNECTED
    ServiceFlap,    // SERVICE_DISCONNECT, then SERVICE_ENABLE
    Terminated      // TERMINATE; the application connects again
};

struct CtrlThrowCase {
    const char* event; // the control callback throws on each event of this name
    Loss loss;
    const char* stale_reason;
};
std::ostream& operator<<(std::ostream& os, const CtrlThrowCase& c) {
    return os << c.event;
}

class ThrowingControlCallbackOn : public ThrowingControlCallback,
                                  public ::testing::WithParamInterface<CtrlThrowCase> {};

// The loss happens three times; after each, every subscription has one stale
// mark, one fresh image and streams again, its record is fresh, and the
// callback threw once and saw the event once.
TEST_P(ThrowingControlCallbackOn, EverySubscriptionIsMarkedAndRecoveredAfterEachLoss) {
    const CtrlThrowCase& c = GetParam();
    throw_on(c.event);
    const size_t kRounds = 3;
    for (size_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        switch (c.loss) {
        case Loss::SessionDropped:
            server.send_control("RECONNECT", 0);
            break;
        case Loss::ServiceFlap:
            server.send_event("SERVICE_DISCONNECT", {"ZBV1"});
            server.send_event("SERVICE_ENABLE", {"ZBV1"});
            break;
        case Loss::Terminated:
            server.send_event("TERMINATE", {});
            ASSERT_TRUE(pump([&] { return ctrl_throws == round; }));
            // The library disconnected, keeping the subscriptions, and the
            // same call delivered the loss.
            EXPECT_EQ(round, ctrl.count("DISCONNECTED"));
            EXPECT_TRUE(every_subscription(round, round)) << seen_by(tags[0]);
            EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
            EXPECT_EQ(static_cast<unsigned>(kInstruments), consumer->num_tags(nullptr));
            ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
            break;
        }
        ASSERT_TRUE(pump([&] {
            return ctrl_throws == round && every_subscription(round, round + 1);
        })) << "throws "
            << ctrl_throws << ", first subscription saw " << seen_by(tags[0]);
        stream_round(round);
        for (int tag : tags) EXPECT_FALSE(record_stale(tag)) << "tag " << tag;
    }
    pump([] { return false; }, 200); // and nothing more
    EXPECT_EQ(kRounds, ctrl_throws);
    EXPECT_EQ(0u, msg_throws);
    EXPECT_EQ(kRounds, ctrl.count(c.event)) << "each event reaches the callback once";
    for (int tag : tags) {
        EXPECT_EQ("ISIUSIUSIU", seen_by(tag)) << "tag " << tag;
        for (const Delivery& d : log.all) {
            if (d.tag == tag && d.stale) {
                EXPECT_EQ(c.stale_reason, d.stale_reason);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ThrowingControlCallbackOn,
    ::testing::Values(
        CtrlThrowCase{"DISCONNECTED", Loss::SessionDropped, "Server Closed Connection"},
        CtrlThrowCase{"CONNECTED", Loss::SessionDropped, "Server Closed Connection"},
        CtrlThrowCase{"RECONNECTING", Loss::SessionDropped, "Server Closed Connection"},
        CtrlThrowCase{"SERVICE_DISCONNECT", Loss::ServiceFlap, "Service Closed Connection"},
        CtrlThrowCase{"SERVICE_ENABLE", Loss::ServiceFlap, "Service Closed Connection"},
        CtrlThrowCase{"TERMINATE", Loss::Terminated, "Server Closed Connection"}),
    [](const ::testing::TestParamInfo<CtrlThrowCase>& info) { return info.param.event; });

// The "DISCONNECTED" callback throws, and so does the first stale mark the
// library then delivers: the callback's exception is the one that leaves,
// and the other subscriptions are told first thing in the next dispatch.
TEST_F(ThrowingControlCallback, AThrowingStaleMarkAfterAThrowingCallbackResumesNextCall) {
    throw_on("DISCONNECTED");
    bool mark_threw = false;
    log.action = [&](int, const RT_Message* m, const RT_Record*) {
        if (m->is_stale() && !mark_threw) {
            mark_threw = true;
            throw Boom();
        }
    };
    server.close_sessions();
    ASSERT_TRUE(pump([&] { return ctrl_throws + msg_throws > 0; }));
    EXPECT_EQ(1u, ctrl_throws);
    EXPECT_EQ(0u, msg_throws);
    EXPECT_TRUE(mark_threw);
    ASSERT_TRUE(pump([&] { return every_subscription(1, 2); }));
    stream_round(1);
    EXPECT_EQ(1u, ctrl_throws);
    EXPECT_EQ(0u, msg_throws);
    for (int tag : tags) EXPECT_EQ("ISIU", seen_by(tag)) << "tag " << tag;
}

// ---------------------------------------------------------------- cancelled threads

// Where the thread that dispatches is cancelled: by a callback on it, or
// by another thread while a call of the library waits.
enum class CancelIn {
    FailedAsyncConnect, // the control callback, on the "DISCONNECTED" of a failed first pass
    Terminate,          // the control callback, on a live session's "TERMINATE"
    OwnDisconnect,      // the control callback, on the "DISCONNECTED" a TERMINATE brings
    MessageCallback,    // a client's callback, on an update
    StaleMark,          // a client's callback, on the stale mark of a lost session
    Filter,             // a filter, on an update; it acts in that update's callback
    DispatchWait,       // another thread, while dispatch(5000) waits on a quiet session
    ClosedPause,        // another thread, in the pause of a dispatch on a closed consumer
    LoginWait,          // another thread, while a synchronous connect waits for the login answer
    Disconnect          // the thread itself, its cancel pending when it calls disconnect(true)
};

bool cancelled_by_another_thread(CancelIn where) {
    return where == CancelIn::DispatchWait || where == CancelIn::ClosedPause ||
           where == CancelIn::LoginWait;
}

struct CancelCase {
    const char* name;
    CancelIn where;
    bool in_sleep;    // a callback meets its cancellation in a sleep; else in pthread_testcancel
    const char* seen; // what each subscription sees, a last round of updates included
    // Before that, the control callback throws on this event (nullptr: none).
    const char* ctrl_throws_on;
};
std::ostream& operator<<(std::ostream& os, const CancelCase& c) {
    return os << c.name;
}

thread_local bool t_dispatching = false; // on the thread a callback cancels

// The thread that dispatches is cancelled: it ends cancelled, the consumer
// goes on from another thread with nothing lost or repeated, and its
// destruction still ends its communication thread.
class CancelledDispatchingThread : public ThrowingControlCallback,
                                   public ::testing::WithParamInterface<CancelCase> {
protected:
    static void* run_until_cancelled(void* fixture) {
        t_dispatching = true;
        static_cast<CancelledDispatchingThread*>(fixture)->run();
        return nullptr;
    }
    // The thread's calls: dispatches, 15 s at most, unless the row names another call.
    void run() {
        switch (GetParam().where) {
        case CancelIn::LoginWait:
            consumer->connect(false, kVersion, kPlatform);
            return;
        case CancelIn::Disconnect:
            cancelled = true;
            pthread_cancel(pthread_self());
            consumer->disconnect(true);
            vorn_test::before_cancellation();
            pthread_testcancel();
            return;
        default:
            break;
        }
        const int wait_ms = GetParam().where == CancelIn::DispatchWait ? 5000 : 20;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            consumer->dispatch(wait_ms);
            ++turns;
        }
    }
    // Where another thread cancels it: inside the wait the row names.
    bool in_the_wait(int accepted_before) {
        switch (GetParam().where) {
        case CancelIn::DispatchWait: {
            consumer->lock();
            const bool waiting = RT_ConsumerProbe::dispatch_waiting(*consumer);
            consumer->unlock();
            return waiting;
        }
        case CancelIn::ClosedPause:
            return turns.load() > 0;
        case CancelIn::LoginWait:
            return server.accepted() > accepted_before;
        default:
            return true;
        }
    }
    // The first call on the dispatching thread does not return. ThreadSanitizer
    // loses a thread's locks once it is cancelled inside a call it
    // intercepts, such as a sleep: there the test cancels in
    // pthread_testcancel only.
    void cancel_once() {
        if (!t_dispatching || cancelled.exchange(true)) return;
        pthread_cancel(pthread_self());
        vorn_test::before_cancellation();
        // The sleep is the cancellation point under test: with the cancel
        // pending it acts at once, and the call never returns.
        if (GetParam().in_sleep && !vorn_test::kThreadSanitizer) ::sleep(10);
        pthread_testcancel();
    }
    bool cancels_on(const RT_Message& event) const {
        const std::string key = event.get_key();
        const bool own = event.get_error() == RT_E_SHUTDOWN;
        switch (GetParam().where) {
        case CancelIn::FailedAsyncConnect:
            return key == "DISCONNECTED" && !own;
        case CancelIn::Terminate:
            return key == "TERMINATE";
        case CancelIn::OwnDisconnect:
            return key == "DISCONNECTED" && own;
        default:
            return false;
        }
    }
    void arm() {
        ctrl.action = [this](bool, const RT_Message* m) {
            const char* throws_on = GetParam().ctrl_throws_on;
            if (t_dispatching && throws_on && std::strcmp(throws_on, m->get_key()) == 0)
                throw CtrlBoom();
            if (cancels_on(*m)) cancel_once();
        };
        switch (GetParam().where) {
        case CancelIn::MessageCallback:
        case CancelIn::StaleMark: {
            const bool on_stale = GetParam().where == CancelIn::StaleMark;
            log.action = [this, on_stale](int, const RT_Message* m, const RT_Record*) {
                if (!m->is_response() && m->is_stale() == on_stale) cancel_once();
            };
            break;
        }
        case CancelIn::Filter: {
            pick = [this](const RT_Message& m) {
                if (!m.is_response()) cancel_once();
                return false;
            };
            RT_Feature feature(new ThrowingFeatureImpl(&pick));
            ASSERT_TRUE(RT_ConsumerImpl::of(*consumer)->enable(feature));
            // A filter runs with cancellation held off: the cancel acts in the
            // window of the update's own callback, never in the wait that
            // follows (ThreadSanitizer would lose the thread's locks there).
            log.action = [this](int, const RT_Message*, const RT_Record*) {
                if (t_dispatching && cancelled) pthread_testcancel();
            };
            break;
        }
        default: // the control callback, or no callback at all
            break;
        }
    }
    // What the dispatching thread meets; before it starts, the failed connect.
    void prepare() {
        switch (GetParam().where) {
        case CancelIn::FailedAsyncConnect:
            server.set_fault(vorn_sim::Fault::REFUSE);
            ASSERT_TRUE(SimServer::wait_for([&] { return !server.listening(); }));
            consumer->disconnect(true);
            ASSERT_TRUE(pump([&] { return every_subscription(1, 1); }));
            ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, kVersion, kPlatform));
            break;
        case CancelIn::ClosedPause:
        case CancelIn::LoginWait:
            consumer->disconnect(true);
            ASSERT_TRUE(pump([&] { return every_subscription(1, 1); }));
            // The next session is accepted and never hears an init message.
            if (GetParam().where == CancelIn::LoginWait) server.set_fault(vorn_sim::Fault::NO_INIT);
            break;
        default:
            break;
        }
    }
    void begin() {
        switch (GetParam().where) {
        case CancelIn::FailedAsyncConnect:
            break;
        case CancelIn::Terminate:
        case CancelIn::OwnDisconnect:
            server.send_event("TERMINATE", {});
            break;
        case CancelIn::MessageCallback:
        case CancelIn::Filter:
            for (int i = 0; i < kInstruments; ++i) server.send_update("ZBV1", key(i), {{22, "u"}});
            break;
        case CancelIn::StaleMark:
            server.close_sessions();
            break;
        default:
            break;
        }
    }
    // After the cancelled thread: this one brings the session back if it must.
    void recover() {
        const rt_errno rc = consumer->dispatch(0);
        EXPECT_NE(RT_E_INVAL, rc) << "the cancelled dispatch still runs";
        switch (GetParam().where) {
        case CancelIn::FailedAsyncConnect:
            server.set_fault(vorn_sim::Fault::NONE);
            break;
        case CancelIn::Terminate:
        case CancelIn::OwnDisconnect:
            // The library closed the consumer for the unanswered event.
            if (rc != RT_E_SHUTDOWN) {
                EXPECT_EQ(RT_E_SHUTDOWN, dispatch_until_not_ok());
            }
            ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
            break;
        case CancelIn::LoginWait:
            server.set_fault(vorn_sim::Fault::NONE);
            ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
            break;
        case CancelIn::ClosedPause:
        case CancelIn::Disconnect:
            ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
            break;
        default:
            break;
        }
    }
    rt_errno dispatch_until_not_ok() {
        rt_errno rc = RT_NO_ERROR;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (rc == RT_NO_ERROR && std::chrono::steady_clock::now() < deadline)
            rc = consumer->dispatch(20);
        return rc;
    }

    std::atomic<bool> cancelled{false};
    std::atomic<int> turns{0}; // dispatch calls the thread has made
    ThrowingFilter::Pick pick;
};

TEST_P(CancelledDispatchingThread, EndsCancelledAndTheConsumerGoesOnFromAnotherThread) {
    const CancelCase& c = GetParam();
    const bool from_outside = cancelled_by_another_thread(c.where);
    // The library takes its lock back during the unwinding from the poll.
    if (vorn_test::kThreadSanitizer &&
        (c.where == CancelIn::DispatchWait || c.where == CancelIn::LoginWait))
        GTEST_SKIP() << "ThreadSanitizer loses a thread's locks once the thread is cancelled "
                        "inside a call it intercepts, a poll here";
    arm();
    prepare();
    const int accepted_before = server.accepted();
    pthread_t dispatching;
    ASSERT_EQ(0, pthread_create(&dispatching, nullptr, &run_until_cancelled, this));
    begin();
    bool reached = true;
    if (from_outside) {
        reached = SimServer::wait_for([&] { return in_the_wait(accepted_before); }, 15000);
        cancelled = true;
        pthread_cancel(dispatching);
    }
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join(dispatching, &result));
    ASSERT_TRUE(reached) << "the thread never waited where the row cancels it";
    ASSERT_TRUE(cancelled.load()) << "nothing cancelled the thread";
    EXPECT_EQ(PTHREAD_CANCELED, result);
    recover();

    // Everything but the last round, then the last round.
    const std::string before_last(c.seen, std::strlen(c.seen) - 1);
    ASSERT_TRUE(pump([&] {
        for (int tag : tags)
            if (seen_by(tag) != before_last) return false;
        return true;
    })) << "first subscription saw "
        << seen_by(tags[0]);
    const std::string all(c.seen);
    stream_round(static_cast<size_t>(std::count(all.begin(), all.end(), 'U')));
    pump([] { return false; }, 100); // and nothing more
    for (int tag : tags) {
        EXPECT_EQ(all, seen_by(tag)) << "tag " << tag;
        EXPECT_FALSE(record_stale(tag)) << "tag " << tag;
    }
    vorn_test::expect_no_gap_or_repeat(log);
    EXPECT_EQ(0u, ctrl_throws + msg_throws);

    // Freed: its communication thread is joined, and the session closes.
    consumer.reset();
    EXPECT_TRUE(SimServer::wait_for([&] { return server.sessions() == 0; }))
        << server.sessions() << " sessions open";
}

INSTANTIATE_TEST_SUITE_P(
    , CancelledDispatchingThread,
    ::testing::Values(
        CancelCase{"DisconnectedOfAFailedAsyncConnect", CancelIn::FailedAsyncConnect, false, "ISIU",
                   nullptr},
        CancelCase{"TerminateOfALiveSession", CancelIn::Terminate, true, "ISIU", nullptr},
        CancelCase{"MessageCallback", CancelIn::MessageCallback, true, "IUU", nullptr},
        CancelCase{"StaleMark", CancelIn::StaleMark, false, "ISIU", nullptr},
        CancelCase{"Filter", CancelIn::Filter, false, "IUU", nullptr},
        // Cancelled while the library handles a control callback's exception.
        CancelCase{"StaleMarkAfterAThrowingDisconnected", CancelIn::StaleMark, false, "ISIU",
                   "DISCONNECTED"},
        CancelCase{"OwnDisconnectAfterAThrowingTerminate", CancelIn::OwnDisconnect, false, "ISIU",
                   "TERMINATE"},
        // Cancelled while a call of the library waits; the last with its cancel
        // pending when disconnect(true) waits for the communication thread.
        CancelCase{"DispatchWaitOfAQuietSession", CancelIn::DispatchWait, false, "IU", nullptr},
        CancelCase{"PauseOfADispatchOnAClosedConsumer", CancelIn::ClosedPause, false, "ISIU",
                   nullptr},
        CancelCase{"SynchronousConnectWaitingForTheLogin", CancelIn::LoginWait, false, "ISIU",
                   nullptr},
        CancelCase{"DisconnectWithTheCancelPending", CancelIn::Disconnect, false, "ISIU", nullptr}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

// Who destroys the consumer on a thread whose cancel is pending.
enum class DestroyedBy {
    Handle,         // the thread itself, between dispatches
    MessageCallback // a message callback, the running dispatch freeing it on return
};
std::ostream& operator<<(std::ostream& os, DestroyedBy by) {
    return os << (by == DestroyedBy::Handle ? "Handle" : "MessageCallback");
}

// A destructor cannot be unwound through: destruction runs to its end (the
// communication thread joined, the session closed), and the thread ends
// cancelled at its next cancellation point.
class CancelPendingDestruction : public ThrowingControlCallback,
                                 public ::testing::WithParamInterface<DestroyedBy> {
protected:
    static void* run(void* fixture) {
        auto* self = static_cast<CancelPendingDestruction*>(fixture);
        if (self->GetParam() == DestroyedBy::Handle) {
            pthread_cancel(pthread_self());
            self->consumer.reset();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (self->consumer && std::chrono::steady_clock::now() < deadline)
            self->consumer->dispatch(20);
        self->destroyed = !self->consumer;
        vorn_test::before_cancellation();
        pthread_testcancel();
        return nullptr;
    }

    std::atomic<bool> destroyed{false};
};

TEST_P(CancelPendingDestruction, RunsToItsEndAndTheThreadEndsCancelled) {
    if (GetParam() == DestroyedBy::MessageCallback) {
        log.action = [this](int, const RT_Message* m, const RT_Record*) {
            if (m->is_response() || !consumer) return;
            pthread_cancel(pthread_self());
            consumer.reset();
        };
    }
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, &run, this));
    if (GetParam() == DestroyedBy::MessageCallback) server.send_update("ZBV1", key(0), {{22, "u"}});
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join(thread, &result));
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_TRUE(SimServer::wait_for([&] { return server.sessions() == 0; }))
        << server.sessions() << " sessions open";
}

INSTANTIATE_TEST_SUITE_P(, CancelPendingDestruction,
                         ::testing::Values(DestroyedBy::Handle, DestroyedBy::MessageCallback),
                         ::testing::PrintToStringParamName());

} // namespace
