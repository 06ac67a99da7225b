#pragma once
// The read side of the server connection's wire, without any I/O: bytes as
// they came from the server go in; decoded messages and the line-control
// actions the server asks for come out. The chunk layer (2-byte headers,
// deflated payloads inflated in bounded steps) and the message layer (type
// byte, 24-bit length, body) are undone here; the reader never writes to a
// socket, queues nothing and ends nothing. The connection feeds it and
// performs what it returns. Not thread-safe: the connection's lock guards it.

#include <zlib.h>

#include <cstddef>
#include <memory>

#include "vorn/DynBuffer.h"

namespace ZBV {

class RT_Message;

// Inflates one deflated chunk payload, appending the output to out.
// 0 or the zlib result.
int zlib_inflate(z_stream* strm, const void* data, unsigned size, DynBuffer& out);
// One bounded step of it: inflates the stream's pending input into at most
// max_out bytes appended to out. *finished: all input consumed and no output
// left pending. 0 or the zlib result.
int zlib_inflate_step(z_stream* strm, DynBuffer& out, size_t max_out, size_t* produced,
                      bool* finished);
// Length of the hex dumps in error lines: min(len, 1000).
size_t max_dump(size_t len);
// ERROR line for a message that failed: prefix, err, " Sz: ", n, " Msg->" and
// a hex dump of the first max_dump(n) body bytes.
void log_bad_message(const char* prefix, int err, const unsigned char* body, size_t n);

// Largest chunk payload and message body that the wire can describe.
const size_t RT_MAX_CHUNK_PAYLOAD = 2047;
const size_t RT_MAX_MSG_BODY = 0xFFFFFF;
// The largest chunk with its header: what one read from the server takes.
const size_t RT_MAX_CHUNK = 2 + RT_MAX_CHUNK_PAYLOAD;

// What a "C" message asks of the connection.
enum class LineAction {
    NONE,             // "KA_RESP", or a key that names no action (logged, ignored)
    ANSWER_KEEPALIVE, // "KA_REQ": send "KA_RESP" with the request's permission text
    RECONNECT,        // "RECONNECT": drop the session; retry after the error code, in seconds
    END_PROCESS       // "KILL": end the process with status 0
};

// Matches the key of a control message against the keywords, in the order
// KA_REQ, KA_RESP, RECONNECT, KILL, over the key's own length (so a prefix of
// a keyword matches it, and an empty key is "KA_REQ"), and logs what came.
LineAction line_control_action(const RT_Message& msg);

// One result of WireReader::next.
struct WireItem {
    enum Kind {
        NEED_MORE,   // no whole message is buffered
        MESSAGE,     // an "R" message
        LINE_CONTROL // a "C" message whose action is not NONE
    };
    Kind kind = NEED_MORE;
    LineAction action = LineAction::NONE;
    // The decoded message when next was given no message to decode into.
    std::unique_ptr<RT_Message> message;
    // The message's body on the wire, for error lines; valid until the next
    // call of next, feed or clear.
    const unsigned char* body = nullptr;
    size_t size = 0;
};

class WireReader {
public:
    // A type byte that the client does not accept. Both behaviours are
    // intended: the session's reader drops such a message and goes on, the
    // handshake's reader ends the attempt on it.
    enum UnknownType {
        SKIP_UNKNOWN,  // reading the session: WARN "RT: Bad Protocol; Dropping Msg.", skip the
                       // whole message (its length is trusted)
        REJECT_UNKNOWN // reading one handshake message: ERROR "RT: Bad Protocol, Closing
                       // connection.", RT_E_PROTOCOL as soon as the header is there
    };

    WireReader();
    ~WireReader();
    WireReader(const WireReader&) = delete;
    WireReader& operator=(const WireReader&) = delete;

    // Starts a fresh inflate state (ending any previous one); a failure is
    // logged and leaves deflated chunks undecodable. 0 or the zlib result.
    int restart_inflate();
    // Ends the inflate state if there is one. 0 or the zlib result.
    int end_inflate();
    // Drops every buffered byte (the inflate state stays).
    void clear();

    // Bytes from the server, copied in.
    void feed(const void* data, size_t size);
    // Or read in place: room for size bytes, then commit what was put there.
    unsigned char* input_space(size_t size) { return m_raw.reserve_write(size); }
    void commit_input(size_t size) { m_raw.commit_write(size); }
    // Raw bytes that do not yet form a whole chunk, or were not undone yet.
    const DynBuffer& raw_input() const { return m_raw; }

    // The next whole message, undoing chunks as needed. into: where an "R"
    // or "C" message is decoded; null decodes each into a new message in
    // item->message. "C" messages whose action is NONE are consumed here.
    // Returns 0 (item->kind says what came), RT_E_PROTOCOL for a body that
    // does not decode or a type rejected, or the zlib result of a failed
    // inflate. After a nonzero result the session's input is unusable.
    int next(WireItem* item, UnknownType on_unknown, RT_Message* into = nullptr);

    // A call of next would find something without more input: a whole
    // message, or a whole chunk not yet undone.
    bool has_buffered_message() const;
    // Input held: raw bytes plus decoded bytes not yet consumed.
    size_t buffered_bytes() const { return m_raw.size() + m_decoded.size() - m_pos; }

private:
    bool whole_chunk_buffered() const;
    bool whole_message_buffered() const;
    void compact();
    int undo_chunks(size_t budget);
    int inflate_front_chunk(const unsigned char* payload, size_t len, size_t budget,
                            size_t* produced, bool* done);
    int decode_control(WireItem* item, RT_Message* into, const unsigned char* body, size_t n,
                       bool* consumed);

    DynBuffer m_raw;     // bytes from the server not yet undone by the chunk layer
    DynBuffer m_decoded; // chunk payloads (inflated) not yet a whole message
    size_t m_pos = 0;    // m_decoded's bytes consumed by next, erased in one go
    z_stream m_z;
    bool m_inflate_ready = false;
    // Payload bytes of m_raw's front chunk already given to inflate; the
    // chunk stays at the front until its output is all out.
    size_t m_inflate_used = 0;
};

} // namespace ZBV
