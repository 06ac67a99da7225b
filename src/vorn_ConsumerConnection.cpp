// The connection's queues, wake-ups, control messages and session drop.
// The communication thread and the connect state machine live in
// vorn_ConsumerConnection_thread.cpp, the logins in
// vorn_ConsumerConnection_login.cpp.
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/monotonic_clock.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/own_sockets.h"
#include "vorn/sys/errno.h"

namespace ZBV {

namespace {
// The starting size given to both write_buff and sock_out_buff in the constructor.
const size_t kBufferRoom = 512;
} // namespace

// ---------------------------------------------------------------- wake-ups

void send_notify(sys_socket_t sock, unsigned char value) {
    // An unset end, as before create_comm_pair or after the destructor, turns the wake-up into a
    // no-op instead of a write on an invalid descriptor.
    if (sock == SYS_INVALID_SOCKET) return;
    int written = 0;
    // Sent without SIGPIPE: a vanished peer end must not end the process.
    const int e = sys_write_socket(sock, &value, 1, &written);
    // A failed write is only logged; the caller is not told, so a lost wake-up shows only in the
    // log.
    if (e != 0) ZLOG_S(VORN_LOG_ERROR, "Could not send notify e:" << e << "\n");
}

// Reads until a read fails and returns the sum of the byte values and how many bytes were read;
// reading bytes 3 and 1 gives (4, 2). The loop's only exit is a read error. Would-block is the
// quiet one, and any other error is logged before leaving.
std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock) {
    size_t sum = 0;
    size_t count = 0;
    unsigned char buf[256];
    for (;;) {
        int n = 0;
        const int e = sys_read(sock, buf, sizeof buf, &n);
        if (e != 0) {
            if (e != SYS_ERROR_EWOULDBLOCK)
                ZLOG_S(VORN_LOG_ERROR,
                       "RT: something strange is happening e:" << e << " nb:" << n << "\n");
            break;
        }
        for (int i = 0; i < n; ++i) sum += buf[i];
        count += static_cast<size_t>(n);
    }
    return std::make_pair(sum, count);
}

// ---------------------------------------------------------------- lifetime

ConsumerConnection::ConsumerConnection()
    : Lockable(false, false),
      connect_retry_timer_param(connection_timings().connect_retry_ms),
      max_idle_time_allowed_param(connection_timings().max_idle_ms),
      connect_wait_time_param(connection_timings().connect_wait_ms),
      m_server_second_ms(connection_timings().server_second_ms),
      connect_retry_timer_curr(connect_retry_timer_param),
      write_buff(kBufferRoom),
      sock_out_buff(kBufferRoom),
      otp_expire_timer_id(TimerManager::INVALID_TIMER_ID),
      app_comm_sock(SYS_INVALID_SOCKET),
      thrd_comm_sock(SYS_INVALID_SOCKET),
      server_sock(SYS_INVALID_SOCKET),
      notify_function(nullptr),
      notify_function_closure(nullptr),
      thread_create_function(nullptr),
      thread_destroy_function(nullptr),
      opened(false),
      thr_id(),
      shutdown(false),
      server_bytes_read(0),
      l_server_bytes_read(0),
      server_bytes_written(0),
      l_server_bytes_written(0),
      m_avg_msg_age_us(0.0),
      m_msg_count(0),
      m_out_front_pos(0),
      m_exit_fxn(&std::exit) {
    // Like the timing fields above, the byte bound is read once here, so later changes to the
    // process-wide limits do not touch a connection that already exists.
    m_messages.set_byte_bound(connection_limits().max_queued_bytes);
}

ConsumerConnection::~ConsumerConnection() {
    close(false);
    // close(false) runs before the lock is taken; everything after it runs under the lock.
    ScopedLock<Lock> guard(*this);
    shutdown = true; // no "inflateEnd failed" noise while going away
    disconnect();
    m_dh_keys.clear();
    // The queue and the notify end let go of app_comm_sock before it is closed, so neither can use
    // a descriptor that is already closed.
    m_messages.set_wake_socket(SYS_INVALID_SOCKET);
    m_notify_end.store(SYS_INVALID_SOCKET, std::memory_order_release);
    sys_close_socket(app_comm_sock);
    sys_close_socket(thrd_comm_sock);
    app_comm_sock = SYS_INVALID_SOCKET;
    thrd_comm_sock = SYS_INVALID_SOCKET;
}

