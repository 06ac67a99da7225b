// Control events, stale marking and recovery end to end against the
// simulated server, and a matrix of faults each checked by what the
// application sees: control events in order, every subscription stale and
// then fresh again, no sequence gap or repeat within a session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/delivery_checks.h"
#include "support/log_capture.h"
#include "support/sanitized.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_ConsumerImpl.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::CtrlLog;
using vorn_test::Delivery;
using vorn_test::MsgLog;
using vorn_test::pump_until;

namespace {

using vorn_test::expect_no_gap_or_repeat;
using vorn_test::kSanitized;

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";
const int kInstruments = 5;

class ConsumerRecovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, kInstruments);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        consumer->set_connection_ctrl_cb(&CtrlLog::cb, &ctrl, nullptr);
    }
    void TearDown() override { consumer.reset(); }

    bool pump(const std::function<bool()>& pred, int timeout_ms = 15000) {
        return pump_until(*consumer, pred, timeout_ms);
    }
    int subscribe(const char* key, MsgLog& log, const char* service = "ZBV1") {
        int tag = 0;
        consumer->request(RT_Request(service, key), &MsgLog::cb, &log, &tag);
        return tag;
    }
    // Connects and subscribes every instrument; returns when all images arrived.
    void stream_all(bool async = false) {
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(async, kVersion, kPlatform));
        if (async) {
            ASSERT_TRUE(pump([&] { return consumer->is_connected(); }));
        }
        for (int i = 0; i < kInstruments; ++i) subscribe(("I" + std::to_string(i)).c_str(), log);
        ASSERT_TRUE(pump([&] { return log.fresh_images() == kInstruments; }));
    }
    void send_round(const std::string& value) {
        for (int i = 0; i < kInstruments; ++i)
            server.send_update("ZBV1", "I" + std::to_string(i), {{22, value}});
    }
    size_t updates_with(const std::string& value) {
        return log.count_if([&](const Delivery& d) { return !d.image && d.rec22 == value; });
    }
    // Dispatches until a dispatch returns something else than 0.
    rt_errno dispatch_until_not_ok(int timeout_ms = 15000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        rt_errno rc = RT_NO_ERROR;
        while (rc == RT_NO_ERROR && std::chrono::steady_clock::now() < deadline)
            rc = consumer->dispatch(20);
        return rc;
    }
    size_t watches() { return server.count_received('Q', RT_Request::REQUEST_TYPE_WATCH); }

    // After a fault: "DISCONNECTED", every client stale, "CONNECTED", every
    // client fresh again, and the stream goes on without a gap.
    void expect_recovery(const char* what) {
        SCOPED_TRACE(what);
        const size_t images_before = log.fresh_images();
        ASSERT_TRUE(pump([&] { return ctrl.count("DISCONNECTED") >= 1; })) << what;
        ASSERT_TRUE(pump([&] { return log.stale() >= static_cast<size_t>(kInstruments); }));
        ASSERT_TRUE(pump([&] { return consumer->is_connected(); }));
        ASSERT_TRUE(pump([&] { return log.fresh_images() >= images_before + kInstruments; }));
        // Events in order: the loss before the return.
        size_t disc = ctrl.keys.size(), conn = ctrl.keys.size();
        for (size_t i = 0; i < ctrl.keys.size(); ++i) {
            if (ctrl.keys[i] == "DISCONNECTED" && disc == ctrl.keys.size()) disc = i;
            if (ctrl.keys[i] == "CONNECTED" && disc != ctrl.keys.size()) conn = i;
        }
        EXPECT_LT(disc, conn);
        send_round("after");
        ASSERT_TRUE(pump([&] { return updates_with("after") == kInstruments; }));
        expect_no_gap_or_repeat(log);
    }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    CtrlLog ctrl;
    MsgLog log;
};

// ---------------------------------------------------------------- control events

TEST_F(ConsumerRecovery, ConnectedEventNamesServicesAndTheDefaultService) {
    server.set_default_service("ZBV2");
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, kVersion, kPlatform));
    ASSERT_TRUE(pump([&] { return consumer->is_connected(); }));
    EXPECT_EQ("ZBV2", RT_ConsumerImpl::of(*consumer)->get_default_service());
    MsgLog other;
    int tag = 0;
    ASSERT_EQ(RT_NO_ERROR, consumer->request(RT_Request("", "B0"), &MsgLog::cb, &other, &tag));
    ASSERT_TRUE(pump([&] { return other.fresh_images() == 1; }));
}

// Held requests go out once the application has seen "CONNECTED": a request
// its callback makes reaches the server before them.
TEST_F(ConsumerRecovery, HeldRequestsGoOutAfterTheConnectedCallback) {
    MsgLog held, made_in_cb;
    subscribe("I2", held); // no session yet: held
    ctrl.action = [&](bool, const RT_Message* m) {
        if (std::string(m->get_key()) == "CONNECTED") subscribe("I3", made_in_cb);
    };
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, kVersion, kPlatform));
    ASSERT_TRUE(pump([&] { return held.fresh_images() == 1 && made_in_cb.fresh_images() == 1; }));
    std::vector<std::string> watched;
    for (const vorn_sim::Received& r : server.received())
        if (r.type != 'C' && r.request.type == RT_Request::REQUEST_TYPE_WATCH)
            watched.push_back(r.request.key);
    EXPECT_EQ(std::vector<std::string>({"I3", "I2"}), watched);
}

TEST_F(ConsumerRecovery, ServiceDisableHoldsNewRequestsAndLeavesStreams) {
    stream_all();
    server.send_event("SERVICE_DISABLE", {"ZBV1"});
    ASSERT_TRUE(pump([&] { return ctrl.count("SERVICE_DISABLE") == 1; }));
    RT_Message services;
    EXPECT_EQ(1u, consumer->get_services(&services));
    EXPECT_EQ(0u, log.stale());
    int tag = 0;
    EXPECT_EQ(RT_E_NO_SERV, consumer->request(RT_Request("ZBV1", "I1"), &MsgLog::cb, &log, &tag));
    send_round("still");
    ASSERT_TRUE(pump([&] { return updates_with("still") == kInstruments; }));
}

TEST_F(ConsumerRecovery, ServiceLossAndReturnSplitsASharedStream) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog a, b;
    const int ta = subscribe("I1", a);
    const int tb = subscribe("I1", b);
    ASSERT_TRUE(pump([&] { return a.fresh_images() == 1 && b.fresh_images() == 1; }));
    std::vector<int> order;
    a.action = [&](int t, const RT_Message* m, const RT_Record*) {
        if (m->is_stale()) order.push_back(t);
    };
    b.action = a.action;
    const size_t watches_before = watches();
    server.send_event("SERVICE_DISCONNECT", {"ZBV1"});
    ASSERT_TRUE(pump([&] { return order.size() == 2; }));
    EXPECT_EQ(std::vector<int>({tb, ta}), order);
    EXPECT_EQ("Service Closed Connection", a.all.back().stale_reason);
    EXPECT_EQ("I1", a.all.back().key);
    const RT_Record* rec = nullptr;
    ASSERT_EQ(RT_NO_ERROR, consumer->get_record(ta, &rec, nullptr));
    EXPECT_TRUE(rec->is_stale());
    EXPECT_EQ("Server Closed Connection", rec->get_stale_reason().to_string());

    server.send_event("SERVICE_ENABLE", {"ZBV1"});
    ASSERT_TRUE(pump([&] { return a.fresh_images() == 2 && b.fresh_images() == 2; }));
    EXPECT_EQ(watches_before + 2, watches()); // one stream per client ...
    // ... merged again after both first images: one of them cancelled.
    EXPECT_TRUE(SimServer::wait_for(
        [&] { return server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL) >= 2; }));
    server.send_update("ZBV1", "I1", {{22, "m"}});
    ASSERT_TRUE(pump([&] { return a.all.back().rec22 == "m" && b.all.back().rec22 == "m"; }));
}

// Between "CONNECTED" and its fresh image, a re-requested subscription's
// record is stale with "Reconnecting": each fresh image's callback reads the
// records of those still waiting for theirs.
TEST_F(ConsumerRecovery, RecordsAreStaleWhileTheirSubscriptionsAreRequestedAgain) {
    stream_all(true);
    std::set<int> waiting;         // re-requested, no fresh image yet
    std::vector<std::string> read; // their stale reasons, or "fresh"
    ctrl.action = [&](bool, const RT_Message* m) {
        if (std::string(m->get_key()) != "CONNECTED") return;
        for (const Delivery& d : log.all) waiting.insert(d.tag);
    };
    log.action = [&](int tag, const RT_Message* m, const RT_Record*) {
        if (!m->is_response() || m->is_stale() || waiting.erase(tag) == 0) return;
        for (int other : waiting) {
            const RT_Record* rec = nullptr;
            ASSERT_EQ(RT_NO_ERROR, consumer->get_record(other, &rec, nullptr));
            read.push_back(rec->is_stale() ? rec->get_stale_reason().to_string() : "fresh");
        }
    };
    server.close_sessions();
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 2 * kInstruments; }));
    EXPECT_TRUE(waiting.empty());
    // 4 + 3 + 2 + 1 readings of records still waiting.
    const size_t n = kInstruments * (kInstruments - 1) / 2;
    EXPECT_EQ(std::vector<std::string>(n, "Reconnecting"), read);
    const RT_Record* rec = nullptr;
    ASSERT_EQ(RT_NO_ERROR, consumer->get_record(log.all.front().tag, &rec, nullptr));
    EXPECT_FALSE(rec->is_stale());
}

