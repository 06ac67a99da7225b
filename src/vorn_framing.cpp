// The server socket's framing: requests and control messages cut into chunks
// and written; bytes read into the WireReader, whose messages go to the
// message queue and whose line-control actions are performed here
// (keep-alive answers, reconnect, process end). Runs under the connection lock.

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/log_text.h"
#include "vorn/private/monotonic_clock.h"
#include "vorn/private/rt_msgs.h"
#include "vorn/sys/errno.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

const size_t kMsgHeader = 4;
const size_t kExtWord = 4;
const size_t kChunkHeader = 2;
// One read takes up to sixteen of the largest chunks: a stream of small
// messages then costs one poll and one read per couple of hundred messages,
// not per dozen, and a turn still ends within a fraction of a millisecond
// of decoding.
const size_t kMaxReadSize = 16 * (kChunkHeader + RT_MAX_CHUNK_PAYLOAD);

std::string socket_key(sys_socket_t sock) {
    return std::to_string(sock);
}

// True when a read from the server socket ends the caller's work, with what
// the caller returns in *result: 0 for a read that only has to be repeated.
bool read_stops(int e, int* result) {
    if (e == SYS_ERROR_EWOULDBLOCK || e == SYS_ERROR_EINTR) {
        // Not a note to self: the text is fixed, operators search for it.
        ZLOG_S(VORN_LOG_ERROR, "TODO: REMOVE RECEIVED UNEXPECTED ERR:" << e << "\n");
        *result = 0;
        return true;
    }
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Read Server e:" << e << "\n");
        *result = e;
        return true;
    }
    return false;
}

struct PrintRequest {
    const RT_RequestRep& rep;
};

std::ostream& operator<<(std::ostream& os, const PrintRequest& p) {
    RT_Request copy;
    *copy.get_rep() = p.rep; // printing hides a login token
    return os << copy;
}

} // namespace

// ---------------------------------------------------------------- writing

int ConsumerConnection::deserialize_to_buffer(const RT_RequestRep& req) {
    const bool extended = req.is_extended_req();
    const size_t header = extended ? kMsgHeader + kExtWord : kMsgHeader;
    if (!req.fits_frame()) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Serializing req: " << PrintRequest{req} << "\n");
        return RT_E_LIMIT;
    }
    const size_t body = req.size();
    const size_t start = write_buff.size();
    unsigned char* p = write_buff.reserve_write(header + body);
    unsigned int written = 0;
    const int r = req.serialize(p + header, &written);
    if (r != 0 || written != body) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Serializing req: " << PrintRequest{req} << "\n");
        return r != 0 ? r : RT_E_PROTOCOL;
    }
    setint32be(p, static_cast<int32_t>(written));
    if (extended) setint32be(p + kMsgHeader, 1);
    p[0] = static_cast<unsigned char>(extended ? RT_REQ_EXT_MSG : RT_REQ_MSG);
    write_buff.commit_write(header + written);
    // The token travels last in the body; keep it out of the socket trace.
    if (req.type == RT_Request::REQUEST_TYPE_LOGIN && !req.auth_token.empty())
        mask_in_trace(start + header + written - req.auth_token.size(), req.auth_token.size());
    return 0;
}

int ConsumerConnection::write_request(const RT_RequestRep& req) {
    const int r = deserialize_to_buffer(req);
    if (r != 0) return r;
    return write_socket();
}

int ConsumerConnection::write_all_requests(size_t* sent) {
    if (sent) *sent = 0;
    RequestList_t local;
    VORN_LOCK_REGION(requests) {
        local.swap(requests.list);
    }
    if (local.empty()) return 0;
    size_t appended = 0;
    while (!local.empty()) {
        const std::shared_ptr<RT_RequestRep> req = std::move(local.front());
        local.pop_front();
        const int r = deserialize_to_buffer(*req);
        if (r != 0) {
            disconnect_on_error(r, "Error deserializing requests");
            return r;
        }
        ++appended;
    }
    const int r = write_socket();
    if (r != 0) {
        disconnect_on_error(r, "Error during write");
        return r;
    }
    if (sent) *sent = appended;
    return 0;
}

