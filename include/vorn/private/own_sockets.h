#pragma once

// The library's own sockets. A child process that inherits one keeps it open
// after the application closed it (the server socket keeps the session
// alive), and flags set after the socket exists leave a window in which
// another thread's fork and exec takes it along. So these are close-on-exec
// from birth. The public sys_ functions of the same names make inheritable
// descriptors: those belong to the application, which may hand them to a
// child.

#include "vorn/sys/networking.h"

namespace ZBV {

enum class FdInheritance { Inherited, CloseOnExec };

namespace own_socket {

// As sys_tcp_connect_async, sys_tcp_pipe_open (the listener that makes the
// pair included), sys_udp_open and sys_udp_bind, with the same results and
// log lines.
int tcp_connect_async(sys_socket_t* sock, unsigned int ip, unsigned short port, int send_size = 0,
                      int recv_size = 0);
int tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block);
int udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
int udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag);

} // namespace own_socket
} // namespace ZBV
