// What a server can make a consumer keep or do through its service events
// and its streams: services named without end, one event naming a service
// over and over while thousands of subscriptions exist, cancelled streams it
// never closes while the application subscribes again, and data in flight
// past a service loss that makes the consumer cancel a stream it will recover.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConsumerLimits.h"
#include "vorn/private/RT_ConsumerImpl.h"

using namespace ZBV;
using vorn_sim::SimMsg;
using vorn_sim::SimServer;
using vorn_test::CtrlLog;
using vorn_test::MsgLog;

namespace {

const int kMaxNames = 254; // SERVICE_NAME fields one event can carry
const uint8_t kImage = vorn_sim::FLAG_INITIAL | vorn_sim::FLAG_COMPLETE;

class ServerBounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, 20);
        server.start();
    }
    void TearDown() override {
        consumer.reset();
        reset_test_consumer_limits();
    }

    void connect() {
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        consumer->set_connection_ctrl_cb(&CtrlLog::cb, &ctrl, nullptr);
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, "2.5", "gcc9a_x86_linux64"));
    }
    bool pump(const std::function<bool()>& pred, int timeout_ms = 60000) {
        return vorn_test::pump_until(*consumer, pred, timeout_ms);
    }
    // Sends a service event and waits until the consumer has handled it.
    void event(const std::string& key, const std::vector<std::string>& names) {
        const size_t before = ctrl.count(key);
        server.send_event(key, names);
        ASSERT_TRUE(pump([&] { return ctrl.count(key) > before; })) << key;
    }
    int subscribe(const std::string& key, MsgLog& log, rt_errno expect = RT_NO_ERROR) {
        int tag = 0;
        EXPECT_EQ(expect,
                  consumer->request(RT_Request("ZBV1", key.c_str()), &MsgLog::cb, &log, &tag));
        return tag;
    }
    std::vector<int> bulk(const std::string& service, const std::string& prefix, int n, MsgLog& log,
                          rt_errno expect) {
        std::string key;
        for (int i = 0; i < n; ++i) key += (i ? "," : "") + prefix + std::to_string(i);
        std::vector<int> tags;
        EXPECT_EQ(expect, consumer->request(RT_Request(service.c_str(), key.c_str()), &MsgLog::cb,
                                            &log, tags));
        return tags;
    }
    int srv_tag(int clnt_tag) { return RT_ConsumerProbe::server_tag_of(*consumer, clnt_tag); }
    uint64_t work() { return RT_ConsumerProbe::service_event_work(*consumer); }
    size_t watches_of(const std::string& service) {
        size_t n = 0;
        for (const vorn_sim::Received& r : server.received())
            n += r.type == 'Q' && r.request.type == RT_Request::REQUEST_TYPE_WATCH &&
                 r.request.service == service;
        return n;
    }
    size_t cancels_of(int tag) {
        size_t n = 0;
        for (const vorn_sim::Received& r : server.received())
            n += r.type == 'Q' && r.request.type == RT_Request::REQUEST_TYPE_CANCEL &&
                 r.request.tag == tag;
        return n;
    }
    size_t cancels() { return server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL); }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    CtrlLog ctrl;
};

// ---------------------------------------------------------------- services

TEST_F(ServerBounds, EventsNamingEverNewServicesKeepABoundedSet) {
    connect();
    vorn_test::StderrCapture log;
    const auto start = std::chrono::steady_clock::now();
    const size_t kEvents = (RT_ConsumerImpl::MAX_SERVICES + 2 * kMaxNames) / kMaxNames;
    for (size_t e = 0; e < kEvents; ++e) {
        std::vector<std::string> names;
        for (int i = 0; i < kMaxNames; ++i)
            names.push_back("N" + std::to_string(e) + "." + std::to_string(i));
        server.send_event("SERVICE_ENABLE", names);
    }
    ASSERT_TRUE(pump([&] { return ctrl.count("SERVICE_ENABLE") == kEvents; }));
    EXPECT_EQ(RT_ConsumerImpl::MAX_SERVICES, RT_ConsumerProbe::service_count(*consumer));
    EXPECT_TRUE(log.has(" ignored: a consumer keeps at most 4096 services"));
    // The per-site limit: 10 lines an interval of 10 s.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const size_t intervals = 1 + size_t(elapsed / std::chrono::seconds(10));
    EXPECT_LE(log.count(" ignored: a consumer keeps at most"), 10 * intervals);

    // The services first announced stay usable; an ignored one holds its requests.
    MsgLog a, b;
    subscribe("I1", a);
    ASSERT_TRUE(pump([&] { return a.fresh_images() == 1; }));
    const std::string ignored = "N" + std::to_string(kEvents - 1) + ".0";
    int tag = 0;
    EXPECT_EQ(RT_E_NO_SERV,
              consumer->request(RT_Request(ignored.c_str(), "X"), &MsgLog::cb, &b, &tag));
    // Withdrawn services make room again.
    event("SERVICE_DISABLE", {"N0.0", "N0.1"});
    event("SERVICE_ENABLE", {ignored});
    EXPECT_EQ(RT_ConsumerImpl::MAX_SERVICES - 1, RT_ConsumerProbe::service_count(*consumer));
    EXPECT_TRUE(SimServer::wait_for([&] { return watches_of(ignored) == 1; }));
}