int ConsumerConnection::write_control(const RT_Message& msg) {
    const size_t body = msg.size();
    if (body > RT_MAX_MSG_BODY) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Serializing msg: " << msg << "\n");
        return RT_E_LIMIT;
    }
    unsigned char* p = write_buff.reserve_write(kMsgHeader + body);
    unsigned int written = 0;
    const rt_errno r = msg.serialize(p + kMsgHeader, &written);
    if (r != RT_NO_ERROR || written != body) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Serializing msg: " << msg << "\n");
        return r != RT_NO_ERROR ? r : RT_E_PROTOCOL;
    }
    setint32be(p, static_cast<int32_t>(written));
    p[0] = static_cast<unsigned char>(RT_CTRL_MSG);
    write_buff.commit_write(kMsgHeader + written);
    return write_socket();
}

int ConsumerConnection::write_keepalive_request() {
    RT_Message ka;
    ka.set_tag(0);
    ka.set_key("KA_REQ");
    const std::string who = current_connection.user + ":" + current_connection.host;
    ka.set_permissions(who.data(), static_cast<int>(who.size()));
    return write_control(ka);
}

int ConsumerConnection::write_keepalive_response(const RT_Message& ka_req) {
    RT_Message ka;
    ka.set_tag(0);
    ka.set_key("KA_RESP");
    int size = 0;
    const char* perms = ka_req.get_permissions(&size);
    ka.set_permissions(perms, size);
    return write_control(ka);
}

void ConsumerConnection::mask_in_trace(size_t offset, size_t len) {
    if (len == 0) return;
    m_write_secrets.push_back(SecretSpan{offset, offset + len});
}

void ConsumerConnection::map_secrets_to_output(size_t wb_offset, size_t len, uint64_t out_pos) {
    for (const SecretSpan& s : m_write_secrets) {
        const uint64_t b = std::max<uint64_t>(s.begin, wb_offset);
        const uint64_t e = std::min<uint64_t>(s.end, wb_offset + len);
        if (b < e)
            m_out_secrets.push_back(
                SecretSpan{out_pos + (b - wb_offset), out_pos + (e - wb_offset)});
    }
}

int ConsumerConnection::write_socket() {
    const int e = make_room_for_output();
    if (e != 0) return e;
    cut_chunks();
    return flush_socket();
}

// What write_buff becomes in chunks must fit beside what is unsent. The
// socket may take some first; a peer that leaves the rest unread past the
// bound is gone (keep-alive answers alone would grow the buffer without end).
// On failure write_buff is dropped.
int ConsumerConnection::make_room_for_output() {
    const size_t total = write_buff.size();
    const size_t chunks = (total + RT_MAX_CHUNK_PAYLOAD - 1) / RT_MAX_CHUNK_PAYLOAD;
    const size_t framed = total + chunks * kChunkHeader;
    if (sock_out_buff.size() + framed <= m_max_unsent) return 0;
    int e = flush_socket();
    if (e == 0 && sock_out_buff.size() + framed > m_max_unsent) {
        e = RT_E_LIMIT;
        ZLOG_S(VORN_LOG_ERROR,
               "RT: Write to Server e:" << e << " (" << sock_out_buff.size() << " bytes unsent)\n");
    }
    if (e != 0) {
        write_buff.clear();
        m_write_secrets.clear();
    }
    return e;
}

void ConsumerConnection::cut_chunks() {
    const size_t total = write_buff.size();
    size_t offset = 0;
    while (offset < total) {
        const size_t len = std::min(total - offset, RT_MAX_CHUNK_PAYLOAD);
        const uint64_t payload_pos = m_out_front_pos + sock_out_buff.size() + kChunkHeader;
        unsigned char header[kChunkHeader];
        setint16be(header, static_cast<int16_t>(len));
        sock_out_buff.append(header, sizeof header);
        sock_out_buff.append(write_buff.data() + offset, len);
        if (!m_write_secrets.empty()) map_secrets_to_output(offset, len, payload_pos);
        offset += len;
    }
    write_buff.clear();
    m_write_secrets.clear();
}

