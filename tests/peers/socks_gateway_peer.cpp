/*
 * Implements two loopback test peers, each listening on a port the kernel picks and each served by
 * one thread that a stop pipe can wake. SocksGatewayPeer takes one connection at a time. For each,
 * serve counts it, reserves its session slot, parses the SOCKS 4/4a or 5 handshake into a
 * GatewaySession and answers from the script. It then relays, holds the line open, or lets run
 * close it. Counters and sessions are guarded by m_lock, and m_changed wakes wait_clients_closed;
 * EchoListener polls all its connections on one thread and sends every byte back.
 */
#include "peers/socks_gateway_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vorn_test {

const char kGatewayOnlyName[] = "echo.gateway-only.invalid";

namespace {

// A listening socket on 127.0.0.1 and a free port; -1 on failure.
int listen_loopback(unsigned short* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at zero so that bind picks a free one, and getsockname reads that port back
    // into a.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// When the pipe cannot be made, *r and *w keep their earlier values, which are -1 in
// ListenerThread.
void make_stop_pipe(int* r, int* w) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        *r = fds[0];
        *w = fds[1];
    }
}

// Waits until fd is readable; false when the stop pipe fired first or the
// time ran out (timeout_ms < 0: no limit).
bool wait_readable(int fd, int stop_fd, int timeout_ms = -1) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(p, 2, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // The stop pipe is checked first, so a stop wins when both are readable. Timeouts and poll
        // errors other than EINTR also return false.
        if (r <= 0 || p[1].revents) return false;
        return p[0].revents != 0;
    }
}

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. Partial
        // sends loop until all n bytes are out.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// There is no bounds check: callers have already read at least at+4 bytes.
unsigned int be32(const std::string& s, size_t at) {
    unsigned int v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

unsigned short be16(const std::string& s, size_t at) {
    return static_cast<unsigned short>((static_cast<unsigned char>(s[at]) << 8) |
                                       static_cast<unsigned char>(s[at + 1]));
}

std::string be16_bytes(unsigned short v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

} // namespace

std::string GatewayScript::v4_granted(unsigned short port) {
    // SOCKS 4 reply: version 0, code 0x5A (granted), the port, then 127.0.0.1.
    return std::string("\x00\x5a", 2) + be16_bytes(port) + std::string("\x7f\x00\x00\x01", 4);
}

std::string GatewayScript::v5_reply(unsigned char code, unsigned short port) {
    return std::string{'\x05', static_cast<char>(code), '\x00', '\x01'} +
           std::string("\x7f\x00\x00\x01", 4) + be16_bytes(port);
}

// ---------------------------------------------------------------- gateway

void ListenerThread::start(std::function<void()> serve) {
    listen_fd = listen_loopback(&port);
    make_stop_pipe(&stop_r, &stop_w);
    // The thread starts only when both the socket and the pipe opened; otherwise no client is ever
    // served.
    if (listen_fd >= 0 && stop_r >= 0) thread = std::thread(std::move(serve));
}

void ListenerThread::stop() {
    // Any byte makes stop_r readable. The byte is never read, so every later wait in the serving
    // thread also sees the stop.
    if (stop_w >= 0 && ::write(stop_w, "x", 1) < 0) {
        // a full pipe is readable too: the thread wakes either way
    }
    if (thread.joinable()) thread.join();
    // Closing after the join keeps the descriptors valid while the thread polls them. Each is
    // reset to -1, so a second stop closes nothing.
    for (int* fd : {&listen_fd, &stop_r, &stop_w}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::string ListenerThread::address() const {
    return "127.0.0.1:" + std::to_string(port);
}

SocksGatewayPeer::SocksGatewayPeer(GatewayScript script) : m_script(std::move(script)) {
    // The thread is started in the constructor body, once every member exists. The destructor
    // stops and joins it before any member is destroyed.
    m_listener.start([this] { run(); });
}

SocksGatewayPeer::~SocksGatewayPeer() {
    m_listener.stop();
}

std::string SocksGatewayPeer::address() const {
    return m_listener.address();
}

size_t SocksGatewayPeer::connections() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_connections;
}

std::vector<GatewaySession> SocksGatewayPeer::sessions() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sessions;
}

bool SocksGatewayPeer::wait_clients_closed(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> g(m_lock);
    // Counts closes, not distinct clients; returns false if timeout_ms passes first.
    return m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms),
                              [&] { return m_closed >= count; });
}

