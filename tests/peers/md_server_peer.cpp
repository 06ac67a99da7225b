/*
 * Serves one client at a time on a loopback port and speaks a framed binary protocol in both
 * directions. A message is a type byte and a 24-bit big-endian body length ('V' adds 4 more header
 * bytes), followed by the body. The message stream travels in chunks with a 2-byte header: an
 * 11-bit length and a 0x800 flag for deflated payloads. PeerEncoder builds chunks and keeps one
 * zlib stream across messages, PeerDecoder turns received chunks back into messages, and
 * MdServerPeer resets both on each accept and offers timed reads, split writes and FIN or RST
 * closes. response_body builds message bodies with vorn_sim's codec.
 */
#include "peers/md_server_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "peers/sim_wire.h"

namespace vorn_test {

namespace {

// Writes big-endian, most significant byte first.
void put_u16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Reads two bytes big-endian; the caller checks that at+1 is in range.
unsigned get_u16(const std::string& s, size_t at) {
    return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// Port 0 lets the kernel choose.
sockaddr_in loopback_addr(unsigned short port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Milliseconds until deadline, rounded up so that a wait of less than a
// millisecond still waits; 0 once it has passed (one look, no wait).
int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// True only if an event arrived within the timeout; a timeout of 0 looks once without waiting.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// On a full non-blocking socket, waits up to 10 s for room before giving up; MSG_NOSIGNAL avoids
// SIGPIPE from a closed client.
bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_fd(fd, POLLOUT, 10000)) return false;
            continue;
        }
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- encoder

PeerEncoder::PeerEncoder() : m_def(), m_ready(false) {
    // reset sets up the first deflate stream and m_ready.
    reset();
}

PeerEncoder::~PeerEncoder() {
    // deflateEnd is called only on a stream that deflateInit set up.
    if (m_ready) deflateEnd(&m_def);
}

// Starts a new compression history, which accept_client needs so each connection's deflated data
// decodes from scratch.
void PeerEncoder::reset() {
    if (m_ready) deflateEnd(&m_def);
    m_def = z_stream();
    m_ready = deflateInit(&m_def, Z_DEFAULT_COMPRESSION) == Z_OK;
}

// Changes the compression level for data deflated after this call.
void PeerEncoder::level(int level) {
    if (m_ready) deflateParams(&m_def, level, Z_DEFAULT_STRATEGY);
}

// Example: type 'A' with body "xyz" gives 00 00 00 03, whose first byte is replaced by 'A', then
// "xyz". Lengths are masked to 24 bits, and a 'V' message gets a 4-byte value of 1 before the
// body.
std::string PeerEncoder::message(char type, const std::string& body) {
    std::string out;
    put_u32(out, static_cast<uint32_t>(body.size() & 0xFFFFFF));
    out[0] = type;
    if (type == 'V') put_u32(out, 1);
    out += body;
    return out;
}

std::string PeerEncoder::raw_chunk(const std::string& payload, bool deflated_bit) {
    std::string out;
    // Example: a 5-byte payload with the deflated flag gets the header 0x0805, sent as bytes 08
    // 05.
    put_u16(out, static_cast<unsigned>((payload.size() & 0x7FF) | (deflated_bit ? 0x800 : 0)));
    out += payload;
    return out;
}

// Cuts the bytes into pieces of max_payload; empty input yields no chunk.
std::string PeerEncoder::chunks(const std::string& bytes, size_t max_payload, bool deflated_bit) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += max_payload)
        out += raw_chunk(bytes.substr(at, max_payload), deflated_bit);
    return out;
}

std::string PeerEncoder::plain_chunks(const std::string& stream, size_t max_payload) {
    return chunks(stream, max_payload, false);
}

// Z_SYNC_FLUSH ends each call on a byte boundary the client can fully inflate, while keeping the
// history for the next message. The loop repeats while deflate filled the whole buffer, since more
// output may be waiting.
std::string PeerEncoder::deflated_chunks(const std::string& stream, size_t max_payload) {
    std::string compressed;
    m_def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    m_def.avail_in = static_cast<uInt>(stream.size());
    unsigned char buf[4096];
    do {
        m_def.next_out = buf;
        m_def.avail_out = sizeof buf;
        deflate(&m_def, Z_SYNC_FLUSH);
        compressed.append(reinterpret_cast<char*>(buf), sizeof buf - m_def.avail_out);
    } while (m_def.avail_out == 0);
    return chunks(compressed, max_payload, true);
}

// ---------------------------------------------------------------- decoder

bool PeerDecoder::feed(const std::string& bytes) {
    // A partial chunk stays in m_raw until the rest arrives.
    m_raw += bytes;
    size_t pos = 0;
    while (m_raw.size() - pos >= 2) {
        const unsigned h = get_u16(m_raw, pos);
        const size_t len = h & 0x7FF;
        if (m_raw.size() - pos - 2 < len) break;
        // A deflated chunk makes feed fail, but the chunks before it have already been taken.
        if (h & 0x800) return false; // the client never deflates
        m_stream.append(m_raw, pos + 2, len);
        pos += 2 + len;
    }
    m_raw.erase(0, pos);
    size_t at = 0;
    // Example: "B\0\0\x02hi" gives type 'B', n = 2, a 4-byte header and the body "hi"; a partial
    // message stays in m_stream.
    while (m_stream.size() - at >= 4) {
        const char type = m_stream[at];
        const size_t n = (static_cast<unsigned char>(m_stream[at + 1]) << 16) |
                         (static_cast<unsigned char>(m_stream[at + 2]) << 8) |
                         static_cast<unsigned char>(m_stream[at + 3]);
        const size_t header = type == 'V' ? 8 : 4;
        if (m_stream.size() - at < header + n) break;
        WireMsg m;
        m.type = type;
        m.body = m_stream.substr(at + header, n);
        m_msgs.push_back(m);
        at += header + n;
    }
    m_stream.erase(0, at);
    return true;
}

