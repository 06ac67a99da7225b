/*
 * Records what a consumer's callbacks receive and sets up the simulated server it talks to. MsgLog
 * and CtrlLog are passed as the closure of the message and control callbacks. Each call appends
 * what it saw and then runs the optional action, so a test can both react during dispatch and
 * inspect afterwards. short_timings shortens the connection's waits, populate fills a SimServer
 * and target_of builds the matching login target. pump_until drives dispatch until a test's
 * condition holds.
 */
#pragma once
// A consumer talking to the simulated market-data server, for the end-to-end
// tests and benchmarks: short connection timings, a server with one user, two
// services and some instruments, and recorders for both kinds of callback.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/sim_server.h"
#include "support/wait_bound.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/ConnectionTimings.h"
#include "vorn/rt_fields.h"

namespace vorn_test {

// One message callback, copied out so that it outlives the message. seq stays -1 when the message
// has no SEQUENCE field, and rec22 stays empty when no record was passed.
struct Delivery {
    int tag = 0;
    std::string key;
    long seq = -1;
    bool image = false;
    bool stale = false;
    bool closed = false;
    bool error = false;
    std::string stale_reason;
    std::string rec22;
};

struct MsgLog {
    std::vector<Delivery> all;
    std::function<void(int tag, const ZBV::RT_Message*, const ZBV::RT_Record*)> action;

    // closure must point at the MsgLog given with the callback. The Delivery is stored before
    // action runs, so action already finds it in all.
    static void cb(int tag, const ZBV::RT_Message* m, const ZBV::RT_Record* r, void* closure) {
        MsgLog* self = static_cast<MsgLog*>(closure);
        Delivery d;
        d.tag = tag;
        d.key = m->get_key() ? m->get_key() : "";
        const ZBV::RT_Field seq = m->get(ZBV::FIDS::SEQUENCE);
        if (seq) d.seq = seq.to_int64();
        d.image = m->is_response();
        d.stale = m->is_stale();
        d.closed = m->is_closed();
        d.error = m->is_error();
        const char* reason = m->get_stale_reason();
        d.stale_reason = reason ? reason : "";
        if (r) d.rec22 = r->get(22).to_string();
        self->all.push_back(d);
        if (self->action) self->action(tag, m, r);
    }
    size_t count_if(const std::function<bool(const Delivery&)>& pred) const {
        size_t n = 0;
        for (const Delivery& d : all) n += pred(d) ? 1 : 0;
        return n;
    }
    // Only images that are neither stale nor errors count; a stale or error image is left out.
    size_t fresh_images() const {
        return count_if([](const Delivery& d) { return d.image && !d.stale && !d.error; });
    }
    size_t stale() const {
        return count_if([](const Delivery& d) { return d.stale; });
    }
};

// keys, connected and errors grow together, one entry per control callback, so one index describes
// one call.
struct CtrlLog {
    std::vector<std::string> keys;
    std::vector<bool> connected;
    std::vector<int> errors;
    std::function<void(bool connected, const ZBV::RT_Message*)> action;

    static void cb(bool connected, const ZBV::RT_Message* m, void* closure) {
        CtrlLog* self = static_cast<CtrlLog*>(closure);
        self->keys.push_back(m->get_key() ? m->get_key() : "");
        self->connected.push_back(connected);
        self->errors.push_back(static_cast<int>(m->get_error()));
        if (self->action) self->action(connected, m);
    }
    size_t count(const std::string& key) const {
        size_t n = 0;
        for (const std::string& k : keys) n += k == key ? 1 : 0;
        return n;
    }
};

// All values are in milliseconds and kept short, so that retries and idle checks happen within a
// test's waits.
inline ZBV::ConnectionTimings short_timings() {
    ZBV::ConnectionTimings t;
    t.connect_retry_ms = 100;
    t.max_idle_ms = 500;
    t.connect_wait_ms = 5000;
    t.server_second_ms = 50;
    return t;
}

// Dispatches until pred holds; false after timeout_ms.
inline bool pump_until(ZBV::RT_Consumer& c, const std::function<bool()>& pred,
                       int timeout_ms = 15000) {
    // pred is tested before every dispatch, so a condition that already holds returns true without
    // dispatching. The bound is checked only between dispatches, so the call can run one
    // dispatch(20) past timeout_ms.
    WaitBound bound{std::chrono::milliseconds(timeout_ms)};
    while (!pred()) {
        if (bound.expired()) return false;
        c.dispatch(20);
    }
    return true;
}

// The server side of a test: user "joe-7" with password "secret", services
// ZBV1 (default) and ZBV2, instruments I0..I<n-1> on ZBV1 and B0 on ZBV2.
inline void populate(vorn_sim::SimServer& server, int instruments) {
    // Instrument keys are I0, I1, and so on, each with fields 22 and 25. With instruments 0, ZBV1
    // gets none and only B0 exists, on ZBV2.
    server.add_user("joe", "7", "secret");
    server.add_service("ZBV1");
    server.add_service("ZBV2");
    server.set_default_service("ZBV1");
    for (int i = 0; i < instruments; ++i)
        server.add_instrument("ZBV1", "I" + std::to_string(i), {{22, "1"}, {25, "x"}});
    server.add_instrument("ZBV2", "B0", {{22, "1"}});
}

// The user of populate joined to its id by a dash, then the password, then server.host_port().
inline std::string target_of(const vorn_sim::SimServer& server) {
    return "joe-7:secret@" + server.host_port();
}

} // namespace vorn_test
