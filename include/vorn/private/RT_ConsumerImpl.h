#pragma once
// The consumer's state behind the RT_Consumer handle.
//
// Threads: the application's threads call in through the handle; dispatch and
// with it every callback and filter runs on the dispatching thread. The
// communication thread lives in the connection and never takes the consumer
// lock. Lock order: consumer lock, connection lock, queue lock.
//
// Where the code lives:
//   vorn_RT_Consumer.cpp             the public handle: trace lines, forwarding
//   vorn_RT_ConsumerImpl.cpp         object, configuration, connect, disconnect
//   vorn_RT_Consumer_subscriptions   registry of client and server subscriptions
//   vorn_RT_Consumer_requests        single and bulk requests
//   vorn_RT_Consumer_services        services, stale marking and recovery
//   vorn_RT_Consumer_dispatch        dispatch loop, control events, high water
//   vorn_RT_Consumer_callbacks       guarded callback call, filters, features
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/HashMap.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ClosingStreams.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/ConsumerLimits.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_Filter.h"
#include "vorn/private/RT_Subscription.h"
#include "vorn/utils/hash.h"

namespace ZBV {

class ConfigFile;
class RT_Feature;

typedef std::pair<std::string, std::string> SrvKey; // (service, key)

struct SrvKeyHasher {
    size_t operator()(const SrvKey& k) const {
        return hash_string(k.second, hash_string(k.first, 0));
    }
};

typedef HashMap<SrvKey, int, SrvKeyHasher> SubscriptionMap;

// The field ids of an unchanged-fields list (FIDS::UNCHANGED_FIELDS) as the
// server sends it: decimal items separated by ','; leading white space and a
// sign allowed, the digits up to the first other character count. Items that
// are no number within int's range are skipped.
void parse_unchanged_fields(const char* text, size_t size, std::vector<int>* ids);
typedef std::set<std::string> ServiceSet;
typedef std::vector<RT_FilterBase*> Filters_t; // owned; stopped and deleted with the consumer

class RT_ConsumerImpl : public Lockable, public StatsClient {
public:
    static const size_t CB_WARN_LIMIT_MAX = 100;
    // Distinct services a consumer keeps; a server naming more is not listened to.
    static constexpr size_t MAX_SERVICES = kMaxServices;

    explicit RT_ConsumerImpl(const char* config_path);
    // Entered with the consumer lock held once by the destroying thread.
    ~RT_ConsumerImpl() override;
    RT_ConsumerImpl(const RT_ConsumerImpl&) = delete;
    RT_ConsumerImpl& operator=(const RT_ConsumerImpl&) = delete;

    // The implementation behind a handle; null when the handle has none.
    static RT_ConsumerImpl* of(RT_Consumer& consumer) { return consumer.impl; }
    static const RT_ConsumerImpl* of(const RT_Consumer& consumer) { return consumer.impl; }

    // ---- statistics (registry's thread, no consumer lock)
    void on_print_stats(std::ostream& os, sys_time_t now, int delta_secs) override;
    void on_clear_stats(sys_time_t now) override;

    // ---- subscriptions (vorn_RT_Consumer_subscriptions.cpp)
    virtual rt_errno cancel(int clnt_tag, void** closure);
    rt_errno cancel_internal(int clnt_tag, void** closure);
    rt_errno cancel_client(ClientSubPtr clnt, void** closure);
    rt_errno cancel_bulk_client(ClientSubPtr master, void** closure);
    rt_errno cancel_server(int srv_tag);
    ClientSubPtr new_clnt_subscription(const RT_Request& req, const std::string& service,
                                       SrvSubscription::State state, RT_Consumer::MesgCB cb,
                                       void* closure, bool local_only);
    ServerSubPtr new_server_subscription(const std::string& service);
    rt_errno update_cb(int clnt_tag, RT_Consumer::MesgCB cb, void* closure, void** old_closure);
    rt_errno get_record(int clnt_tag, RT_Record** rec, void** closure) const;
    rt_errno get_record(int clnt_tag, const RT_Record** rec, void** closure) const;
    rt_errno get_record(int srv_tag, RT_Record** rec) const;
    unsigned num_tags(unsigned* num_srv) const;
    int get_next_tag(int tag_after, unsigned* srv_tag) const;
    void clear_server_subs();
    void clear_clnt_subs();
    // A data message for a stream waiting for its close: true, and its close
    // ends the wait. False for any other tag. position: where the message
    // was read among the server's events.
    bool absorb_closing_msg(const RT_Message& msg, EventPos position);
    bool validate() const { return true; }
    bool validate_client_tag(int) const { return true; }
    bool validate_server_tag(int) const { return true; }