std::string ConsumerConnection::masked_output(size_t accepted) const {
    std::string bytes(reinterpret_cast<const char*>(sock_out_buff.data()), accepted);
    for (const SecretSpan& s : m_out_secrets) {
        const uint64_t b = std::max(s.begin, m_out_front_pos);
        const uint64_t e = std::min(s.end, m_out_front_pos + accepted);
        for (uint64_t i = b; i < e; ++i) bytes[static_cast<size_t>(i - m_out_front_pos)] = '*';
    }
    return bytes;
}

void ConsumerConnection::trace_output(size_t accepted) const {
    ZLOG_DEBUG_KEY_S(DEB_SOCKET_OUT, socket_key(server_sock),
                     "wrote: " << accepted << " data: "
                               << hex_dump(masked_output(accepted).data(), accepted, 0, 0xFFFFFFFFu)
                               << " bytes left: " << (sock_out_buff.size() - accepted) << "\n");
}

int ConsumerConnection::flush_socket() {
    if (sock_out_buff.empty()) return 0;
    if (server_sock == SYS_INVALID_SOCKET) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Write to Server e:" << SYS_ERROR_EBADF << "\n");
        return SYS_ERROR_EBADF;
    }
    int accepted = 0;
    // Sent without SIGPIPE: a server that closes must not end the process.
    const int e = sys_write_socket_complete(server_sock, sock_out_buff.data(),
                                            static_cast<int>(sock_out_buff.size()), &accepted);
    if (e != 0 && e != SYS_ERROR_EWOULDBLOCK) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Write to Server e:" << e << "\n");
        return e;
    }
    if (accepted > 0) {
        const size_t n = static_cast<size_t>(accepted);
        trace_output(n);
        sock_out_buff.erase(n);
        m_out_front_pos += n;
        server_bytes_written.fetch_add(n, std::memory_order_relaxed);
        m_out_secrets.erase(
            std::remove_if(m_out_secrets.begin(), m_out_secrets.end(),
                           [this](const SecretSpan& s) { return s.end <= m_out_front_pos; }),
            m_out_secrets.end());
    }
    return 0;
}

// ---------------------------------------------------------------- reading

void ConsumerConnection::trace_input(int nread) const {
    const DynBuffer& raw = m_reader.raw_input();
    ZLOG_DEBUG_KEY_S(
        DEB_SOCKET_IN, socket_key(server_sock),
        "read: " << nread << " data: " << outside_dump(raw.data(), raw.size()) << "\n");
}

int ConsumerConnection::read_socket() {
    if (server_sock == SYS_INVALID_SOCKET) return SYS_ERROR_EBADF;
    unsigned char* dest = m_reader.input_space(kMaxReadSize);
    int nread = 0;
    const int e = sys_read(server_sock, dest, static_cast<int>(kMaxReadSize), &nread);
    if (e != 0) return e;
    m_reader.commit_input(static_cast<size_t>(nread));
    server_bytes_read.fetch_add(static_cast<uint64_t>(nread), std::memory_order_relaxed);
    trace_input(nread);
    return 0;
}

int ConsumerConnection::feed_input(const void* data, size_t size) {
    m_reader.feed(data, size);
    return 0;
}

int ConsumerConnection::read_messages() {
    // At the bound, what the server sends waits in the socket.
    if (m_messages.at_bound()) return 0;
    int stop = 0;
    if (read_stops(read_socket(), &stop)) return stop;
    return decode_messages();
}

