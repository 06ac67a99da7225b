// The consumer against the simulated market-data server, through the public
// handle as an application uses it: lifecycle, subscriptions single and bulk,
// shared streams, cancels from callbacks, held requests, and destruction
// while things run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/log_capture.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/networking.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::CtrlLog;
using vorn_test::MsgLog;
using vorn_test::pump_until;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";

class ConsumerE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, 20);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        consumer->set_connection_ctrl_cb(&CtrlLog::cb, &ctrl, nullptr);
    }
    void TearDown() override { consumer.reset(); }

    bool pump(const std::function<bool()>& pred, int timeout_ms = 15000) {
        return pump_until(*consumer, pred, timeout_ms);
    }
    int subscribe(const char* key, MsgLog& log, rt_errno expect = RT_NO_ERROR,
                  const char* service = "ZBV1") {
        int tag = 0;
        EXPECT_EQ(expect, consumer->request(RT_Request(service, key), &MsgLog::cb, &log, &tag));
        return tag;
    }
    // An application's own loop on the notify socket: dispatches only when
    // the socket is readable, until pred holds or the time is up.
    bool poll_notify_until(const std::function<bool()>& pred, int dispatch_ms = 0,
                           std::chrono::seconds timeout = std::chrono::seconds(15)) {
        sys_socket_t fd = SYS_INVALID_SOCKET;
        EXPECT_EQ(RT_NO_ERROR, consumer->get_notify_socket(&fd));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            int ready = 0;
            sys_poll1(fd, SYS_POLL_IN, &ready, 100);
            if (ready) consumer->dispatch(dispatch_ms);
        }
        return true;
    }
    static void expect_in_sequence(const MsgLog& log) {
        for (size_t i = 1; i < log.all.size(); ++i)
            EXPECT_EQ(log.all[i - 1].seq + 1, log.all[i].seq);
    }
    size_t watches() { return server.count_received('Q', RT_Request::REQUEST_TYPE_WATCH); }
    size_t cancels() { return server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL); }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    CtrlLog ctrl;
};

TEST_F(ConsumerE2E, SynchronousConnectIsConnectedAtOnce) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    EXPECT_TRUE(consumer->is_connected());
    RT_Message services;
    EXPECT_EQ(2u, consumer->get_services(&services));
    sys_socket_t fd = SYS_INVALID_SOCKET;
    EXPECT_EQ(RT_NO_ERROR, consumer->get_notify_socket(&fd));
    EXPECT_NE(SYS_INVALID_SOCKET, fd);
    ASSERT_NE(nullptr, consumer->get_connected_host());
    EXPECT_EQ(0u, std::string(consumer->get_connected_host()).find("127.0.0.1"));

    MsgLog log;
    const int tag = subscribe("I1", log);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    EXPECT_EQ(tag, log.all[0].tag);
    EXPECT_EQ("I1", log.all[0].key);
    const RT_Record* rec = nullptr;
    ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tag, &rec, nullptr));
    EXPECT_EQ("1", rec->get(22).to_string());
    server.send_update("ZBV1", "I1", {{22, "2"}});
    ASSERT_TRUE(pump([&] { return log.all.size() == 2; }));
    EXPECT_EQ("2", log.all[1].rec22);
    EXPECT_EQ(log.all[0].seq + 1, log.all[1].seq);
}

TEST_F(ConsumerE2E, AsynchronousConnectWaitsForTheConnectedEvent) {
    bool listed_during_cb = false;
    ctrl.action = [&](bool, const RT_Message* m) {
        if (std::string(m->get_key()) != "CONNECTED") return;
        RT_Message services;
        listed_during_cb = consumer->get_services(&services) == 2;
    };
    MsgLog log;
    // Made before the connect: held, then sent after "CONNECTED".
    const int held = subscribe("I2", log, RT_E_NO_CONN);
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, kVersion, kPlatform));
    EXPECT_FALSE(consumer->is_connected());
    ASSERT_TRUE(pump([&] { return consumer->is_connected(); }));
    ASSERT_EQ(1u, ctrl.count("CONNECTED"));
    EXPECT_TRUE(ctrl.connected.back());
    EXPECT_TRUE(listed_during_cb);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    EXPECT_EQ(held, log.all[0].tag);
    EXPECT_EQ(1u, watches());
}

