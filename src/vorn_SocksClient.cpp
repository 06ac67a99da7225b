// SOCKS 4/4a and 5 clients: connect a socket through a gateway, on the calling
// thread. The message bytes come from SocksCodec; the socket, the waits and
// the log lines are here.
//
// Both clients check everything they can before they connect to the gateway,
// then talk to it through an AutoSocket: any failure from there on closes the
// caller's socket and sets it to -1. Each reply of the gateway is read
// length by length as the decoders of SocksCodec judge it, and as a whole
// within max_inactivity_ms, so a gateway that trickles cannot hold the caller
// past the limit. Neither the user name nor the password is ever logged.

#include "vorn/sys/networking.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/SocksCodec.h"
#include "vorn/sys/errno.h"

namespace ZBV {

namespace {

class AutoSocket {
public:
    explicit AutoSocket(sys_socket_t* sock) : m_sock(sock) {}
    ~AutoSocket() {
        if (!m_sock) return;
        sys_close_socket(*m_sock);
        *m_sock = SYS_INVALID_SOCKET;
    }
    AutoSocket(const AutoSocket&) = delete;
    AutoSocket& operator=(const AutoSocket&) = delete;
    void dismiss() { m_sock = nullptr; }

private:
    sys_socket_t* m_sock;
};

// The time left of a limit that starts at construction; a negative limit
// never runs out, 0 allows only what has already arrived.
class Deadline {
public:
    explicit Deadline(int limit_ms)
        : m_limit_ms(limit_ms),
          m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms)) {}
    int left_ms() const {
        if (m_limit_ms < 0) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_end - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    int m_limit_ms;
    std::chrono::steady_clock::time_point m_end;
};

// Exactly n bytes, all of them before the deadline: 110 when it passes, 32
// when the gateway closes.
int read_before(sys_socket_t sock, unsigned char* buf, size_t n, const Deadline& deadline) {
    size_t got = 0;
    while (got < n) {
        int ev = 0;
        int e = sys_poll1_complete(sock, POLLIN, &ev, deadline.left_ms());
        if (e != 0) return e;
        if (ev == 0) return SYS_ERROR_ETIMEDOUT;
        int moved = 0;
        e = sys_read(sock, buf + got, static_cast<int>(n - got), &moved);
        got += static_cast<size_t>(moved);
        if (e == SYS_ERROR_EINTR || e == SYS_ERROR_EWOULDBLOCK) continue;
        if (e != 0) return e;
    }
    return 0;
}

int send_message(sys_socket_t sock, const socks::SocksBuffer& msg, int max_inactivity_ms) {
    int written = 0;
    return sys_write_socket_complete(sock, msg.data(), static_cast<int>(msg.size()), &written,
                                     max_inactivity_ms);
}

int resolve_gateway(const char* proxy_addr, unsigned int* ip, unsigned short* port) {
    const int e = sys_parse_ip_port(proxy_addr, ip, port, 0);
    if (e != 0) ZLOG_S(VORN_LOG_ERROR, "Could not determine SOCKS proxy server address\n");
    return e;
}

int connect_gateway(sys_socket_t* sock, unsigned int ip, unsigned short port,
                    int max_inactivity_ms) {
    const int e = sys_tcp_connect(sock, ip, port, max_inactivity_ms);
    if (e != 0) ZLOG_S(VORN_LOG_ERROR, "Couldn't connect to SOCKS server, err: " << e << "\n");
    return e;
}

// Both addresses given, and the gateway's parsed into ip and port.
int resolve_socks_addresses(const char* proxy_addr, const char* dest_addr, unsigned int* gw_ip,
                            unsigned short* gw_port) {
    if (!proxy_addr) {
        ZLOG_S(VORN_LOG_ERROR, "SOCKS proxy server address not specified\n");
        return SYS_ERROR_EINVAL;
    }
    if (!dest_addr) {
        ZLOG_S(VORN_LOG_ERROR, "SOCKS destination address not specified\n");
        return SYS_ERROR_EINVAL;
    }
    return resolve_gateway(proxy_addr, gw_ip, gw_port);
}

// The decimal port of a version-4 destination; a number that does not fit a
// port is refused rather than wrapped onto another port.
bool parse_v4_port(const char* text, unsigned short* port) {
    const long value = std::strtol(text, nullptr, 10);
    if (value < 0 || value > 65535) return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

// The CONNECT request for dest_addr: an IPv4 address when the whole
// destination resolves here, else the name for the gateway to resolve.
int build_v5_connect(socks::SocksBuffer& msg, const char* dest_addr) {
    unsigned int ip = 0;
    unsigned short port = 0;
    if (sys_parse_ip_port(dest_addr, &ip, &port, 0) == 0) {
        socks::build_v5_request_ipv4(msg, ip, port);
        return 0;
    }
    const char* colon = std::strchr(dest_addr, ':');
    if (!colon) {
        ZLOG_S(VORN_LOG_ERROR, "Cannot connect to SOCKS server without port specified\n");
        return SYS_ERROR_EINVAL;
    }
    const size_t host_len = static_cast<size_t>(colon - dest_addr);
    if (!socks::build_v5_request_name(msg, dest_addr, host_len,
                                      sys_name_to_port_w_default(colon + 1, 0))) {
        ZLOG_S(VORN_LOG_ERROR, "SOCKS destination host names cannot exceed 255 characters\n");
        return SYS_ERROR_EINVAL;
    }
    return 0;
}

// Method offer, choice and, when the gateway picks it, user name and password.
int negotiate_v5_method(sys_socket_t sock, bool with_credentials, const char* uname,
                        const char* pass, int max_inactivity_ms) {
    socks::SocksBuffer msg;
    socks::build_v5_offer(msg, with_credentials);
    int e = send_message(sock, msg, max_inactivity_ms);
    if (e != 0) return e;
    unsigned char choice[socks::SOCKS5_CHOICE_SIZE];
    e = read_before(sock, choice, sizeof choice, Deadline(max_inactivity_ms));
    if (e != 0) return e;
    if (choice[1] == socks::SOCKS_AUTH_NOT_ACCEPTABLE) {
        ZLOG_S(VORN_LOG_ERROR, "Specified authentication method(s) unacceptable\n");
        return SYS_ERROR_EACCESS;
    }
    if (choice[1] != socks::SOCKS_AUTH_METHOD_UPASS) return 0;
    if (!with_credentials) {
        ZLOG_S(VORN_LOG_ERROR, "Server requires authentication but none supplied.\n");
        return SYS_ERROR_EACCESS;
    }
    socks::build_v5_auth(msg, uname, pass); // lengths checked by the caller
    e = send_message(sock, msg, max_inactivity_ms);
    if (e != 0) return e;
    unsigned char status[socks::SOCKS5_AUTH_REPLY_SIZE];
    e = read_before(sock, status, sizeof status, Deadline(max_inactivity_ms));
    if (e != 0) return e;
    return status[1] == 0 ? 0 : SYS_ERROR_EACCESS;
}

int read_v5_reply(sys_socket_t sock, int max_inactivity_ms, socks::V5Reply* reply) {
    const Deadline deadline(max_inactivity_ms);
    unsigned char buf[socks::SOCKS5_MAX_REPLY_SIZE];
    size_t have = 0;
    for (size_t need = socks::v5_reply_size(buf, have); need != have;
         need = socks::v5_reply_size(buf, have)) {
        if (need > sizeof buf) return SYS_ERROR_EINVAL; // the decoder's bound; never
        const int e = read_before(sock, buf + have, need - have, deadline);
        if (e != 0) return e;
        have = need;
    }
    socks::decode_v5_reply(buf, have, reply);
    return 0;
}

} // namespace

int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                          int version, const char* uname, const char* pass, int max_inactivity_ms,
                          std::string* bound_addr) {
    if (version == SOCKS_PROTOCOL_4)
        return sys_tcp_connect_socks4(sock, proxy_addr, dest_addr, uname, max_inactivity_ms);
    return sys_tcp_connect_socks5(sock, proxy_addr, dest_addr, uname, pass, max_inactivity_ms,
                                  bound_addr);
}

