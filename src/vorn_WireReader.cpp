// The read side of the server wire: chunk layer, inflate, message layer and
// the meaning of line-control keys. No socket, no queue: the connection
// (vorn_framing.cpp) feeds the bytes and performs the actions, under its lock.

#include "vorn/private/WireReader.h"

#include <algorithm>
#include <cstring>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/log_text.h"
#include "vorn/private/rt_msgs.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

const size_t kBufferRoom = 512;
const size_t kMsgHeader = 4;
const size_t kExtWord = 4;
const size_t kChunkHeader = 2;
const uint16_t kChunkDeflated = 0x800;
const uint16_t kChunkLengthMask = 0x7FF;
// Decoded bytes the chunk layer adds at a time, and the output of one
// inflate call: a deflated chunk can stand for a thousand times its size, so
// it is inflated in steps between which messages are decoded.
const size_t kDecodeStep = 64 * 1024;
const size_t kInflateStep = 16 * 1024;

// An extended request carries one more word between header and body.
size_t header_size(unsigned char type) {
    return type == RT_REQ_EXT_MSG ? kMsgHeader + kExtWord : kMsgHeader;
}

bool accepted_type(unsigned char type) {
    return type == RT_RESP_MSG || type == RT_CTRL_MSG;
}

} // namespace

size_t max_dump(size_t len) {
    return std::min<size_t>(len, 1000);
}

void log_bad_message(const char* prefix, int err, const unsigned char* body, size_t n) {
    ZLOG_SITE_S(VORN_LOG_ERROR, prefix << err << " Sz: " << n << " Msg->"
                                       << hex_dump(body, max_dump(n), 0, 0xFFFFFFFFu) << "\n");
}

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
        ZLOG_S(VORN_LOG_ERROR,
               "inflate failed; e: " << r << ", desc: " << (strm->msg ? strm->msg : "") << "\n");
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

LineAction line_control_action(const RT_Message& msg) {
    int klen = 0;
    const char* key = msg.get_key(&klen);
    if (!key) key = "";
    const size_t len = klen > 0 ? static_cast<size_t>(klen) : 0;
    // A key matches a keyword when it equals the keyword's first bytes.
    const auto matches = [&](const char* keyword) { return std::strncmp(key, keyword, len) == 0; };

    if (matches("KA_REQ")) {
        ZLOG_DEBUG_S(DEB_TRACE,
                     "Received a Keepalive request:" << outside_text(to_string(msg)) << "\n");
        return LineAction::ANSWER_KEEPALIVE;
    }
    if (matches("KA_RESP")) {
        ZLOG_DEBUG_S(DEB_TRACE,
                     "Received a Keepalive response:" << outside_text(to_string(msg)) << "\n");
        return LineAction::NONE;
    }
    if (matches("RECONNECT")) {
        ZLOG_SITE_INFO_S("Received a Reconnect request\n");
        ZLOG_DEBUG_S(DEB_TRACE,
                     "Received a Reconnect request:" << outside_text(to_string(msg)) << "\n");
        return LineAction::RECONNECT;
    }
    if (matches("KILL")) {
        ZLOG_S(VORN_LOG_ERROR, "Received a KILL message\n");
        if (msg.get_error() != RT_NO_ERROR)
            ZLOG_S(VORN_LOG_ERROR, "KILL reason: " << outside_text(msg.get_error_description())
                                                   << "; err: " << static_cast<int>(msg.get_error())
                                                   << "\n");
        return LineAction::END_PROCESS;
    }
    ZLOG_SITE_S(VORN_LOG_WARN,
                "Unknown control message type: " << outside_text(key, len) << "; Ignoring.\n");
    return LineAction::NONE;
}

// ---------------------------------------------------------------- the reader

WireReader::WireReader() : m_raw(kBufferRoom), m_decoded(kBufferRoom), m_z() {}

WireReader::~WireReader() {
    end_inflate();
}

int WireReader::restart_inflate() {
    end_inflate();
    m_inflate_used = 0;
    m_z = z_stream();
    m_z.zalloc = Z_NULL;
    m_z.zfree = Z_NULL;
    m_z.opaque = Z_NULL;
    const int r = inflateInit(&m_z);
    m_inflate_ready = r == Z_OK;
    if (r != Z_OK) ZLOG_S(VORN_LOG_ERROR, "inflateInit failed; e: " << r << "\n");
    // The server's stream never ends (sync flushes only), so its check value
    // is never compared: skip computing it over every inflated byte.
    if (m_inflate_ready) inflateValidate(&m_z, 0);
    return r;
}

int WireReader::end_inflate() {
    if (!m_inflate_ready) return Z_OK;
    m_inflate_ready = false;
    return inflateEnd(&m_z);
}

void WireReader::clear() {
    m_raw.clear();
    m_decoded.clear();
    m_pos = 0;
    m_inflate_used = 0;
}

void WireReader::feed(const void* data, size_t size) {
    m_raw.append(data, size);
}

bool WireReader::whole_chunk_buffered() const {
    if (m_raw.size() < kChunkHeader) return false;
    const size_t len = getuint16be(m_raw.data()) & kChunkLengthMask;
    return m_raw.size() - kChunkHeader >= len;
}

bool WireReader::whole_message_buffered() const {
    const size_t avail = m_decoded.size() - m_pos;
    if (avail < kMsgHeader) return false;
    const unsigned char* head = m_decoded.data() + m_pos;
    const size_t n = getuint32be(head) & 0xFFFFFF;
    return avail - kMsgHeader >= n + (header_size(head[0]) - kMsgHeader);
}

