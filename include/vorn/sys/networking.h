#pragma once

// Socket layer: IPv4 TCP/UDP, multicast, Unix-domain descriptor passing,
// pipes, polling, complete reads and writes, the loopback wake-up pair and
// name/address helpers. Results are 0 or an error number (see sys/errno.h).
// Addresses and ports cross this interface in host byte order. The
// descriptors these functions make are the caller's and are inherited by child
// processes (sys_so_set_close_on_exec changes that); the library's own
// sockets are close-on-exec.

#include <sys/socket.h>

#include <ostream>
#include <string>

#include "vorn/export.h"
#include "vorn/sys/time.h"

namespace ZBV {

typedef int sys_socket_t;
typedef socklen_t sys_socklen_t;
typedef sys_socklen_t sys_optlen_t;

// Same layout as struct pollfd, so an array goes to poll() unchanged.
struct VORN_EXPORT sys_poll_sock_t {
    sys_socket_t sock;
    short events;
    short events_ready;
};

// Event bits of sys_poll_sock_t and sys_poll1: poll()'s own values. On an
// error condition the poll layer reports every bit that was asked for.
const short SYS_POLL_IN = 0x1;  // POLLIN
const short SYS_POLL_PRI = 0x2; // POLLPRI
const short SYS_POLL_OUT = 0x4; // POLLOUT
const short SYS_POLL_ALL = SYS_POLL_IN | SYS_POLL_PRI | SYS_POLL_OUT;

const sys_socket_t SYS_INVALID_SOCKET = -1;
const unsigned int SYS_LOCALHOST = 0x7F000001u;
const int SYS_MAX_SOCKET_BUFFER_SIZE = 131072;
const int SYS_MAX_IP_PORT_STRING = 24;
const int SOCKS_PROTOCOL_4 = 4;
const int SOCKS_PROTOCOL_5 = 5;

// An IPv4 address and port (host order) that prints as "a.b.c.d:port",
// or "a.b.c.d" when the port is 0.
struct VORN_EXPORT ip_address {
    unsigned int addr;
    unsigned short port;
    ip_address(unsigned int a, unsigned short p) : addr(a), port(p) {}
};
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const ip_address& ip);

// Socket error numbers (the same as errno on this platform).
VORN_EXPORT int sys_get_socket_errno(int default_error);
VORN_EXPORT void sys_set_socket_errno(int err);

// ---- options ----
VORN_EXPORT int sys_so_set_blocking(sys_socket_t sock, bool should_block);
VORN_EXPORT int sys_so_get_blocking(sys_socket_t sock, bool* is_blocking);
VORN_EXPORT int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close);
VORN_EXPORT int sys_so_get_close_on_exec(sys_socket_t sock, bool* should_close);
VORN_EXPORT int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives);
VORN_EXPORT int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives);
VORN_EXPORT int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss);
VORN_EXPORT int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss);
VORN_EXPORT int sys_so_set_recv_size(sys_socket_t sock, int size);
VORN_EXPORT int sys_so_get_recv_size(sys_socket_t sock, int* size);
VORN_EXPORT int sys_so_set_send_size(sys_socket_t sock, int size);
VORN_EXPORT int sys_so_get_send_size(sys_socket_t sock, int* size);
VORN_EXPORT int sys_so_set_ttl(sys_socket_t sock, int ttl);
VORN_EXPORT int sys_so_get_ttl(sys_socket_t sock, int* ttl);
VORN_EXPORT int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip);
VORN_EXPORT int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip);
VORN_EXPORT int sys_so_get_so_error(sys_socket_t sock, int* so_error);
VORN_EXPORT int sys_so_set_timestamp(sys_socket_t sock);

// ---- TCP ----
VORN_EXPORT int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag,
                                    unsigned int ip = 0, int send_size = 0, int recv_size = 0);
VORN_EXPORT int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                               unsigned short* peer_port);
// max_wait_ms <= 0 connects blocking; otherwise the wait is bounded.
VORN_EXPORT int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                                int max_wait_ms = 0, int send_size = 0, int recv_size = 0);
VORN_EXPORT int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address,
                                      unsigned short port, int send_size = 0, int recv_size = 0);
// A connected loopback pair: sock1 the connecting end, sock2 the accepted end.
VORN_EXPORT int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block);

// ---- UDP and multicast ----
VORN_EXPORT int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
VORN_EXPORT int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port,
                             bool reuse_flag);