// Where a reconnect's images are when the HIGH_WATER callback clears the
// queue: taken with the batch being handled, or still in the connection's
// queue behind it.
class ClearDuringRecovery : public ConsumerRecovery,
                            public ::testing::WithParamInterface<const char*> {
protected:
    bool images_queued() const { return std::string(GetParam()) == "ImagesQueued"; }
};

// The clear drops updates only: every re-requested subscription still gets
// its fresh image and streams on.
TEST_P(ClearDuringRecovery, EveryRecordBecomesFreshAgain) {
    stream_all(true);
    std::set<int> tags;
    for (const Delivery& d : log.all) tags.insert(d.tag);
    consumer->set_high_water_mark(1);
    bool recovering = false, cleared = false, held = false;
    ctrl.action = [&](bool, const RT_Message* m) {
        const std::string key = m->get_key();
        if (key == "CONNECTED") {
            recovering = true;
            if (images_queued()) {
                // Taken as the next batch, without the images.
                server.send_event("SERVICE_ENABLE", {"ZBV1"});
                server.send_event("SERVICE_ENABLE", {"ZBV1"});
                ASSERT_TRUE(
                    SimServer::wait_for([&] { return consumer->message_queue_size() >= 2; }));
            }
            server.stall_after(0); // the images go out together, once resumed
        } else if (key == "SERVICE_ENABLE" && !held) {
            // Held until the images wait in the queue behind the second event.
            held = true;
            ASSERT_TRUE(SimServer::wait_for([&] { return watches() >= 2 * kInstruments; }));
            server.resume();
            ASSERT_TRUE(SimServer::wait_for([&] {
                return consumer->message_queue_size() >= static_cast<size_t>(kInstruments);
            }));
        } else if (key == "HIGH_WATER" && recovering && !cleared) {
            consumer->clear_queue();
            cleared = true;
        }
    };
    // An image's callback returns once more has arrived, so the next message
    // of its batch is preceded by a HIGH_WATER whose clear finds the other
    // images of the batch.
    log.action = [&](int, const RT_Message* m, const RT_Record*) {
        if (!recovering || cleared || !m->is_response() || m->is_stale()) return;
        send_round("more");
        ASSERT_TRUE(SimServer::wait_for([&] { return consumer->message_queue_size() >= 1; }));
    };
    const size_t images_before = log.fresh_images();
    server.close_sessions();
    if (images_queued()) {
        // The event's callback resumes the server: resumed from here, between
        // two dispatch calls, the images could be taken with the events.
        ASSERT_TRUE(pump([&] { return held; }));
    } else {
        ASSERT_TRUE(pump([&] { return watches() >= 2 * kInstruments; }));
        server.resume();
    }
    ASSERT_TRUE(pump([&] { return cleared; }));
    ASSERT_TRUE(pump([&] { return log.fresh_images() == images_before + kInstruments; }));
    for (int tag : tags) {
        const RT_Record* rec = nullptr;
        ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tag, &rec, nullptr));
        EXPECT_FALSE(rec->is_stale()) << "tag " << tag;
    }
    // The cleared updates leave a gap, but none reaches a client before its
    // image as a message of its own.
    std::set<int> stale;
    for (const Delivery& d : log.all) {
        if (d.stale) {
            stale.insert(d.tag);
        } else if (stale.count(d.tag)) {
            EXPECT_TRUE(d.image) << "tag " << d.tag << " seq " << d.seq;
            stale.erase(d.tag);
        }
    }
    send_round("after");
    ASSERT_TRUE(pump([&] { return updates_with("after") == kInstruments; }));
}

INSTANTIATE_TEST_SUITE_P(, ClearDuringRecovery, ::testing::Values("ImagesTaken", "ImagesQueued"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_F(ConsumerRecovery, UnansweredTerminateClosesButTheNextSessionLives) {
    stream_all();
    server.send_event("TERMINATE", {}, -63, "maintenance");
    vorn_test::StderrCapture cap;
    const rt_errno rc = dispatch_until_not_ok();
    EXPECT_EQ(RT_E_SHUTDOWN, rc);
    EXPECT_TRUE(
        cap.has("Client didn't handle TERMINATE control message.  Disconnecting and returning "
                "RT_E_SHUTDOWN from dispatch()"));
    EXPECT_TRUE(cap.has("TERMINATE reason: maintenance; err: -63"));
    EXPECT_FALSE(consumer->is_connected());
    // The registrations were kept and told they are stale.
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
    EXPECT_EQ(static_cast<unsigned>(kInstruments), consumer->num_tags(nullptr));

    // A new session is not disturbed by anything of the old one.
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 2 * kInstruments; }));
    pump([&] { return false; }, 300);
    EXPECT_TRUE(consumer->is_connected());
    RT_Message services;
    EXPECT_EQ(2u, consumer->get_services(&services));
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
}

TEST_F(ConsumerRecovery, TerminateAnsweredWithDisconnectDeliversTheStaleState) {
    stream_all();
    ctrl.action = [&](bool, const RT_Message* m) {
        if (std::string(m->get_key()) == "TERMINATE") consumer->disconnect(true);
    };
    server.send_event("TERMINATE", {});
    const rt_errno rc = dispatch_until_not_ok();
    EXPECT_EQ(RT_E_NO_CONN, rc);
    EXPECT_EQ(1u, ctrl.count("DISCONNECTED"));
    EXPECT_FALSE(ctrl.connected.back());
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
}

TEST_F(ConsumerRecovery, DisconnectFromAnotherThreadWhileDispatchWaits) {
    stream_all();
    // The woken dispatch delivers the loss itself, on the dispatching thread.
    const std::thread::id dispatching = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    ctrl.action = [&](bool, const RT_Message*) {
        if (std::this_thread::get_id() != dispatching) ++elsewhere;
    };
    log.action = [&](int, const RT_Message*, const RT_Record*) {
        if (std::this_thread::get_id() != dispatching) ++elsewhere;
    };
    // The other thread disconnects once the dispatch waits for messages.
    vorn_test::WakeWatch other(
        consumer.get(), [&] { consumer->disconnect(true); },
        RT_ConsumerProbe::waking_end(*consumer));
    rt_errno rc = RT_NO_ERROR;
    while (rc == RT_NO_ERROR) rc = consumer->dispatch(-1);
    EXPECT_TRUE(other.dispatch_returned()) << "dispatch(-1) missed the disconnect's wake-up";
    EXPECT_EQ(RT_E_NO_CONN, rc);
    // Its stale state reached the callbacks before that dispatch returned.
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
    const size_t disconnected = ctrl.count("DISCONNECTED");
    EXPECT_EQ(1u, disconnected);
    EXPECT_EQ(0, elsewhere.load());
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 2 * kInstruments; }));
    pump([&] { return false; }, 200);
    EXPECT_TRUE(consumer->is_connected());
    EXPECT_EQ(disconnected, ctrl.count("DISCONNECTED"));
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
}

TEST_F(ConsumerRecovery, DisconnectInsideACallbackGoesThroughTheRunningDispatch) {
    stream_all();
    bool done = false;
    log.action = [&](int, const RT_Message* m, const RT_Record*) {
        if (!done && !m->is_response()) {
            done = true;
            consumer->disconnect(true);
        }
    };
    send_round("x");
    const rt_errno rc = dispatch_until_not_ok();
    EXPECT_EQ(RT_E_NO_CONN, rc);
    EXPECT_EQ("DISCONNECTED", ctrl.keys.back());
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
}

