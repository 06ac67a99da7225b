#pragma once
// One consumer's session with the market-data servers. Where each concern lives:
//   vorn_ConsumerConnection.cpp          queues, wake-ups, control messages, session drop
//   vorn_ConsumerConnection_thread.cpp   open/close, the communication thread, the
//                                        connect state machine and the retry loop
//   vorn_ConsumerConnection_login.cpp    the login step: token service and Diffie-Hellman
//   vorn_LoginBuilder.cpp                (LoginBuilder.h) the login requests, without I/O
//   vorn_ConsumerConnection_targets.cpp  the server targets
//   vorn_ConsumerConnection_otp.cpp      one-time-password sessions and their renewal,
//                                        provisioning, the HTTPS proxy
//   vorn_OtpAuth.cpp                     (OtpAuth.h) one authentication's request and
//                                        reply and the renewal's timing, without I/O
//   vorn_framing.cpp                     writing chunks, reading the socket into the
//                                        WireReader, line-control actions, keep-alive
//   vorn_WireReader.cpp                  (WireReader.h) decoding, without I/O
//
// Lock order: consumer lock, then this connection's lock, then a queue lock.
// The communication thread holds the connection lock except while it waits
// in a poll; it never takes a consumer lock.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vorn/DynBuffer.h"
#include "vorn/HttpClient2.h"
#include "vorn/TimerManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/ConnectionLimits.h"
#include "vorn/private/ConnectionTimings.h"
#include "vorn/private/LoginBuilder.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/private/RequestQueue.h"
#include "vorn/private/WireReader.h"
#include "vorn/sys/networking.h"
#include "vorn/sys/threading.h"
#include "vorn/sys/time.h"

namespace ZBV {

class ConfigFile;
class KeyCounter;
class RT_Message;

// Wake-up primitives of the socket pair.
// Writes the one byte value into sock; a failure is logged, not returned.
void send_notify(sys_socket_t sock, unsigned char value);
// Reads sock empty; returns (sum of the byte values, number of bytes).
std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock);

class ConsumerConnection : public Lockable {
public:
    typedef void (*NtfyFxn)(void*);
    // How the process ends on a server "KILL"; replaceable for tests.
    typedef void (*ExitFxn)(int);

    enum ConnectionState {
        WAIT_TCP_CONNECT = 0,
        READ_INIT_MSG = 1,
        SEND_LOGIN_REQ = 2,
        READ_LOGIN_MSG = 3
    };

    // Reads the process-wide timings (ConnectionTimings.h) once.
    ConsumerConnection();
    // close(false), then the wake-up pair is closed.
    ~ConsumerConnection();
    ConsumerConnection(const ConsumerConnection&) = delete;
    ConsumerConnection& operator=(const ConsumerConnection&) = delete;

    // ---- opening and closing (application's threads; take the connection lock)
    // Synchronous: connects on the calling thread first and returns the last
    // target's error without starting the thread; login_msg gets the login
    // reply (with FIDS::USER_HOST) or the reason of the failure.
    // Asynchronous: the thread connects; the outcome arrives as "CONNECTED"
    // or one "DISCONNECTED" control message. 0 on an open connection.
    // RT_E_INVAL without targets.
    int open(bool async, RT_Message* login_msg);
    // Stops and joins the thread, ends the session, empties both queues.
    // Aborts an HTTPS request of a login in flight. wakeup_dispatch also
    // wakes a dispatch waiting on the notify socket: that wake-up survives
    // the emptying of the pair by this close and by later opens until the
    // dispatch reports it with dispatch_woken. Always 0.
    int close(bool wakeup_dispatch);
    bool is_open() const;
    // Ends the HTTPS requests of this connection in flight (logins and
    // provisioning) without taking a lock; the next close lowers the signal.
    void abort_https_requests() { m_http_abort.abort(); }
    // The current target's host, or null; valid until the next attempt.
    const char* get_connected_host();

    // ---- the communication thread and the connect state machine
    static unsigned int comm_thread_start_fxn(void* self);
    unsigned int main_loop();
    void connect_loop(bool post_ctrl_msg);
    // One pass over the targets; 0 or the last attempt's error.
    int connect(RT_Message* login_msg);
    // After a failed pass: no host is connected, and its credentials go.
    void forget_current_target();
    // One attempt on current_connection; 0 or its error (reason in login_msg).
    int attempt_connection(RT_Message* login_msg);
    void prevent_future_reconnection();