    // ---- requests (vorn_RT_Consumer_requests.cpp)
    virtual rt_errno request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure,
                             int* tag);
    virtual rt_errno request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure,
                             std::vector<int>& tags);

    // ---- services and recovery (vorn_RT_Consumer_services.cpp)
    void insert_services(const RT_Message* msg);
    void remove_services(const RT_Message* msg);
    // A service loss at its position (see handle_server_disconnect).
    rt_errno disconnect_services(const RT_Message* msg, EventPos position);
    // A return at its position; none for a service whose loss was read
    // after it: its streams stay as they are until the next return.
    void reconnect_services(const RT_Message* msg, EventPos position = kAfterEveryEvent);
    void handle_server_reconnect(const std::string& service, EventPos position = kAfterEveryEvent);
    // After a lost session's stale state: when a new session came up
    // meanwhile, its services' stale subscriptions are requested on it.
    void recover_on_live_session();
    // The empty name means every service. The loss is the one at position:
    // a stream whose request's place comes after it is not touched (the
    // library had read the service's return when it sent the request);
    // kAfterEveryEvent touches all. REQUIRES: in_dispatch is set.
    rt_errno handle_server_disconnect(const std::string& service,
                                      EventPos position = kAfterEveryEvent);
    size_t get_services(RT_Message* msg) const;

    // ---- dispatch and control events (vorn_RT_Consumer_dispatch.cpp)
    // May free this object (the handle was destroyed meanwhile); then
    // RT_E_SHUTDOWN.
    rt_errno dispatch(int max_wait_time_in_ms);
    void clear_queue();
    void enable_caching(bool on) { caching_enabled.store(on, std::memory_order_relaxed); }
    void set_high_water_mark(unsigned mark) {
        high_water_mark.store(mark, std::memory_order_relaxed);
    }
    unsigned get_high_water_mark() const { return high_water_mark.load(std::memory_order_relaxed); }
    size_t message_queue_size() const { return connection.get_num_messages(); }
    double avg_msg_age_in_queue() const { return connection.avg_msg_age(); }
    uint64_t msg_count() const { return connection.msg_count(); }
    uint64_t get_bytes_read_count() const { return connection.get_bytes_read_count(); }

    // ---- callbacks, filters, features (vorn_RT_Consumer_callbacks.cpp)
    rt_errno invoke_cb(SrvSubscription* srv_s, RT_Consumer::MesgCB cb, int clnt_tag,
                       RT_Message* msg, RT_Record* rec, void* closure);
    bool process_filters(RT_Message& msg, RT_Record& rec);
    bool enable(RT_Feature& feature);
    bool disable(RT_Feature& feature);
    bool is_active(RT_Feature& feature) const;
    void set_send_unchanged_fields(bool on) {
        is_send_unchanged_fields.store(on, std::memory_order_relaxed);
    }
    bool get_send_unchanged_fields() const {
        return is_send_unchanged_fields.load(std::memory_order_relaxed);
    }
    void produce_msg(RT_Message& msg);
    size_t cb_warn_time_threshold() const;
    void cb_warn_time_threshold(size_t usecs);
    double avg_cb_time() const { return m_avg_cb_time_us.load(std::memory_order_relaxed); }
    uint64_t cb_count() const { return m_cb_count.load(std::memory_order_relaxed); }

    // ---- object, configuration, connection (vorn_RT_ConsumerImpl.cpp)
    rt_errno connect(bool async_connect, const char* version, const char* platform);
    // May free this object (a callback destroyed the consumer); then RT_E_SHUTDOWN.
    rt_errno disconnect(bool keep_registrations);
    // The handle's destructor, with the lock held once: frees now, or leaves
    // it to the running dispatch or stale delivery (waking a waiting one).
    static void destroy_from_handle(RT_ConsumerImpl* impl);
    bool get_is_connected() const { return is_connected.load(std::memory_order_acquire); }
    bool get_is_opened() const { return is_opened; }
    rt_errno set_connection_ctrl_cb(RT_Consumer::CtrlCB cb, void* closure, void** old_closure);
    RT_Consumer::NtfyFxn set_notify_function(RT_Consumer::NtfyFxn notify_fxn, void* closure,
                                             RT_Consumer::NtfyFxn thread_create_fxn,
                                             RT_Consumer::NtfyFxn thread_destroy_fxn,
                                             void** old_closure);
    rt_errno get_notify_socket(void* notify_socket);
    const std::string& get_default_service() const { return default_service; }
    std::shared_ptr<const ConfigFile> get_config() const { return m_config; }

    ConsumerConnection& get_connection() { return connection; }