bool WireReader::has_buffered_message() const {
    return whole_message_buffered() || whole_chunk_buffered();
}

// The consumed front goes in one erase per walk, not one per message.
void WireReader::compact() {
    m_decoded.erase(m_pos);
    m_pos = 0;
}

// Inflates the front chunk's payload from where the last step left it, in
// steps, until it is done or about budget bytes came out.
int WireReader::inflate_front_chunk(const unsigned char* payload, size_t len, size_t budget,
                                    size_t* produced, bool* done) {
    *produced = 0;
    *done = false;
    if (!m_inflate_ready) {
        ZLOG_S(VORN_LOG_ERROR, "inflate failed; e: " << Z_STREAM_ERROR << ", desc: \n");
        return Z_STREAM_ERROR;
    }
    while (!*done && *produced < budget) {
        m_z.next_in = const_cast<Bytef*>(payload + m_inflate_used);
        m_z.avail_in = static_cast<uInt>(len - m_inflate_used);
        size_t got = 0;
        const int r = zlib_inflate_step(&m_z, m_decoded, kInflateStep, &got, done);
        m_inflate_used = len - m_z.avail_in;
        if (r != Z_OK) return r;
        *produced += got;
    }
    if (*done) m_inflate_used = 0;
    return 0;
}

// Moves whole chunks from m_raw into m_decoded until about budget bytes came
// out or no whole chunk is left. 0 or the zlib result.
int WireReader::undo_chunks(size_t budget) {
    size_t pos = 0;
    size_t produced = 0;
    int result = 0;
    while (produced < budget && m_raw.size() - pos >= kChunkHeader) {
        const uint16_t header = getuint16be(m_raw.data() + pos);
        const size_t len = header & kChunkLengthMask;       // bits 12..15 are ignored
        if (m_raw.size() - pos - kChunkHeader < len) break; // wait for the rest
        const unsigned char* payload = m_raw.data() + pos + kChunkHeader;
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
            m_decoded.append(payload, len);
            produced += len;
        }
        pos += kChunkHeader + len;
    }
    m_raw.erase(pos);
    return result;
}

int WireReader::decode_control(WireItem* item, RT_Message* into, const unsigned char* body,
                               size_t n, bool* consumed) {
    std::unique_ptr<RT_Message> own;
    RT_Message* msg = into;
    if (!msg) {
        own.reset(new RT_Message());
        msg = own.get();
    }
    const rt_errno r = msg->deserialize(body, static_cast<unsigned int>(n));
    if (r != RT_NO_ERROR) {
        log_bad_message("RT: Msg Deserialization e:", r, body, n);
        return RT_E_PROTOCOL;
    }
    const LineAction action = line_control_action(*msg);
    *consumed = action == LineAction::NONE;
    if (*consumed) return 0;
    item->kind = WireItem::LINE_CONTROL;
    item->action = action;
    item->message = std::move(own);
    return 0;
}

int WireReader::next(WireItem* item, UnknownType on_unknown, RT_Message* into) {
    item->kind = WireItem::NEED_MORE;
    item->action = LineAction::NONE;
    item->message.reset();
    item->body = nullptr;
    item->size = 0;
    for (;;) {
        const bool whole = whole_message_buffered();
        if (!whole && whole_chunk_buffered()) {
            compact();
            const int z = undo_chunks(kDecodeStep);
            if (z != 0) return z;
            continue;
        }
        if (m_decoded.size() - m_pos < kMsgHeader) {
            compact();
            return 0;
        }
        const unsigned char* head = m_decoded.data() + m_pos;
        const unsigned char type = head[0];
        if (on_unknown == REJECT_UNKNOWN && !accepted_type(type)) {
            ZLOG_S(VORN_LOG_ERROR, "RT: Bad Protocol, Closing connection.  Msg type: "
                                       << outside_text(reinterpret_cast<const char*>(&type), 1)
                                       << "\n");
            return RT_E_PROTOCOL;
        }
        if (!whole) {
            compact();
            return 0;
        }
        const size_t n = getuint32be(head) & 0xFFFFFF;
        const size_t header = header_size(type);
        const unsigned char* body = head + header;
        item->body = body;
        item->size = n;
        if (type == RT_RESP_MSG) {
            RT_Message* msg = into;
            if (!msg) {
                item->message.reset(new RT_Message());
                msg = item->message.get();
            }
            const rt_errno r = msg->deserialize(body, static_cast<unsigned int>(n));
            if (r != RT_NO_ERROR) {
                log_bad_message("RT: Msg Deserialization e:", r, body, n);
                item->message.reset();
                return RT_E_PROTOCOL;
            }
            m_pos += header + n;
            item->kind = WireItem::MESSAGE;
            return 0;
        }
        if (type == RT_CTRL_MSG) {
            bool consumed = false;
            const int r = decode_control(item, into, body, n, &consumed);
            if (r != 0) return r;
            m_pos += header + n;
            if (!consumed) return 0;
            continue;
        }
        ZLOG_SITE_S(VORN_LOG_WARN, "RT: Bad Protocol; Dropping Msg. mtype: "
                                       << outside_text(reinterpret_cast<const char*>(&type), 1)
                                       << "\n");
        ZLOG_DEBUG_S(DEB_MSG_IN,
                     "Bad Msg->" << hex_dump(body, max_dump(n), 0, 0xFFFFFFFFu) << "\n");
        m_pos += header + n;
    }
}

} // namespace ZBV
