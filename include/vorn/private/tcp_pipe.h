#pragma once

// The loopback pair behind sys_tcp_pipe_open and the library's own wake-up
// pair, with a time limit and a hook that tests use to queue foreign
// connections on the listener first.

#include <functional>

#include "vorn/private/own_sockets.h"
#include "vorn/sys/networking.h"

namespace ZBV {
namespace tcp_pipe {

// The whole set-up ends within this: connecting, and accepting until our own
// connection arrives.
constexpr int kOpenLimitMs = 10000;

// As sys_tcp_pipe_open; on_listening, when set, runs with the listener's port
// before our own connection starts. limit_ms bounds the whole set-up
// (SYS_ERROR_ETIMEDOUT past it). inheritance applies to every socket it makes:
// the listener and both ends.
int open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block, int limit_ms,
         const std::function<void(unsigned short)>& on_listening, FdInheritance inheritance);

} // namespace tcp_pipe
} // namespace ZBV
