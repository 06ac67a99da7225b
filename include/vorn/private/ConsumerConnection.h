#pragma once
// One consumer's session with the market-data servers: the request and
// message queues with their wake-up pair, and the chunk/message framing of
// the server socket with line control and keep-alive.
//
// Framing operations run on the thread that holds the connection lock.

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vorn/DynBuffer.h"
#include "vorn/TimerManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/private/RequestQueue.h"
#include "vorn/sys/networking.h"
#include "vorn/sys/time.h"

namespace ZBV {

class ConfigFile;
class RT_Message;

// Wake-up primitives of the socket pair.
// Writes the one byte value into sock; a failure is logged, not returned.
void send_notify(sys_socket_t sock, unsigned char value);
// Reads sock empty; returns (sum of the byte values, number of bytes).
std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock);

// Inflates one deflated chunk payload, appending the output to out.
// 0 or the zlib result.
int zlib_inflate(z_stream* strm, const void* data, unsigned size, DynBuffer& out);
// Length of the hex dumps in error lines: min(len, 1000).
size_t max_dump(size_t len);

// Largest chunk payload and message body that the wire can describe.
const size_t RT_MAX_CHUNK_PAYLOAD = 2047;
const size_t RT_MAX_MSG_BODY = 0xFFFFFF;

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

    ConsumerConnection();
    ~ConsumerConnection();
    ConsumerConnection(const ConsumerConnection&) = delete;
    ConsumerConnection& operator=(const ConsumerConnection&) = delete;

    int open(bool async, RT_Message* login_msg);
    int close(bool wakeup_dispatch);
    const char* get_connected_host();

    // ---- request queue (application side)
    void add_request(const RT_RequestRep* req);
    void add_request(const std::shared_ptr<RT_RequestRep>& req);
    void add_requests(std::list<std::shared_ptr<RT_RequestRep>>& reqs);
    void add_cancel(int tag);

    // ---- message queue (application side)
    void get_messages(QueuedMsgs_t& out);
    size_t get_num_messages() const { return m_messages.size(); }
    double avg_msg_age() const { return m_avg_msg_age_us.load(std::memory_order_relaxed); }
    uint64_t msg_count() const { return m_msg_count.load(std::memory_order_relaxed); }
    void clear_queue() { m_messages.clear(); }

    void set_config(std::shared_ptr<const ConfigFile> config);
    std::shared_ptr<const ConfigFile> get_config() const { return m_config; }

    // ---- wake-ups
    sys_socket_t getFD() const;
    void drain_notify();
    NtfyFxn set_notify_function(NtfyFxn notify, void* closure, NtfyFxn thread_create,
                                NtfyFxn thread_destroy, void** old_closure);
    // Creates the wake-up pair once (non-blocking ends); 0 or the error.
    int create_comm_pair();
    sys_socket_t get_thread_comm_sock() const { return thrd_comm_sock; }

    // ---- control messages (communication thread)
    static RT_Message* make_control_msg(const char* key, rt_errno err, const char* text);
    void post_control_msg(RT_Message* msg);
    void push_messages_and_notify(QueuedMsgs_t& msgs, size_t n);

    // ---- writing (holder of the connection lock)
    int deserialize_to_buffer(const RT_RequestRep& req);
    int write_request(const RT_RequestRep& req);
    int write_all_requests();
    int write_control(const RT_Message& msg);
    int write_keepalive_request();
    int write_keepalive_response(const RT_Message& ka_req);
    int write_socket();
    int flush_socket();
    // Marks len bytes of write_buff, from offset, as secret: the output
    // socket trace shows them as '*'. Login requests mark their token itself.
    void mask_in_trace(size_t offset, size_t len);

    // ---- reading (holder of the connection lock)
    int read_socket();
    int read_messages();
    int read_single_message(RT_Message* msg, bool* complete);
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
    void set_exit_function(ExitFxn fxn) { m_exit_fxn = fxn; }

    // ---- statistics
    void on_clear_stats(sys_time_t now);
    void on_print_stats(std::ostream& os, sys_time_t now, int delta);
    uint64_t get_bytes_read_count() const {
        return server_bytes_read.load(std::memory_order_relaxed);
    }

    // The current target; its user and host name the keep-alive request and
    // the statistics line.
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
    std::vector<ConnectionInfo> connection_infos; // in the order they are tried
    std::string m_connection_string;              // last get_connection_info text

private:
    friend struct ConsumerConnectionProbe; // test access to the framing state

    struct SecretSpan {
        uint64_t begin;
        uint64_t end;
    };

    int decode_messages();
    void trace_input(int nread) const;
    void trace_output(size_t accepted) const;
    std::string masked_output(size_t accepted) const;
    void map_secrets_to_output(size_t wb_offset, size_t len, uint64_t out_pos);
    void clear_framing_buffers();
    void log_bad_message(const char* prefix, int err, const unsigned char* body, size_t n) const;

    TimerManager m_timers;
    int connect_retry_timer_param;
    int max_idle_time_allowed_param;
    int connect_wait_time_param;
    int connect_retry_timer_curr;

    DynBuffer read_buff;
    DynBuffer sock_in_buff;
    DynBuffer write_buff;
    DynBuffer sock_out_buff;

    std::shared_ptr<const ConfigFile> m_config;
    RequestQueue requests;
    MessageQueue m_messages;

    sys_socket_t app_comm_sock;
    sys_socket_t thrd_comm_sock;
    sys_socket_t server_sock;

    NtfyFxn notify_function;
    void* notify_function_closure;
    NtfyFxn thread_create_function;
    NtfyFxn thread_destroy_function;

    bool opened;
    bool shutdown;

    z_stream z_strm;
    bool m_inflate_ready;

    std::atomic<uint64_t> server_bytes_read;
    uint64_t l_server_bytes_read;
    std::atomic<uint64_t> server_bytes_written;
    uint64_t l_server_bytes_written;

    std::atomic<double> m_avg_msg_age_us;
    std::atomic<uint64_t> m_msg_count;

    // Secret byte ranges: in write_buff (offsets) until cut into chunks, then
    // in the output stream (positions counted from the session's first byte).
    std::vector<SecretSpan> m_write_secrets;
    std::vector<SecretSpan> m_out_secrets;
    uint64_t m_out_front_pos; // stream position of sock_out_buff's first byte

    ExitFxn m_exit_fxn;
};

} // namespace ZBV
