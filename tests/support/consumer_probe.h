#pragma once
// Test access to a consumer without a server: open it on its wake-up pair,
// hand it messages as the communication thread would, and read what it
// queued for the server; and to its connection's state (retry wait, input
// held, one-time-password session). Plus message builders for the server's side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait_bound.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/rt_fields.h"

namespace ZBV {

struct ConsumerConnectionProbe {
    static RequestList_t take_requests(ConsumerConnection& c) {
        RequestList_t out;
        ScopedLock<Lock> guard(c.requests);
        out.swap(c.requests.list);
        return out;
    }
    // The wait before the next pass over the targets, in milliseconds (the
    // server names seconds); negative until woken.
    static int retry_ms(ConsumerConnection& c) {
        ScopedLock<Lock> guard(c);
        return c.connect_retry_timer_curr;
    }
    static void set_target(ConsumerConnection& c, const ConnectionInfo& info) {
        c.current_connection = info;
    }
    // Everything the application queued has gone into the socket.
    static bool output_idle(ConsumerConnection& c) {
        ScopedLock<Lock> guard(c);
        bool queued = false;
        {
            ScopedLock<Lock> requests(c.requests);
            queued = !c.requests.list.empty();
        }
        return !queued && c.unsent_bytes() == 0;
    }
    // Input read from the server and not yet decoded.
    static size_t held_input(const ConsumerConnection& c) { return c.m_reader.buffered_bytes(); }

    // The one-time-password session; read while no thread runs the timers.
    static unsigned int next_timer_ms(ConsumerConnection& c) {
        return c.m_timers.get_next_dispatch_time_ms();
    }
    static bool timers_empty(ConsumerConnection& c) { return c.m_timers.empty(); }
    static unsigned int timer_id(ConsumerConnection& c) { return c.otp_expire_timer_id; }
    static std::string expiry(ConsumerConnection& c) { return c.otp_expire_datetime; }
    static std::string session_id(ConsumerConnection& c) { return c.otp_zbvsession_id; }
    static std::string token(ConsumerConnection& c) { return c.otp_auth_token; }
};

struct RT_ConsumerProbe {
    static ConsumerConnection& connection(RT_Consumer& c) {
        return RT_ConsumerImpl::of(c)->connection;
    }
    // Open as after a connect, without a communication thread.
    static void open(RT_Consumer& c, bool connected) {
        RT_ConsumerImpl& i = *RT_ConsumerImpl::of(c);
        ScopedLock<Lock> guard(i);
        i.connection.create_comm_pair();
        i.notify_fd = i.connection.getFD();
        i.is_opened = true;
        i.is_connected = connected;
    }
    // As the communication thread hands a message over (wake-up included).
    static void deliver(RT_Consumer& c, const RT_Message& m) {
        RT_ConsumerImpl::of(c)->connection.post_control_msg(new RT_Message(m));
    }
    static RequestList_t take_requests(RT_Consumer& c) {
        return ConsumerConnectionProbe::take_requests(RT_ConsumerImpl::of(c)->connection);
    }
    static const SrvSubscription* server_sub(RT_Consumer& c, int srv_tag) {
        auto& subs = RT_ConsumerImpl::of(c)->server_subs;
        auto it = subs.find(srv_tag);
        return it == subs.end() ? nullptr : it->second.get();
    }
    static int server_tag_of(RT_Consumer& c, int clnt_tag) {
        auto& subs = RT_ConsumerImpl::of(c)->client_subs;
        auto it = subs.find(clnt_tag);
        return it == subs.end() ? -1 : it->second->srv_tag;
    }
    static bool filed(RT_Consumer& c, const std::string& service, const std::string& key) {
        return RT_ConsumerImpl::of(c)->srv_sub_map.count(SrvKey(service, key)) != 0;
    }
    static const Filters_t& filters(RT_Consumer& c) { return RT_ConsumerImpl::of(c)->m_filters; }
    static bool in_dispatch(RT_Consumer& c) { return RT_ConsumerImpl::of(c)->in_dispatch; }
    // Whether a dispatch waits with the lock released; the caller holds the
    // consumer through lock().
    static bool dispatch_waiting(RT_Consumer& c) {
        return RT_ConsumerImpl::of(c)->dispatch_waiting;
    }
    static bool dispatch_waiting(RT_ConsumerImpl& i) { return i.dispatch_waiting; }
    // Wakes a waiting dispatch as the communication thread would; a test
    // rescues a dispatch that missed its wake-up with it.
    static void wake_dispatch(RT_Consumer& c) {
        send_notify(RT_ConsumerImpl::of(c)->connection.get_thread_comm_sock(), 0);
    }
    // What a server can make the consumer keep, and what its service events cost.
    static size_t service_count(RT_Consumer& c) {
        return RT_ConsumerImpl::of(c)->available_services.size();
    }
    static uint64_t service_event_work(RT_Consumer& c) {
        return RT_ConsumerImpl::of(c)->m_service_event_work;
    }
    static size_t server_sub_count(RT_Consumer& c) {
        return RT_ConsumerImpl::of(c)->server_subs.size();
    }
    static size_t closing_count(RT_Consumer& c) { return RT_ConsumerImpl::of(c)->m_closing.size(); }
    static std::weak_ptr<SrvSubscription> watch_server_sub(RT_Consumer& c, int srv_tag) {
        auto& subs = RT_ConsumerImpl::of(c)->server_subs;
        auto it = subs.find(srv_tag);
        return it == subs.end() ? std::weak_ptr<SrvSubscription>() : it->second;
    }
    // The end of the wake-up pair that wakes a dispatch.
    static sys_socket_t waking_end(RT_Consumer& c) {
        return RT_ConsumerImpl::of(c)->connection.get_thread_comm_sock();
    }
};

} // namespace ZBV