    // ---- login (holder of the connection lock)
    int handle_state_send_login_req(bool& built, const RT_Message& init_msg,
                                    RT_RequestRep& login_req, RT_Message* login_msg,
                                    const std::string& connect_string, ConnectionState& state,
                                    sys_poll_sock_t* poll_socks);
    // The token login: the builder's request to the token service, sent with
    // the connection's proxy, time-out and abort signal, and its reply made
    // the login request (LoginBuilder.h).
    int build_login_request_tavik(const RT_Message& init_msg, RT_RequestRep* login_req,
                                  bool has_otp_session);
    // The Diffie-Hellman login for the current target, stamped now; keeps its
    // IV and cipher (LoginBuilder.h).
    int build_login_request_dh(const RT_Message& init_msg, RT_RequestRep* login_req);

    // ---- one-time passwords
    enum SetTimerResult {
        GOOD = 0,    // timer armed from the session's own expiry
        DEFAULT = 1, // expiry unreadable: a default one was set and the timer armed
        EXPIRED = 2  // the expiry has passed: no timer
    };
    // Any thread; under otp_variable_lock. Always 0.
    int set_otp_app_id(const char* id);
    int set_otp_device_id(const char* id);
    // The stored id, or the configured default when none is stored.
    std::string get_otp_app_id() const;
    std::string get_otp_device_id() const;
    // Holder of the connection lock. One authentication with the service;
    // 0, RT_E_NO_CONN, RT_E_ACCESS or RT_E_INVAL (a key that is not hex).
    int build_otp_request(std::string& error_text);
    // Up to OTP_AUTH_MAX_RETRY authentications within one time budget; the
    // error text goes into the request's key.
    int build_login_request_otp(RT_RequestRep* login_req);
    // Arms the renewal timer from otp_expire_datetime (replacing any).
    SetTimerResult setup_otp_session_renew();
    // The renewal timer ran out. A failed renewal ends the session and
    // posts "DISCONNECTED"; the thread reconnects.
    void renew_otp_session(unsigned int timer_id);
    void cancel_otp_timer();

    // ---- provisioning (application's thread; no connection lock). Each
    // request has a time-out and is aborted by close.
    int request_passcode(const char* user, const char* serial);
    // out changes only on success (0); RT_E_NO_CONN or RT_E_NOT_FOUND.
    int get_key_and_counter(const char* user, const char* serial, const char* passcode,
                            KeyCounter& out);
    int make_https_post_request(const std::string& host, const std::string& path,
                                const std::string& payload, std::string& response);

    // ---- HTTPS proxy of every request of the connection; any thread. An
    // empty host switches it off; a null argument changes nothing.
    void set_http_proxy(const char* host);
    void set_http_proxy(const char* host, const char* user, const char* password);

    // ---- request queue (application side)
    // Each returns the request's place among the server's events (see
    // ServerEvents.h): the latest return of the service it goes to and the
    // latest login, read before it was queued. A request queued before a
    // login is dropped by it, so it goes out on the session its place
    // names, or not at all.
    Place add_request(const RT_RequestRep* req, const std::string& service = std::string());
    Place add_request(const std::shared_ptr<RT_RequestRep>& req,
                      const std::string& service = std::string());
    void add_requests(std::list<std::shared_ptr<RT_RequestRep>>& reqs);
    Place add_cancel(int tag, const std::string& service = std::string());
    // The cancel of a stream of service requested at place: not sent when a
    // loss read since has ended the stream at the server already (the place
    // stays), else sent, and its own place returned.
    Place add_cancel_unless_lost(int tag, const std::string& service, const Place& place);
    // Whether a loss of the service was read after pos.
    bool lost_since(const std::string& service, EventPos pos);