void SocksGatewayPeer::run() {
    // Connections are served one after another on this thread, so a second client waits in the
    // listen backlog until serve returns for the first.
    while (wait_readable(m_listener.listen_fd, m_listener.stop_r)) {
        const int fd = ::accept4(m_listener.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Once serve returns, the socket is closed here, whatever serve did with it.
        serve(fd);
        ::close(fd);
    }
}

void SocksGatewayPeer::record(const GatewaySession& s, size_t index) {
    std::lock_guard<std::mutex> g(m_lock);
    // The slot was reserved by serve, so a session that failed part way still lands in its own
    // place.
    m_sessions[index] = s;
}

void SocksGatewayPeer::serve(int fd) {
    size_t index = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Counted and given an empty session before anything is read, so connections() and
        // sessions() also show a client that sends nothing.
        ++m_connections;
        index = m_sessions.size();
        m_sessions.emplace_back();
        m_changed.notify_all();
    }
    GatewaySession s;
    // Any version other than 4 is parsed as 5. On a failed read, s holds whatever arrived so far.
    bool go_on = m_script.version == 4 ? read_v4(fd, s) : read_v5(fd, s);
    record(s, index);
    // An empty reply sends nothing; a failed send or a stop skips the relay.
    if (go_on && !m_script.reply.empty()) go_on = send(fd, m_script.reply, m_script.drip_ms);
    // Without relay, or after a failed read or send, the line is held open until the client closes
    // it. With close_after_reply, serve returns at once instead and run closes the socket.
    if (go_on && m_script.relay) {
        relay(fd, s);
    } else if (!m_script.close_after_reply) {
        hold_until_closed(fd);
    }
}

bool SocksGatewayPeer::read_exact(int fd, size_t n, std::string* out) {
    char buf[512];
    while (n > 0) {
        if (!wait_readable(fd, m_listener.stop_r)) return false;
        // Never asks for more than n bytes, so bytes beyond this message stay in the socket for
        // the next read.
        const ssize_t r = ::recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out->append(buf, static_cast<size_t>(r));
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool SocksGatewayPeer::read_zstring(int fd, std::string* out) {
    std::string c;
    for (;;) {
        c.clear();
        if (!read_exact(fd, 1, &c)) return false;
        // The terminating NUL is consumed but not stored.
        if (c[0] == '\0') return true;
        *out += c;
    }
}

bool SocksGatewayPeer::read_v4(int fd, GatewaySession& s) {
    // Bytes 2-3 are the port and bytes 4-7 the address, both big-endian.
    if (!read_exact(fd, 8, &s.request)) return false;
    s.port = be16(s.request, 2);
    s.ip = be32(s.request, 4);
    if (!read_zstring(fd, &s.user)) return false;
    // request is extended to the whole message as sent, NULs included.
    s.request += s.user + '\0';
    if (s.ip != 0 && s.ip < 256) { // 0.0.0.x: a 4a request, the name follows
        if (!read_zstring(fd, &s.host)) return false;
        s.request += s.host + '\0';
    }
    return true;
}

bool SocksGatewayPeer::read_v5(int fd, GatewaySession& s) {
    if (!read_exact(fd, 2, &s.offer)) return false;
    // Byte 1 is the method count; the methods are appended to offer after the two header bytes.
    if (!read_exact(fd, static_cast<unsigned char>(s.offer[1]), &s.offer)) return false;
    // The choice is sent before its length is checked, so a truncated choice still reaches the
    // client before the gateway gives up.
    if (!send(fd, m_script.choice, 0) || m_script.choice.size() < 2) return false;
    const unsigned char method = static_cast<unsigned char>(m_script.choice[1]);
    if (method == 0xFF) return false;
    // Method 2 is user name and password: version, name length, name, password length, password.
    // auth keeps the whole message.
    if (method == 2) {
        std::string len;
        if (!read_exact(fd, 2, &s.auth)) return false;
        if (!read_exact(fd, static_cast<unsigned char>(s.auth[1]), &s.user)) return false;
        if (!read_exact(fd, 1, &len)) return false;
        if (!read_exact(fd, static_cast<unsigned char>(len[0]), &s.password)) return false;
        s.auth += s.user + len + s.password;
        if (!send(fd, m_script.auth_reply, 0)) return false;
        // Any status other than zero ends the handshake, after the reply has gone out.
        if (m_script.auth_reply.size() < 2 || m_script.auth_reply[1] != 0) return false;
    }
    if (!read_exact(fd, 4, &s.request)) return false;
    // Request header: version, command, reserved byte, address type.
    const unsigned char atyp = static_cast<unsigned char>(s.request[3]);
    if (atyp == 1) {
        if (!read_exact(fd, 6, &s.request)) return false;
        s.ip = be32(s.request, 4);
        // After the 4-byte header and the 4-byte address, the port sits at offset 8.
        s.port = be16(s.request, 8);
    } else if (atyp == 3) {
        if (!read_exact(fd, 1, &s.request)) return false;
        const size_t len = static_cast<unsigned char>(s.request[4]);
        if (!read_exact(fd, len + 2, &s.request)) return false;
        s.host = s.request.substr(5, len);
        // The name starts at offset 5, after the header and its length byte, and the port follows
        // it: a 9-byte name puts the port at 14.
        s.port = be16(s.request, 5 + len);
    } else {
        // Any other address type, such as IPv6, ends the handshake without a reply.
        return false;
    }
    return true;
}

bool SocksGatewayPeer::send(int fd, const std::string& bytes, int drip_ms) {
    if (drip_ms <= 0) return send_all(fd, bytes.data(), bytes.size());
    for (char c : bytes) {
        if (!send_all(fd, &c, 1)) return false;
        // Paced on the stop pipe, so the peer's destructor never waits for it.
        pollfd p = {m_listener.stop_r, POLLIN, 0};
        // Returns false as soon as the stop pipe fires; otherwise waits drip_ms between bytes. A
        // 10-byte reply with drip_ms 50 takes about half a second.
        if (::poll(&p, 1, drip_ms) > 0) return false;
    }
    return true;
}

void SocksGatewayPeer::relay(int fd, const GatewaySession& s) {
    const bool reachable = s.host.empty() ? s.ip == 0x7F000001u : s.host == kGatewayOnlyName;
    const int dest = reachable ? connect_loopback(s.port) : -1;
    if (dest < 0) {
        hold_until_closed(fd);
        return;
    }
    char buf[4096];
    pollfd p[3] = {{fd, POLLIN, 0}, {dest, POLLIN, 0}, {m_listener.stop_r, POLLIN, 0}};
    bool client_closed = false;
    for (;;) {
        const int r = ::poll(p, 3, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || p[2].revents) break;
        if (p[0].revents) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // An EOF or error from the client counts as its close, which is counted at the end.
            if (n <= 0) {
                client_closed = true;
                break;
            }
            if (!send_all(dest, buf, static_cast<size_t>(n))) break;
        }
        if (p[1].revents) {
            const ssize_t n = ::recv(dest, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(fd, buf, static_cast<size_t>(n))) break;
        }
    }
    ::close(dest);
    // When the destination ended first, hold_until_closed waits for the client's close and counts
    // it. After a stop it returns without counting.
    if (!client_closed) {
        hold_until_closed(fd);
        return;
    }
    std::lock_guard<std::mutex> g(m_lock);
    ++m_closed;
    m_changed.notify_all();
}

void SocksGatewayPeer::hold_until_closed(int fd) {
    char buf[512];
    while (wait_readable(fd, m_listener.stop_r)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Incoming data is read and dropped; only EOF or an error counts as the client closing.
        if (n > 0) continue;
        std::lock_guard<std::mutex> g(m_lock);
        ++m_closed;
        m_changed.notify_all();
        return;
    }
}

// ---------------------------------------------------------------- echo

EchoListener::EchoListener() {
    m_listener.start([this] { run(); });
}

EchoListener::~EchoListener() {
    m_listener.stop();
}

std::string EchoListener::address() const {
    return m_listener.address();
}

size_t EchoListener::accepted() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_accepted;
}