// A message callback disconnects at the start of a large batch and keeps the
// call past its time: the rest of the batch, updates of the closed session,
// is dropped, and the same call still delivers the loss and every stale
// mark, then returns. The next session shows nothing of the old one.
TEST_F(ConsumerRecovery, DisconnectInACallbackOnceTheTimeIsUpDropsTheRestOfTheBatch) {
    stream_all();
    const size_t kPerInstrument = 4000;
    size_t sent = 0;
    for (int i = 0; i < kInstruments; ++i)
        sent += server.send_updates("ZBV1", "I" + std::to_string(i), {{22, "f"}}, kPerInstrument);
    ASSERT_EQ(kInstruments * kPerInstrument, sent);
    // Queued as one batch for the next call.
    ASSERT_TRUE(SimServer::wait_for([&] { return consumer->message_queue_size() >= sent; }, 60000));

    const int kWaitMs = 100;
    const auto per_update = std::chrono::microseconds(50);
    auto started = std::chrono::steady_clock::now();
    bool disconnected = false, stale_seen = false;
    size_t after_disconnect = 0, after_stale = 0;
    log.action = [&](int, const RT_Message* m, const RT_Record*) {
        if (m->is_stale()) {
            stale_seen = true;
            return;
        }
        if (m->is_response()) return;
        if (stale_seen) ++after_stale;
        if (disconnected) {
            // Slow enough that the rest would take the call far past its time.
            ++after_disconnect;
            const auto until = std::chrono::steady_clock::now() + per_update;
            while (std::chrono::steady_clock::now() < until) {
            }
            return;
        }
        disconnected = true;
        consumer->disconnect(true);
        // The call's time is up when this callback returns.
        while (std::chrono::steady_clock::now() <
               started + std::chrono::milliseconds(2 * kWaitMs)) {
        }
    };
    started = std::chrono::steady_clock::now();
    const rt_errno rc = consumer->dispatch(kWaitMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    RecordProperty("dispatch_ms", static_cast<int>(took.count()));
    EXPECT_EQ(RT_E_NO_CONN, rc);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(0u, after_disconnect) << "the call took " << took.count() << " ms";
    EXPECT_EQ(0u, after_stale);
    // The loss and its stale marks came in this call.
    EXPECT_EQ(1u, ctrl.count("DISCONNECTED"));
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
    EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));

    log.action = nullptr;
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 2 * kInstruments; }));
    send_round("after");
    ASSERT_TRUE(pump([&] { return updates_with("after") == kInstruments; }));
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
    expect_no_gap_or_repeat(log);
    EXPECT_EQ(static_cast<size_t>(kInstruments) + 1, log.count_if([](const Delivery& d) {
        return !d.image && !d.stale;
    })) << "the update whose callback disconnected, then one per instrument";
}

// ---------------------------------------------------------------- reconnecting after a late loss

enum class Reconnect {
    InsideTheCallback,      // "DISCONNECTED" callback connects synchronously
    InsideTheCallbackAsync, // ... asynchronously
    AfterDispatchReturns,   // the application connects once dispatch returned
    AfterUnansweredTerminate,
    FromTheWaitingThread // disconnect and connect while dispatch waits elsewhere
};

struct ReconnectCase {
    const char* name;
    Reconnect how;
};
std::ostream& operator<<(std::ostream& os, const ReconnectCase& c) {
    return os << c.name;
}

class ConsumerReconnect : public ConsumerRecovery,
                          public ::testing::WithParamInterface<ReconnectCase> {
protected:
    void connect_from_callback(bool async) {
        ctrl.action = [this, async](bool, const RT_Message* m) {
            if (std::string(m->get_key()) == "DISCONNECTED") {
                ASSERT_EQ(RT_NO_ERROR, consumer->connect(async, kVersion, kPlatform));
            }
        };
    }
    void disconnect_on_first_update() {
        log.action = [this](int, const RT_Message* m, const RT_Record*) {
            if (!m->is_response() && !m->is_stale() && consumer->is_connected())
                consumer->disconnect(true);
        };
        send_round("x");
    }
};

// The old session's subscriptions go stale, the control callback hears of
// the loss, and every subscription streams again on the session that is up
// by then, however the application reconnected.
TEST_P(ConsumerReconnect, EverySubscriptionStreamsAgain) {
    stream_all();
    switch (GetParam().how) {
    case Reconnect::InsideTheCallback:
    case Reconnect::InsideTheCallbackAsync:
        connect_from_callback(GetParam().how == Reconnect::InsideTheCallbackAsync);
        disconnect_on_first_update();
        ASSERT_TRUE(pump([&] { return ctrl.count("DISCONNECTED") == 1; }));
        break;
    case Reconnect::AfterDispatchReturns:
        disconnect_on_first_update();
        ASSERT_EQ(RT_E_NO_CONN, dispatch_until_not_ok());
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
        break;
    case Reconnect::AfterUnansweredTerminate:
        connect_from_callback(false);
        server.send_event("TERMINATE", {});
        ASSERT_EQ(RT_E_SHUTDOWN, dispatch_until_not_ok());
        break;
    case Reconnect::FromTheWaitingThread: {
        std::thread other = vorn_test::when_dispatch_waits(consumer.get(), [&] {
            consumer->disconnect(true);
            ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
        });
        // The loss reaches the control callback, late: the connect came first.
        const bool told = pump([&] { return ctrl.count("DISCONNECTED") == 1; });
        other.join();
        ASSERT_TRUE(told);
        break;
    }
    }
    log.action = nullptr;
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 2 * kInstruments; }));
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale());
    EXPECT_EQ(1u, ctrl.count("DISCONNECTED"));
    EXPECT_TRUE(consumer->is_connected());
    send_round("after");
    ASSERT_TRUE(pump([&] { return updates_with("after") == kInstruments; }));
    expect_no_gap_or_repeat(log);
}