int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, int max_inactivity_ms) {
    unsigned int gw_ip = 0;
    unsigned short gw_port = 0;
    int e = resolve_socks_addresses(proxy_addr, dest_addr, &gw_ip, &gw_port);
    if (e != 0) return e;

    const char* colon = std::strchr(dest_addr, ':');
    if (!colon) {
        ZLOG_S(VORN_LOG_ERROR, "Destination port not specified\n");
        return SYS_ERROR_EINVAL;
    }
    unsigned short port = 0;
    if (!parse_v4_port(colon + 1, &port)) {
        ZLOG_S(VORN_LOG_ERROR, "Destination port out of range\n");
        return SYS_ERROR_EINVAL;
    }
    const std::string host(dest_addr, colon);
    unsigned int ip = 0;
    const bool gateway_resolves = sys_name_to_ip(host.c_str(), &ip) != 0; // SOCKS 4a
    socks::SocksBuffer msg;
    socks::build_v4_request(msg, ip, port, uname, gateway_resolves ? host.c_str() : nullptr);

    e = connect_gateway(sock, gw_ip, gw_port, max_inactivity_ms);
    if (e != 0) return e;
    AutoSocket guard(sock);
    e = send_message(*sock, msg, max_inactivity_ms);
    if (e != 0) return e;
    unsigned char reply[socks::SOCKS4_REPLY_SIZE];
    e = read_before(*sock, reply, sizeof reply, Deadline(max_inactivity_ms));
    if (e != 0) return e;
    switch (socks::decode_v4_reply(reply)) {
    case socks::V4Reply::granted:
        guard.dismiss();
        return 0;
    case socks::V4Reply::rejected:
        ZLOG_S(VORN_LOG_ERROR, "SOCKS request rejected\n");
        break;
    case socks::V4Reply::identd:
        ZLOG_S(VORN_LOG_ERROR, "SOCKS gateway requires identd\n");
        break;
    }
    return -1;
}