TEST_F(ConsumerE2E, DisconnectAndConnectAgain) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    subscribe("I1", log);
    subscribe("I2", log);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 2; }));

    // Keeping the registrations: every client hears its stream went stale.
    ASSERT_EQ(RT_NO_ERROR, consumer->disconnect(true));
    EXPECT_FALSE(consumer->is_connected());
    EXPECT_EQ(2u, log.stale());
    EXPECT_EQ("Server Closed Connection", log.all.back().stale_reason);
    EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
    sys_socket_t fd = SYS_INVALID_SOCKET;
    EXPECT_EQ(RT_NO_ERROR, consumer->get_notify_socket(&fd)); // kept after disconnect

    // Connecting again recovers both streams.
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 4; }));
    EXPECT_TRUE(consumer->is_connected());

    // Without registrations everything goes; tags go on counting.
    ASSERT_EQ(RT_NO_ERROR, consumer->disconnect(false));
    EXPECT_EQ(0u, consumer->num_tags(nullptr));
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    EXPECT_EQ(3, subscribe("I3", log));
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 5; }));
}

TEST_F(ConsumerE2E, ConnectOnAnOpenConsumerDropsItsSubscriptions) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    subscribe("I1", log);
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    EXPECT_EQ(0u, consumer->num_tags(nullptr));
    EXPECT_TRUE(consumer->is_connected());
}

TEST_F(ConsumerE2E, ConnectWithoutTargetsIsRefused) {
    RT_Consumer bare("/nonexistent");
    EXPECT_EQ(RT_E_INVAL, bare.connect(false, kVersion, kPlatform));
    EXPECT_EQ(RT_E_SHUTDOWN, bare.dispatch(0));
}

TEST_F(ConsumerE2E, SynchronousConnectToAClosedPortReturnsTheConnectionsOwnResult) {
    server.stop();
    server.set_fault(vorn_sim::Fault::REFUSE); // the listener closes now, the server being stopped
    EXPECT_EQ(ECONNREFUSED, static_cast<int>(consumer->connect(false, kVersion, kPlatform)));
    EXPECT_FALSE(consumer->is_connected());
    EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
}

TEST_F(ConsumerE2E, BulkSubscribeGoesOutInFewRequests) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    std::string key;
    for (int i = 0; i < 20; ++i) key += (i ? "," : "") + std::string("I") + std::to_string(i);
    MsgLog log;
    std::vector<int> tags;
    ASSERT_EQ(RT_NO_ERROR,
              consumer->request(RT_Request("ZBV1", key.c_str()), &MsgLog::cb, &log, tags));
    ASSERT_EQ(21u, tags.size());
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 20; }));
    EXPECT_EQ(1u, server.count_received('V'));
    EXPECT_EQ(0u, watches());
    // Each instrument behaves as its own subscription.
    server.send_update("ZBV1", "I7", {{22, "9"}});
    ASSERT_TRUE(pump([&] { return log.all.size() == 21; }));
    EXPECT_EQ(tags[8], log.all.back().tag);
    // The master cancels everything.
    ASSERT_EQ(RT_NO_ERROR, consumer->cancel(tags[0], nullptr));
    EXPECT_TRUE(SimServer::wait_for([&] { return cancels() == 20; }));
}

TEST_F(ConsumerE2E, TwoClientsOfOneInstrumentShareItsStream) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog a, b;
    const int ta = subscribe("I4", a);
    const int tb = subscribe("I4", b);
    ASSERT_TRUE(pump([&] { return a.fresh_images() == 1 && b.fresh_images() == 1; }));
    // The duplicate stream is cancelled once.
    EXPECT_TRUE(SimServer::wait_for([&] { return cancels() == 1; }));
    std::vector<int> order;
    a.action = [&](int t, const RT_Message*, const RT_Record*) { order.push_back(t); };
    b.action = a.action;
    server.send_update("ZBV1", "I4", {{22, "5"}});
    ASSERT_TRUE(pump([&] { return order.size() == 2; }));
    EXPECT_EQ(std::vector<int>({tb, ta}), order); // newest first
    consumer->cancel(ta, nullptr);
    server.send_update("ZBV1", "I4", {{22, "6"}});
    ASSERT_TRUE(pump([&] { return order.size() == 3; }));
    EXPECT_EQ(tb, order.back());
    EXPECT_EQ(1u, cancels());
}