// ---------------------------------------------------------------- requests

Place ConsumerConnection::add_request(const RT_RequestRep* req, const std::string& service) {
    // A null request queues nothing and only reports the service's current place.
    if (!req) return place_of(service);
    // The request is copied into a shared object, so the queue does not depend on the caller's
    // copy.
    return add_request(std::make_shared<RT_RequestRep>(*req), service);
}

Place ConsumerConnection::add_request(const std::shared_ptr<RT_RequestRep>& req,
                                      const std::string& service) {
    Place place;
    VORN_LOCK_REGION(requests) {
        place = queue_request(req, service);
    }
    return place;
}

// Caller must hold the requests lock. Only the change from empty to non-empty writes a wake-up
// byte on app_comm_sock. Requests added while the queue is non-empty rely on the byte already
// sent.
Place ConsumerConnection::queue_request(const std::shared_ptr<RT_RequestRep>& req,
                                        const std::string& service) {
    const bool was_empty = requests.list.empty();
    requests.list.push_back(req);
    if (was_empty) send_notify(app_comm_sock, 0);
    // Read with the request in the queue: a login after this drops it.
    return m_positions.place_of(service);
}

Place ConsumerConnection::place_of(const std::string& service) {
    Place place;
    VORN_LOCK_REGION(requests) {
        place = m_positions.place_of(service);
    }
    return place;
}

// splice moves the nodes and leaves reqs empty. The wake-up byte is sent after the lock is
// released, and no place is returned.
void ConsumerConnection::add_requests(std::list<std::shared_ptr<RT_RequestRep>>& reqs) {
    bool was_empty = false;
    VORN_LOCK_REGION(requests) {
        was_empty = requests.list.empty();
        requests.list.splice(requests.list.end(), reqs);
    }
    if (was_empty) send_notify(app_comm_sock, 0);
}

namespace {
// Only tag and type are set; every other field keeps the default of RT_RequestRep.
std::shared_ptr<RT_RequestRep> make_cancel(int tag) {
    std::shared_ptr<RT_RequestRep> cancel = std::make_shared<RT_RequestRep>();
    cancel->tag = tag;
    cancel->type = RT_Request::REQUEST_TYPE_CANCEL;
    return cancel;
}
} // namespace

Place ConsumerConnection::add_cancel(int tag, const std::string& service) {
    return add_request(make_cancel(tag), service);
}

// The check and the queuing run under one lock, so no login can land between them. If the
// service's last loss is at position 7 and place.returned is 5, nothing is queued and the caller's
// place comes back unchanged.
Place ConsumerConnection::add_cancel_unless_lost(int tag, const std::string& service,
                                                 const Place& place) {
    VORN_LOCK_REGION(requests) {
        // The server dropped the stream with the service or the session: a
        // cancel would reach a server that no longer knows the tag.
        if (m_positions.lost(service) > place.returned) return place;
        return queue_request(make_cancel(tag), service);
    }
    return place;
}

EventPos ConsumerConnection::current_position() {
    EventPos pos = 0;
    VORN_LOCK_REGION(requests) {
        pos = m_positions.now();
    }
    return pos;
}

// True only when the loss is strictly after pos; a loss at pos itself counts as not lost.
bool ConsumerConnection::lost_since(const std::string& service, EventPos pos) {
    bool lost = false;
    VORN_LOCK_REGION(requests) {
        lost = m_positions.lost(service) > pos;
    }
    return lost;
}

// ---------------------------------------------------------------- messages