int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr) {
    const bool with_credentials = uname && pass && *uname && *pass;
    if (with_credentials && (std::strlen(uname) > socks::SOCKS_MAX_FIELD ||
                             std::strlen(pass) > socks::SOCKS_MAX_FIELD)) {
        ZLOG_S(VORN_LOG_ERROR, "SOCKS usernames/passwords cannot exceed 255 characters\n");
        return SYS_ERROR_EINVAL;
    }
    unsigned int gw_ip = 0;
    unsigned short gw_port = 0;
    int e = resolve_socks_addresses(proxy_addr, dest_addr, &gw_ip, &gw_port);
    if (e != 0) return e;
    socks::SocksBuffer request;
    e = build_v5_connect(request, dest_addr);
    if (e != 0) return e;

    e = connect_gateway(sock, gw_ip, gw_port, max_inactivity_ms);
    if (e != 0) return e;
    AutoSocket guard(sock);
    e = negotiate_v5_method(*sock, with_credentials, uname, pass, max_inactivity_ms);
    if (e != 0) return e;
    e = send_message(*sock, request, max_inactivity_ms);
    if (e != 0) return e;
    socks::V5Reply reply;
    e = read_v5_reply(*sock, max_inactivity_ms, &reply);
    if (e != 0) return e;
    if (reply.error != 0) return reply.error;
    if (!reply.bound_known)
        ZLOG_S(VORN_LOG_WARN, "Cannot determine SOCKS server's bound address\n");
    if (bound_addr) *bound_addr = reply.bound_addr;
    guard.dismiss();
    return 0;
}

} // namespace ZBV