INSTANTIATE_TEST_SUITE_P(
    , ConsumerReconnect,
    ::testing::Values(ReconnectCase{"InsideTheCallback", Reconnect::InsideTheCallback},
                      ReconnectCase{"InsideTheCallbackAsync", Reconnect::InsideTheCallbackAsync},
                      ReconnectCase{"AfterDispatchReturns", Reconnect::AfterDispatchReturns},
                      ReconnectCase{"AfterUnansweredTerminate",
                                    Reconnect::AfterUnansweredTerminate},
                      ReconnectCase{"FromTheWaitingThread", Reconnect::FromTheWaitingThread}),
    [](const ::testing::TestParamInfo<ReconnectCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- reconnecting from a callback

// What one subscription saw, in order: I fresh image, U update, S stale mark.
std::string seen_by(const MsgLog& log, int tag) {
    std::string kinds;
    for (const Delivery& d : log.all) {
        if (d.tag != tag) continue;
        kinds += d.stale ? 'S' : d.error || d.closed ? 'C' : d.image ? 'I' : 'U';
    }
    return kinds;
}

// What each client saw, for a failure's message.
std::string seen_all(const MsgLog& log);

std::set<int> tags_of(const MsgLog& log) {
    std::set<int> tags;
    for (const Delivery& d : log.all) tags.insert(d.tag);
    return tags;
}

std::string seen_all(const MsgLog& log) {
    std::ostringstream os;
    for (int tag : tags_of(log)) {
        std::string key;
        for (const Delivery& d : log.all)
            if (d.tag == tag) key = d.key;
        os << "tag " << tag << " " << key << ": " << seen_by(log, tag) << "\n";
    }
    return os.str();
}

// True once nothing listens on the port (a probe that connects is closed).
bool refuses_connections(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

enum class Outage {
    Refused, // the server is down for a while, then listens again
    Dropped  // every session closed, the server listening throughout
};

struct CallbackReconnectCase {
    const char* name;
    bool async;
    Outage outage;
};
std::ostream& operator<<(std::ostream& os, const CallbackReconnectCase& c) {
    return os << c.name;
}

class ReconnectFromTheDisconnectedCallback
    : public ConsumerRecovery,
      public ::testing::WithParamInterface<CallbackReconnectCase> {
protected:
    // A callback that reconnects on every "DISCONNECTED" would spin one
    // dispatch forever; past this many in one dispatch it stops reconnecting.
    static const size_t kGiveUp = 100;

    void reconnect_when_disconnected() {
        ctrl.action = [this](bool, const RT_Message* m) {
            if (std::string(m->get_key()) != "DISCONNECTED") return;
            if (++in_this_dispatch > kGiveUp) return;
            if (m->get_error() != RT_E_SHUTDOWN && !consumer->is_connected()) {
                consumer->disconnect(true);
                consumer->connect(GetParam().async, kVersion, kPlatform);
            }
        };
    }
    // Dispatches until pred holds, noting the most "DISCONNECTED" callbacks
    // that one dispatch made.
    bool pump_counting(const std::function<bool()>& pred) {
        return pump([&] {
            most_in_one_dispatch = std::max(most_in_one_dispatch, in_this_dispatch);
            in_this_dispatch = 0;
            return pred();
        });
    }

    size_t in_this_dispatch = 0;
    size_t most_in_one_dispatch = 0;
};

// The README's pattern in the control callback: on a "DISCONNECTED" whose
// code is not RT_E_SHUTDOWN, `if (!is_connected()) { disconnect(true);
// connect(...); }`. Each dispatch makes a few "DISCONNECTED" callbacks at
// most, and after the outage every subscription has had one stale mark, has
// been requested once and has one fresh image, and streams again.
TEST_P(ReconnectFromTheDisconnectedCallback, EverySubscriptionStreamsAgainOnce) {
    stream_all(GetParam().async);
    const size_t watches_before = watches();
    reconnect_when_disconnected();
    if (GetParam().outage == Outage::Refused) {
        server.set_fault(vorn_sim::Fault::REFUSE);
        ASSERT_TRUE(SimServer::wait_for([&] { return refuses_connections(server.port()); }));
        server.close_sessions();
        if (GetParam().async) {
            // A few failed reconnects, then the server is back.
            ASSERT_TRUE(pump_counting([&] { return ctrl.count("DISCONNECTED") >= 4; }));
            server.set_fault(vorn_sim::Fault::NONE);
        } else {
            // The callback's connect failed and left the consumer closed, its
            // subscriptions kept: the application connects again later.
            ASSERT_TRUE(pump_counting([&] { return ctrl.count("DISCONNECTED") == 1; }));
            ASSERT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
            ASSERT_EQ(static_cast<unsigned>(kInstruments), consumer->num_tags(nullptr));
            server.set_fault(vorn_sim::Fault::NONE);
            // Until the server listens again.
            ASSERT_TRUE(SimServer::wait_for(
                [&] { return consumer->connect(false, kVersion, kPlatform) == RT_NO_ERROR; }));
        }
    } else {
        server.close_sessions();
    }
    ASSERT_TRUE(pump_counting(
        [&] { return consumer->is_connected() && log.fresh_images() >= 2 * kInstruments; }));
    send_round("after");
    ASSERT_TRUE(pump_counting([&] { return updates_with("after") == kInstruments; }));
    EXPECT_LE(most_in_one_dispatch, 10u);
    // The application's own disconnects reach it once more, late, with the
    // new session up; one notice however many reconnects the outage took.
    size_t late = 0;
    for (size_t i = 0; i < ctrl.keys.size(); ++i)
        late += ctrl.keys[i] == "DISCONNECTED" && ctrl.connected[i] ? 1 : 0;
    EXPECT_EQ(1u, late);
    EXPECT_EQ(watches_before + kInstruments, watches());
    for (int tag : tags_of(log)) EXPECT_EQ("ISIU", seen_by(log, tag)) << "tag " << tag;
    EXPECT_TRUE(consumer->is_connected());
}

INSTANTIATE_TEST_SUITE_P(
    , ReconnectFromTheDisconnectedCallback,
    ::testing::Values(CallbackReconnectCase{"AsyncWhileTheServerRefuses", true, Outage::Refused},
                      CallbackReconnectCase{"AsyncAfterADroppedSession", true, Outage::Dropped},
                      CallbackReconnectCase{"SyncWhileTheServerRefuses", false, Outage::Refused},
                      CallbackReconnectCase{"SyncAfterADroppedSession", false, Outage::Dropped}),
    [](const ::testing::TestParamInfo<CallbackReconnectCase>& info) { return info.param.name; });

// A message callback reconnects while the rest of its batch (further rounds
// of updates of the old session) is still to be handled: every subscription
// sees its old updates, its stale mark, its fresh image and the new updates,
// in that order, and each stream is requested once on the new session. The
// older client of a shared stream, not yet called for the update whose
// callback reconnected, goes without that update of the closed session.
TEST_F(ConsumerRecovery, ReconnectInsideAMessageCallbackEndsTheOldSessionAtTheStaleMark) {
    stream_all();
    const std::string shared_key = "I" + std::to_string(kInstruments - 1);
    const int newer = subscribe(shared_key.c_str(), log); // called first
    ASSERT_TRUE(pump([&] { return log.fresh_images() == kInstruments + 1; }));
    int older = 0;
    for (const Delivery& d : log.all)
        if (d.key == shared_key && d.tag != newer) older = d.tag;
    const int kRounds = 8;
    bool reconnected = false;
    log.action = [&](int tag, const RT_Message* m, const RT_Record* r) {
        // Once the first round has reached the other instruments.
        if (reconnected || tag != newer || m->is_response() || m->is_stale()) return;
        if (r->get(22).to_string() != "r0") return;
        reconnected = true;
        consumer->disconnect(true);
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    };
    const size_t watches_before = watches();
    for (int round = 0; round < kRounds; ++round) send_round("r" + std::to_string(round));
    // All of it is queued before one dispatch takes it as one batch.
    ASSERT_TRUE(SimServer::wait_for([&] {
        return consumer->message_queue_size() >= static_cast<size_t>(kRounds * kInstruments);
    }));
    const size_t clients = kInstruments + 1;
    ASSERT_TRUE(pump([&] { return reconnected && log.fresh_images() == 2 * clients; }));
    log.action = nullptr;
    send_round("after");
    ASSERT_TRUE(pump([&] { return updates_with("after") == clients; }));
    for (int tag : tags_of(log))
        EXPECT_EQ(tag == older ? "ISIU" : "IUSIU", seen_by(log, tag)) << "tag " << tag;
    EXPECT_EQ(watches_before + clients, watches());
    expect_no_gap_or_repeat(log);
}

// ---------------------------------------------------------------- a request ahead of the loss

// The library is back on a new session before the application dispatches
// the old one's loss, and the application subscribes or cancels in between:
// the service still looks up, so the request goes out at once, on the new
// session. The old session's "DISCONNECTED" must neither mark the new
// subscription stale nor have "CONNECTED" request it again (the server would
// answer twice), nor forget a stream whose close the new session owes.
struct BetweenCase {
    const char* name;
    const char* key;      // subscribed in between (keys "N0,N1": one bulk request); null: none
    bool cancel_new;      // ... and cancelled before the dispatch
    bool cancel_old;      // the first I0 client cancelled in between
    const char* new_seen; // what each new subscription sees (seen_by)
    size_t watches;       // watches of key on the new session
    size_t cancels;       // cancels the new session gets
};
std::ostream& operator<<(std::ostream& os, const BetweenCase& c) {
    return os << c.name;
}

// Each row runs against a server that answers a cancel for a tag it does
// not know, and against one that leaves it unanswered.
class RequestAheadOfTheLoss : public ConsumerRecovery,
                              public ::testing::WithParamInterface<std::tuple<BetweenCase, bool>> {
protected:
    // Watches of key that reached the server, on one session.
    size_t watches_of(const std::string& key, int session) const {
        size_t n = 0;
        for (const vorn_sim::Received& r : server.received())
            n += r.type != 'C' && r.session == session &&
                 r.request.type == RT_Request::REQUEST_TYPE_WATCH && r.request.key == key;
        return n;
    }
    size_t cancels() const { return server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL); }
};

TEST_P(RequestAheadOfTheLoss, GoesOutOnceOnTheNewSessionAndGetsOneImage) {
    const BetweenCase& c = std::get<0>(GetParam());
    server.answer_unknown_cancels(std::get<1>(GetParam()));
    server.add_instrument("ZBV1", "N0", {{22, "1"}});
    server.add_instrument("ZBV1", "N1", {{22, "1"}});
    stream_all();
    int old_i0 = 0;
    for (const Delivery& d : log.all)
        if (d.key == "I0") old_i0 = d.tag;

    // The application does not dispatch: the old session's events wait
    // until the new session is logged in and has posted its own.
    vorn_test::StderrCapture cap(VORN_LOG_WARN);
    server.send_control("RECONNECT", 0);
    ASSERT_TRUE(SimServer::wait_for([&] {
        return consumer->message_queue_size() >= 3; // RECONNECTING, DISCONNECTED, CONNECTED
    }));
    ASSERT_EQ(2, server.logins());
    MsgLog between;
    int tag = 0;
    const bool bulk = c.key && std::strchr(c.key, ',') != nullptr;
    if (bulk) {
        std::vector<int> tags;
        ASSERT_EQ(RT_NO_ERROR,
                  consumer->request(RT_Request("ZBV1", c.key), &MsgLog::cb, &between, tags));
        ASSERT_TRUE(SimServer::wait_for([&] { return watches_of(c.key, 2) == 1; }));
    } else if (c.key) {
        tag = subscribe(c.key, between);
        ASSERT_TRUE(SimServer::wait_for([&] { return watches_of(c.key, 2) == 1; }));
    }
    if (c.cancel_new || c.cancel_old) {
        ASSERT_EQ(RT_NO_ERROR, consumer->cancel(c.cancel_new ? tag : old_i0, nullptr));
        if (c.cancels > 0) {
            ASSERT_TRUE(SimServer::wait_for([&] { return cancels() == c.cancels; }));
        }
    }

    const size_t old_clients = kInstruments - (c.cancel_old ? 1 : 0);
    ASSERT_TRUE(pump([&] {
        return log.fresh_images() >= kInstruments + old_clients &&
               consumer->message_queue_size() == 0;
    }));
    send_round("after");
    server.send_update("ZBV1", "N0", {{22, "after"}});
    server.send_update("ZBV1", "N1", {{22, "after"}});
    const size_t new_updates =
        std::string(c.new_seen).find('U') != std::string::npos ? (bulk ? 2 : 1) : 0;
    ASSERT_TRUE(pump([&] {
        return updates_with("after") == old_clients && between.count_if([](const Delivery& d) {
            return !d.image && d.rec22 == "after";
        }) == new_updates;
    }));

    if (bulk) {
        EXPECT_EQ(2u, tags_of(between).size());
        for (int t : tags_of(between)) EXPECT_EQ(c.new_seen, seen_by(between, t)) << "tag " << t;
    } else {
        EXPECT_EQ(c.new_seen, seen_by(between, tag));
    }
    if (c.key) {
        EXPECT_EQ(c.watches, watches_of(c.key, 2));
    }
    // Nothing waits for a close no server sends: one stream per instrument.
    const unsigned streams = kInstruments - (c.cancel_old ? 1 : 0) +
                             (c.cancel_new               ? 0
                              : bulk                     ? 2
                              : c.key && c.key[0] == 'N' ? 1
                                                         : 0);
    unsigned server_streams = 0;
    EXPECT_TRUE(pump([&] {
        consumer->num_tags(&server_streams);
        return server_streams == streams;
    })) << server_streams;
    EXPECT_EQ(c.cancels, cancels());
    for (int t : tags_of(log))
        EXPECT_EQ(c.cancel_old && t == old_i0 ? "I" : "ISIU", seen_by(log, t)) << "tag " << t;
    expect_no_gap_or_repeat(log);
    expect_no_gap_or_repeat(between);
    EXPECT_FALSE(cap.has("NOT_POSSIBLE")) << cap.text();
    EXPECT_FALSE(cap.has("Sending a cancel for invalid tag")) << cap.text();
}

INSTANTIATE_TEST_SUITE_P(
    , RequestAheadOfTheLoss,
    ::testing::Combine(
        ::testing::Values(
            // An instrument nobody streams.
            BetweenCase{"NewKey", "N0", false, false, "IU", 1, 0},
            // One chunk of a bulk request: each member is one stream of the new session.
            BetweenCase{"BulkChunk", "N0,N1", false, false, "IU", 1, 0},
            // A second client of a streaming instrument: its old client's stream is
            // requested again on the new session, once; the two streams merge, and
            // the library cancels one of them.
            BetweenCase{"SecondClient", "I0", false, false, "IU", 2, 1},
            BetweenCase{"NewKeyCancelled", "N0", true, false, "", 1, 1},
            // A stream of the old session: no cancel goes to the new one, where the
            // tag never existed; the old session's loss ends its wait.
            BetweenCase{"OldStreamCancelled", nullptr, false, true, "", 0, 0}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<BetweenCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "" : "_UnknownCancelsUnanswered");
    });

// ---------------------------------------------------------------- a service lost and back ahead of
// the dispatch

// The server turns ZBV1 off and on (and the library may log in again) while
// the application does not dispatch; the application subscribes or cancels
// in between. Dispatched late, every client sees one stale mark and then one
// fresh image at most: a return re-requests nothing a loss read after it
// would meet, a loss leaves alone what was requested after the library had
// read the service's return, and nothing is left waiting for a close that no
// server sends.
enum class Step {
    Off,         // the server turns ZBV1 off
    On,          // ... and on again
    Reconnect,   // the server's RECONNECT 0; the library is back on a new session
    Request,     // a new client of ZBV1/N0, answered (image or refusal) before the next step
    HeldRequest, // the same while the consumer knows ZBV1 is off: held
    // A new client of ZBV1/N0 whose request the server leaves unanswered,
    // then serves late (LateImage): once it reported ZBV1 back.
    UnansweredRequest,
    LateImage,
    LateUpdates,  // two updates of the stream the late image began
    SecondClient, // a new client of ZBV1/I0, answered likewise
    CancelShared, // both clients of the shared ZBV1/I0 stream cancel
    CancelNew,    // the client of the last request cancels
    Dispatch,     // the application dispatches everything queued
    Settle,       // ... until every live client is fresh and streams have merged
    // The server holds back its output and turns ZBV1 off: the library has
    // not read the loss when the application next requests (the server
    // refuses) and cancels (the server answers that too); then the output
    // goes out.
    OffUnread,
    RequestUnread,
    ResumeOutput,
    // The server drops every session and takes no login (a restart, the
    // port kept); ZBV1 goes off while no session is up, so the login that
    // Relogin then lets in leaves it out.
    Restart,
    OffWhileDown,
    Relogin,
};
struct ServiceWindowCase {
    const char* name;
    std::vector<Step> steps;
    const char* old_seen; // each client of ZBV1 from before, unless cancelled
    const char* b0_seen;  // the client of ZBV2/B0
    const char* new_seen; // the client of the last request; "" for none
    size_t cancels;       // cancels the server gets (merging streams is one each)
    // A late image on a tag the library gave up is cancelled, with a WARN.
    bool late_image_cancelled = false;
};
std::ostream& operator<<(std::ostream& os, const ServiceWindowCase& c) {
    return os << c.name;
}

class ServiceBackAheadOfTheDispatch
    : public ConsumerRecovery,
      public ::testing::WithParamInterface<std::tuple<ServiceWindowCase, bool>> {
protected:
    size_t queued() { return consumer->message_queue_size(); }
    // Waits until the consumer holds n more messages than before.
    void expect_queued(size_t before, size_t n) {
        ASSERT_TRUE(SimServer::wait_for([&] { return queued() >= before + n; }))
            << queued() << " queued, " << before << " + " << n << " expected";
    }
    size_t cancels() const { return server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL); }
    void request_in_window(const char* key) {
        const size_t before = queued();
        const size_t watches_before = watches();
        new_tag = subscribe(key, fresh);
        ASSERT_TRUE(SimServer::wait_for([&] { return watches() == watches_before + 1; }));
        expect_queued(before, 1); // the image, or the refusal of a service that is off
    }
    bool is_fresh(const MsgLog& l, int tag) {
        const std::string seen = seen_by(l, tag);
        return !seen.empty() && seen.back() == 'I';
    }
    // The instruments the live clients watch.
    std::set<std::string> live_keys() const {
        std::set<std::string> keys;
        for (const Delivery& d : log.all)
            if (!cancelled.count(d.tag)) keys.insert(d.key);
        for (const Delivery& d : fresh.all)
            if (d.tag == new_tag) keys.insert(d.key);
        return keys;
    }
    unsigned server_streams() {
        unsigned n = 0;
        consumer->num_tags(&n);
        return n;
    }
    // Handles everything queued so far: a dispatch with no wait returns only
    // once the batch it took is handled (a timed one may return halfway).
    // The answer is the loop's own reading: an answer may arrive right after it.
    bool drain() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            consumer->dispatch(0);
            if (queued() == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
    }
    // Every live client fresh, one stream per instrument, nothing waiting.
    bool settle() {
        // The events the steps queued come first.
        if (!drain()) return false;
        return pump([&] {
            for (int t : tags_of(log))
                if (!cancelled.count(t) && !is_fresh(log, t)) return false;
            if (new_tag && !is_fresh(fresh, new_tag)) return false;
            return server_streams() == live_keys().size();
        });
    }
    void run(Step step) {
        const size_t before = queued();
        switch (step) {
        case Step::Off:
        case Step::On:
            if (step == Step::Off)
                server.service_off("ZBV1");
            else
                server.service_on("ZBV1");
            expect_queued(before, 1);
            return;
        case Step::Reconnect: {
            const int logins = server.logins();
            server.send_control("RECONNECT", 0);
            ASSERT_TRUE(SimServer::wait_for([&] { return server.logins() == logins + 1; }));
            expect_queued(before, 3); // RECONNECTING, DISCONNECTED, CONNECTED
            return;
        }
        case Step::Request:
            request_in_window("N0");
            return;
        case Step::HeldRequest:
            new_tag = subscribe("N0", fresh);
            return;
        case Step::UnansweredRequest: {
            const size_t watches_before = watches();
            server.answer_requests(false);
            new_tag = subscribe("N0", fresh);
            ASSERT_TRUE(SimServer::wait_for([&] { return watches() == watches_before + 1; }));
            server.answer_requests(true);
            return;
        }
        case Step::LateImage:
            // The server serves the request it kept, and knows its tag from then on.
            ASSERT_EQ(1u, server.serve_unanswered());
            expect_queued(before, 1);
            return;
        case Step::LateUpdates:
            ASSERT_EQ(2u, server.send_updates("ZBV1", "N0", {{22, "late"}}, 2));
            expect_queued(before, 2);
            return;
        case Step::SecondClient:
            request_in_window("I0");
            return;
        case Step::CancelShared:
            for (int tag : i0_tags) {
                ASSERT_EQ(RT_NO_ERROR, consumer->cancel(tag, nullptr));
                cancelled[tag] = seen_by(log, tag);
            }
            return;
        case Step::CancelNew:
            ASSERT_EQ(RT_NO_ERROR, consumer->cancel(new_tag, nullptr));
            new_tag = 0;
            return;
        case Step::OffUnread:
            cancels_at_off = cancels();
            server.stall_after(0);
            server.service_off("ZBV1");
            return;
        case Step::RequestUnread: {
            const size_t watches_before = watches();
            new_tag = subscribe("N0", fresh);
            ASSERT_TRUE(SimServer::wait_for([&] { return watches() == watches_before + 1; }));
            return;
        }
        case Step::ResumeOutput: {
            // The loss, the refusal and, when the server answers a cancel of
            // a tag it does not know, the cancel's close.
            ASSERT_TRUE(SimServer::wait_for([&] { return cancels() == cancels_at_off + 1; }));
            server.resume();
            expect_queued(before, answers_unknown_cancels ? 3 : 2);
            return;
        }
        case Step::Restart:
            server.set_fault(vorn_sim::Fault::REFUSE);
            server.restart();
            expect_queued(before, 1); // DISCONNECTED
            return;
        case Step::OffWhileDown:
            server.service_off("ZBV1"); // nobody to tell
            return;
        case Step::Relogin: {
            const int logins = server.logins();
            server.set_fault(vorn_sim::Fault::NONE);
            ASSERT_TRUE(SimServer::wait_for([&] { return server.logins() == logins + 1; }));
            expect_queued(before, 1); // CONNECTED
            return;
        }
        case Step::Dispatch:
            ASSERT_TRUE(drain());
            return;
        case Step::Settle:
            ASSERT_TRUE(settle()) << server_streams() << " server streams";
            return;
        }
    }

    MsgLog fresh;
    int new_tag = 0;
    bool answers_unknown_cancels = true;
    size_t cancels_at_off = 0;
    std::vector<int> i0_tags;
    std::map<int, std::string> cancelled; // client tag -> what it had seen
};

TEST_P(ServiceBackAheadOfTheDispatch, OneStaleMarkAndOneImageAndNothingLeftWaiting) {
    const ServiceWindowCase& c = std::get<0>(GetParam());
    answers_unknown_cancels = std::get<1>(GetParam());
    server.answer_unknown_cancels(answers_unknown_cancels);
    server.add_instrument("ZBV1", "N0", {{22, "1"}});
    stream_all();
    i0_tags.push_back(subscribe("I0", log));
    const int b0 = subscribe("B0", log, "ZBV2");
    ASSERT_TRUE(pump([&] { return log.fresh_images() == kInstruments + 2; }));
    for (const Delivery& d : log.all)
        if (d.key == "I0" && d.tag != i0_tags.front()) i0_tags.push_back(d.tag);
    ASSERT_EQ(2u, i0_tags.size());

    // The second I0 client's stream merged into the first one's: one cancel,
    // whose answer is taken before the steps count what they queue.
    ASSERT_TRUE(SimServer::wait_for([&] { return cancels() == 1; }));
    ASSERT_TRUE(pump([&] { return server_streams() == kInstruments + 1u; }));
    vorn_test::StderrCapture cap(VORN_LOG_WARN);
    for (Step step : c.steps) {
        run(step);
        if (HasFatalFailure()) return;
    }
    if (!server.service_is_on("ZBV1")) {
        ASSERT_TRUE(drain());
        server.service_on("ZBV1");
    }
    ASSERT_TRUE(settle()) << server_streams() << " server streams for " << live_keys().size()
                          << " instruments\n"
                          << cap.text();
    send_round("after");
    server.send_update("ZBV2", "B0", {{22, "after"}});
    server.send_update("ZBV1", "N0", {{22, "after"}});
    const size_t live = kInstruments + 2 - cancelled.size();
    const size_t new_updates = new_tag ? 1 : 0;
    ASSERT_TRUE(pump([&] {
        return updates_with("after") == live && fresh.count_if([](const Delivery& d) {
            return !d.image && d.rec22 == "after";
        }) == new_updates;
    })) << seen_all(log)
        << cap.text();

    for (int t : tags_of(log)) {
        // Nothing after a cancel.
        const std::string expected = cancelled.count(t) ? cancelled[t]
                                     : t == b0          ? c.b0_seen
                                                        : c.old_seen;
        EXPECT_EQ(expected, seen_by(log, t)) << "tag " << t;
    }
    const std::set<int> new_tags = tags_of(fresh);
    EXPECT_EQ(*c.new_seen ? 1u : 0u, new_tags.size());
    if (!new_tags.empty()) {
        EXPECT_EQ(c.new_seen, seen_by(fresh, *new_tags.begin()));
    }
    expect_no_gap_or_repeat(log);
    expect_no_gap_or_repeat(fresh);
    EXPECT_EQ(1 + c.cancels, cancels());
    EXPECT_FALSE(cap.has("NOT_POSSIBLE")) << cap.text();
    EXPECT_EQ(c.late_image_cancelled, cap.has("Sending a cancel for invalid tag")) << cap.text();
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    , ServiceBackAheadOfTheDispatch,
    ::testing::Combine(
        ::testing::Values(
            // Lost and back twice: one stale mark, one image at the last return.
            ServiceWindowCase{"OffOnOffOn", {S::Off, S::On, S::Off, S::On}, "ISIU", "IU", "", 1},
            ServiceWindowCase{
                "ReconnectThenOffOn", {S::Reconnect, S::Off, S::On}, "ISIU", "ISIU", "", 1},
            // Two sessions lost before a dispatch, a request in either window.
            ServiceWindowCase{"RequestBetweenTwoLogins",
                              {S::Reconnect, S::Request, S::Reconnect},
                              "ISIU",
                              "ISIU",
                              "ISIU",
                              1},
            ServiceWindowCase{"RequestAfterTwoLogins",
                              {S::Reconnect, S::Reconnect, S::Request},
                              "ISIU",
                              "ISIU",
                              "IU",
                              1},
            // Ends off: stale, and back with one image at the return after the dispatch.
            ServiceWindowCase{
                "OffOnOffThenOn", {S::Off, S::On, S::Off, S::Dispatch}, "ISIU", "IU", "", 1},
            // A request in each window of off, on, off, on.
            ServiceWindowCase{"RequestWhileOff",
                              {S::Off, S::Request, S::On, S::Off, S::On},
                              "ISIU",
                              "IU",
                              "SIU",
                              1},
            ServiceWindowCase{"RequestWhileBack",
                              {S::Off, S::On, S::Request, S::Off, S::On},
                              "ISIU",
                              "IU",
                              "ISIU",
                              1},
            ServiceWindowCase{"RequestWhileOffAgain",
                              {S::Off, S::On, S::Off, S::Request, S::On},
                              "ISIU",
                              "IU",
                              "SIU",
                              1},
            ServiceWindowCase{"RequestAfterTheLastReturn",
                              {S::Off, S::On, S::Off, S::On, S::Request},
                              "ISIU",
                              "IU",
                              "IU",
                              1},
            ServiceWindowCase{
                "RequestAfterReturn", {S::Off, S::On, S::Request}, "ISIU", "IU", "IU", 1},
            // The server refuses a request for a service that is off; the
            // dispatched loss settled it: taken silently, back at the return.
            ServiceWindowCase{"RequestThenDispatchedLoss",
                              {S::Off, S::Request, S::Dispatch},
                              "ISIU",
                              "IU",
                              "SIU",
                              1},
            // Cancels that meet a loss: none goes to a server that dropped the stream.
            ServiceWindowCase{
                "CancelWhileOff", {S::Off, S::CancelShared, S::Dispatch}, "ISIU", "IU", "", 0},
            ServiceWindowCase{"CancelAfterReturn",
                              {S::Off, S::On, S::CancelShared, S::Dispatch},
                              "ISIU",
                              "IU",
                              "",
                              0},
            ServiceWindowCase{"CancelNewWhileOff",
                              {S::Off, S::Request, S::CancelNew, S::Dispatch},
                              "ISIU",
                              "IU",
                              "",
                              1},
            // A just-imaged second client joins the I0 stream after the loss
            // was read: the library's own cancel of its stream is not sent.
            ServiceWindowCase{"SecondClientThenOff",
                              {S::SecondClient, S::Off, S::Dispatch},
                              "ISIU",
                              "IU",
                              "ISIU",
                              2},
            // A stream recovered at the return, then cancelled: the cancel goes out.
            ServiceWindowCase{"CancelAfterRecovery",
                              {S::Off, S::On, S::Settle, S::CancelShared, S::Settle},
                              "ISIU",
                              "IU",
                              "",
                              2},
            // Served by the server only after the return it reported: the late
            // image is cancelled, and the request made at the return answers.
            ServiceWindowCase{"RequestServedAfterTheReturn",
                              {S::Off, S::UnansweredRequest, S::On, S::LateImage},
                              "ISIU",
                              "IU",
                              "SIU",
                              2,
                              true},
            // ... and the service lost again before the dispatch: the late image
            // meets a stale stream, which comes back at the last return. The
            // second loss ended the late stream at the server: no cancel.
            ServiceWindowCase{"RequestServedAfterTheReturnThenLostAgain",
                              {S::Off, S::UnansweredRequest, S::On, S::LateImage, S::Off, S::On},
                              "ISIU",
                              "IU",
                              "SIU",
                              1},
            // ... with updates of the late stream before that loss: taken silently too.
            ServiceWindowCase{
                "RequestServedAfterTheReturnUpdatedThenLostAgain",
                {S::Off, S::UnansweredRequest, S::On, S::LateImage, S::LateUpdates, S::Off, S::On},
                "ISIU",
                "IU",
                "SIU",
                1},
            // The service off, then a login that leaves it out: a request made
            // then goes to the new session, which refuses it; stale, and back
            // with one image at the return. Cancelled first, no cancel goes
            // out (the refusal answers the tag once).
            ServiceWindowCase{"RequestAfterALoginWithoutTheService",
                              {S::Off, S::Reconnect, S::Request, S::On},
                              "ISIU",
                              "ISIU",
                              "SIU",
                              1},
            ServiceWindowCase{"SecondClientAfterALoginWithoutTheService",
                              {S::Off, S::Reconnect, S::SecondClient, S::On},
                              "ISIU",
                              "ISIU",
                              "SIU",
                              2},
            ServiceWindowCase{"CancelNewAfterALoginWithoutTheService",
                              {S::Off, S::Reconnect, S::Request, S::CancelNew, S::On},
                              "ISIU",
                              "ISIU",
                              "",
                              1},
            // The same after a restart, the service going off while no
            // session is up: back before the dispatch, and back while the
            // request is on its way (the server serves it then; the late
            // image is cancelled).
            ServiceWindowCase{"RequestAfterARestartWithoutTheService",
                              {S::Restart, S::OffWhileDown, S::Relogin, S::Request, S::On},
                              "ISIU",
                              "ISIU",
                              "SIU",
                              1},
            ServiceWindowCase{
                "CancelNewAfterARestartWithoutTheService",
                {S::Restart, S::OffWhileDown, S::Relogin, S::Request, S::CancelNew, S::On},
                "ISIU",
                "ISIU",
                "",
                1},
            ServiceWindowCase{"RequestServedAfterARestartWithoutTheService",
                              {S::Restart, S::OffWhileDown, S::Relogin, S::UnansweredRequest, S::On,
                               S::LateImage},
                              "ISIU",
                              "ISIU",
                              "SIU",
                              2,
                              true},
            ServiceWindowCase{"CancelNewServedAfterARestartWithoutTheService",
                              {S::Restart, S::OffWhileDown, S::Relogin, S::UnansweredRequest,
                               S::CancelNew, S::On, S::LateImage},
                              "ISIU",
                              "ISIU",
                              "",
                              2,
                              true},
            // Requested and cancelled before the library reads the loss: the
            // server refuses the request and answers the cancel, two answers
            // for one tag, both taken silently.
            ServiceWindowCase{"RequestRefusedAndCancelledBeforeTheLossIsRead",
                              {S::OffUnread, S::RequestUnread, S::CancelNew, S::ResumeOutput},
                              "ISIU",
                              "IU",
                              "",
                              2},
            // A request held while the service is off goes out at its return;
            // cancelled then, its cancel goes out too.
            ServiceWindowCase{"HeldRequestCancelled",
                              {S::Off, S::Dispatch, S::HeldRequest, S::On, S::Settle, S::CancelNew},
                              "ISIU",
                              "IU",
                              "I",
                              2}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ServiceWindowCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "" : "_UnknownCancelsUnanswered");
    });

// ---------------------------------------------------------------- the README's reconnect advice

// An application that reconnects as the README advises. A "DISCONNECTED"
// with any code but RT_E_SHUTDOWN is a lost session, which the library
// recovers by itself; the control callback may reconnect it at once
// instead, with disconnect(true) and connect, unless the code is
// RT_E_NO_CONN: a loss the library comes back from by itself, such as a
// server's RECONNECT, whose delay it waits. The consumer's own
// disconnect(true), made by the application or for a TERMINATE it did not
// answer, closes it: its "DISCONNECTED" carries RT_E_SHUTDOWN and the
// callback leaves it alone (disconnect(true) on a closed consumer would
// drop every subscription); dispatch then returns RT_E_SHUTDOWN, and the
// loop connects. A synchronous connect that fails is not retried by the
// library, so the loop tries again after a pause; an asynchronous one keeps
// trying.
class AdvisedApp {
public:
    AdvisedApp(RT_Consumer& consumer, bool callback_reconnects, bool async)
        : m_consumer(consumer), m_callback_reconnects(callback_reconnects), m_async(async) {}

    void on_control(const RT_Message* m) {
        if (std::string(m->get_key()) != "DISCONNECTED") return;
        const char* text = m->get_error_description();
        if (m->get_error() == RT_E_SHUTDOWN && std::string(text ? text : "") == kOwnDisconnect)
            ++closed_events;
        else
            ++loss_events;
        if (m_callback_reconnects && m->get_error() != RT_E_SHUTDOWN &&
            m->get_error() != RT_E_NO_CONN && !m_consumer.is_connected()) {
            ++callback_reconnects;
            m_consumer.disconnect(true);
            if (m_consumer.connect(m_async, kVersion, kPlatform) != RT_NO_ERROR) ++failed_connects;
        }
    }
    // One turn of the application's loop.
    void turn() {
        if (m_consumer.dispatch(20) != RT_E_SHUTDOWN) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < m_next_connect) return; // the pause after a failed connect
        if (m_consumer.connect(m_async, kVersion, kPlatform) != RT_NO_ERROR) {
            ++failed_connects;
            m_next_connect = now + kPause;
        }
    }
    bool run_until(const std::function<bool()>& pred, int timeout_ms = 15000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            turn();
        }
        return true;
    }

    static constexpr const char* kOwnDisconnect = "disconnect() called";
    static constexpr std::chrono::milliseconds kPause{50};
    size_t closed_events = 0; // the consumer's own disconnect(true)
    size_t loss_events = 0;   // a lost session
    size_t callback_reconnects = 0;
    size_t failed_connects = 0;