TEST_F(ServerBounds, AnEventRepeatingAServiceCostsInProportionToItsSubscriptions) {
    const int kEach = 2000;
    for (int i = 0; i < kEach; ++i) {
        server.add_instrument("ZBV1", "U" + std::to_string(i), {{22, "1"}});
        server.add_instrument("ZBV3", "K" + std::to_string(i), {{22, "3"}});
    }
    connect();
    // Subscriptions the events do not concern: streaming on another service.
    MsgLog others, concerned;
    bulk("ZBV1", "U", kEach, others, RT_NO_ERROR);
    ASSERT_TRUE(pump([&] { return others.fresh_images() == size_t(kEach); }));
    // The concerned ones: held until their service is announced.
    bulk("ZBV3", "K", kEach, concerned, RT_E_NO_SERV);
    const std::vector<std::string> repeated(kMaxNames, "ZBV3");

    struct Step {
        const char* event;
        size_t watches_after; // of ZBV3, as the server saw them
        size_t images_after;  // fresh ones for the concerned clients
        size_t stale_after;   // stale notices to the concerned clients
    } steps[] = {
        {"SERVICE_ENABLE", size_t(kEach), size_t(kEach), 0},                 // held requests go out
        {"SERVICE_DISCONNECT", size_t(kEach), size_t(kEach), size_t(kEach)}, // one notice each
        {"SERVICE_ENABLE", size_t(2 * kEach), size_t(2 * kEach), size_t(kEach)}, // recovered
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.event);
        const uint64_t before = work();
        event(s.event, repeated);
        ASSERT_TRUE(pump([&] { return concerned.fresh_images() == s.images_after; }));
        EXPECT_EQ(s.watches_after, watches_of("ZBV3"));
        EXPECT_EQ(s.stale_after, concerned.stale());
        EXPECT_LE(work() - before, uint64_t(kEach)); // the concerned subscriptions, once
    }
    EXPECT_EQ(size_t(kEach), others.all.size()); // untouched
}

// ---------------------------------------------------------------- streams never closed

TEST_F(ServerBounds, CancelledStreamsTheServerNeverClosesAreBoundedAndHoldNoRecord) {
    ConsumerLimits limits;
    limits.max_closing_streams = 50;
    set_test_consumer_limits(limits);
    server.close_cancels(false);
    connect();
    const int kKeys = 20;
    const int kRounds = 10;
    MsgLog log;
    size_t most_waiting = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<int> tags;
        for (int k = 0; k < kKeys; ++k) tags.push_back(subscribe("I" + std::to_string(k), log));
        ASSERT_TRUE(pump([&] { return log.fresh_images() == size_t((round + 1) * kKeys); }));
        std::vector<std::weak_ptr<SrvSubscription>> streams;
        for (int tag : tags)
            streams.push_back(RT_ConsumerProbe::watch_server_sub(*consumer, srv_tag(tag)));
        for (int tag : tags) ASSERT_EQ(RT_NO_ERROR, consumer->cancel(tag, nullptr));
        // The stream and its record go with the cancel, not with a close.
        for (const auto& s : streams) EXPECT_TRUE(s.expired()) << "round " << round;
        most_waiting = std::max(most_waiting, RT_ConsumerProbe::closing_count(*consumer));
    }
    EXPECT_TRUE(SimServer::wait_for([&] { return cancels() == size_t(kKeys * kRounds); }));
    EXPECT_EQ(50u, most_waiting);
    EXPECT_EQ(0u, RT_ConsumerProbe::server_sub_count(*consumer));
    unsigned streams = 0;
    EXPECT_EQ(0u, consumer->num_tags(&streams));
    EXPECT_EQ(50u, streams); // the ones still waiting
}