void ConsumerConnection::get_messages(QueuedMsgs_t& out) {
    const std::pair<size_t, double> taken = m_messages.pop_all(out);
    // An empty take returns early, which also avoids dividing zero by zero on the first call.
    if (taken.first == 0) return;
    const double old_count = static_cast<double>(m_msg_count.load(std::memory_order_relaxed));
    const double old_avg = m_avg_msg_age_us.load(std::memory_order_relaxed);
    const double count = static_cast<double>(taken.first);
    // taken.second is the summed age of the batch, which keeps a running mean. Take an average of
    // 10 µs over 4 messages, then 2 more aged 40 µs in total: (10*4 + 40) / 6 ≈ 13.3.
    m_avg_msg_age_us.store((old_avg * old_count + taken.second) / (count + old_count),
                           std::memory_order_relaxed);
    m_msg_count.fetch_add(taken.first, std::memory_order_relaxed);
}

// The pointer is taken by value and moved in, so the caller's shared_ptr is copied once at most.
void ConsumerConnection::set_config(std::shared_ptr<const ConfigFile> config) {
    m_config = std::move(config);
}

void ConsumerConnection::drain_notify() {
    const sys_socket_t end = getFD();
    if (end != SYS_INVALID_SOCKET) drain_notify_sock(end);
}

// All four pointers are replaced together under the connection lock. The old closure is written
// only when old_closure is non-null, and the previous notify function is returned.
ConsumerConnection::NtfyFxn ConsumerConnection::set_notify_function(NtfyFxn notify, void* closure,
                                                                    NtfyFxn thread_create,
                                                                    NtfyFxn thread_destroy,
                                                                    void** old_closure) {
    ScopedLock<Lock> guard(*this);
    if (old_closure) *old_closure = notify_function_closure;
    const NtfyFxn previous = notify_function;
    notify_function = notify;
    notify_function_closure = closure;
    thread_create_function = thread_create;
    thread_destroy_function = thread_destroy;
    return previous;
}

int ConsumerConnection::create_comm_pair() {
    // Calling this again after a success does nothing and returns 0.
    if (app_comm_sock != SYS_INVALID_SOCKET) return 0;
    const int e = own_socket::tcp_pipe_open(&app_comm_sock, &thrd_comm_sock, false);
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR,
               "RT: ConsumerConnection(), Error creating TCP pipe e: " << e << "\n");
        // On failure the queue gets no wake socket and the error code goes back to the caller.
        return e;
    }
    // Taking a queue at its bound wakes the thread, which then reads again.
    m_messages.set_wake_socket(app_comm_sock);
    m_notify_end.store(app_comm_sock, std::memory_order_release);
    return 0;
}

// The message has tag 0. The error is attached only for codes other than RT_NO_ERROR, and null key
// or text become empty strings. The caller owns the new message until it is posted.
RT_Message* ConsumerConnection::make_control_msg(const char* key, rt_errno err, const char* text) {
    RT_Message* msg = new RT_Message();
    msg->set_tag(0);
    msg->set_key(key ? key : "");
    if (err != RT_NO_ERROR) msg->set_error(err, text ? text : "");
    return msg;
}

void ConsumerConnection::post_control_msg(RT_Message* msg) {
    if (!msg) return;
    QueuedMsgs_t one;
    // Stamped with monotonic time and an event position. event_position takes the requests lock.
    one.push_back(QueuedMsg(msg, monotonic_stamp(), event_position(*msg)));
    push_messages_and_notify(one, 1);
}

void ConsumerConnection::push_messages_and_notify(QueuedMsgs_t& msgs, size_t n) {
    if (n == 0) return;
    // push_all's result is read as the queue size after the push, so it equals n only when the
    // queue was empty before.
    const size_t size = m_messages.push_all(msgs, n);
    // Only the empty -> non-empty transition wakes the application.
    if (size != n) return;
    // Only the low 8 bits of the count are sent; for n = 300 the byte is 44.
    send_notify(thrd_comm_sock, static_cast<unsigned char>(n & 0xFF));
    if (notify_function) notify_function(notify_function_closure);
}

// ---------------------------------------------------------------- session

void ConsumerConnection::init_inflate_state() {
    m_reader.restart_inflate();
}

int ConsumerConnection::start_session(sys_socket_t sock) {
    // Any earlier socket, OTP session and inflate state are dropped before sock is adopted. The
    // function always returns 0.
    disconnect();
    server_sock = sock;
    init_inflate_state();
    return 0;
}

