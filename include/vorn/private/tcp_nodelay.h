#pragma once

// Wake-ups and requests are a few bytes each; with Nagle's algorithm one
// written while the previous is unacknowledged waits for the peer's delayed
// acknowledgement (about 40 ms). Those sockets send at once instead.

#include "vorn/sys/networking.h"

namespace ZBV {

// Sets TCP_NODELAY on sock; 0 or the errno. Not fatal to the caller: the first
// failure in the process is logged at WARN with what names the socket, later
// ones are not logged.
int set_tcp_nodelay(sys_socket_t sock, const char* what);

} // namespace ZBV