TEST_F(ServerBounds, LateMessagesOfCancelledStreamsWaitingOrForgotten) {
    ConsumerLimits limits;
    limits.max_closing_streams = 3;
    set_test_consumer_limits(limits);
    server.close_cancels(false);
    connect();
    MsgLog log, live;
    std::vector<int> clients, streams;
    for (int k = 0; k < 5; ++k) {
        clients.push_back(subscribe("I" + std::to_string(k), log));
        streams.push_back(srv_tag(clients.back()));
    }
    const int live_tag = subscribe("I10", live);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 5 && live.fresh_images() == 1; }));
    for (int tag : clients) ASSERT_EQ(RT_NO_ERROR, consumer->cancel(tag, nullptr));
    ASSERT_TRUE(SimServer::wait_for([&] { return cancels() == 5; }));
    // The two that waited longest are forgotten; three still wait.
    EXPECT_EQ(3u, RT_ConsumerProbe::closing_count(*consumer));

    const auto late = [&](int tag, uint8_t flags) {
        SimMsg m;
        m.tag = tag;
        m.key = "LATE";
        m.flags = flags;
        m.fields = {{22, "9"}};
        server.send_message('R', m);
    };
    // Everything the server sent before an update of the live stream is handled once it arrives.
    const auto handled = [&] {
        const size_t want = live.all.size() + 1;
        server.send_update("ZBV1", "I10", {{22, std::to_string(want)}});
        ASSERT_TRUE(pump([&] { return live.all.size() == want; }));
    };

    struct Case {
        const char* what;
        int stream;           // index into streams
        uint8_t flags;        // of the late message
        size_t cancels_after; // for that tag, as the server saw them
        size_t waiting_after;
    } cases[] = {
        {"an image for a forgotten stream: unknown tag, cancelled again", 0, kImage, 2, 3},
        {"an update for a forgotten stream", 1, 0, 2, 3},
        {"an image for a waiting stream: recognised and dropped", 2, kImage, 1, 3},
        {"its close ends the wait", 2, vorn_sim::FLAG_CLOSED, 1, 2},
        {"after its close its tag is unknown", 2, 0, 2, 2},
        {"a close for a forgotten stream sends nothing", 0, vorn_sim::FLAG_CLOSED, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        late(streams[c.stream], c.flags);
        handled();
        EXPECT_TRUE(SimServer::wait_for(
            [&] { return cancels_of(streams[c.stream]) == c.cancels_after; }, 5000));
        EXPECT_EQ(c.cancels_after, cancels_of(streams[c.stream]));
        EXPECT_EQ(c.waiting_after, RT_ConsumerProbe::closing_count(*consumer));
    }
    EXPECT_EQ(5u, log.all.size()); // no callback for any late message
    EXPECT_EQ(live_tag, live.all.back().tag);
}

// ---------------------------------------------------------------- data in flight past a loss

// The server sends SERVICE_DISCONNECT, data it had already sent for a stream
// of that service, then gets the service back (SERVICE_ENABLE) or loses the
// session. The data finds the stream stale and the consumer cancels its tag;
// whatever answers that cancel, and whatever else the old tag still carries,
// must not reach the stream requested again.
struct FlapCase {
    const char* what;
    int clients;       // on the stream that flaps
    int in_flight;     // its updates sent after SERVICE_DISCONNECT
    bool close_first;  // the cancel's close comes before the new image, else after it
    bool late_update;  // one more update on the old tag, after the new image
    bool lost_session; // the session drops instead of SERVICE_ENABLE
};

void PrintTo(const FlapCase& c, std::ostream* os) {
    *os << c.what;
}

class ServiceFlap : public ServerBounds, public ::testing::WithParamInterface<FlapCase> {
protected:
    size_t watches_on(int tag) {
        size_t n = 0;
        for (const vorn_sim::Received& r : server.received())
            n += r.type == 'Q' && r.request.type == RT_Request::REQUEST_TYPE_WATCH &&
                 r.request.tag == tag;
        return n;
    }
    void send_on_tag(int tag, uint8_t flags, const vorn_sim::Fields& fields) {
        SimMsg m;
        m.tag = tag;
        m.key = "I1";
        m.flags = flags;
        m.fields = fields;
        server.send_message('R', m);
    }
};