void EchoListener::run() {
    std::vector<int> clients;
    char buf[4096];
    for (;;) {
        // Rebuilt every round: the stop pipe at index 0, the listener at 1, and the clients from 2
        // on.
        std::vector<pollfd> p = {{m_listener.stop_r, POLLIN, 0}, {m_listener.listen_fd, POLLIN, 0}};
        for (int c : clients) p.push_back({c, POLLIN, 0});
        const int r = ::poll(p.data(), p.size(), -1);
        if (r < 0 && errno == EINTR) continue;
        // A stop wins over any pending data or connection.
        if (r <= 0 || p[0].revents) break;
        std::vector<int> still_open;
        for (size_t i = 2; i < p.size(); ++i) {
            const int c = p[i].fd;
            if (p[i].revents) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // An EOF, an error or a failed echo closes the client and drops it from the next
                // round.
                if (n <= 0 || !send_all(c, buf, static_cast<size_t>(n))) {
                    ::close(c);
                    continue;
                }
            }
            still_open.push_back(c);
        }
        if (p[1].revents) {
            // A new client joins the next poll round.
            const int c = ::accept4(m_listener.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                still_open.push_back(c);
                std::lock_guard<std::mutex> g(m_lock);
                ++m_accepted;
            }
        }
        clients.swap(still_open);
    }
    // Clients still open at stop are closed here; stop closes the listener and the pipe.
    for (int c : clients) ::close(c);
}

} // namespace vorn_test
