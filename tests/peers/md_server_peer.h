#pragma once
// Loopback market-data server for tests. It speaks the server side of the
// chunk and message layers with its own encoder (not the library's framing):
//
//   chunk   := u16be header (bits 0..10 length, 0x800 = deflated) payload
//   message := type byte, u24be body length, [u32be 1 for 'V'], body
//
// Deflated chunks are pieces of one zlib stream per connection, each piece
// ended with Z_SYNC_FLUSH. The peer can split what it sends at any byte,
// stall, close (FIN), reset (RST) and send corrupt bytes. It runs on the
// test's thread: every call does its work and returns.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn_test {

// One protocol message as the peer sees it.
struct WireMsg {
    char type = 0;
    std::string body; // after the header (and after the extra word of 'V')
};

// Builds the server's byte stream.
class PeerEncoder {
public:
    PeerEncoder();
    ~PeerEncoder();
    PeerEncoder(const PeerEncoder&) = delete;
    PeerEncoder& operator=(const PeerEncoder&) = delete;

    // A message header plus body ('V' gets its extra word).
    static std::string message(char type, const std::string& body);
    // Cuts a message stream into plain chunks of at most max_payload bytes.
    static std::string plain_chunks(const std::string& stream, size_t max_payload = 2047);
    // One chunk with exactly this payload and header bits.
    static std::string raw_chunk(const std::string& payload, bool deflated_bit);
    // Deflates stream with this connection's zlib stream (Z_SYNC_FLUSH) and
    // cuts the compressed bytes into deflated chunks.
    std::string deflated_chunks(const std::string& stream, size_t max_payload = 2047);
    // The compression level for what follows, in the same zlib stream.
    void level(int level);
    // Starts a new zlib stream (a new connection).
    void reset();

private:
    // Cuts bytes into chunks of at most max_payload bytes with these header bits.
    static std::string chunks(const std::string& bytes, size_t max_payload, bool deflated_bit);

    z_stream m_def;
    bool m_ready;
};

// Reads the client's chunks and messages (the client never deflates).
class PeerDecoder {
public:
    // Appends bytes; returns false on a malformed stream (deflated chunk).
    bool feed(const std::string& bytes);
    std::vector<WireMsg> take();

private:
    std::string m_raw;
    std::string m_stream;
    std::vector<WireMsg> m_msgs;
};

class MdServerPeer {
public:
    MdServerPeer(); // listens on 127.0.0.1, a free port
    ~MdServerPeer();
    MdServerPeer(const MdServerPeer&) = delete;
    MdServerPeer& operator=(const MdServerPeer&) = delete;

    unsigned short port() const { return m_port; }
    bool listening() const { return m_listen_fd >= 0; }
    // Connects a client socket (blocking, returned to the caller) and accepts
    // it on the peer side. -1 on failure.
    int connect_client();
    // Accepts one connection within timeout_ms; false when none came.
    bool accept_client(int timeout_ms);
    int conn_fd() const { return m_conn_fd; }

    PeerEncoder& encoder() { return m_enc; }

    // Sends bytes, cut into writes of at most piece bytes (0: one write).
    bool send(const std::string& bytes, size_t piece = 0);
    // Sends bytes cut at the given offsets, in order.
    bool send_split(const std::string& bytes, const std::vector<size_t>& cuts);
    // Convenience: one message as plain or deflated chunks.
    bool send_message(char type, const std::string& body, bool deflated = false);

    // Reads the client's messages until want have arrived or timeout_ms pass;
    // what has already arrived is read even with a timeout of 0.
    std::vector<WireMsg> read_messages(size_t want, int timeout_ms);
    // Raw bytes the client sent (chunk layer included) until timeout or n bytes.
    std::string read_raw(size_t n, int timeout_ms);
    bool decoder_ok() const { return m_decoder_ok; }

    void close_fin(); // orderly close of the connection
    void reset_rst(); // abortive close (RST)

private:
    int m_listen_fd;
    int m_conn_fd;
    unsigned short m_port;
    PeerEncoder m_enc;
    PeerDecoder m_dec;
    bool m_decoder_ok;
};

// Message bodies as the server writes them (the message wire format).
std::string response_body(int tag, const std::string& key,
                          const std::vector<std::pair<int, std::string>>& fields, int16_t error = 0,
                          const std::string& error_text = "", const std::string& permissions = "");
std::string control_body(const std::string& key, int16_t error = 0,
                         const std::string& error_text = "", const std::string& permissions = "");

} // namespace vorn_test