TEST_F(ConsumerE2E, CancelFromInsideACallback) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    log.action = [&](int tag, const RT_Message* m, const RT_Record*) {
        if (!m->is_response()) consumer->cancel(tag, nullptr);
    };
    subscribe("I5", log);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    server.send_update("ZBV1", "I5", {{22, "2"}});
    server.send_update("ZBV1", "I5", {{22, "3"}});
    // Both updates may already be queued: the one behind the cancel is
    // handled as a message of a stream waiting for its close, not delivered.
    ASSERT_TRUE(pump([&] { return cancels() == 1; }));
    pump([&] { return false; }, 300);
    EXPECT_EQ(2u, log.all.size());
}

TEST_F(ConsumerE2E, SnapshotIsClosedByItsImage) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    int tag = 0;
    ASSERT_EQ(RT_NO_ERROR,
              consumer->request(RT_Request("ZBV1", "I3", true), &MsgLog::cb, &log, &tag));
    ASSERT_TRUE(pump([&] { return log.all.size() == 1; }));
    EXPECT_TRUE(log.all[0].closed);
    EXPECT_EQ("1", log.all[0].rec22);
    const RT_Record* rec = nullptr;
    ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tag, &rec, nullptr));
    EXPECT_EQ("1", rec->get(22).to_string());
    EXPECT_EQ(1u, server.count_received('Q', RT_Request::REQUEST_TYPE_SNAP));
    EXPECT_EQ(RT_NO_ERROR, consumer->cancel(tag, nullptr));
    EXPECT_EQ(0u, cancels());
}