    // ---- message queue (application side)
    // What it takes counts toward the bound until the next take or
    // messages_handled.
    void get_messages(QueuedMsgs_t& out);
    // Everything of the last take is handled or dropped.
    void messages_handled() { m_messages.release_taken(); }
    size_t get_num_messages() const { return m_messages.size(); }
    // Memory the queued messages hold.
    size_t get_queued_bytes() const { return m_messages.bytes(); }
    // The same with the last take still in the taker's hands; at the queue's
    // bound the thread stops reading from the server until dispatch takes
    // the queue or is done with what it took.
    size_t get_held_bytes() const { return m_messages.held_bytes(); }
    bool input_paused() const { return m_messages.at_bound(); }
    double avg_msg_age() const { return m_avg_msg_age_us.load(std::memory_order_relaxed); }
    uint64_t msg_count() const { return m_msg_count.load(std::memory_order_relaxed); }
    void clear_queue() { m_messages.clear(); }

    void set_config(std::shared_ptr<const ConfigFile> config);
    std::shared_ptr<const ConfigFile> get_config() const { return m_config; }

    // ---- wake-ups
    // The application's end of the wake-up pair (the notify socket), invalid
    // before the first open. Takes no lock, nor does drain_notify: the thread
    // holds the connection lock through a whole login, and an asynchronous
    // connect must not wait for that.
    sys_socket_t getFD() const { return m_notify_end.load(std::memory_order_acquire); }
    void drain_notify();
    NtfyFxn set_notify_function(NtfyFxn notify, void* closure, NtfyFxn thread_create,
                                NtfyFxn thread_destroy, void** old_closure);
    // Creates the wake-up pair once (non-blocking ends); 0 or the error.
    int create_comm_pair();
    sys_socket_t get_thread_comm_sock() const { return thrd_comm_sock; }
    // Dispatch is about to empty the notify socket: a wake-up owed by close is
    // delivered.
    void dispatch_woken() { m_dispatch_wake_owed.store(false, std::memory_order_release); }

    // ---- control messages (communication thread)
    static RT_Message* make_control_msg(const char* key, rt_errno err, const char* text);
    void post_control_msg(RT_Message* msg);
    void push_messages_and_notify(QueuedMsgs_t& msgs, size_t n);

    // ---- writing (holder of the connection lock)
    int deserialize_to_buffer(const RT_RequestRep& req);
    int write_request(const RT_RequestRep& req);
    // Sends the whole request queue. 0, or the error that dropped the
    // session (posted as "DISCONNECTED"); *sent: the requests written.
    int write_all_requests(size_t* sent = nullptr);
    int write_control(const RT_Message& msg);
    int write_keepalive_request();
    int write_keepalive_response(const RT_Message& ka_req);
    // cut_chunks, then flush_socket.
    int write_socket();
    // The socket-free half of writing: write_buff (requests and control
    // messages behind their headers) cut into chunks at the end of
    // sock_out_buff; flush_socket moves them to the socket.
    void cut_chunks();
    const DynBuffer& pending_output() const { return sock_out_buff; }
    int flush_socket();
    // Marks len bytes of write_buff, from offset, as secret: the output
    // socket trace shows them as '*'. Login requests mark their token itself.
    void mask_in_trace(size_t offset, size_t len);

    // ---- reading (holder of the connection lock). The bytes go to the
    // WireReader; these drive it and perform what it returns.
    // One read from the server socket into the reader.
    int read_socket();
    // The socket-free half of reading: bytes as they came from the server,
    // for decode_messages and decode_single_message. Always 0.
    int feed_input(const void* data, size_t size);
    // Decodes what is buffered; stops once the message queue is at its bound
    // (the rest waits, nothing is dropped).
    int decode_messages();
    // Reads nothing while the message queue is at its bound.
    int read_messages();
    int read_single_message(RT_Message* msg, bool* complete);
    // The decoding half of read_single_message: one message, no socket read.
    int decode_single_message(RT_Message* msg, bool* complete);
    // Input waits that needs no read: a whole message, or a whole chunk not
    // yet undone.
    bool has_buffered_message() const { return m_reader.has_buffered_message(); }
    // Performs what a control message asks (line_control_action).
    int handle_line_ctrl_msg(const RT_Message& msg);