void ConsumerConnection::clear_otp_session() {
    // The token bytes are overwritten before the string is cleared, so the secret does not linger
    // in freed memory.
    OPENSSL_cleanse(&otp_auth_token[0], otp_auth_token.size());
    otp_auth_token.clear();
    otp_zbvsession_id.clear();
    otp_cookie.clear();
    otp_expire_datetime.clear();
    // The expiry timer is removed only when one is set, and the id is reset so a second call does
    // not remove it twice.
    if (otp_expire_timer_id != TimerManager::INVALID_TIMER_ID) {
        m_timers.remove_timer(otp_expire_timer_id);
        otp_expire_timer_id = TimerManager::INVALID_TIMER_ID;
    }
}

int ConsumerConnection::disconnect() {
    clear_otp_session();
    sys_close_socket(server_sock);
    server_sock = SYS_INVALID_SOCKET;
    clear_framing_buffers();
    const int r = m_reader.end_inflate();
    // An inflate failure is logged but never returned; disconnect always reports 0.
    if (r != Z_OK && !shutdown) ZLOG_S(VORN_LOG_ERROR, "inflateEnd failed; e: " << r << "\n");
    return 0;
}

void ConsumerConnection::begin_session(const RT_Message& reply) {
    // The pending requests are dropped and the positions moved under one lock. A request queued
    // before this is discarded, and its place was read while it was still queued.
    VORN_LOCK_REGION(requests) {
        requests.list.clear();
        m_positions.login(reply);
    }
}

EventPos ConsumerConnection::event_position(const RT_Message& msg) {
    EventPos pos = 0;
    VORN_LOCK_REGION(requests) {
        pos = m_positions.on_message(msg);
    }
    return pos;
}

bool ConsumerConnection::disconnect_on_error(int err, const char* text) {
    // Zero means no error: nothing is closed or posted and false is returned.
    if (err == 0) return false;
    disconnect();
    // The error is converted with to_rt_errno and sent to the application as a DISCONNECTED
    // control message.
    post_control_msg(make_control_msg("DISCONNECTED", to_rt_errno(err), text));
    return true;
}

void ConsumerConnection::clear_framing_buffers() {
    // Unsent bytes still count toward the outgoing offset: at 1000 with 200 unsent it becomes
    // 1200.
    m_out_front_pos += sock_out_buff.size();
    m_reader.clear();
    write_buff.clear();
    sock_out_buff.clear();
    m_write_secrets.clear();
    m_out_secrets.clear();
}

// ---------------------------------------------------------------- statistics

void ConsumerConnection::on_clear_stats(sys_time_t) {
    server_bytes_read.store(0, std::memory_order_relaxed);
    server_bytes_written.store(0, std::memory_order_relaxed);
    // The last samples are zeroed too, so the next rate is taken from zero and not against an
    // older sample that is larger than the new total.
    l_server_bytes_read = 0;
    l_server_bytes_written = 0;
}

void ConsumerConnection::on_print_stats(std::ostream& os, sys_time_t, int delta) {
    const uint64_t read = server_bytes_read.load(std::memory_order_relaxed);
    const uint64_t written = server_bytes_written.load(std::memory_order_relaxed);
    // A zero interval would print infinities; count it as one second.
    const double secs = delta > 0 ? static_cast<double>(delta) : 1.0;
    // The registry's thread: the host and socket belong to the holder of the
    // connection lock, so they are read only when the lock is free at once
    // (a print never waits for a login in progress).
    std::string host = "?";
    sys_socket_t fd = SYS_INVALID_SOCKET;
    if (trylock()) {
        host = current_connection.host;
        fd = server_sock;
        unlock();
    }
    // The rate is the byte change times 8 over the interval: 5000 bytes in 10 seconds prints 4000.
    os << "host=" << host << " fd=" << static_cast<uint32_t>(fd) << " read=" << read
       << " written=" << written
       << " bps(R/W)= " << static_cast<double>(read - l_server_bytes_read) * 8 / secs << "/"
       << static_cast<double>(written - l_server_bytes_written) * 8 / secs << "\n";
    // These totals become the baseline for the next print's rates.
    l_server_bytes_read = read;
    l_server_bytes_written = written;
}

} // namespace ZBV