private:
    RT_Consumer& m_consumer;
    const bool m_callback_reconnects; // a lost session at once, not after the library's pause
    const bool m_async;
    std::chrono::steady_clock::time_point m_next_connect;
};

enum class Interruption {
    SessionLost,         // the server drops the line
    ServerReconnect,     // the server asks its clients to come back after a delay
    UnansweredTerminate, // the control callback lets the library disconnect
    OwnDisconnect        // a message callback calls disconnect(true)
};

struct InterruptionCase {
    const char* name;
    Interruption outage;
    bool callback_reconnects; // the control callback reconnects a lost session
    bool async;               // the application's connects
    bool server_down;         // for several connect attempts, then back
};
std::ostream& operator<<(std::ostream& os, const InterruptionCase& c) {
    return os << c.name;
}

class ReadmeReconnect : public ConsumerRecovery,
                        public ::testing::WithParamInterface<InterruptionCase> {
protected:
    // In the server's seconds, which the short timings shorten.
    static const int16_t kReconnectDelaySeconds = 10;

    void begin_outage() {
        switch (GetParam().outage) {
        case Interruption::SessionLost:
            server.close_sessions();
            break;
        case Interruption::ServerReconnect:
            server.send_control("RECONNECT", kReconnectDelaySeconds);
            break;
        case Interruption::UnansweredTerminate:
            server.send_event("TERMINATE", {});
            break;
        case Interruption::OwnDisconnect:
            log.action = [this](int, const RT_Message* m, const RT_Record*) {
                if (!m->is_response() && !m->is_stale() && consumer->is_connected())
                    consumer->disconnect(true);
            };
            send_round("x");
            break;
        }
    }
    // Failed passes over the targets: the library's own, and the
    // application's synchronous connects.
    size_t failed_attempts(const vorn_test::StderrCapture& cap, const AdvisedApp& app) const {
        return cap.count("RT: ServerConnect, connect failed") + app.failed_connects;
    }
    // What happened so far, for a failure's message.
    std::string story(const AdvisedApp& app) const {
        std::ostringstream os;
        os << "\ncontrol events:";
        for (size_t i = 0; i < ctrl.keys.size(); ++i)
            os << ' ' << ctrl.keys[i] << '/' << ctrl.errors[i];
        os << "\nlosses " << app.loss_events << ", closes " << app.closed_events
           << ", callback reconnects " << app.callback_reconnects << ", failed connects "
           << app.failed_connects << "\nserver: listening " << server.listening() << ", logins "
           << server.logins() << ", sessions " << server.sessions() << "\nconsumer: connected "
           << consumer->is_connected() << ", subscriptions " << consumer->num_tags(nullptr)
           << "\nseen:";
        for (int tag : tags_of(log)) os << ' ' << tag << '=' << seen_by(log, tag);
        return os.str();
    }
};