namespace vorn_test {

using FieldList = std::vector<std::pair<int, std::string>>;

inline ZBV::RT_Message data_msg(int tag, const std::string& key, const FieldList& fields,
                                bool image, bool closed = false, bool stale = false) {
    ZBV::RT_Message m;
    m.set_tag(tag);
    m.set_key(key.c_str());
    if (image) {
        m.set_response_flag(true);
        m.set_complete(true);
    }
    if (closed) m.set_close(true);
    if (stale) m.set_stale(true, "stale");
    for (const auto& f : fields) m.append(f.first, f.second.c_str());
    return m;
}

inline ZBV::RT_Message event(const std::string& key,
                             std::initializer_list<const char*> services = {},
                             const char* default_service = nullptr) {
    ZBV::RT_Message m;
    m.set_tag(0);
    m.set_key(key.c_str());
    for (const char* s : services) m.append(ZBV::FIDS::SERVICE_NAME, s);
    if (default_service) m.append(ZBV::FIDS::DEFAULT_SERVICE, default_service);
    return m;
}

// Waits until a dispatch on another thread waits for messages, then runs
// act under the consumer's lock and returns true; false, without act, when
// give_up says so or after timeout_ms. C is RT_Consumer or RT_ConsumerImpl.
template <class C>
bool act_once_dispatch_waits(
    C* c, const std::function<void()>& act, int timeout_ms = 30000,
    const std::function<bool()>& give_up = [] { return false; }) {
    vorn_test::WaitBound bound{std::chrono::milliseconds(timeout_ms)};
    while (!give_up() && !bound.expired()) {
        c->lock();
        if (ZBV::RT_ConsumerProbe::dispatch_waiting(*c)) {
            act();
            c->unlock();
            return true;
        }
        c->unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// A thread that runs act_once_dispatch_waits(c, act).
template <class C>
std::thread when_dispatch_waits(C* c, std::function<void()> act) {
    return std::thread([c, act] { act_once_dispatch_waits(c, act); });
}

// Runs act on another thread once a dispatch waits. A dispatch that has not
// returned long after missed its wake-up: it is woken through waking_end (see
// RT_ConsumerProbe::waking_end) so that the test ends, and reported.
class WakeWatch {
public:
    template <class C>
    WakeWatch(C* c, std::function<void()> act, ZBV::sys_socket_t waking_end)
        : m_thread([this, c, act, waking_end] {
              if (!act_once_dispatch_waits(c, act, 30000, [this] { return m_returned.load(); }))
                  return;
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  if (m_woken.wait_for(lock, std::chrono::seconds(15),
                                       [this] { return m_returned.load(); }))
                      return;
              }
              m_missed = true;
              ZBV::send_notify(waking_end, 0);
          }) {}
    ~WakeWatch() { dispatch_returned(); }
    // The dispatch returned: true when it did without being rescued.
    bool dispatch_returned() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_returned = true;
        }
        m_woken.notify_all();
        if (m_thread.joinable()) m_thread.join();
        return !m_missed;
    }

private:
    std::atomic<bool> m_returned{false};
    std::atomic<bool> m_missed{false};
    std::mutex m_mutex;
    std::condition_variable m_woken;
    std::thread m_thread;
};

} // namespace vorn_test