    // ---- session
    // Adopts a connected socket as the server socket of a new session: the
    // previous session is dropped, buffers start empty, inflate starts afresh.
    int start_session(sys_socket_t sock);
    // Starts a fresh inflate state (ending any previous one).
    void init_inflate_state();
    // Ends the session: socket, buffers and inflate state. Always 0.
    int disconnect();
    // false for err 0; otherwise disconnect and post "DISCONNECTED", true.
    bool disconnect_on_error(int err, const char* text);
    sys_socket_t get_server_socket() const { return server_sock; }
    bool output_pending() const { return !sock_out_buff.empty(); }
    // Bytes held for the server and not yet taken by the socket.
    size_t unsent_bytes() const { return sock_out_buff.size() + write_buff.size(); }
    void set_exit_function(ExitFxn fxn) { m_exit_fxn = fxn; }
    // A login succeeded: the queued requests, meant for no session, go, and
    // the services the reply lists are back. REQUIRES: the connection lock is held.
    void begin_session(const RT_Message& reply);

    // ---- statistics
    void on_clear_stats(sys_time_t now);
    void on_print_stats(std::ostream& os, sys_time_t now, int delta);
    uint64_t get_bytes_read_count() const {
        return server_bytes_read.load(std::memory_order_relaxed);
    }

    // The current target; its user and host name the keep-alive request and
    // the statistics line. [lock]
    ConnectionInfo current_connection;

    // -- connection targets (set_connection_info, parse_connection_info, get_connection_info) --
    // Each takes the connection lock. 0, RT_E_INVAL, or the error of a
    // configuration source that cannot be read.
    // A connection string; null means the three-argument form with nulls.
    int set_connection_info(const char* uri);
    // One target; null arguments come from the properties.
    int set_connection_info(const char* host, const char* user, const char* passwd);
    // One-time-password targets, one per "|"-separated host.
    int set_connection_info(const char* host_port, const char* user, const char* file_name,
                            const char* key, const char* counter, const char* path,
                            bool force_input, bool machine_account);
    // Appends the targets of a connection string; the caller holds the lock.
    int parse_connection_info(const char* uri);
    // The targets as text, valid until the next call; *size gets its length.
    const char* get_connection_info(size_t* size);
    // A copy of the targets, taken under the lock.
    std::vector<ConnectionInfo> get_connection_infos() const;

private:
    std::vector<ConnectionInfo> connection_infos; // [lock] in the order they are tried
    std::string m_connection_string;              // [lock] last get_connection_info text

private:
    friend struct ConsumerConnectionProbe; // test access to the framing state

    struct SecretSpan {
        uint64_t begin;
        uint64_t end;
    };

    int make_room_for_output();
    // Answers a keep-alive, arranges a reconnect or ends the process. 0, the
    // keep-alive write's error, RT_E_NO_CONN (reconnect: the caller drops
    // the session) or RT_E_SHUTDOWN (only when the exit was replaced).
    int perform_line_control(LineAction action, const RT_Message& msg);
    // perform_line_control for what the reader returned, logging a failure.
    int act_on_line_control(const WireItem& item, const RT_Message& msg);
    void trace_input(int nread) const;
    void trace_output(size_t accepted) const;
    std::string masked_output(size_t accepted) const;
    void map_secrets_to_output(size_t wb_offset, size_t len, uint64_t out_pos);
    void clear_framing_buffers();

    int handle_state_wait_tcp_connect(sys_socket_t sock, int events_ready, RT_Message* login_msg,
                                      const std::string& connect_text);
    int handle_state_read(RT_Message* msg, bool* complete, bool from_socket);
    bool error_processing_ready_events(int nready, const sys_poll_sock_t* socks, int64_t now_ms,
                                       bool write_pending, int64_t& last_read_ms);
    int attach_socket(RT_Message* login_msg);
    int fail_attempt(RT_Message* login_msg, int err, const char* text);
    void clear_otp_session();
    // The one-time-password branch of the login step: a stored session, else
    // a new one, then the token login's session form.
    int login_with_otp_session(const RT_Message& init_msg, RT_RequestRep* login_req);
    // The proxy settings, read under their lock, given to client.
    void apply_proxy(HttpClient2& client) const;
    int run_otp_attempts(RT_RequestRep* login_req);
    // Milliseconds left of the current authentication's budget.
    long otp_time_left_ms() const;

    // Owner notes: [thread] communication thread only (or the caller of a
    // synchronous open before the thread exists); [lock] guarded by the
    // connection lock; [fixed] set at construction; [atomic].