// Every subscription gets one stale mark, then one fresh image, is requested
// once on the new session and streams again, whether the server stays down
// for a while or not; the control callback reconnects a lost session only.
TEST_P(ReadmeReconnect, EverySubscriptionStreamsAgainAfterTheServerIsBack) {
    const InterruptionCase& c = GetParam();
    stream_all();
    const size_t watches_before = watches();
    AdvisedApp app(*consumer, c.callback_reconnects, c.async);
    ctrl.action = [&](bool, const RT_Message* m) { app.on_control(m); };
    set_test_log_site_limits(LogSiteLimits{}); // a fresh interval of the failure lines
    vorn_test::StderrCapture cap(VORN_LOG_ERROR);
    if (c.server_down) {
        server.set_fault(vorn_sim::Fault::REFUSE);
        ASSERT_TRUE(SimServer::wait_for([&] { return !server.listening(); }));
    }
    const int accepted_before = server.accepted();
    const auto outage_began = std::chrono::steady_clock::now();
    begin_outage();
    if (c.outage == Interruption::ServerReconnect) {
        ASSERT_TRUE(app.run_until([&] { return server.accepted() > accepted_before; }))
            << story(app);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - outage_began);
        EXPECT_GE(waited.count(),
                  kReconnectDelaySeconds * vorn_test::short_timings().server_second_ms)
            << "ms: connected before the delay the server named" << story(app);
    }
    if (c.server_down) {
        ASSERT_TRUE(app.run_until([&] { return failed_attempts(cap, app) >= 5; }))
            << "nothing tries to reconnect while the server is down" << story(app);
        EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale()) << story(app);
        EXPECT_FALSE(consumer->is_connected());
        server.set_fault(vorn_sim::Fault::NONE);
    }
    ASSERT_TRUE(app.run_until([&] {
        return log.fresh_images() == 2 * kInstruments && consumer->is_connected();
    })) << story(app);
    log.action = nullptr;
    EXPECT_EQ(static_cast<unsigned>(kInstruments), consumer->num_tags(nullptr));
    const bool lost =
        c.outage == Interruption::SessionLost || c.outage == Interruption::ServerReconnect;
    // The callback leaves a server's RECONNECT to the library.
    const bool callback_reconnects = c.outage == Interruption::SessionLost && c.callback_reconnects;
    // An asynchronous connect's first failed pass posts one "DISCONNECTED" too.
    EXPECT_EQ((lost ? 1u : 0u) + (c.async && c.server_down ? 1u : 0u), app.loss_events)
        << story(app);
    EXPECT_EQ(lost && !callback_reconnects ? 0u : 1u, app.closed_events) << story(app);
    EXPECT_EQ(callback_reconnects ? 1u : 0u, app.callback_reconnects) << story(app);
    send_round("after");
    ASSERT_TRUE(app.run_until([&] { return updates_with("after") == kInstruments; })) << story(app);
    EXPECT_EQ(static_cast<size_t>(kInstruments), log.stale()) << story(app);
    EXPECT_EQ(watches_before + kInstruments, watches()) << story(app);
    const std::regex one_stale_mark_then_fresh("IU*SIU+");
    for (int tag : tags_of(log))
        EXPECT_TRUE(std::regex_match(seen_by(log, tag), one_stale_mark_then_fresh))
            << "tag " << tag << ": " << seen_by(log, tag);
    expect_no_gap_or_repeat(log);
}