// The texts a record keeps (key, permissions, stale reason), as the message
// callback reads them through the record: without a size, as C strings, and
// with one, alike, and alike to the message's. The server sends each row's
// text as the image's permissions and as a stale reason; then the session
// drops and the library's own stale mark is read the same way.
TEST_F(ConsumerE2E, RecordTextsReadAsCStringsInTheMessageCallback) {
    MsgLog log;
    struct Row {
        const char* what;
        std::string key;
        std::string text;
    };
    const Row rows[] = {
        {"empty text", "E", ""},
        {"short text", "SHORT", "delayed"},
        {"255-byte key and text", std::string(255, 'K'), std::string(255, 't')},
    };
    // One callback's readings; "<null>" for a null pointer.
    struct Read {
        bool record = false;
        bool stale = false;
        std::string key_c, key_sized, key_msg;
        std::string stale_c, stale_sized, stale_msg;
        std::string perms_c, perms_sized, perms_msg;
        size_t key_len = 0, stale_len = 0, perms_len = 0;
    };
    const auto c_text = [](const char* p, size_t* len) {
        *len = p ? std::strlen(p) : 0;
        return p ? std::string(p) : std::string("<null>");
    };
    // Takes the getter, so that the size is read after the call fills it in.
    const auto sized = [](const std::function<const char*(int*)>& get) {
        int n = -1;
        const char* p = get(&n);
        return p ? std::string(p, static_cast<size_t>(n)) : std::string("<null>");
    };
    std::map<std::string, std::vector<Read>> reads; // by the message's key
    log.action = [&](int, const RT_Message* m, const RT_Record* rec) {
        ASSERT_NE(nullptr, rec);
        Read r;
        r.record = rec->holds_record();
        r.stale = m->is_stale();
        r.key_c = c_text(rec->get_key(nullptr), &r.key_len);
        r.key_sized = sized([&](int* n) { return rec->get_key(n); });
        r.key_msg = m->get_key();
        r.stale_c = c_text(rec->get_stale_reason(nullptr), &r.stale_len);
        r.stale_sized = sized([&](int* n) { return rec->get_stale_reason(n); });
        r.stale_msg = m->get_stale_reason();
        r.perms_c = c_text(rec->get_permissions(nullptr), &r.perms_len);
        r.perms_sized = sized([&](int* n) { return rec->get_permissions(n); });
        r.perms_msg = m->get_permissions();
        reads[r.key_msg].push_back(r);
    };
    const auto wire_tag = [&](const std::string& key) {
        for (const vorn_sim::Received& q : server.received())
            if (q.type == 'Q' && q.request.type == RT_Request::REQUEST_TYPE_WATCH &&
                q.request.key == key)
                return q.request.tag;
        return -1;
    };

    server.answer_requests(false); // the images come from the table
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        subscribe(row.key.c_str(), log);
        ASSERT_TRUE(pump([&] { return wire_tag(row.key) >= 0; }));
        vorn_sim::SimMsg m;
        m.tag = wire_tag(row.key);
        m.key = row.key;
        m.flags = vorn_sim::FLAG_INITIAL | vorn_sim::FLAG_COMPLETE;
        m.has_permissions = true;
        m.permissions = row.text;
        m.fields = {{22, "1"}, {25, "x"}};
        server.send_message('R', m);
        ASSERT_TRUE(pump([&] { return reads[row.key].size() == 1; }));
        m.flags = 0;
        m.has_permissions = false;
        m.stale = true;
        m.stale_reason = row.text;
        m.fields = {{22, "2"}};
        server.send_message('R', m);
        ASSERT_TRUE(pump([&] { return reads[row.key].size() == 2; }));
    }
    server.close_sessions();
    ASSERT_TRUE(pump([&] {
        for (const Row& row : rows)
            if (reads[row.key].size() < 3) return false;
        return true;
    }));

    const std::string dropped = "Server Closed Connection";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<Read>& got = reads[row.key];
        ASSERT_EQ(3u, got.size());
        // The image, the server's stale mark, the library's.
        const char* const steps[] = {"image", "server's stale mark", "dropped session"};
        const std::string* const reasons[] = {nullptr, &row.text, &dropped};
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(steps[i]);
            const Read& r = got[i];
            EXPECT_TRUE(r.record) << "read through the record form";
            EXPECT_EQ(row.key, r.key_c);
            EXPECT_EQ(row.key, r.key_sized);
            EXPECT_EQ(row.key, r.key_msg);
            EXPECT_EQ(row.key.size(), r.key_len);
            EXPECT_EQ(row.text, r.perms_c);
            EXPECT_EQ(row.text, r.perms_sized);
            EXPECT_EQ(row.text.size(), r.perms_len);
            if (i == 0) {
                EXPECT_EQ(row.text, r.perms_msg);
            }
            EXPECT_EQ(reasons[i] != nullptr, r.stale);
            if (!reasons[i]) continue;
            EXPECT_EQ(*reasons[i], r.stale_c);
            EXPECT_EQ(*reasons[i], r.stale_sized);
            EXPECT_EQ(*reasons[i], r.stale_msg);
            EXPECT_EQ(reasons[i]->size(), r.stale_len);
        }
    }
}

TEST_F(ConsumerE2E, UnknownInstrumentIsAnErrorThatClosesTheStream) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    const int tag = subscribe("NOPE", log);
    ASSERT_TRUE(pump([&] { return log.all.size() == 1; }));
    EXPECT_TRUE(log.all[0].closed);
    EXPECT_EQ(RT_NO_ERROR, consumer->cancel(tag, nullptr));
    EXPECT_EQ(0u, cancels()); // closed by the server: nothing to cancel
}

TEST_F(ConsumerE2E, RequestsForAServiceThatAppearsLater) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    vorn_test::StderrCapture cap;
    subscribe("B0", log, RT_E_NO_SERV, "ZBV3");
    EXPECT_TRUE(cap.has("RT: No service, queuing req:"));
    server.add_instrument("ZBV3", "B0", {{22, "7"}});
    server.send_event("SERVICE_ENABLE", {"ZBV3"});
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    EXPECT_EQ("7", log.all[0].rec22);
}

TEST_F(ConsumerE2E, DestroyWithSubscriptionsAndTheThreadRunning) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, kVersion, kPlatform));
    MsgLog log;
    subscribe("I1", log, RT_E_NO_CONN);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    consumer.reset();
    EXPECT_TRUE(SimServer::wait_for([&] { return server.sessions() == 0; }));
}