    TimerManager m_timers;           // [thread] with [lock]
    int connect_retry_timer_param;   // [fixed] ms between passes over the targets
    int max_idle_time_allowed_param; // [fixed] ms of silence before keep-alives
    int connect_wait_time_param;     // [fixed] ms one attempt may wait
    int m_server_second_ms;          // [fixed] length of a server-given second
    int connect_retry_timer_curr;    // [lock] ms still to wait before the next pass

    WireReader m_reader;     // [lock] input of the session; its inflate state
    DynBuffer write_buff;    // [lock]
    DynBuffer sock_out_buff; // [lock]
    QueuedMsgs_t
        m_decoded; // [lock] messages of one read on their way to the queue; empty between reads

    // One-time-password session values; [lock].
    std::string otp_auth_token;
    std::string otp_zbvsession_id;
    std::string otp_cookie;
    std::string otp_expire_datetime;
    unsigned int otp_expire_timer_id; // [lock]
    int64_t m_otp_deadline_ms = 0;    // [lock] end of the running authentications' budget; 0: none

    // Application and device ids of the one-time-password service.
    Lockable otp_variable_lock{false, false};
    std::string otp_app_id;    // [otp_variable_lock]
    std::string otp_device_id; // [otp_variable_lock]

    // HTTPS proxy of every request of the connection; [proxy_lock], which
    // the application may take while the thread holds the connection lock.
    Lockable proxy_lock{false, false};
    std::string proxy_host;
    std::string proxy_user;
    std::string proxy_password;

    std::shared_ptr<const ConfigFile> m_config; // set by the consumer before open
    RequestQueue requests;                      // its own lock
    MessageQueue m_messages;                    // its own lock
    // Queues one request; its place. REQUIRES: the request queue's lock.
    Place queue_request(const std::shared_ptr<RT_RequestRep>& req, const std::string& service);
    Place place_of(const std::string& service);
    // A message about to be queued: its position among the events.
    EventPos event_position(const RT_Message& msg);
    // The position of the latest event read.
    EventPos current_position();

    // The server's events as read; guarded by the request queue's lock, so
    // that a request's place and its queuing are one step.
    EventPositions m_positions;

    // Made once by the first open, before the thread exists, and closed by
    // the destructor: the application's threads read them without the lock.
    sys_socket_t app_comm_sock;
    sys_socket_t thrd_comm_sock;
    std::atomic<sys_socket_t> m_notify_end{SYS_INVALID_SOCKET}; // [atomic] app_comm_sock once made
    sys_socket_t server_sock; // [lock] -1 without a session and during every wait of an attempt

    NtfyFxn notify_function;         // [lock]
    void* notify_function_closure;   // [lock]
    NtfyFxn thread_create_function;  // [lock]
    NtfyFxn thread_destroy_function; // [lock]

    bool opened;         // [lock] the thread runs and is not yet joined
    sys_thread_t thr_id; // [lock] valid while opened
    bool shutdown;       // [lock] set by close while it stops the thread
    // [atomic] close(true) woke a dispatch that has not emptied its end since.
    std::atomic<bool> m_dispatch_wake_owed{false};
    // [own lock] close aborts it before it takes the connection lock, which
    // the thread holds through the login's HTTPS request.
    HttpAbortSignal m_http_abort;

    DhLoginKeys m_dh_keys; // [lock] IV and AES of the last Diffie-Hellman login

    size_t m_max_unsent = connection_limits().max_unsent_bytes; // [fixed]

    std::atomic<uint64_t> server_bytes_read;    // [atomic] written under [lock]
    uint64_t l_server_bytes_read;               // statistics thread
    std::atomic<uint64_t> server_bytes_written; // [atomic] written under [lock]
    uint64_t l_server_bytes_written;            // statistics thread

    std::atomic<double> m_avg_msg_age_us; // [atomic] application's thread
    std::atomic<uint64_t> m_msg_count;    // [atomic] application's thread

    // Secret byte ranges: in write_buff (offsets) until cut into chunks, then
    // in the output stream (positions counted from the session's first byte).
    std::vector<SecretSpan> m_write_secrets; // [lock]
    std::vector<SecretSpan> m_out_secrets;   // [lock]
    uint64_t m_out_front_pos;                // [lock] stream position of sock_out_buff's first byte

    ExitFxn m_exit_fxn; // [fixed] before open
};

} // namespace ZBV