// An asynchronous connect made by the callback after each failed pass of a
// server that is down would skip the library's pause (see the README): no
// such case here.
INSTANTIATE_TEST_SUITE_P(
    , ReadmeReconnect,
    ::testing::Values(
        InterruptionCase{"SessionLost", Interruption::SessionLost, false, false, true},
        InterruptionCase{"UnansweredTerminate", Interruption::UnansweredTerminate, false, false,
                         true},
        InterruptionCase{"OwnDisconnect", Interruption::OwnDisconnect, false, false, true},
        InterruptionCase{"UnansweredTerminateAsync", Interruption::UnansweredTerminate, false, true,
                         true},
        InterruptionCase{"SessionLostCallbackSync", Interruption::SessionLost, true, false, false},
        InterruptionCase{"SessionLostCallbackAsync", Interruption::SessionLost, true, true, false},
        InterruptionCase{"ServerReconnectCallbackSync", Interruption::ServerReconnect, true, false,
                         false},
        InterruptionCase{"UnansweredTerminateCallbackSync", Interruption::UnansweredTerminate, true,
                         false, false},
        InterruptionCase{"UnansweredTerminateCallbackAsync", Interruption::UnansweredTerminate,
                         true, true, false},
        InterruptionCase{"OwnDisconnectCallbackSync", Interruption::OwnDisconnect, true, false,
                         false},
        InterruptionCase{"OwnDisconnectCallbackAsync", Interruption::OwnDisconnect, true, true,
                         false},
        InterruptionCase{"SessionLostCallbackSyncServerDown", Interruption::SessionLost, true,
                         false, true},
        InterruptionCase{"UnansweredTerminateCallbackSyncServerDown",
                         Interruption::UnansweredTerminate, true, false, true},
        InterruptionCase{"OwnDisconnectCallbackSyncServerDown", Interruption::OwnDisconnect, true,
                         false, true}),
    [](const ::testing::TestParamInfo<InterruptionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- fault matrix

TEST_F(ConsumerRecovery, FaultFin) {
    stream_all(true);
    send_round("before");
    ASSERT_TRUE(pump([&] { return updates_with("before") == kInstruments; }));
    server.close_sessions();
    expect_recovery("FIN");
}

TEST_F(ConsumerRecovery, FaultRst) {
    stream_all(true);
    server.reset_sessions();
    expect_recovery("RST");
}

TEST_F(ConsumerRecovery, FaultStallUntilTheIdleTimeOut) {
    stream_all(true);
    server.stall_after(0);
    ASSERT_TRUE(pump([&] { return ctrl.count("DISCONNECTED") == 1; }, 20000));
    server.resume();
    expect_recovery("stall");
}

TEST_F(ConsumerRecovery, FaultCorruptDeflatedChunk) {
    server.set_deflate(true);
    stream_all(true);
    server.corrupt_next_deflated();
    send_round("bad");
    expect_recovery("corrupt deflate");
}

TEST_F(ConsumerRecovery, FaultServerRestart) {
    stream_all(true);
    server.restart();
    expect_recovery("restart");
}

TEST_F(ConsumerRecovery, FaultDropInTheMiddleOfAnImage) {
    stream_all(true);
    server.drop_in_next_image();
    MsgLog extra;
    subscribe("B0", extra, "ZBV2");
    expect_recovery("drop in image");
    ASSERT_TRUE(pump([&] { return extra.fresh_images() == 1; }));
}

TEST_F(ConsumerRecovery, FaultUpdatesThenReconnectInOneWrite) {
    stream_all(true);
    std::vector<std::string> seen; // "update", or a control event's key
    log.action = [&](int, const RT_Message* m, const RT_Record*) {
        if (!m->is_response() && !m->is_stale()) seen.push_back("update");
    };
    ctrl.action = [&](bool, const RT_Message* m) { seen.push_back(m->get_key()); };
    server.stall_after(0); // what follows goes out in one write
    send_round("last");
    server.send_control("RECONNECT", 0);
    server.resume();
    expect_recovery("updates then RECONNECT in one write");
    std::vector<std::string> want(kInstruments, "update");
    want.push_back("RECONNECTING");
    want.push_back("DISCONNECTED");
    ASSERT_LE(want.size(), seen.size());
    EXPECT_EQ(want, std::vector<std::string>(seen.begin(), seen.begin() + want.size()));
}

TEST_F(ConsumerRecovery, StreamSplitAtEveryBytePosition) {
    // Writes of one byte put a cut at every position; other sizes move the
    // cuts across chunk and message headers. A sample under the sanitizers.
    const std::vector<size_t> pieces =
        kSanitized ? std::vector<size_t>{1, 3} : std::vector<size_t>{1, 2, 3, 5, 7, 11, 64};
    for (bool deflate : {false, true}) {
        server.set_deflate(deflate);
        stream_all(true);
        for (size_t piece : pieces) {
            SCOPED_TRACE(piece);
            server.split_writes(piece);
            const std::string value = "p" + std::to_string(piece) + (deflate ? "d" : "");
            for (int round = 0; round < 3; ++round) send_round(value);
            ASSERT_TRUE(pump([&] { return updates_with(value) == 3 * kInstruments; }));
        }
        server.split_writes(0);
        expect_no_gap_or_repeat(log);
        EXPECT_EQ(0u, ctrl.count("DISCONNECTED"));
        consumer->disconnect(false);
        log.all.clear();
    }
}

TEST_F(ConsumerRecovery, SlowConsumerReachesTheHighWaterMark) {
    stream_all();
    consumer->set_high_water_mark(3);
    // The application falls behind a server that keeps sending: the server
    // sends on once the first update's callback runs, which returns only
    // when the mark is reached.
    std::atomic<bool> behind{false};
    log.action = [&](int, const RT_Message* m, const RT_Record*) {
        if (behind || m->is_response()) return;
        behind = true;
        ASSERT_TRUE(SimServer::wait_for([&] { return consumer->message_queue_size() >= 3; }));
    };
    send_round("hw0");
    // Taken as one batch: the mark is checked before each message of a batch,
    // and a batch of the first update alone would be followed by a take that
    // empties the queue.
    ASSERT_TRUE(SimServer::wait_for(
        [&] { return consumer->message_queue_size() >= static_cast<size_t>(kInstruments); }));
    std::thread sender([&] {
        SimServer::wait_for([&] { return behind.load(); });
        for (int round = 1; round < 40; ++round) send_round("hw" + std::to_string(round));
    });
    const bool all = pump([&] { return updates_with("hw39") == kInstruments; });
    sender.join();
    ASSERT_TRUE(all);
    EXPECT_GE(ctrl.count("HIGH_WATER"), 1u);
    expect_no_gap_or_repeat(log);
    EXPECT_GT(consumer->msg_count(), 0u);
    EXPECT_GT(consumer->get_bytes_read_count(), 0u);
}

} // namespace