TEST_P(ServiceFlap, TheStreamComesBackWithAFreshImageAndStreams) {
    const FlapCase& c = GetParam();
    const int kUpdates = 30;
    connect();
    std::vector<MsgLog> flap(size_t(c.clients));
    std::vector<int> tags;
    for (MsgLog& log : flap) {
        tags.push_back(subscribe("I1", log));
        ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    }
    MsgLog quiet;
    const int quiet_tag = subscribe("I2", quiet);
    ASSERT_TRUE(pump([&] { return quiet.fresh_images() == 1; }));
    const int old_tag = srv_tag(tags.back());
    for (int tag : tags) ASSERT_EQ(old_tag, srv_tag(tag)); // one shared stream
    const int quiet_srv = srv_tag(quiet_tag);

    server.close_cancels(c.close_first);
    server.send_event("SERVICE_DISCONNECT", {"ZBV1"});
    for (int i = 0; i < c.in_flight; ++i) server.send_update("ZBV1", "I1", {{22, "7"}});
    if (c.lost_session) {
        ASSERT_TRUE(pump(
            [&] { return ctrl.count("SERVICE_DISCONNECT") == 1 && cancels_of(old_tag) == 1; }));
        server.close_sessions();
    } else {
        server.send_event("SERVICE_ENABLE", {"ZBV1"});
    }
    const auto back = [&] {
        for (const MsgLog& log : flap)
            if (log.fresh_images() != 2) return false;
        return quiet.fresh_images() == 2;
    };
    // A closed delivery ends the story early: that stream is gone for good.
    const auto closed = [&] {
        for (const MsgLog& log : flap)
            if (log.count_if([](const vorn_test::Delivery& d) { return d.closed; }) != 0)
                return true;
        return false;
    };
    ASSERT_TRUE(pump([&] { return back() || closed(); }));
    ASSERT_FALSE(closed()) << "the cancel's answer closed the stream requested again";
    if (!c.close_first && c.in_flight > 0 && !c.lost_session) {
        if (c.late_update) send_on_tag(old_tag, 0, {{22, "99"}});
        send_on_tag(old_tag, vorn_sim::FLAG_CLOSED, {});
    }
    server.send_updates("ZBV1", "I1", {{22, "5"}}, size_t(kUpdates));
    const auto streamed = [&] {
        for (const MsgLog& log : flap)
            if (log.all.size() < size_t(3 + kUpdates)) return false;
        return true;
    };
    ASSERT_TRUE(pump([&] { return streamed() || closed(); }));
    ASSERT_FALSE(closed()) << "a message of the old tag closed the stream requested again";

    for (size_t i = 0; i < flap.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const std::vector<vorn_test::Delivery>& all = flap[i].all;
        ASSERT_EQ(size_t(3 + kUpdates), all.size());
        EXPECT_TRUE(all[0].image && !all[0].stale);
        EXPECT_TRUE(all[1].stale) << "the stale mark, and nothing in flight after it";
        EXPECT_TRUE(all[2].image && !all[2].stale && !all[2].closed);
        long seq = all[2].seq;
        for (size_t k = 3; k < all.size(); ++k) {
            EXPECT_FALSE(all[k].image || all[k].stale || all[k].closed) << k;
            EXPECT_EQ(++seq, all[k].seq) << k;
            EXPECT_EQ("5", all[k].rec22) << k;
            EXPECT_EQ(tags[i], all[k].tag) << k;
        }
        const RT_Record* rec = nullptr;
        ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tags[i], &rec, nullptr));
        EXPECT_FALSE(rec->is_stale());
        // Requested again on a tag that never carried the old stream.
        if (c.in_flight > 0) {
            EXPECT_NE(old_tag, srv_tag(tags[i]));
        }
    }
    // A tag the consumer cancelled went out once as a request, and once as a cancel.
    EXPECT_EQ(c.in_flight > 0 ? 1u : 2u, watches_on(old_tag));
    EXPECT_EQ(c.in_flight > 0 ? 1u : 0u, cancels_of(old_tag));
    // Every other recovery keeps its tag.
    EXPECT_EQ(quiet_srv, srv_tag(quiet_tag));
    if (c.clients == 1 && c.in_flight == 0) {
        EXPECT_EQ(old_tag, srv_tag(tags[0]));
    }
    EXPECT_EQ(3u, quiet.all.size());
    // The close ended the wait (or the session took it); a merge's own cancel may still be
    // answered.
    EXPECT_TRUE(pump([&] { return RT_ConsumerProbe::closing_count(*consumer) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    , ServiceFlap,
    ::testing::Values(FlapCase{"CloseBeforeImage", 1, 1, true, false, false},
                      FlapCase{"ImageBeforeClose", 1, 1, false, false, false},
                      FlapCase{"LateUpdateOnTheOldTag", 1, 1, false, true, false},
                      FlapCase{"TwoUpdatesInFlight", 1, 2, true, false, false},
                      FlapCase{"SharedStream", 2, 1, true, false, false},
                      FlapCase{"NothingInFlightKeepsTheTag", 1, 0, true, false, false},
                      FlapCase{"SessionLostAfterTheCancel", 1, 1, true, false, true}),
    [](const ::testing::TestParamInfo<FlapCase>& info) { return std::string(info.param.what); });

} // namespace
