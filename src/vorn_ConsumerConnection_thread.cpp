// Opening and closing the connection, the communication thread, its retry
// loop and the connect state machine.
//
// The communication thread (or the application's thread during a
// synchronous open, before the thread exists) holds the connection lock
// except while it waits in a poll; it never takes a consumer lock. Every
// wait polls the wake-up end too, so a request or close interrupts it.
// Timings are in milliseconds (ConnectionTimings.h).
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/DeferredCancellation.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/log_text.h"
#include "vorn/private/own_sockets.h"
#include "vorn/private/tcp_nodelay.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/errno.h"

namespace ZBV {

namespace {

const char kAttachHost[] = "&attach_socket&";

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int clamp_wait(int64_t ms) {
    if (ms < 0) return 0;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

void reset_login_msg(RT_Message* login_msg) {
    *login_msg = RT_Message();
    login_msg->set_tag(0);
    login_msg->set_key("DISCONNECTED");
    login_msg->set_error(RT_E_SHUTDOWN, "Shutdown");
}

} // namespace

// ---------------------------------------------------------------- open, close

int ConsumerConnection::open(bool async, RT_Message* login_msg) {
    ScopedLock<Lock> guard(*this);
    if (opened) return 0;
    if (connection_infos.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "RT: ConsumerConnection::open() no host name assigned\n");
        return RT_E_INVAL;
    }
    const int e = create_comm_pair();
    if (e != 0) return e;
    drain_notify_sock(app_comm_sock);
    drain_notify_sock(thrd_comm_sock);
    // A dispatch woken by the last close may not have polled yet.
    if (m_dispatch_wake_owed.load(std::memory_order_acquire)) send_notify(thrd_comm_sock, 0);
    m_http_abort.reset();
    if (async) {
        connect_retry_timer_curr = 0;
    } else {
        RT_Message scratch;
        guard.unlock();
        const int r = connect(login_msg ? login_msg : &scratch);
        guard.lock();
        if (r != 0) return r;
        connect_retry_timer_curr = connect_retry_timer_param;
    }
    const int t = sys_thread_create(&thr_id, &ConsumerConnection::comm_thread_start_fxn, this);
    if (t != 0) {
        ZLOG_S(VORN_LOG_ERROR,
               "ConsumerConnection: error creating communication thread e:" << t << "\n");
        if (!async) disconnect();
        return t;
    }
    opened = true;
    m_msg_count.store(0);
    m_avg_msg_age_us.store(0.0);
    return 0;
}

int ConsumerConnection::close(bool wakeup_dispatch) {
    // Once begun, a close ends with the thread joined: the public call that
    // closes holds cancellation off, as a cancel in the join would leave the
    // connection open with no thread behind it.
    // The thread may hold the lock through a login's HTTPS request: abort
    // that first, or taking the lock would wait for the request to end.
    m_http_abort.abort();
    ScopedLock<Lock> guard(*this);
    if (!opened) {
        m_http_abort.reset();
        return 0;
    }
    shutdown = true;
    send_notify(app_comm_sock, 0);
    guard.unlock();
    sys_thread_join(thr_id, nullptr);
    guard.lock();
    disconnect();
    m_messages.clear();
    VORN_LOCK_REGION(requests) {
        requests.list.clear();
    }
    opened = false;
    shutdown = false;
    connect_retry_timer_curr = connect_retry_timer_param;
    m_dh_keys.clear();
    drain_notify_sock(app_comm_sock);
    drain_notify_sock(thrd_comm_sock);
    // The dispatch's byte goes in after the emptying, which would eat it
    // before a waiting dispatch polls; it stays owed until dispatch takes it.
    if (wakeup_dispatch) m_dispatch_wake_owed.store(true, std::memory_order_release);
    if (m_dispatch_wake_owed.load(std::memory_order_acquire)) send_notify(thrd_comm_sock, 0);
    m_http_abort.reset();
    return 0;
}

bool ConsumerConnection::is_open() const {
    ScopedLock<Lock> guard(*this);
    return opened;
}

const char* ConsumerConnection::get_connected_host() {
    ScopedLock<Lock> guard(*this);
    return current_connection.host.empty() ? nullptr : current_connection.host.c_str();
}

// ---------------------------------------------------------------- the thread

unsigned int ConsumerConnection::comm_thread_start_fxn(void* self) {
    return static_cast<ConsumerConnection*>(self)->main_loop();
}

// Each turn: reconnect when there is no session; send the queued requests;
// wait for the server, the wake-up end or the next timer (at most the idle
// time); handle what arrived; then check the silence: keep-alive requests
// from max_idle on, the session ends at four times max_idle.
unsigned int ConsumerConnection::main_loop() {
    const int64_t idle_limit = 4 * static_cast<int64_t>(max_idle_time_allowed_param);
    int64_t last_read = now_ms();
    ScopedLock<Lock> guard(*this);
    // After an asynchronous open the first failed pass is reported once.
    bool post_first_failure = server_sock == SYS_INVALID_SOCKET;
    if (thread_create_function) thread_create_function(notify_function_closure);
    for (;;) {
        if (server_sock == SYS_INVALID_SOCKET) {
            guard.unlock();
            connect_loop(post_first_failure);
            post_first_failure = false;
            guard.lock();
            if (shutdown) break;
            last_read = now_ms();
            if (server_sock == SYS_INVALID_SOCKET) continue;
        }
        if (write_all_requests() != 0) continue; // the session was dropped

        // Reading pauses while the messages waiting for dispatch are at the
        // queue's bound; dispatch taking them wakes this thread. Input read
        // before the pause is decoded first: no new byte may come to wake it.
        bool paused = m_messages.at_bound();
        if (!paused && has_buffered_message()) {
            if (disconnect_on_error(decode_messages(), "Error during read")) continue;
            paused = m_messages.at_bound();
        }
        sys_poll_sock_t socks[2];
        socks[0] = sys_poll_sock_t{thrd_comm_sock, SYS_POLL_IN, 0};
        const bool write_pending = !sock_out_buff.empty();
        const short server_events =
            static_cast<short>((paused ? 0 : SYS_POLL_IN) | (write_pending ? SYS_POLL_OUT : 0));
        socks[1] = sys_poll_sock_t{server_sock, server_events, 0};
        // A paused socket with nothing to write is left out: its hang-up
        // alone would end every wait at once.
        const int nsocks = server_events != 0 ? 2 : 1;
        int64_t wait = max_idle_time_allowed_param;
        const int64_t next_timer = m_timers.get_next_dispatch_time_ms();
        if (next_timer < wait) wait = next_timer;
        int nready = 0;
        guard.unlock();
        const int e = sys_poll(socks, nsocks, &nready, clamp_wait(wait));
        guard.lock();
        if (shutdown) break;
        if (e != 0) {
            if (e != SYS_ERROR_EINTR)
                ZLOG_S(VORN_LOG_ERROR, "RT: ConsumerConnection sys_poll() failed e:" << e << "\n");
            continue;
        }
        m_timers.dispatch();
        // A timer (a failed session renewal) may have dropped the session.
        if (server_sock == SYS_INVALID_SOCKET) continue;
        const int64_t now = now_ms();
        if (error_processing_ready_events(nready, socks, now, write_pending, last_read)) continue;
        // A pause the client chose is no silence of the server.
        if (paused) last_read = now;
        if (now >= last_read + idle_limit) {
            disconnect_on_error(SYS_ERROR_ETIMEDOUT, "Idle Connection Timeout");
        } else if (now >= last_read + max_idle_time_allowed_param) {
            disconnect_on_error(write_keepalive_request(), "Error during KA write");
        }
    }
    if (thread_destroy_function) thread_destroy_function(notify_function_closure);
    return 0;
}

bool ConsumerConnection::error_processing_ready_events(int nready, const sys_poll_sock_t* socks,
                                                       int64_t now_ms_value, bool write_pending,
                                                       int64_t& last_read_ms) {
    if (nready == 0) return false;
    if (socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
    if (socks[1].events_ready & SYS_POLL_IN) {
        if (disconnect_on_error(read_messages(), "Error during read")) return true;
        last_read_ms = now_ms_value;
    }
    if (write_pending && (socks[1].events_ready & SYS_POLL_OUT))
        return disconnect_on_error(flush_socket(), "Error during write");
    return false;
}

// Waits out connect_retry_timer_curr (woken early by requests, which are
// dropped, and by close), then makes one pass over the targets; until a pass
// succeeds or the connection closes.
void ConsumerConnection::connect_loop(bool post_ctrl_msg) {
    RT_Message login_msg;
    ScopedLock<Lock> guard(*this);
    int64_t noted = now_ms();
    while (!shutdown) {
        const int wait = connect_retry_timer_curr;
        guard.unlock();
        int ready = 0;
        sys_poll1(thrd_comm_sock, SYS_POLL_IN, &ready, wait);
        guard.lock();
        VORN_LOCK_REGION(requests) {
            requests.list.clear();
        }
        drain_notify_sock(thrd_comm_sock);
        if (shutdown) break;
        const int64_t now = now_ms();
        if (connect_retry_timer_curr > 0) {
            connect_retry_timer_curr -= clamp_wait(now - noted);
            if (connect_retry_timer_curr < 0) connect_retry_timer_curr = 0;
        }
        noted = now;
        if (connect_retry_timer_curr > 0) continue;

        guard.unlock();
        const int r = connect(&login_msg);
        guard.lock();
        connect_retry_timer_curr = connect_retry_timer_param;
        noted = now_ms();
        if (shutdown) break;
        if (r == 0) {
            post_control_msg(new RT_Message(login_msg));
            break;
        }
        // A server that stays down fails every pass: limited, as the sites of
        // each attempt are.
        ZLOG_SITE_S(VORN_LOG_ERROR, "RT: ServerConnect, connect failed e:" << r << "\n");
        if (post_ctrl_msg) {
            post_control_msg(new RT_Message(login_msg));
            post_ctrl_msg = false;
        }
    }
}

int ConsumerConnection::connect(RT_Message* login_msg) {
    std::vector<ConnectionInfo> targets;
    {
        ScopedLock<Lock> guard(*this);
        targets = connection_infos;
    }
    if (targets.empty()) {
        // A failing set_connection_info can empty the list of an open connection.
        reset_login_msg(login_msg);
        login_msg->set_error(RT_E_INVAL, "no server targets");
        return RT_E_INVAL;
    }
    int r = 0;
    for (const ConnectionInfo& target : targets) {
        {
            ScopedLock<Lock> guard(*this);
            current_connection = target;
        }
        try {
            r = attempt_connection(login_msg);
        } catch (...) {
            forget_current_target(); // cancelled in a wait: as a failed pass
            throw;
        }
        if (r == 0) {
            ScopedLock<Lock> guard(*this);
            login_msg->set(FIDS::USER_HOST, target.host.c_str());
            return 0;
        }
    }
    forget_current_target();
    return r;
}

void ConsumerConnection::forget_current_target() {
    ScopedLock<Lock> guard(*this);
    current_connection.host.clear();
    current_connection.user.clear();
    current_connection.passwd.clear();
}

void ConsumerConnection::prevent_future_reconnection() {
    current_connection.user.clear();
    for (ConnectionInfo& info : connection_infos) info.user.clear();
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::fail_attempt(RT_Message* login_msg, int err, const char* text) {
    login_msg->set_error(to_rt_errno(err), text);
    disconnect();
    return err;
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::attach_socket(RT_Message* login_msg) {
    if (current_connection.user.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "RT: connect() waiting for new socket attachment\n");
        return fail_attempt(login_msg, RT_E_INVAL, "waiting for new socket attachment");
    }
    char* end = nullptr;
    const long fd = std::strtol(current_connection.user.c_str(), &end, 10);
    if (end == current_connection.user.c_str() || *end != '\0' || fd < 0 || fd > INT32_MAX) {
        ZLOG_S(VORN_LOG_ERROR, "RT: connect() waiting for new socket attachment\n");
        return fail_attempt(login_msg, RT_E_INVAL, "waiting for new socket attachment");
    }
    server_sock = static_cast<sys_socket_t>(fd);
    ZLOG_INFO_S("RT: Attaching to socket: " << fd << "\n");
    prevent_future_reconnection();
    *login_msg = RT_Message();
    login_msg->set_tag(0);
    login_msg->set_key("CONNECTED");
    begin_session(*login_msg);
    return 0;
}

// The connect state machine, one non-blocking socket:
//   state             waits for            step                          next
//   WAIT_TCP_CONNECT  read|priority|write  pending error or zero-byte    READ_INIT_MSG
//                                          send proves the connection
//   READ_INIT_MSG     read                 one whole 'R' (init message)  SEND_LOGIN_REQ
//   SEND_LOGIN_REQ    write                build and write the login     READ_LOGIN_MSG
//   READ_LOGIN_MSG    read                 one whole 'R' (login reply)   done
// Only the waits count against the attempt's budget. Messages already read
// (buffered in the reader) are handled before the attempt waits again.
int ConsumerConnection::attempt_connection(RT_Message* login_msg) {
    ScopedLock<Lock> guard(*this);
    reset_login_msg(login_msg);
    if (shutdown) return RT_E_SHUTDOWN;
    disconnect(); // fresh buffers
    init_inflate_state();
    if (current_connection.host == kAttachHost) return attach_socket(login_msg);

    ZLOG_INFO_S("Connect attempt " << current_connection.user << "@" << current_connection.host
                                   << "\n");
    unsigned int ip = 0;
    unsigned short port = 0;
    int e = current_connection.resolve(&ip, &port);
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR, "RT: connect() gethostbyname failure for:" << current_connection.host
                                                                          << " e:" << e << "\n");
        return fail_attempt(login_msg, e, "gethostbyname() failure");
    }
    std::ostringstream text;
    text << current_connection.host << "[" << ip_address(ip, port) << "]";
    const std::string connect_text = text.str();

    sys_socket_t sock = SYS_INVALID_SOCKET;
    e = own_socket::tcp_connect_async(&sock, ip, port);
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR, "RT: connect() failed: " << connect_text << " e:" << e << "\n");
        return fail_attempt(login_msg, e, "connect() failure");
    }
    server_sock = sock;
    e = sys_so_set_blocking(sock, false);
    if (e != 0)
        ZLOG_S(VORN_LOG_WARN, "RT: connect() failed to set socket to non-blocking e:" << e << "\n");
    set_tcp_nodelay(sock, "server socket");

    RT_Message init_msg;
    RT_RequestRep login_req;
    bool built = false;
    bool reply_complete = false;
    int64_t budget = connect_wait_time_param;
    sys_poll_sock_t socks[2] = {{thrd_comm_sock, SYS_POLL_IN, 0}, {sock, SYS_POLL_ALL, 0}};
    ConnectionState state = WAIT_TCP_CONNECT;
    ZLOG_DEBUG_S(DEB_TRACE, "Beginning auth protocol\n");

    for (;;) {
        if (reply_complete) {
            if (login_msg->get_error() != RT_NO_ERROR) {
                // The server's reply; a server can refuse every reconnect.
                ZLOG_SITE_S(VORN_LOG_ERROR,
                            "RT: authentication failure " << outside_message(*login_msg));
                disconnect();
                return login_msg->get_error();
            }
            ZLOG_SITE_INFO_S("RT: connected to server " << connect_text << ":"
                                                        << outside_message(*login_msg));
            begin_session(*login_msg);
            return 0;
        }
        // A whole message already read needs no wait: nothing new may arrive.
        const bool reading = state == READ_INIT_MSG || state == READ_LOGIN_MSG;
        const bool buffered = reading && has_buffered_message();
        socks[0].events_ready = 0;
        socks[1].events_ready = 0;
        int nready = 0;
        server_sock = SYS_INVALID_SOCKET;
        const int64_t before = now_ms();
        guard.unlock();
        try {
            // On a synchronous connect's thread a cancel may act in the
            // waits for the server: the TCP connect, its first message and
            // the login answer.
            const CancellationWindow window(state != SEND_LOGIN_REQ);
            sys_poll(socks, 2, &nready, buffered ? 0 : clamp_wait(budget));
        } catch (...) {
            // The thread was cancelled in the wait: the attempt's socket
            // goes with it, as with any failed attempt.
            guard.lock();
            server_sock = sock;
            disconnect();
            throw;
        }
        guard.lock();
        const int64_t waited = now_ms() - before;
        server_sock = sock;
        if (shutdown) {
            disconnect();
            return RT_E_SHUTDOWN;
        }
        if (socks[1].events_ready != 0 || buffered) {
            int r = 0;
            switch (state) {
            case WAIT_TCP_CONNECT:
                r = handle_state_wait_tcp_connect(sock, socks[1].events_ready, login_msg,
                                                  connect_text);
                if (r == 0) {
                    state = READ_INIT_MSG;
                    socks[1].events = SYS_POLL_IN;
                }
                break;
            case READ_INIT_MSG: {
                bool complete = false;
                r = handle_state_read(&init_msg, &complete, socks[1].events_ready != 0);
                if (r != 0) {
                    ZLOG_S(VORN_LOG_ERROR,
                           "Reading init msg " << connect_text << " e:" << r << "\n");
                    r = fail_attempt(login_msg, r, "Reading init message");
                } else if (complete) {
                    state = SEND_LOGIN_REQ;
                    socks[1].events = SYS_POLL_OUT;
                }
                break;
            }
            case SEND_LOGIN_REQ:
                r = handle_state_send_login_req(built, init_msg, login_req, login_msg, connect_text,
                                                state, socks);
                break;
            case READ_LOGIN_MSG:
                r = handle_state_read(login_msg, &reply_complete, socks[1].events_ready != 0);
                if (r != 0) {
                    ZLOG_S(VORN_LOG_ERROR,
                           "Reading login msg " << connect_text << " e:" << r << "\n");
                    r = fail_attempt(login_msg, r, "Reading login message");
                }
                break;
            }
            if (r != 0) return r;
        }
        if (socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
        budget -= waited > 0 ? waited : 0;
        if (budget < 1) {
            ZLOG_S(VORN_LOG_ERROR, "RT: connect() time out: " << connect_text << " e:"
                                                              << SYS_ERROR_ETIMEDOUT << "\n");
            return fail_attempt(login_msg, SYS_ERROR_ETIMEDOUT, "Connection Timed Out");
        }
    }
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::handle_state_wait_tcp_connect(sys_socket_t sock, int events_ready,
                                                      RT_Message* login_msg,
                                                      const std::string& connect_text) {
    int err = 0;
    if (events_ready & SYS_POLL_PRI) {
        // An error condition: the poll layer reported every requested event.
        int so_error = 0;
        const int e = sys_so_get_so_error(sock, &so_error);
        if (e != 0) {
            ZLOG_SITE_S(VORN_LOG_ERROR,
                        "TCP Connection failed, no error available so_opt e:" << e << "\n");
            err = e;
        } else if (so_error == 0) {
            ZLOG_S(VORN_LOG_ERROR, "OS reported no error on socket, set to -51\n");
            err = RT_E_UNKNOWN;
        } else {
            err = so_error;
        }
    } else {
        int written = 0;
        err = sys_write_socket(sock, "", 0, &written);
    }
    if (err == 0) return 0;
    // An application that connects again at once while the server is down
    // repeats this line many times a second.
    ZLOG_SITE_S(VORN_LOG_ERROR, "TCP Connection failed e:" << err << " " << connect_text << "\n");
    return fail_attempt(login_msg, err, "TCP Connection failed");
}

// One read (when from_socket), then every message already buffered until a
// whole 'R' message completes: two messages in one write must not leave the
// second waiting for a byte that never comes.
// REQUIRES: the connection lock is held.
int ConsumerConnection::handle_state_read(RT_Message* msg, bool* complete, bool from_socket) {
    *complete = false;
    int r = 0;
    if (from_socket) {
        r = read_single_message(msg, complete);
    } else {
        r = decode_single_message(msg, complete);
    }
    while (r == 0 && !*complete && has_buffered_message()) r = decode_single_message(msg, complete);
    return r;
}

} // namespace ZBV