int ConsumerConnection::decode_messages() {
    int result = 0;
    // One reading of the monotonic clock stamps every message of this read.
    clock_type arrival;
    bool stamped = false;
    // The read's messages go into the queue together, under one lock; a
    // control message or an error first pushes those decoded before it.
    // Wake-ups as if each had been pushed on its own with nothing taken in
    // between: only the first can make the queue non-empty, so the byte
    // counts one. The batch counts toward the queue's byte bound. Its block
    // is the connection's, reused from read to read.
    QueuedMsgs_t& decoded = m_decoded;
    size_t count = 0;
    size_t batch_bytes = 0;
    auto push_decoded = [&] {
        if (count == 0) return;
        const bool woke = m_messages.push_all(decoded, count, batch_bytes) == count;
        count = 0;
        batch_bytes = 0;
        if (!woke) return;
        send_notify(thrd_comm_sock, 1);
        if (notify_function) notify_function(notify_function_closure);
    };
    // Data carry the position of the latest event read before them: a loss
    // read after a stream's message may have ended that stream already.
    EventPos at = current_position();
    WireItem item;
    while (!m_messages.at_bound_with(batch_bytes)) {
        result = m_reader.next(&item, WireReader::SKIP_UNKNOWN);
        if (result != 0 || item.kind == WireItem::NEED_MORE) break;
        if (item.kind == WireItem::MESSAGE) {
            if (!stamped) {
                arrival = monotonic_stamp();
                stamped = true;
            }
            // Built in place: no temporary to hand over and clear.
            batch_bytes += MessageQueue::footprint(item.message.get());
            if (item.message->get_tag() == 0) at = event_position(*item.message);
            decoded.emplace_back(item.message.get(), arrival, at);
            item.message.release();
            ++count;
            continue;
        }
        push_decoded();
        const int lc = act_on_line_control(item, *item.message);
        if (lc != 0) return lc;
    }
    push_decoded();
    return result;
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    int stop = 0;
    if (read_stops(read_socket(), &stop)) return stop;
    return decode_single_message(msg, complete);
}

int ConsumerConnection::decode_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    WireItem item;
    const int r = m_reader.next(&item, WireReader::REJECT_UNKNOWN, msg);
    if (r != 0) return r;
    if (item.kind == WireItem::MESSAGE) {
        *complete = true;
        return 0;
    }
    if (item.kind == WireItem::LINE_CONTROL) return act_on_line_control(item, *msg);
    return 0;
}

// ---------------------------------------------------------------- line control

int ConsumerConnection::handle_line_ctrl_msg(const RT_Message& msg) {
    return perform_line_control(line_control_action(msg), msg);
}

int ConsumerConnection::act_on_line_control(const WireItem& item, const RT_Message& msg) {
    const int lc = perform_line_control(item.action, msg);
    if (lc != 0) log_bad_message("RT: Handle Line Ctrl Msg e:", lc, item.body, item.size);
    return lc;
}

int ConsumerConnection::perform_line_control(LineAction action, const RT_Message& msg) {
    switch (action) {
    case LineAction::NONE:
        return 0;
    case LineAction::ANSWER_KEEPALIVE: {
        const int e = write_keepalive_response(msg);
        if (e != 0) ZLOG_S(VORN_LOG_ERROR, "CC: Writing keepalive response; err:" << e << "\n");
        return e;
    }
    case LineAction::RECONNECT: {
        post_control_msg(make_control_msg("RECONNECTING", RT_NO_ERROR, "Reconnecting to server"));
        // The code is in seconds (16 bits on the wire). A negative one would
        // wait for a wake-up that nothing sends once the loss is dispatched:
        // it gets the usual pause of a lost session.
        const int seconds = static_cast<int>(msg.get_error());
        connect_retry_timer_curr =
            seconds < 0 ? connect_retry_timer_param : seconds * m_server_second_ms;
        return RT_E_NO_CONN;
    }
    case LineAction::END_PROCESS:
        ZLOG_S(VORN_LOG_ERROR, "Exiting\n");
        m_exit_fxn(0);
        return RT_E_SHUTDOWN; // only when a test replaced the exit
    }
    return 0;
}

} // namespace ZBV
