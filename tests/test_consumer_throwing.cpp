// Callbacks that throw, against the simulated server: the dispatch that
// threw is cut short, and the next one goes on where it stopped. Every
// client still gets each message of its own instrument once, in order, and
// nothing of another instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_Filter.h"

using namespace ZBV;
using vorn_sim::SimServer;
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

} // namespace