// The swap hands over the queued messages and leaves the queue empty.
std::vector<WireMsg> PeerDecoder::take() {
    std::vector<WireMsg> out;
    out.swap(m_msgs);
    return out;
}

// ---------------------------------------------------------------- server

MdServerPeer::MdServerPeer() : m_listen_fd(-1), m_conn_fd(-1), m_port(0), m_decoder_ok(true) {
    // On failure the fd stays -1 and the port 0 instead of throwing; poll ignores a negative fd,
    // so accept_client then waits out its timeout and returns false.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_in a = loopback_addr(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return;
    }
    m_listen_fd = fd;
    m_port = ntohs(a.sin_port);
}

MdServerPeer::~MdServerPeer() {
    if (m_conn_fd >= 0) ::close(m_conn_fd);
    if (m_listen_fd >= 0) ::close(m_listen_fd);
}

// A new client replaces any earlier connection, which is closed, and gets a fresh encoder, decoder
// and decoder status.
bool MdServerPeer::accept_client(int timeout_ms) {
    if (!wait_fd(m_listen_fd, POLLIN, timeout_ms)) return false;
    const int fd = ::accept(m_listen_fd, nullptr, nullptr);
    if (fd < 0) return false;
    // What a test sends goes out at once, not held back for an ACK.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (m_conn_fd >= 0) ::close(m_conn_fd);
    m_conn_fd = fd;
    m_enc.reset();
    m_dec = PeerDecoder();
    m_decoder_ok = true;
    return true;
}

// The listen backlog lets connect finish before accept runs. The caller owns the returned client
// fd; -1 means either step failed.
int MdServerPeer::connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback_addr(m_port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        !accept_client(5000)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A piece of 0 sends everything in one write; otherwise each piece is a separate write. Example:
// 10 bytes with piece 4 are written as 4, 4 and 2.
bool MdServerPeer::send(const std::string& bytes, size_t piece) {
    if (m_conn_fd < 0) return false;
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece)
        if (!write_all(m_conn_fd, bytes.data() + at, std::min(piece, bytes.size() - at)))
            return false;
    return true;
}

// Cuts are absolute offsets, clamped to the size; a cut not past the previous one is skipped.
// Example: 10 bytes with cuts {3, 3, 7, 20} send [0,3), [3,7) and [7,10), then an empty remainder
// that sends nothing.
bool MdServerPeer::send_split(const std::string& bytes, const std::vector<size_t>& cuts) {
    size_t from = 0;
    for (size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut <= from) continue;
        if (!send(bytes.substr(from, cut - from))) return false;
        from = cut;
    }
    return send(bytes.substr(from));
}

bool MdServerPeer::send_message(char type, const std::string& body, bool deflated) {
    const std::string stream = PeerEncoder::message(type, body);
    // Deflated messages use the connection's encoder, so they share compression history; plain
    // ones need no state.
    return send(deflated ? m_enc.deflated_chunks(stream) : PeerEncoder::plain_chunks(stream));
}

// Returns whatever arrived before the deadline or end of stream, possibly fewer than n bytes, and
// never reads past n.
std::string MdServerPeer::read_raw(size_t n, int timeout_ms) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n && m_conn_fd >= 0) {
        if (!wait_fd(m_conn_fd, POLLIN, ms_until(deadline))) break;
        char buf[4096];
        const ssize_t r = ::recv(m_conn_fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// May return more than want, since one read can complete several messages. A deflated chunk from
// the client clears m_decoder_ok but reading goes on.
std::vector<WireMsg> MdServerPeer::read_messages(size_t want, int timeout_ms) {
    std::vector<WireMsg> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < want && m_conn_fd >= 0) {
        if (!wait_fd(m_conn_fd, POLLIN, ms_until(deadline))) break;
        char buf[4096];
        const ssize_t r = ::recv(m_conn_fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        if (!m_dec.feed(std::string(buf, static_cast<size_t>(r)))) m_decoder_ok = false;
        for (WireMsg& m : m_dec.take()) out.push_back(m);
    }
    return out;
}

// A plain close sends FIN after any queued data.
void MdServerPeer::close_fin() {
    if (m_conn_fd < 0) return;
    ::close(m_conn_fd);
    m_conn_fd = -1;
}

// Linger on with a zero timeout makes close abort the connection with RST and drop unsent data.
void MdServerPeer::reset_rst() {
    if (m_conn_fd < 0) return;
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(m_conn_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(m_conn_fd);
    m_conn_fd = -1;
}

// ---------------------------------------------------------------- bodies

std::string response_body(int tag, const std::string& key,
                          const std::vector<std::pair<int, std::string>>& fields, int16_t error,
                          const std::string& error_text, const std::string& permissions) {
    // The simulated server's own codec, not the library's.
    vorn_sim::SimMsg m;
    m.tag = tag;
    m.key = key;
    m.fields = fields;
    m.error = error;
    m.error_text = error_text;
    // An empty permissions string means the message carries none.
    m.has_permissions = !permissions.empty();
    m.permissions = permissions;
    return vorn_sim::encode_msg(m);
}

std::string control_body(const std::string& key, int16_t error, const std::string& error_text,
                         const std::string& permissions) {
    // A control body is a response with tag 0 and no fields.
    return response_body(0, key, {}, error, error_text, permissions);
}

} // namespace vorn_test