VORN_EXPORT int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                           unsigned int to_ip, unsigned short to_port);
VORN_EXPORT int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                             unsigned int* from_ip, unsigned short* from_port);
VORN_EXPORT int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                             unsigned int* from_ip, unsigned short* from_port, sys_time_t* sec,
                             unsigned int* usecs);
VORN_EXPORT int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);
VORN_EXPORT int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);

// ---- Unix-domain sockets and pipes ----
VORN_EXPORT int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag);
VORN_EXPORT int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s);
VORN_EXPORT int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s);
VORN_EXPORT int sys_pipe_open(int* r, int* w, bool selectable, bool should_block);
VORN_EXPORT int sys_pipe_close(int read_desc, int write_desc, bool selectable);
VORN_EXPORT int sys_close_socket(sys_socket_t sock);

// ---- reads and writes ----
// sys_write and both forms of sys_write_complete (with and without an
// inactivity limit) use plain write(): on a closed peer that raises SIGPIPE.
// The *_socket forms send with MSG_NOSIGNAL; every socket write of the
// library uses them.
VORN_EXPORT int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
VORN_EXPORT int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
VORN_EXPORT int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes,
                                 int* bytes_written);
VORN_EXPORT int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
VORN_EXPORT int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                   int* bytes_written);
VORN_EXPORT int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                          int* bytes_written);
VORN_EXPORT int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                                  int max_inactivity_ms);
VORN_EXPORT int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                   int* bytes_written, int max_inactivity_ms);
VORN_EXPORT int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                          int* bytes_written, int max_inactivity_ms);

// ---- polling ----
VORN_EXPORT int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready,
                         int max_wait_time_in_ms);
VORN_EXPORT int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
                          int max_wait_time_in_ms);
VORN_EXPORT int sys_poll1_complete(sys_socket_t sock1, int events_of_interest, int* events_ready,
                                   int max_wait_time_in_ms);

// ---- names and addresses ----
VORN_EXPORT int sys_getsockname(sys_socket_t sock, unsigned int* addr, unsigned short* port);
VORN_EXPORT int sys_getpeername(sys_socket_t sock, unsigned int* addr, unsigned short* port);
VORN_EXPORT int sys_getpeername(sys_socket_t sock, std::string* peer_hostname,
                                unsigned short* peer_port);
VORN_EXPORT std::string sys_get_peer_hostname_port(sys_socket_t sock);
VORN_EXPORT int sys_name_to_ip(const char* host_string, unsigned int* ip_address);
VORN_EXPORT unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip);
VORN_EXPORT int sys_name_to_port(const char* port_string, unsigned short* port);
VORN_EXPORT unsigned short sys_name_to_port_w_default(const char* port_string,
                                                      unsigned short default_port);
VORN_EXPORT int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                                  unsigned short def_port);
// dest must hold SYS_MAX_IP_PORT_STRING bytes; the result is the text length.
VORN_EXPORT int sys_ip_to_string(unsigned int ip, char* dest);
VORN_EXPORT int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest);
VORN_EXPORT std::string sys_ip_to_string(unsigned int ip);
VORN_EXPORT std::string sys_ip_port_to_string(unsigned int ip, unsigned short port);
VORN_EXPORT int sys_gethostname(char* name, int namelen);
VORN_EXPORT std::string sys_gethostname();

// ---- SOCKS client ----
// Connects *sock through the SOCKS gateway proxy_addr ("host:port") to
// dest_addr ("host:port"). Version 4 sends a 4a request when the client cannot
// resolve the destination's name; version 5 offers user name and password
// when both are non-empty. max_inactivity_ms bounds the connect to the gateway
// and each later write and each whole reply (<= 0 for the connect and < 0 for
// the rest: no limit). Returns 0 with *sock connected and blocking, else an
// error number: 22 for a missing address or port and (version 5) for a
// user name, password or host name longer than 255 bytes (refused before
// connecting), 13 when the gateway refuses the authentication, -1 when it
// refuses the request, the errno of a version-5 reply code, 110 when the
// gateway is silent too long and 32 when it closes. After the gateway
// connection exists, every failure closes *sock and sets it to -1. bound_addr
// (may be null) receives the gateway's bound address ("unknown" when it gives
// none).
VORN_EXPORT int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr,
                                      const char* dest_addr, int version, const char* uname,
                                      const char* pass, int max_inactivity_ms,
                                      std::string* bound_addr);
VORN_EXPORT int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr,
                                       const char* dest_addr, const char* uname,
                                       int max_inactivity_ms);
VORN_EXPORT int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr,
                                       const char* dest_addr, const char* uname, const char* pass,
                                       int max_inactivity_ms, std::string* bound_addr);

} // namespace ZBV
