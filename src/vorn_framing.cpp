// Chunk and message framing of the server socket, line control and keep-alive.

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/monotonic_clock.h"
#include "vorn/private/rt_msgs.h"
#include "vorn/sys/errno.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"
#include "vorn/private/log_text.h"

namespace ZBV {

namespace {

const size_t kMsgHeader = 4;
const size_t kExtWord = 4;
const size_t kChunkHeader = 2;
const uint16_t kChunkDeflated = 0x800;
const uint16_t kChunkLengthMask = 0x7FF;
// One read takes up to sixteen of the largest chunks: a stream of small
// messages then costs one poll and one read per couple of hundred messages,
// not per dozen, and a turn still ends within a fraction of a millisecond
// of decoding.
const size_t kMaxReadSize = 16 * (kChunkHeader + RT_MAX_CHUNK_PAYLOAD);
const size_t kMaxStringField = 0xFFFF;
// Decoded bytes the chunk layer adds to read_buff at a time, and the output
// of one inflate call: a deflated chunk can stand for a thousand times its
// size, so it is inflated in steps between which messages are decoded.
const size_t kDecodeStep = 64 * 1024;
const size_t kInflateStep = 16 * 1024;

std::string socket_key(sys_socket_t sock) { return std::to_string(sock); }

// True when a read from the server socket ends the caller's work, with what
// the caller returns in *result: 0 for a read that only has to be repeated.
bool read_stops(int e, int* result) {
    if (e == SYS_ERROR_EWOULDBLOCK || e == SYS_ERROR_EINTR) {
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

// Strings behind 16-bit lengths would be cut on the wire; refuse them.
bool request_fits_wire(const RT_RequestRep& req) {
    if (req.service.size() > kMaxStringField || req.options.size() > kMaxStringField ||
        req.auth_token.size() > kMaxStringField)
        return false;
    if (!req.is_extended_req() && req.key.size() > kMaxStringField) return false;
    return req.size() <= RT_MAX_MSG_BODY;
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

size_t max_dump(size_t len) { return std::min<size_t>(len, 1000); }

int zlib_inflate_step(z_stream* strm, DynBuffer& out, size_t max_out, size_t* produced,
                      bool* finished) {
    unsigned char* dest = out.reserve_write(max_out);
    strm->next_out = dest;
    strm->avail_out = static_cast<uInt>(max_out);
    const int r = inflate(strm, Z_SYNC_FLUSH);
    *produced = max_out - strm->avail_out;
    *finished = false;
    if (r != Z_OK) {
        if (r == Z_BUF_ERROR && strm->avail_in == 0 && *produced == 0) {
            *finished = true; // nothing remained to do
            return 0;
        }
        ZLOG_S(VORN_LOG_ERROR, "inflate failed; e: " << r << ", desc: "
                                                    << (strm->msg ? strm->msg : "") << "\n");
        *produced = 0;
        return r;
    }
    out.commit_write(*produced);
    // Output space left over means all input was consumed; a full step may
    // leave more output pending.
    *finished = strm->avail_out != 0 && strm->avail_in == 0;
    return 0;
}

int zlib_inflate(z_stream* strm, const void* data, unsigned size, DynBuffer& out) {
    strm->next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
    strm->avail_in = size;
    const size_t step = std::max<size_t>(static_cast<size_t>(size) * 8, 64);
    for (;;) {
        size_t produced = 0;
        bool finished = false;
        const int r = zlib_inflate_step(strm, out, step, &produced, &finished);
        if (r != 0) return r;
        if (finished) return 0;
    }
}

// ---------------------------------------------------------------- writing

int ConsumerConnection::deserialize_to_buffer(const RT_RequestRep& req) {
    const bool extended = req.is_extended_req();
    const size_t header = extended ? kMsgHeader + kExtWord : kMsgHeader;
    if (!request_fits_wire(req)) {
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

int ConsumerConnection::write_all_requests() {
    RequestList_t local;
    VORN_LOCK_REGION(requests) { local.swap(requests.list); }
    if (local.empty()) return 0;
    int appended = 0;
    while (!local.empty()) {
        const std::shared_ptr<RT_RequestRep> req = std::move(local.front());
        local.pop_front();
        const int r = deserialize_to_buffer(*req);
        if (r != 0) {
            disconnect_on_error(r, "Error deserializing requests");
            return -1;
        }
        ++appended;
    }
    const int r = write_socket();
    if (r != 0) {
        disconnect_on_error(r, "Error during write");
        return -1;
    }
    return appended;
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
        if (b < e) m_out_secrets.push_back(SecretSpan{out_pos + (b - wb_offset),
                                                      out_pos + (e - wb_offset)});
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
        ZLOG_S(VORN_LOG_ERROR, "RT: Write to Server e:" << e << " (" << sock_out_buff.size()
                                                        << " bytes unsent)\n");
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
                               << hex_dump(masked_output(accepted).data(), accepted, 0,
                                           0xFFFFFFFFu)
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
        m_out_secrets.erase(std::remove_if(m_out_secrets.begin(), m_out_secrets.end(),
                                           [this](const SecretSpan& s) {
                                               return s.end <= m_out_front_pos;
                                           }),
                            m_out_secrets.end());
    }
    return 0;
}

// ---------------------------------------------------------------- reading

void ConsumerConnection::trace_input(int nread) const {
    ZLOG_DEBUG_KEY_S(DEB_SOCKET_IN, socket_key(server_sock),
                     "read: " << nread << " data: "
                              << hex_dump(sock_in_buff.data(), max_dump(sock_in_buff.size()), 0,
                                          0xFFFFFFFFu)
                              << "\n");
}

int ConsumerConnection::read_socket() {
    if (server_sock == SYS_INVALID_SOCKET) return SYS_ERROR_EBADF;
    unsigned char* dest = sock_in_buff.reserve_write(kMaxReadSize);
    int nread = 0;
    const int e = sys_read(server_sock, dest, static_cast<int>(kMaxReadSize), &nread);
    if (e != 0) return e;
    sock_in_buff.commit_write(static_cast<size_t>(nread));
    server_bytes_read.fetch_add(static_cast<uint64_t>(nread), std::memory_order_relaxed);
    trace_input(nread);
    return 0;
}

int ConsumerConnection::feed_input(const void* data, size_t size) {
    sock_in_buff.append(data, size);
    return 0;
}

bool ConsumerConnection::whole_chunk_buffered() const {
    if (sock_in_buff.size() < kChunkHeader) return false;
    const size_t len = getuint16be(sock_in_buff.data()) & kChunkLengthMask;
    return sock_in_buff.size() - kChunkHeader >= len;
}

// Inflates the front chunk's payload from where the last step left it, in
// steps, until it is done or about budget bytes came out.
int ConsumerConnection::inflate_front_chunk(const unsigned char* payload, size_t len,
                                            size_t budget, size_t* produced, bool* done) {
    *produced = 0;
    *done = false;
    if (!m_inflate_ready) {
        ZLOG_S(VORN_LOG_ERROR, "inflate failed; e: " << Z_STREAM_ERROR << ", desc: \n");
        return Z_STREAM_ERROR;
    }
    while (!*done && *produced < budget) {
        z_strm.next_in = const_cast<Bytef*>(payload + m_inflate_used);
        z_strm.avail_in = static_cast<uInt>(len - m_inflate_used);
        size_t got = 0;
        const int r = zlib_inflate_step(&z_strm, read_buff, kInflateStep, &got, done);
        m_inflate_used = len - z_strm.avail_in;
        if (r != Z_OK) return r;
        *produced += got;
    }
    if (*done) m_inflate_used = 0;
    return 0;
}

// Moves whole chunks from sock_in_buff into read_buff until about budget
// bytes came out or no whole chunk is left. 0 or the zlib result.
int ConsumerConnection::undo_chunks(size_t budget) {
    size_t pos = 0;
    size_t produced = 0;
    int result = 0;
    while (produced < budget && sock_in_buff.size() - pos >= kChunkHeader) {
        const uint16_t header = getuint16be(sock_in_buff.data() + pos);
        const size_t len = header & kChunkLengthMask; // bits 12..15 are ignored
        if (sock_in_buff.size() - pos - kChunkHeader < len) break; // wait for the rest
        const unsigned char* payload = sock_in_buff.data() + pos + kChunkHeader;
        if (header & kChunkDeflated) {
            size_t got = 0;
            bool done = false;
            const int r = inflate_front_chunk(payload, len, budget - produced, &got, &done);
            if (r != Z_OK) {
                ZLOG_S(VORN_LOG_ERROR, "zlib_inflate failed; e: " << r << "\n");
                result = r;
                break;
            }
            produced += got;
            if (!done) break; // the chunk stays in front for the next step
        } else {
            read_buff.append(payload, len);
            produced += len;
        }
        pos += kChunkHeader + len;
    }
    sock_in_buff.erase(pos);
    return result;
}

void ConsumerConnection::log_bad_message(const char* prefix, int err, const unsigned char* body,
                                         size_t n) const {
    ZLOG_S(VORN_LOG_ERROR, prefix << err << " Sz: " << n << " Msg->"
                                  << hex_dump(body, max_dump(n), 0, 0xFFFFFFFFu) << "\n");
}

int ConsumerConnection::read_messages() {
    // At the bound, what the server sends waits in the socket.
    if (m_messages.at_bound()) return 0;
    int stop = 0;
    if (read_stops(read_socket(), &stop)) return stop;
    return decode_messages();
}

int ConsumerConnection::decode_messages() {
    for (;;) {
        const int r = decode_buffered_messages();
        if (r != 0 || m_messages.at_bound() || !whole_chunk_buffered()) return r;
        const int z = undo_chunks(kDecodeStep);
        if (z != 0) return z;
    }
}

int ConsumerConnection::decode_buffered_messages() {
    size_t pos = 0;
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
    while (read_buff.size() - pos >= kMsgHeader && !m_messages.at_bound_with(batch_bytes)) {
        const unsigned char* head = read_buff.data() + pos;
        const unsigned char type = head[0];
        const size_t n = getuint32be(head) & 0xFFFFFF;
        // An extended request carries one more word between header and body.
        const size_t header = type == RT_REQ_EXT_MSG ? kMsgHeader + kExtWord : kMsgHeader;
        if (read_buff.size() - pos - kMsgHeader < n + (header - kMsgHeader)) break;
        const unsigned char* body = head + header;
        if (type == RT_RESP_MSG) {
            std::unique_ptr<RT_Message> msg(new RT_Message());
            const rt_errno r = msg->deserialize(body, static_cast<unsigned int>(n));
            if (r != RT_NO_ERROR) {
                log_bad_message("RT: Msg Deserialization e:", r, body, n);
                result = RT_E_PROTOCOL;
                break;
            }
            if (!stamped) {
                arrival = monotonic_stamp();
                stamped = true;
            }
            // Built in place: no temporary to hand over and clear.
            // A decoded message's wire size is the body it came from.
            batch_bytes += MessageQueue::footprint_of_size(n);
            decoded.emplace_back(msg.get(), arrival);
            msg.release();
            ++count;
        } else if (type == RT_CTRL_MSG) {
            push_decoded();
            RT_Message ctrl;
            const rt_errno r = ctrl.deserialize(body, static_cast<unsigned int>(n));
            if (r != RT_NO_ERROR) {
                log_bad_message("RT: Msg Deserialization e:", r, body, n);
                return RT_E_PROTOCOL;
            }
            const int lc = handle_line_ctrl_msg(ctrl);
            if (lc != 0) {
                log_bad_message("RT: Handle Line Ctrl Msg e:", lc, body, n);
                return lc;
            }
        } else {
            ZLOG_S(VORN_LOG_WARN,
                   "RT: Bad Protocol; Dropping Msg. mtype: " << outside_text(reinterpret_cast<const char*>(&type), 1) << "\n");
            ZLOG_DEBUG_S(DEB_MSG_IN, "Bad Msg->" << hex_dump(body, max_dump(n), 0, 0xFFFFFFFFu)
                                                 << "\n");
        }
        pos += header + n;
    }
    push_decoded();
    read_buff.erase(pos);
    return result;
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    int stop = 0;
    if (read_stops(read_socket(), &stop)) return stop;
    return decode_single_message(msg, complete);
}

bool ConsumerConnection::whole_message_buffered() const {
    if (read_buff.size() < kMsgHeader) return false;
    const size_t n = getuint32be(read_buff.data()) & 0xFFFFFF;
    return read_buff.size() - kMsgHeader >= n;
}

bool ConsumerConnection::has_buffered_message() const {
    return whole_message_buffered() || whole_chunk_buffered();
}

int ConsumerConnection::decode_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    while (!whole_message_buffered() && whole_chunk_buffered()) {
        const int z = undo_chunks(kDecodeStep);
        if (z != 0) return z;
    }
    if (read_buff.size() < kMsgHeader) return 0;
    const unsigned char type = read_buff[0];
    if (type != RT_RESP_MSG && type != RT_CTRL_MSG) {
        ZLOG_S(VORN_LOG_ERROR, "RT: Bad Protocol, Closing connection.  Msg type: "
                                   << outside_text(reinterpret_cast<const char*>(&type), 1) << "\n");
        return RT_E_PROTOCOL;
    }
    const size_t n = getuint32be(read_buff.data()) & 0xFFFFFF;
    if (read_buff.size() - kMsgHeader < n) return 0;
    const unsigned char* body = read_buff.data() + kMsgHeader;
    const rt_errno r = msg->deserialize(body, static_cast<unsigned int>(n));
    if (r != RT_NO_ERROR) {
        log_bad_message("RT: Msg Deserialization e:", r, body, n);
        return RT_E_PROTOCOL;
    }
    if (type == RT_RESP_MSG) {
        read_buff.erase(kMsgHeader + n);
        *complete = true;
        return 0;
    }
    const int lc = handle_line_ctrl_msg(*msg);
    if (lc != 0) log_bad_message("RT: Handle Line Ctrl Msg e:", lc, body, n);
    read_buff.erase(kMsgHeader + n);
    return lc;
}

int ConsumerConnection::handle_line_ctrl_msg(const RT_Message& msg) {
    int klen = 0;
    const char* key = msg.get_key(&klen);
    if (!key) key = "";
    const size_t len = klen > 0 ? static_cast<size_t>(klen) : 0;
    // A key matches a keyword when it equals the keyword's first bytes.
    const auto matches = [&](const char* keyword) { return std::strncmp(key, keyword, len) == 0; };

    if (matches("KA_REQ")) {
        ZLOG_DEBUG_S(DEB_TRACE, "Received a Keepalive request:" << outside_text(to_string(msg)) << "\n");
        const int e = write_keepalive_response(msg);
        if (e != 0) ZLOG_S(VORN_LOG_ERROR, "CC: Writing keepalive response; err:" << e << "\n");
        return e;
    }
    if (matches("KA_RESP")) {
        ZLOG_DEBUG_S(DEB_TRACE, "Received a Keepalive response:" << outside_text(to_string(msg)) << "\n");
        return 0;
    }
    if (matches("RECONNECT")) {
        ZLOG_INFO_S("Received a Reconnect request\n");
        ZLOG_DEBUG_S(DEB_TRACE, "Received a Reconnect request:" << outside_text(to_string(msg)) << "\n");
        post_control_msg(make_control_msg("RECONNECTING", RT_NO_ERROR, "Reconnecting to server"));
        // The code is in seconds; a negative one waits until woken.
        connect_retry_timer_curr = static_cast<int>(msg.get_error()) * m_server_second_ms;
        return RT_E_NO_CONN;
    }
    if (matches("KILL")) {
        ZLOG_S(VORN_LOG_ERROR, "Received a KILL message\n");
        if (msg.get_error() != RT_NO_ERROR)
            ZLOG_S(VORN_LOG_ERROR, "KILL reason: " << outside_text(msg.get_error_description()) << "; err: "
                                                   << static_cast<int>(msg.get_error()) << "\n");
        ZLOG_S(VORN_LOG_ERROR, "Exiting\n");
        m_exit_fxn(0);
        return RT_E_SHUTDOWN; // only when a test replaced the exit
    }
    ZLOG_S(VORN_LOG_WARN,
           "Unknown control message type: " << outside_text(key, len) << "; Ignoring.\n");
    return 0;
}

} // namespace ZBV