private:
    friend struct RT_ConsumerProbe; // test access to the tables

    void load_config(const char* path);
    void set_missing_config_to_defaults();
    // Takes the leftover events of a closed session and applies what they
    // mean; its "DISCONNECTED" waits in m_late_notices for the control
    // callback. RT_E_SHUTDOWN when a stale callback destroyed the consumer.
    rt_errno settle_closed_session(ScopedLock<Lock>& guard);
    // Stale state of every subscription to the callbacks outside a dispatch
    // of this thread; RT_E_SHUTDOWN when a callback destroyed the consumer
    // (freed here unless a dispatch further up frees it).
    rt_errno deliver_stale_all(ScopedLock<Lock>& guard);
    // Frees this object from an operation that found in_dispatch cleared by
    // the handle's destructor. The lock, held once through guard, goes with
    // it: the guard is dismissed.
    void free_after_shutdown(ScopedLock<Lock>& guard);

    // subscriptions
    void show_filters_cancel(int srv_tag);
    void drop_server_sub(std::map<int, ServerSubPtr>::iterator it);
    // Cancelled at place: the stream leaves the tables, its tag waits for
    // the close (or, with no cancel sent, for the loss that ended it).
    void wait_for_close(std::map<int, ServerSubPtr>::iterator it, const Place& place);
    // The cancel of a requested stream, unless a loss read since ended it.
    void send_cancel(std::map<int, ServerSubPtr>::iterator it);
    // A loss at position ends the waits of the service's (every, for the
    // empty name) cancelled streams that it can have met.
    void settle_closing_streams(const std::string& service, EventPos position);
    // A stale stream the server still sends data for (read at position):
    // its tag is cancelled and waits for the close, unless a loss of its
    // service read since has ended the stream at the server; clients and
    // record move to a fresh tag, which recovery requests, so the cancel's
    // answer never meets the new request.
    void cancel_stale_tag(std::map<int, ServerSubPtr>::iterator it, EventPos position);
    // The stream's clients and record on a fresh tag, stale-disconnected.
    ServerSubPtr move_to_fresh_tag(const ServerSubPtr& old);
    // A stale stream whose request may still be answered is recovered on a
    // fresh tag, so that the late answer never meets the new request; the
    // old tag is settled. The fresh stream.
    ServerSubPtr leave_unanswered_tag(std::map<int, ServerSubPtr>::iterator it);
    // The clients of the service's streams, ascending.
    std::vector<int> client_tags_of(const std::string& service) const;

    // requests
    SrvSubscription::State state_for_service(const std::string& service) const;
    const std::string& resolve_service(const RT_Request& req) const;
    void show_filters_request(int srv_tag, const RT_RequestRep& req);
    bool any_active_filter() const;
    rt_errno flush_bulk_chunk(const RT_Request& req, const std::string& service,
                              SrvSubscription::State state, RT_Consumer::MesgCB cb, void* closure,
                              ClientSubPtr& master, std::vector<std::string>& chunk,
                              std::vector<int>& tags,
                              std::vector<std::shared_ptr<RT_RequestRep>>& chunk_reqs);

    // dispatch
    // Waits, the lock released, for a wake-up byte or the time; false when
    // the handle was destroyed meanwhile.
    bool wait_for_wake_up(ScopedLock<Lock>& guard, int max_wait_time_in_ms);
    // Hands control back after the batch taken, or once a positive wait has
    // run out since started.
    rt_errno dispatch_loop(ScopedLock<Lock>& guard, int max_wait_time_in_ms,
                           std::chrono::steady_clock::time_point started);
    // 0 to go on; otherwise the result dispatch returns. in_dispatch cleared
    // meanwhile means the handle was destroyed.
    rt_errno handle_data_msg(QueuedMsg& current);
    rt_errno handle_pending_connect(const ServerSubPtr& srv, QueuedMsg& current);
    // A throwing control callback: the event's own handling still runs,
    // then the exception leaves.
    // position: the event's among the server's events.
    rt_errno handle_ctrl_msg(RT_Message* msg, EventPos position, RT_Consumer::CtrlCB cb,
                             void* cb_closure, bool* terminate);
    // Recovery, stale marks and the terminate rule that follow the callback.
    rt_errno after_ctrl_callback(CtrlEvent event, RT_Message* msg, EventPos position,
                                 uint32_t disconnects_before, bool* terminate);
    // The library's part of an event whose control callback threw or was
    // cancelled, run while what left the callback waits; a stale mark's
    // exception is dropped, a cancellation of its thread goes on.
    void settle_after_throwing_ctrl(CtrlEvent event, RT_Message* msg, EventPos position,
                                    uint32_t disconnects_before, bool* terminate,
                                    RT_Consumer::CtrlCB cb, void* cb_closure);
    // The "DISCONNECTED" the library's disconnect for a TERMINATE queued,
    // delivered while the control callback's exception waits.
    void deliver_own_disconnect(RT_Consumer::CtrlCB cb, void* cb_closure);
    rt_errno check_high_water(RT_Consumer::CtrlCB cb, void* cb_closure);
    // The control callback, the application's code: a cancel it allows acts inside.
    void call_ctrl_cb(RT_Consumer::CtrlCB cb, const RT_Message* msg, void* cb_closure);
    // The first late notice to the control callback; RT_E_SHUTDOWN when the
    // callback destroyed the consumer.
    rt_errno deliver_late_notice(RT_Consumer::CtrlCB cb, void* cb_closure);
    rt_errno fan_out(const ServerSubPtr& srv, RT_Message* msg, RT_Record* rec);
    // Calls the clients of cb_tags with a message of srv's stream, or with
    // the stale notice; a throw keeps the uncalled ones for the next dispatch.
    rt_errno call_clients(const ServerSubPtr& srv, RT_Message* msg, RT_Record* rec);
    rt_errno call_stale_clients(RT_Message& stale);
    void tell_stale_clients_while_unwinding(RT_Message& stale);
    // One client's stale notice; RT_E_SHUTDOWN when its callback destroyed the consumer.
    rt_errno tell_stale_client(RT_Message& stale, int clnt_tag);
    void keep_cut_fan_out(const RT_Message& msg, const ServerSubPtr& srv, const RT_Record* rec);
    // Finishes a fan-out a throw cut short; 0 when there is none.
    rt_errno resume_cut_fan_out();
    // Keeps the rest of a batch, with what it was taken under, for the next call.
    void keep_cut_batch(QueuedMsgs_t& rest, uint64_t gen, uint32_t disconnects, uint32_t settles);
    void notify_of_the_rest();
    // The data messages of a session a callback closed, taken or produced
    // and not yet handled; its control events stay.
    void drop_closed_session_data(QueuedMsgs_t& local);
    // Work that no wake-up byte announces: produced messages, a fan-out or a
    // batch cut short, a late notice that is due.
    bool has_unwoken_work() const;
    // True when dispatch must return *result after a step that ran callbacks.
    bool dispatch_ends(rt_errno rc, ScopedLock<Lock>& guard, rt_errno* result);
    // Kept control events, then the connection's queue; the clear generation
    // at the time of taking.
    uint64_t take_messages(QueuedMsgs_t& local);
    // What a clear_queue keeps: control events, and the first message of a
    // stream being requested (its image or its close), which is not sent again.
    bool kept_on_clear(const QueuedMsg& m) const;
    void log_bad_state(const SrvSubscription& s, const RT_Message& msg);
    // Queues a cancel for a tag the server sends data for without a live
    // stream, once per tag and log-site interval: a flood of such messages
    // costs the server few cancels.
    void cancel_unknown_tag(int tag);
    void fill_unchanged_fields(RT_Message* msg, const RT_Record* rec) const;

    // ---- fields. Unless noted: guarded by the consumer lock.
    std::atomic<bool> caching_enabled; // read by other threads' get_record
    std::atomic<bool> is_connected;    // written under the lock; read anywhere
    bool is_opened;
    bool in_dispatch;                           // cleared by the handle's destructor to free later
    bool dispatch_waiting;                      // a dispatch waits with the lock released
    std::atomic<bool> is_send_unchanged_fields; // feature switch, no lock
    uint32_t num_disconnects;
    uint32_t m_settles;        // closed sessions whose stale state a connect delivered
    bool m_session_unreported; // an asynchronous connect's session has sent no event yet
    std::atomic<uint32_t> high_water_mark; // no lock
    ConsumerConnection connection;
    sys_socket_t notify_fd;
    void* window_id;
    RT_Consumer::CtrlCB connection_ctrl_cb;
    void* conn_ctrl_closure;
    std::shared_ptr<ConfigFile> m_config;
    std::vector<int> cb_tags; // pending fan-out, taken from the back
    // A fan-out that a throwing callback or filter cut short: its clients not
    // yet called hear of the message first thing in the next dispatch.
    struct CutFanOut {
        std::unique_ptr<RT_Message> msg; // the data message or the stale notice
        ServerSubPtr srv;                // the data message's stream; null for stale notices
        std::unique_ptr<RT_Record> rec;  // a record of the message's own, else srv's
        std::vector<int> tags;           // taken from the back, as cb_tags
    };
    CutFanOut m_cut_fan_out;
    // What a throw, or a dispatch whose time was up, left of the batch being
    // handled, with the clear generation and disconnect count of its taking:
    // the next dispatch goes on with it.
    struct CutBatch {
        QueuedMsgs_t msgs;
        uint64_t gen = 0;
        uint32_t disconnects = 0;
        uint32_t settles = 0;
    };
    CutBatch m_cut_batch;
    SubscriptionMap srv_sub_map;
    ServiceSet available_services;
    int next_server_tag;
    std::map<int, ServerSubPtr> server_subs;
    // The server tags of server_subs by service: service events look only at
    // the subscriptions they concern.
    std::unordered_map<std::string, std::set<int>> m_streams_by_service;
    ClosingStreams m_closing{consumer_limits().max_closing_streams};
    // Streams a service's loss settled while their request or cancel was on
    // its way: the server may still answer, and the answer is taken silently.
    ClosingStreams m_settled{consumer_limits().max_closing_streams};
    // Subscriptions service events looked at: what one event costs.
    uint64_t m_service_event_work = 0;
    int next_client_tag;
    std::map<int, ClientSubPtr> client_subs;
    std::string default_service;
    // Callback statistics: written on the dispatching thread, read anywhere.
    std::atomic<double> m_cb_warn_time_threshold_us;
    std::atomic<double> m_avg_cb_time_us;
    std::atomic<uint64_t> m_cb_count;
    std::atomic<size_t> m_cb_warn_limit;
    Filters_t m_filters;
    QueuedMsgs_t m_produced_messages;
    // Unknown tags cancelled lately, with the end of each one's interval; a
    // few thousand at most.
    std::unordered_map<int, std::chrono::steady_clock::time_point> m_unknown_tag_cancels;
    // The "DISCONNECTED" of a session that a connect settled (one at most):
    // its effects ran, the control callback has yet to see it.
    QueuedMsgs_t m_late_notices;

    // clear_queue from any thread: what it takes from the connection's queue
    // and the generation that tells a running dispatch to drop its batch.
    Lock m_clear_lock;             // guards m_kept_*, m_clear_gen changes
    QueuedMsgs_t m_kept_events;    // control events and images saved from a clear
    size_t m_kept_image_bytes = 0; // footprint of the images among them
    std::atomic<uint64_t> m_clear_gen;
};

} // namespace ZBV
