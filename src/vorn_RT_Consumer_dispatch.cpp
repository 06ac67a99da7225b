// Dispatch: the only way messages, records and control events reach the
// application. It waits on the notify socket with the consumer lock released,
// then, holding the lock, takes the connection's whole queue and handles it
// in order: data messages update their stream's record, pass the filters and
// go to every client of the stream (newest first); control events update the
// connected flag and the service set, then go to the control callback.
//
// Runs on the application's dispatching thread. Other threads may call
// clear_queue (no consumer lock) and destroy or disconnect the consumer while
// a dispatch waits; both wake it.
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConnectionLimits.h"
#include "vorn/private/DeferredCancellation.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/log_text.h"
#include "vorn/sys/threading.h"

namespace ZBV {

namespace {

// What a requested stream waits for first: its image, or the message that
// closes it.
bool starts_stream(const RT_Message& msg) {
    return msg.is_complete() || msg.is_closed();
}

// When a dispatch call hands control back: a positive wait bounds the whole
// call, from its start; 0 and a negative wait end it once the batch it took
// is handled.
class HandingBack {
public:
    HandingBack(int max_wait_ms, std::chrono::steady_clock::time_point started)
        : m_timed(max_wait_ms > 0), m_at(started + std::chrono::milliseconds(max_wait_ms)) {}
    bool due(bool batch_handled) const {
        return m_timed ? std::chrono::steady_clock::now() >= m_at : batch_handled;
    }

private:
    bool m_timed;
    std::chrono::steady_clock::time_point m_at;
};

} // namespace

uint64_t RT_ConsumerImpl::take_messages(QueuedMsgs_t& local) {
    ScopedLock<Lock> guard(m_clear_lock);
    m_kept_events.erase_if([this](const QueuedMsg& m) { return !kept_on_clear(m); });
    local.splice(local.end(), m_kept_events);
    connection.get_messages(local);
    return m_clear_gen.load(std::memory_order_relaxed);
}

void RT_ConsumerImpl::clear_queue() {
    QueuedMsgs_t taken;
    bool kept = false;
    {
        ScopedLock<Lock> guard(m_clear_lock);
        connection.get_messages(taken);
        if (m_kept_events.empty()) m_kept_image_bytes = 0;
        const size_t image_room = connection_limits().max_queued_bytes;
        // Control events keep the connected flag and the services true to
        // the connection. Without the consumer lock a stream's state is
        // unknown here: images wait, up to a queue's worth, for the next
        // dispatch to keep those a requested stream still waits for.
        for (QueuedMsg& m : taken) {
            if (!m.get()) continue;
            if (m->get_tag() != 0) {
                const size_t bytes = MessageQueue::footprint(m.get());
                if (!starts_stream(*m) || m_kept_image_bytes + bytes > image_room) continue;
                m_kept_image_bytes += bytes;
            }
            m_kept_events.push_back(std::move(m));
            kept = true;
        }
        m_clear_gen.fetch_add(1, std::memory_order_relaxed);
    }
    // The dropped messages are freed here, outside the lock; the kept ones
    // have a bound of their own.
    taken.clear();
    connection.messages_handled();
    if (kept) send_notify(connection.get_thread_comm_sock(), 0);
}

bool RT_ConsumerImpl::kept_on_clear(const QueuedMsg& m) const {
    const RT_Message* msg = m.get();
    if (!msg) return false;
    if (msg->get_tag() == 0) return true;
    // Dropping it would leave the stream waiting for good.
    if (!starts_stream(*msg)) return false;
    auto it = server_subs.find(msg->get_tag());
    return it != server_subs.end() && it->second->state == SrvSubscription::STATE_PENDING_CONNECT;
}

rt_errno RT_ConsumerImpl::dispatch(int max_wait_time_in_ms) {
    const auto started = std::chrono::steady_clock::now();
    ScopedLock<Lock> guard(*this);
    if (!is_opened) {
        guard.unlock();
        const CancellationWindow window;
        sys_thread_sleep(10);
        return RT_E_SHUTDOWN;
    }
    if (in_dispatch) {
        // Another thread polling in a loop would fill the log.
        ZLOG_SITE_S(VORN_LOG_ERROR,
                    "Only a single thread is allowed to call dispatch()"
                    " at a time, Recursive calls to dispatch from a callback is"
                    " also not allowed\n");
        return RT_E_INVAL;
    }
    in_dispatch = true;
    try {
        // Work that no wake-up byte announces is not waited for.
        if (max_wait_time_in_ms != 0 && !has_unwoken_work() &&
            !wait_for_wake_up(guard, max_wait_time_in_ms)) {
            // The handle was destroyed meanwhile.
            free_after_shutdown(guard);
            return RT_E_SHUTDOWN;
        }
        // Closed meanwhile: what is queued now is the consumer's own
        // "DISCONNECTED", which the loop below delivers before it returns.
        connection.dispatch_woken();
        drain_notify_sock(notify_fd);
    } catch (...) {
        // The thread was cancelled in the wait. Nothing was drained or taken
        // yet: the next dispatch, from any thread, finds it all.
        if (!guard.locked()) guard.lock();
        dispatch_waiting = false;
        if (!in_dispatch) {
            free_after_shutdown(guard);
        } else {
            in_dispatch = false;
        }
        throw;
    }
    return dispatch_loop(guard, max_wait_time_in_ms, started);
}

bool RT_ConsumerImpl::wait_for_wake_up(ScopedLock<Lock>& guard, int max_wait_time_in_ms) {
    dispatch_waiting = true;
    const sys_socket_t fd = notify_fd; // a connect on another thread writes it meanwhile
    // Through the guard: a cancellation inside the poll unwinds with the lock
    // known to be released.
    guard.unlock();
    int ready = 0;
    {
        const CancellationWindow window;
        sys_poll1(fd, SYS_POLL_IN, &ready, max_wait_time_in_ms);
    }
    guard.lock();
    dispatch_waiting = false;
    return in_dispatch;
}

rt_errno RT_ConsumerImpl::dispatch_loop(ScopedLock<Lock>& guard, int max_wait_time_in_ms,
                                        std::chrono::steady_clock::time_point started) {
    const HandingBack handing_back(max_wait_time_in_ms, started);
    QueuedMsgs_t local;
    local.swap(m_cut_batch.msgs);
    bool took_batch = !local.empty();
    uint64_t batch_gen = m_cut_batch.gen;
    uint32_t batch_disconnects = m_cut_batch.disconnects; // disconnects before the batch was taken
    uint32_t batch_settles = took_batch ? m_cut_batch.settles : m_settles;
    // A late notice that a callback of this call causes waits for the next
    // call: its callback would reconnect again, and again.
    size_t late_due = m_late_notices.size();
    bool terminating = false;
    bool closed_rest_dropped = false;
    bool rest_kept = false; // a second keep would swap the kept batch back out
    try {
        rt_errno done = RT_NO_ERROR;
        if (dispatch_ends(resume_cut_fan_out(), guard, &done)) return done;
        for (;;) {
            // While an asynchronous connect has not been heard of, a notice
            // would find the consumer not connected and have it reconnect.
            if (local.empty() && late_due > 0 && !m_session_unreported) {
                --late_due;
                if (deliver_late_notice(connection_ctrl_cb, conn_ctrl_closure) != RT_NO_ERROR) {
                    free_after_shutdown(guard);
                    return RT_E_SHUTDOWN;
                }
                continue;
            }
            if (local.empty()) {
                batch_gen = take_messages(local);
                batch_disconnects = num_disconnects;
                batch_settles = m_settles;
                took_batch = true;
                if (local.empty() && m_produced_messages.empty()) {
                    in_dispatch = false;
                    if (terminating) return RT_E_SHUTDOWN;
                    return is_connected.load(std::memory_order_acquire) ? RT_NO_ERROR
                                                                        : RT_E_NO_CONN;
                }
            } else if (m_clear_gen.load(std::memory_order_relaxed) != batch_gen) {
                // clear_queue since this batch was taken: its updates go.
                local.erase_if([this](const QueuedMsg& m) { return !kept_on_clear(m); });
                batch_gen = m_clear_gen.load(std::memory_order_relaxed);
                continue;
            }
            const RT_Consumer::CtrlCB ctrl_cb = connection_ctrl_cb;
            void* const ctrl_closure = conn_ctrl_closure;
            if (!m_produced_messages.empty()) local.splice(local.begin(), m_produced_messages);

            rt_errno rc = check_high_water(ctrl_cb, ctrl_closure);
            if (rc == RT_NO_ERROR) {
                QueuedMsg current(std::move(local.front())); // owns the message now
                local.pop_front();
                RT_Message* msg = current.get();
                if (!msg) continue;
                // The tag and the control key come from the server: these
                // checks log at ERROR in both builds and never end the process.
                if (msg->get_tag() < 0)
                    ZLOG_SITE_S(VORN_LOG_ERROR,
                                "Assertion Failed: srv_tag >= 0 && \"Negative srv_tag\"\n");
                if (msg->get_tag() == 0) {
                    // Taken before a callback disconnected: its session is
                    // over, and it must not change the flags or services of
                    // the closed consumer or of a session connected since.
                    if (num_disconnects != batch_disconnects) continue;
                    bool terminate = false;
                    rc =
                        handle_ctrl_msg(msg, current.position(), ctrl_cb, ctrl_closure, &terminate);
                    if (rc == RT_NO_ERROR && terminate) {
                        // The session is over: its remaining messages go, the
                        // "DISCONNECTED" the disconnect queued is still delivered.
                        terminating = true;
                        local.clear();
                    }
                } else if (m_settles == batch_settles) {
                    // Otherwise a connect settled the batch's session meanwhile:
                    // its stale marks went out, and its data would follow them.
                    rc = handle_data_msg(current);
                }
            }
            if (dispatch_ends(rc, guard, &done)) return done;
            // Control goes back to the application in time, also while the
            // server sends faster than the callbacks take it; the rest of the
            // batch is the next call's. The end of a session is seen through.
            const bool batch_handled = took_batch && local.empty() && m_produced_messages.empty();
            if (terminating || !handing_back.due(batch_handled)) continue;
            if (is_opened) {
                keep_cut_batch(local, batch_gen, batch_disconnects, batch_settles);
                rest_kept = true;
                notify_of_the_rest();
                in_dispatch = false;
                return is_connected.load(std::memory_order_acquire) ? RT_NO_ERROR : RT_E_NO_CONN;
            }
            // A callback closed the consumer: no later call could take the
            // rest, so the closed session's data goes, and only its end (the
            // "DISCONNECTED" with the stale marks) is still delivered here.
            if (!closed_rest_dropped) {
                closed_rest_dropped = true;
                drop_closed_session_data(local);
            }
        }
    } catch (...) {
        // A throwing callback or filter: the consumer stays usable, and the
        // next dispatch goes on where this one was cut short.
        if (!in_dispatch) {
            free_after_shutdown(guard);
        } else {
            if (!rest_kept) keep_cut_batch(local, batch_gen, batch_disconnects, batch_settles);
            notify_of_the_rest();
            in_dispatch = false;
        }
        throw;
    }
}

void RT_ConsumerImpl::drop_closed_session_data(QueuedMsgs_t& local) {
    const auto is_data = [](const QueuedMsg& m) { return !m.get() || m->get_tag() != 0; };
    local.erase_if(is_data);
    // Filters made them from the closed session's data.
    m_produced_messages.erase_if(is_data);
}

void RT_ConsumerImpl::keep_cut_batch(QueuedMsgs_t& rest, uint64_t gen, uint32_t disconnects,
                                     uint32_t settles) {
    // A batch handled to its end no longer holds back the reader.
    if (rest.empty()) connection.messages_handled();
    m_cut_batch.msgs.swap(rest);
    m_cut_batch.gen = gen;
    m_cut_batch.disconnects = disconnects;
    // A connect that settled the batch's session stays seen across calls:
    // the closed session's data must not follow its stale marks.
    m_cut_batch.settles = settles;
}

// An application's own poll on the notify socket hears of what a call
// leaves: the rest of its batch, and messages queued since a wake-up byte
// this call drained without taking them (the queue was not empty, so no
// further byte came).
void RT_ConsumerImpl::notify_of_the_rest() {
    if (has_unwoken_work() || connection.get_num_messages() > 0)
        send_notify(connection.get_thread_comm_sock(), 0);
}

bool RT_ConsumerImpl::has_unwoken_work() const {
    return !m_produced_messages.empty() || !m_cut_fan_out.tags.empty() ||
           !m_cut_batch.msgs.empty() || (!m_late_notices.empty() && !m_session_unreported);
}

bool RT_ConsumerImpl::dispatch_ends(rt_errno rc, ScopedLock<Lock>& guard, rt_errno* result) {
    if (!in_dispatch) { // destroyed inside a callback
        free_after_shutdown(guard);
        *result = RT_E_SHUTDOWN;
        return true;
    }
    if (rc == RT_NO_ERROR) return false;
    in_dispatch = false;
    connection.messages_handled(); // the rest of the batch is dropped on return
    *result = rc;
    return true;
}

rt_errno RT_ConsumerImpl::check_high_water(RT_Consumer::CtrlCB cb, void* cb_closure) {
    const unsigned mark = high_water_mark.load(std::memory_order_relaxed);
    if (!cb || mark == 0) return RT_NO_ERROR;
    if (connection.get_num_messages() < mark) return RT_NO_ERROR;
    RT_Message hw;
    hw.set_key("HIGH_WATER");
    hw.set_tag(0);
    call_ctrl_cb(cb, &hw, cb_closure);
    return in_dispatch ? RT_NO_ERROR : RT_E_SHUTDOWN;
}

void RT_ConsumerImpl::call_ctrl_cb(RT_Consumer::CtrlCB cb, const RT_Message* msg,
                                   void* cb_closure) {
    const CancellationWindow window;
    cb(is_connected.load(std::memory_order_acquire), msg, cb_closure);
}

rt_errno RT_ConsumerImpl::deliver_late_notice(RT_Consumer::CtrlCB cb, void* cb_closure) {
    QueuedMsg notice = std::move(m_late_notices.front()); // owns the message now
    m_late_notices.pop_front();
    if (!notice.get()) return RT_NO_ERROR;
    ZLOG_INFO_S("CTRL message: " << outside_message(*notice.get()) << "\n");
    // Its stale state went out when the connect settled the old session; the
    // flags and services are the live session's and stay.
    if (cb) call_ctrl_cb(cb, notice.get(), cb_closure);
    return in_dispatch ? RT_NO_ERROR : RT_E_SHUTDOWN;
}

rt_errno RT_ConsumerImpl::handle_ctrl_msg(RT_Message* msg, EventPos position,
                                          RT_Consumer::CtrlCB cb, void* cb_closure,
                                          bool* terminate) {
    ZLOG_SITE_INFO_S("CTRL message: " << outside_message(*msg) << "\n");
    int size = 0;
    const char* key = msg->get_key(&size);
    // Server input: logged in both builds, never an abort (see dispatch_loop).
    if (size < 1) ZLOG_SITE_S(VORN_LOG_ERROR, "Assertion Failed: ctrl_sz > 0\n");
    if (!key || !*key)
        ZLOG_SITE_S(
            VORN_LOG_ERROR,
            "Assertion Failed: ctrl_type != NULL && *ctrl_type && \"Empty control type\"\n");
    const CtrlEvent event = event_of(*msg);

    switch (event) {
    case EVENT_DISCONNECTED:
        is_connected.store(false, std::memory_order_release);
        available_services.clear();
        m_session_unreported = false;
        break;
    case EVENT_CONNECTED:
        is_connected.store(true, std::memory_order_release);
        m_session_unreported = false;
        insert_services(msg);
        break;
    case EVENT_SERVICE_ENABLE:
        insert_services(msg);
        break;
    case EVENT_SERVICE_DISCONNECT:
    case EVENT_SERVICE_DISABLE:
        remove_services(msg);
        break;
    case EVENT_TERMINATE: {
        ZLOG_SITE_S(VORN_LOG_ERROR, "Received a TERMINATE message\n");
        if (msg->get_error() != RT_NO_ERROR) {
            const char* text = msg->get_error_description();
            ZLOG_SITE_S(VORN_LOG_ERROR, "TERMINATE reason: " << outside_text(text) << "; err: "
                                                             << static_cast<int>(msg->get_error())
                                                             << "\n");
        }
        break;
    }
    case EVENT_NONE:
        break;
    }

    // The event is taken and will not come again: if the callback throws or
    // its thread is cancelled, what the event means for the subscriptions
    // happens all the same, then the exception or the unwinding goes on.
    const uint32_t disconnects_before = num_disconnects;
    std::exception_ptr thrown;
    if (cb) {
        try {
            call_ctrl_cb(cb, msg, cb_closure);
        } catch (...) {
            thrown = std::current_exception();
            if (!thrown) {
                // A cancellation cannot be kept for later: the work runs here.
                if (in_dispatch)
                    settle_after_throwing_ctrl(event, msg, position, disconnects_before, terminate,
                                               cb, cb_closure);
                throw;
            }
        }
        if (!in_dispatch) {
            if (thrown) std::rethrow_exception(thrown);
            return RT_E_SHUTDOWN;
        }
    }
    if (!thrown) return after_ctrl_callback(event, msg, position, disconnects_before, terminate);
    // Outside the handler: a stale mark's callback may cancel its thread,
    // and the runtime ends the process when a cancellation's unwinding meets
    // a catch while another exception is being handled.
    settle_after_throwing_ctrl(event, msg, position, disconnects_before, terminate, cb, cb_closure);
    std::rethrow_exception(thrown);
}

void RT_ConsumerImpl::settle_after_throwing_ctrl(CtrlEvent event, RT_Message* msg,
                                                 EventPos position, uint32_t disconnects_before,
                                                 bool* terminate, RT_Consumer::CtrlCB cb,
                                                 void* cb_closure) {
    try {
        after_ctrl_callback(event, msg, position, disconnects_before, terminate);
        // As after a callback that returns: the loss the library's own
        // disconnect queued reaches the application in this call.
        if (*terminate) deliver_own_disconnect(cb, cb_closure);
    } catch (...) {
        // A stale mark's callback threw as well: the clients not yet told
        // are kept for the next dispatch, and the first exception leaves.
        // A cancellation of the thread is never swallowed.
        if (caught_cancellation()) throw;
    }
}

void RT_ConsumerImpl::deliver_own_disconnect(RT_Consumer::CtrlCB cb, void* cb_closure) {
    QueuedMsgs_t queued; // the closed connection holds nothing else
    take_messages(queued);
    for (QueuedMsg& m : queued) {
        if (!in_dispatch) return; // destroyed by a callback
        if (!m.get() || m->get_tag() != 0) continue;
        bool terminate = false;
        try {
            handle_ctrl_msg(m.get(), m.position(), cb, cb_closure, &terminate);
        } catch (...) {
            // The exception already on its way is the one that leaves; a
            // cancellation of the thread is never swallowed.
            if (caught_cancellation()) throw;
        }
    }
}

rt_errno RT_ConsumerImpl::after_ctrl_callback(CtrlEvent event, RT_Message* msg, EventPos position,
                                              uint32_t disconnects_before, bool* terminate) {
    // The callback closed the event's session: its stale state comes with the
    // "DISCONNECTED" that disconnect queued, or went out with a connect after
    // it, and recovery is the new session's.
    if (num_disconnects != disconnects_before && event != EVENT_TERMINATE) return RT_NO_ERROR;

    switch (event) {
    case EVENT_DISCONNECTED: {
        const rt_errno rc = handle_server_disconnect(std::string(), position);
        if (rc != RT_NO_ERROR) return rc;
        // A synchronous connect inside the callback found nothing stale yet.
        recover_on_live_session();
        return RT_NO_ERROR;
    }
    case EVENT_CONNECTED:
    case EVENT_SERVICE_ENABLE:
        reconnect_services(msg, position);
        return RT_NO_ERROR;
    case EVENT_SERVICE_DISCONNECT:
        return disconnect_services(msg, position);
    case EVENT_TERMINATE:
        if (num_disconnects == disconnects_before) {
            ZLOG_S(VORN_LOG_ERROR,
                   "Client didn't handle TERMINATE control message.  "
                   "Disconnecting and returning RT_E_SHUTDOWN from dispatch()\n");
            ZLOG_DEBUG_S(DEB_TRACE, "RT_Consumer::disconnect(1)\n"); // as the public call writes it
            disconnect(true);
            *terminate = true;
        }
        return RT_NO_ERROR;
    default:
        return RT_NO_ERROR;
    }
}

rt_errno RT_ConsumerImpl::handle_data_msg(QueuedMsg& current) {
    RT_Message* msg = current.get();
    const int tag = msg->get_tag();
    auto it = server_subs.find(tag);
    if (it == server_subs.end()) {
        // Cancelled and waiting for its close: dropped, no record, filter or callback.
        if (absorb_closing_msg(*msg, current.position())) return RT_NO_ERROR;
        // The text is fixed: operators search for it.
        ZLOG_SITE_S(VORN_LOG_ERROR,
                    "NOT_POSSIBLE, investigate bad tag ASAP M:" << outside_message(*msg) << "\n");
        if (!msg->is_closed()) cancel_unknown_tag(tag);
        return RT_NO_ERROR;
    }
    ServerSubPtr srv = it->second; // stays valid if a callback removes it
    switch (srv->state) {
    case SrvSubscription::STATE_PENDING_CONNECT:
        return handle_pending_connect(srv, current);
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED:
        break;
    default:
        if (srv->state == SrvSubscription::STATE_STALE_DISCONNECTED &&
            (msg->is_closed() || srv->answer_due)) {
            // The answer to a request a dispatched loss met: a refusal is
            // taken silently; an image (the server served it once the
            // service was back) is cancelled and the stream moves to a fresh
            // tag. Either way the stream comes back at the service's return.
            if (!msg->is_closed()) cancel_stale_tag(it, current.position());
            srv->answer_due = false;
            return RT_NO_ERROR;
        }
        log_bad_state(*srv, *msg);
        if (msg->is_closed()) return RT_NO_ERROR;
        // Sent before the server's loss notice: the cancel's answer must not
        // meet the re-request, so the stream moves to a fresh tag.
        if (srv->state == SrvSubscription::STATE_STALE_DISCONNECTED)
            cancel_stale_tag(it, current.position());
        else
            cancel_unknown_tag(tag);
        return RT_NO_ERROR;
    }

    // An established stream.
    int key_size = 0;
    msg->get_key(&key_size);
    if (key_size == 0) msg->set_key(srv->key.c_str(), static_cast<int>(srv->key.size()));
    RT_Record* rec = srv->rec.get();
    if (caching_enabled.load(std::memory_order_relaxed)) rec->apply(*msg, true);
    if (msg->is_closed()) {
        srv->state = SrvSubscription::STATE_DISCONNECTED;
        srv_sub_map.erase(SrvKey(srv->service, srv->key));
    } else {
        srv->state = msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED
                                     : SrvSubscription::STATE_CONNECTED;
    }
    cb_tags.insert(cb_tags.end(), srv->clnt_tags.begin(), srv->clnt_tags.end());
    return fan_out(srv, msg, rec);
}

rt_errno RT_ConsumerImpl::fan_out(const ServerSubPtr& srv, RT_Message* msg, RT_Record* rec) {
    if (cb_tags.empty()) return RT_NO_ERROR;
    try {
        process_filters(*msg, *rec);
    } catch (...) {
        keep_cut_fan_out(*msg, srv, rec);
        throw;
    }
    return call_clients(srv, msg, rec);
}

rt_errno RT_ConsumerImpl::call_clients(const ServerSubPtr& srv, RT_Message* msg, RT_Record* rec) {
    try {
        while (!cb_tags.empty()) {
            const int clnt_tag = cb_tags.back();
            cb_tags.pop_back();
            msg->set_tag(clnt_tag);
            auto cit = client_subs.find(clnt_tag);
            if (cit == client_subs.end()) {
                ZLOG_S(VORN_LOG_ERROR, "No subscription for tag " << clnt_tag << " exists\n");
                continue;
            }
            ClientSubPtr clnt = cit->second;
            // Moved to another stream since the fan-out began: not its message.
            if (clnt->srv_tag != srv->tag) continue;
            const rt_errno rc = invoke_cb(srv.get(), clnt->cb, clnt_tag, msg, rec, clnt->closure);
            if (rc != RT_NO_ERROR) return rc;
        }
    } catch (...) {
        keep_cut_fan_out(*msg, srv, rec);
        throw;
    }
    return RT_NO_ERROR;
}

void RT_ConsumerImpl::keep_cut_fan_out(const RT_Message& msg, const ServerSubPtr& srv,
                                       const RT_Record* rec) {
    m_cut_fan_out = CutFanOut();
    m_cut_fan_out.tags.swap(cb_tags);
    if (m_cut_fan_out.tags.empty()) return;
    m_cut_fan_out.srv = srv;
    m_cut_fan_out.msg.reset(new RT_Message(msg));
    // A partial first message's record lives only as long as its handling.
    if (srv && rec != srv->rec.get()) m_cut_fan_out.rec.reset(new RT_Record(*rec));
}

rt_errno RT_ConsumerImpl::resume_cut_fan_out() {
    if (m_cut_fan_out.tags.empty()) return RT_NO_ERROR;
    CutFanOut cut;
    std::swap(cut, m_cut_fan_out);
    cb_tags.swap(cut.tags);
    if (!cut.srv) return call_stale_clients(*cut.msg);
    return call_clients(cut.srv, cut.msg.get(), cut.rec ? cut.rec.get() : cut.srv->rec.get());
}

rt_errno RT_ConsumerImpl::handle_pending_connect(const ServerSubPtr& srv, QueuedMsg& current) {
    RT_Message* msg = current.get();
    if (srv->clnt_tags.empty()) return RT_NO_ERROR;
    const int clnt_tag = srv->clnt_tags.front();
    auto cit = client_subs.find(clnt_tag);
    if (cit == client_subs.end()) {
        ZLOG_S(VORN_LOG_ERROR, "No subscription for tag " << clnt_tag << " exists\n");
        return RT_NO_ERROR;
    }
    ClientSubPtr clnt = cit->second;
    const bool caching = caching_enabled.load(std::memory_order_relaxed);

    if (!msg->is_complete() && !msg->is_closed()) { // partial: nothing cached
        RT_Record temporary{RT_Message(*msg)};
        cb_tags.push_back(clnt_tag);
        return fan_out(srv, msg, &temporary);
    }

    RT_Record* rec = srv->rec.get();
    if (msg->is_closed()) {
        srv->state = SrvSubscription::STATE_DISCONNECTED;
        if (caching) {
            if (rec->holds_record()) {
                const std::string image_key = rec->get_key().to_string();
                ZLOG_SITE_S(VORN_LOG_WARN, "Closing stream for a once valid record: "
                                               << outside_text(image_key) << "\n");
                int size = 0;
                const char* key = msg->get_key(&size);
                if (image_key != std::string(key ? key : "", static_cast<size_t>(size))) {
                    ZLOG_SITE_S(
                        VORN_LOG_WARN,
                        "reset msg key: " << outside_text(key ? key : "", static_cast<size_t>(size))
                                          << "\n");
                    msg->set_key(image_key.c_str(), static_cast<int>(image_key.size()));
                }
            }
            rec->clear();
            rec->adopt_message(current.release()); // the record keeps the closing message
        }
        cb_tags.push_back(clnt_tag);
        return fan_out(srv, msg, rec);
    }

    // The first complete image.
    srv->state =
        msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED : SrvSubscription::STATE_CONNECTED;
    if (clnt->req.get_type() == RT_Request::REQUEST_TYPE_SNAP)
        ZLOG_SITE_S(VORN_LOG_ERROR, "server should send a complete message and close stream\n");
    int size = 0;
    const char* key = msg->get_key(&size);
    srv->key.assign(key ? key : "", static_cast<size_t>(size));
    if (srv->key.empty())
        ZLOG_SITE_S(VORN_LOG_ERROR, "empty key in message: " << outside_message(*msg) << "\n");
    if (caching && rec->holds_record()) { // re-requested after going stale
        const std::string old_key = rec->get_key().to_string();
        if (old_key != srv->key)
            ZLOG_SITE_S(VORN_LOG_WARN, "Key changed on re-request from "
                                           << outside_text(old_key) << " to "
                                           << outside_text(srv->key) << "\n");
        rec->clear();
    }

    ServerSubPtr target = srv;
    auto filed = srv_sub_map.emplace(SrvKey(srv->service, srv->key), srv->tag);
    if (!filed.second) { // another stream serves this instrument: join it
        const int other_tag = filed.first->second;
        auto oit = server_subs.find(other_tag);
        if (oit == server_subs.end()) {
            ZLOG_S(VORN_LOG_ERROR, "No server subscription with tag " << other_tag << " exists\n");
            return RT_NO_ERROR;
        }
        target = oit->second;
        // Not a note to self: the text is fixed, operators search for it.
        if (target->state != srv->state)
            ZLOG_SITE_S(VORN_LOG_WARN, "TODO: check state: new="
                                           << static_cast<int>(srv->state)
                                           << " old=" << static_cast<int>(target->state) << "\n");
        clnt->srv_tag = target->tag;
        clnt->req.get_rep()->tag = target->tag;
        clnt->tag_pointer = target->clnt_tags.insert(target->clnt_tags.end(), clnt_tag);
        clnt->has_tag_pointer = true;
        srv->clnt_tags.clear();
        srv->state = SrvSubscription::STATE_PENDING_CONNECT;
        cancel_server(srv->tag);
        msg->set_tag(target->tag);
    }
    RT_Record* target_rec = target->rec.get();
    if (caching) target_rec->apply(*msg, true);
    cb_tags.push_back(clnt_tag);
    return fan_out(target, msg, target_rec);
}

void RT_ConsumerImpl::cancel_unknown_tag(int tag) {
    const auto now = std::chrono::steady_clock::now();
    auto found = m_unknown_tag_cancels.find(tag);
    if (found != m_unknown_tag_cancels.end() && now < found->second) return;
    static constexpr size_t kMaxRemembered = 4096;
    if (found == m_unknown_tag_cancels.end() && m_unknown_tag_cancels.size() >= kMaxRemembered) {
        for (auto it = m_unknown_tag_cancels.begin(); it != m_unknown_tag_cancels.end();)
            it = now < it->second ? std::next(it) : m_unknown_tag_cancels.erase(it);
        // Still full: that many distinct tags in one interval is a flood.
        if (m_unknown_tag_cancels.size() >= kMaxRemembered) return;
    }
    m_unknown_tag_cancels[tag] = now + std::chrono::milliseconds(log_site_limits().interval_ms);
    ZLOG_SITE_S(VORN_LOG_WARN, "Sending a cancel for invalid tag: " << tag << "\n");
    connection.add_cancel(tag);
}

void RT_ConsumerImpl::log_bad_state(const SrvSubscription& s, const RT_Message& msg) {
    // The text is fixed: operators search for it.
    ZLOG_SITE_S(VORN_LOG_ERROR,
                "NOT_POSSIBLE, investigate bad state ASAP M:" << outside_message(msg) << "\n");
    // The mark as a digit: its raw code (0 to 3) would put control bytes in the log.
    ZLOG_SITE_INFO_S("tag={" << s.tag << "},in_cb={" << static_cast<char>('0' + s.in_cb)
                             << "},state={" << static_cast<int>(s.state) << "},nctags={"
                             << s.clnt_tags.size() << "},service={" << outside_text(s.service)
                             << "},key={" << outside_text(s.key) << "}\n");
    if (caching_enabled.load(std::memory_order_relaxed))
        ZLOG_SITE_INFO_S("rec_p=" << static_cast<const void*>(s.rec.get()) << "\n");
    else
        ZLOG_SITE_INFO_S("rec_p=NULL\n");
}

} // namespace ZBV