TEST_F(ConsumerE2E, DestroyingFromAnotherThreadWakesAWaitingDispatch) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    RT_Consumer* c = consumer.release();
    RT_ConsumerImpl* impl = RT_ConsumerImpl::of(*c);
    // The handle goes away once the dispatch waits for messages.
    vorn_test::WakeWatch killer(
        impl, [c] { delete c; }, // the woken dispatch frees the implementation
        RT_ConsumerProbe::waking_end(*c));
    // Called the way the handle's dispatch calls it, the handle being gone.
    rt_errno rc = RT_NO_ERROR;
    while (rc == RT_NO_ERROR) rc = impl->dispatch(-1);
    EXPECT_TRUE(killer.dispatch_returned()) << "dispatch(-1) missed the destruction's wake-up";
    EXPECT_EQ(RT_E_SHUTDOWN, rc);
}

// Each print lists the consumers alive: the fixture's, and the one of the
// round while it lives; none that is gone.
TEST_F(ConsumerE2E, StatisticsPrintNeverReachesADestroyedConsumer) {
    const auto consumers_in = [](const std::string& print) {
        size_t n = 0;
        for (size_t at = print.find("Module: RT_Consumer\nhost="); at != std::string::npos;
             at = print.find("Module: RT_Consumer\nhost=", at + 1))
            ++n;
        return n;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> prints{0};
    std::atomic<size_t> most{0};
    std::thread printer([&] {
        while (!stop) {
            std::ostringstream out;
            StatsManager::print_stats(0, out);
            most = std::max(most.load(), consumers_in(out.str()));
            ++prints;
        }
    });
    bool printed_each = true;
    for (int i = 0; i < 20 && printed_each; ++i) {
        RT_Consumer c("/nonexistent");
        c.set_connection_info(vorn_test::target_of(server).c_str());
        if (i % 2 == 0) c.connect(false, kVersion, kPlatform);
        const int before = prints;
        printed_each = SimServer::wait_for([&] { return prints >= before + 2; });
    }
    stop = true;
    printer.join();
    EXPECT_TRUE(printed_each) << "no print while a consumer lived";
    EXPECT_EQ(2u, most.load());
    std::ostringstream after;
    StatsManager::print_stats(0, after);
    EXPECT_EQ(1u, consumers_in(after.str())) << after.str();
}

TEST_F(ConsumerE2E, FlagsAndStatisticsAreReadFromOtherThreadsWhileStreaming) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, kVersion, kPlatform));
    consumer->cb_warn_time_threshold(1000000); // timed callbacks, no warnings
    MsgLog log;
    subscribe("I6", log, RT_E_NO_CONN);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        double sink = 0;
        while (!stop) {
            sink += consumer->is_connected() ? 1 : 0;
            sink += static_cast<double>(consumer->cb_count()) + consumer->avg_cb_time();
            sink += static_cast<double>(consumer->message_queue_size() + consumer->msg_count() +
                                        consumer->get_bytes_read_count());
            sink += consumer->avg_msg_age_in_queue() + consumer->get_high_water_mark() +
                    static_cast<double>(consumer->cb_warn_time_threshold());
            std::ostringstream out;
            StatsManager::print_stats(0, out);
        }
        EXPECT_GE(sink, 0.0);
    });
    for (int i = 0; i < 50; ++i) server.send_update("ZBV1", "I6", {{22, std::to_string(i)}});
    const bool all = pump([&] { return log.all.size() == 51; });
    stop = true;
    reader.join();
    ASSERT_TRUE(all);
    EXPECT_GE(consumer->cb_count(), 50u);
}

// A helper thread that runs until stop() or the end of the scope, also when
// an assertion leaves the test early.
class UntilStopped {
public:
    explicit UntilStopped(std::function<void(const std::atomic<bool>& stop)> run)
        : m_thread([this, run] { run(m_stop); }) {}
    ~UntilStopped() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A stream that checks its sequence numbers and spends a few microseconds of
// processor time on every update, slower than the server sends.
struct SlowSequenceCheck {
    std::atomic<long> updates{0};
    long next_seq = -1;
    long out_of_order = 0;

