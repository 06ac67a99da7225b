#pragma once
// A scripted SOCKS gateway and an echo destination for tests, both on
// 127.0.0.1 and free ports, each served by a thread of its own. The gateway
// reads the client's messages as RFC 1928/1929 and the SOCKS 4/4a protocol
// lay them out (its own parser, not the library's) and answers with the bytes
// its script gives: every reply code, truncated and malformed replies, a
// trickle, silence. It is for what real gateways will not do on demand.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

// The destination name only this gateway resolves (to 127.0.0.1).
extern const char kGatewayOnlyName[];

// What the gateway read from one client.
struct GatewaySession {
    std::string offer;   // version 5 method offer
    std::string auth;    // version 5 user name and password message, when asked for
    std::string request; // the CONNECT request
    std::string user;    // version 4 user id or version 5 user name
    std::string password;
    std::string host;    // the name to resolve (4a or version-5 type 3); empty for an address
    unsigned int ip = 0; // the address asked for, host order
    unsigned short port = 0;
};

struct GatewayScript {
    int version = 5;
    std::string choice = std::string("\x05\x00", 2);     // version 5 method choice
    std::string auth_reply = std::string("\x01\x00", 2); // its answer to user and password
    std::string reply;  // answer to the request (empty: say nothing more)
    bool relay = false; // after the reply, connect to the destination and relay
    int drip_ms = 0;    // > 0: every reply byte goes out alone, drip_ms apart
    // Whatever is left unsaid, the gateway then holds the line open until
    // the client closes it; with close_after_reply it closes at once instead.
    bool close_after_reply = false;

    // Replies that grant the request, bound to 127.0.0.1:port.
    static std::string v4_granted(unsigned short port = 1080);
    static std::string v5_reply(unsigned char code, unsigned short port = 1080);
};

// A listening socket on 127.0.0.1, a stop pipe and the thread serving them.
struct ListenerThread {
    int listen_fd = -1;
    int stop_r = -1;
    int stop_w = -1;
    unsigned short port = 0;
    std::thread thread;

    // Opens the socket and the pipe, then runs serve on the thread.
    void start(std::function<void()> serve);
    // Wakes the thread through the pipe, joins it and closes all.
    void stop();
    std::string address() const; // "127.0.0.1:port"
};

class SocksGatewayPeer {
public:
    explicit SocksGatewayPeer(GatewayScript script);
    ~SocksGatewayPeer();
    SocksGatewayPeer(const SocksGatewayPeer&) = delete;
    SocksGatewayPeer& operator=(const SocksGatewayPeer&) = delete;

    unsigned short port() const { return m_listener.port; }
    std::string address() const; // "127.0.0.1:port"

    // Connections accepted so far.
    size_t connections() const;
    // The sessions so far (a session is recorded as it is read).
    std::vector<GatewaySession> sessions() const;
    // Waits until `count` clients have closed their end; false after timeout_ms.
    bool wait_clients_closed(size_t count = 1, int timeout_ms = 5000) const;

private:
    void run();
    void serve(int fd);
    bool read_exact(int fd, size_t n, std::string* out);
    bool read_zstring(int fd, std::string* out);
    bool read_v4(int fd, GatewaySession& s);
    bool read_v5(int fd, GatewaySession& s);
    bool send(int fd, const std::string& bytes, int drip_ms);
    void relay(int fd, const GatewaySession& s);
    void hold_until_closed(int fd);
    void record(const GatewaySession& s, size_t index);

    GatewayScript m_script;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    size_t m_connections = 0;               // guarded by m_lock
    size_t m_closed = 0;                    // guarded by m_lock
    std::vector<GatewaySession> m_sessions; // guarded by m_lock
    ListenerThread m_listener;
};

// Echoes every byte back on every connection it accepts.
class EchoListener {
public:
    EchoListener();
    ~EchoListener();
    EchoListener(const EchoListener&) = delete;
    EchoListener& operator=(const EchoListener&) = delete;

    unsigned short port() const { return m_listener.port; }
    std::string address() const; // "127.0.0.1:port"
    size_t accepted() const;

private:
    void run();

    mutable std::mutex m_lock;
    size_t m_accepted = 0; // guarded by m_lock
    ListenerThread m_listener;
};

} // namespace vorn_test