    static void cb(int, const RT_Message* m, const RT_Record*, void* closure) {
        SlowSequenceCheck* self = static_cast<SlowSequenceCheck*>(closure);
        const long seq = static_cast<long>(m->get(FIDS::SEQUENCE).to_int64());
        if (!m->is_response()) {
            if (seq != self->next_seq) ++self->out_of_order;
            ++self->updates;
        }
        self->next_seq = seq + 1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
};

// While the server floods a slow callback, every dispatch call still hands
// control back (a positive wait once its time is up, no wait and an endless
// wait after the batch taken), many times in a row; nothing is lost,
// repeated or reordered across the calls.
TEST_F(ConsumerE2E, DispatchReturnsWhileAServerFloodsASlowCallback) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    SlowSequenceCheck check;
    int tag = 0;
    ASSERT_EQ(RT_NO_ERROR,
              consumer->request(RT_Request("ZBV1", "I3"), &SlowSequenceCheck::cb, &check, &tag));
    ASSERT_TRUE(pump([&] { return check.next_seq > 0; }));

    // Endless until the test stops it, always far ahead of the callback; it
    // gives up only long after any bound below has failed.
    const long kAhead = 10000;
    std::atomic<long> sent{0};
    UntilStopped flood([&](const std::atomic<bool>& stop) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop && std::chrono::steady_clock::now() < give_up) {
            SimServer::wait_for([&] { return stop || sent - check.updates < kAhead; });
            sent += static_cast<long>(server.send_updates("ZBV1", "I3", {{22, "f"}}, 1000));
        }
    });
    const auto bound = std::chrono::seconds(5);
    for (int wait_ms : {100, 0, -1}) {
        for (int call = 0; call < 10; ++call) {
            const auto start = std::chrono::steady_clock::now();
            const rt_errno rc = consumer->dispatch(wait_ms);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            EXPECT_EQ(RT_NO_ERROR, rc);
            ASSERT_LT(took, bound)
                << "dispatch(" << wait_ms << "), call " << call << ": " << took.count() << " ms";
        }
    }
    EXPECT_GT(sent - check.updates, 0) << "the flood ended before the calls";
    flood.stop();
    // The rest, in an application's own poll loop: what a call left for the
    // next one makes the notify socket readable.
    poll_notify_until([&] { return check.updates >= sent; }, 5, std::chrono::seconds(30));
    EXPECT_EQ(sent.load(), check.updates.load());
    EXPECT_EQ(0, check.out_of_order);
}

// A call that hands back the rest of its batch, by its time bound or by a
// throwing callback, leaves the next call to end that batch. Messages queued
// behind it meanwhile woke the socket once, and that call drained the byte:
// an application polling the notify socket must still hear of them.
class NotifyAfterCutBatch : public ConsumerE2E, public ::testing::WithParamInterface<const char*> {
protected:
    bool by_throw() const { return std::string(GetParam()) == "Throw"; }
};

TEST_P(NotifyAfterCutBatch, TheSocketStaysReadableWhileMessagesWait) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    subscribe("I4", log);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    auto send_five = [&](const char* value) {
        for (int i = 0; i < 5; ++i) server.send_update("ZBV1", "I4", {{22, value}});
        ASSERT_TRUE(SimServer::wait_for([&] { return consumer->message_queue_size() >= 5; }));
    };
    send_five("a"); // one batch
    bool cut = false;
    log.action = [&](int, const RT_Message*, const RT_Record*) {
        if (cut) return;
        cut = true;
        if (by_throw()) throw std::runtime_error("first update");
        // Slower than the call's whole time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        send_five("b"); // behind the batch
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    if (by_throw()) {
        EXPECT_THROW(consumer->dispatch(0), std::runtime_error);
    } else {
        EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(1));
    }
    ASSERT_EQ(2u, log.all.size()) << "the rest of the batch is the next call's";
    const size_t total = by_throw() ? 6 : 11;
    poll_notify_until([&] { return log.all.size() >= total; });
    EXPECT_EQ(total, log.all.size());
    expect_in_sequence(log);
}

INSTANTIATE_TEST_SUITE_P(, NotifyAfterCutBatch, ::testing::Values("TimeUp", "Throw"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_F(ConsumerE2E, AnApplicationPollLoopOnTheNotifySocket) {
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    subscribe("I9", log);
    ASSERT_TRUE(pump([&] { return log.fresh_images() == 1; }));
    for (int i = 0; i < 5; ++i) server.send_update("ZBV1", "I9", {{22, std::to_string(i)}});
    poll_notify_until([&] { return log.all.size() >= 6; });
    ASSERT_EQ(6u, log.all.size());
    expect_in_sequence(log);
}

} // namespace
