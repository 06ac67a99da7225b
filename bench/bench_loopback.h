#pragma once

// What the end-to-end benchmarks print beside their latencies: plain
// loopback round trips of a message of the same size, echoed by a thread.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorn/sys/networking.h"

namespace bench {

// Nanoseconds of the monotonic clock, the same clock in every process.
inline long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Round trips in nanoseconds; empty when no socket pair could be made.
inline std::vector<long long> loopback_round_trips(size_t size, size_t count) {
    using namespace ZBV;
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    if (sys_tcp_pipe_open(&a, &b, true) != 0) return {};
    std::thread echo([b, size, count] {
        std::string buf(size, '\0');
        for (size_t i = 0; i < count; ++i) {
            int n = 0;
            if (sys_read_complete(b, &buf[0], static_cast<int>(size), &n, 10000) != 0) return;
            sys_write_socket_complete(b, buf.data(), static_cast<int>(size), &n);
        }
    });
    std::vector<long long> rtt;
    std::string msg(size, 'x'), back(size, '\0');
    for (size_t i = 0; i < count; ++i) {
        const long long t0 = monotonic_ns();
        int n = 0;
        sys_write_socket_complete(a, msg.data(), static_cast<int>(size), &n);
        if (sys_read_complete(a, &back[0], static_cast<int>(size), &n, 10000) != 0) break;
        rtt.push_back(monotonic_ns() - t0);
    }
    echo.join();
    sys_close_socket(a);
    sys_close_socket(b);
    return rtt;
}

} // namespace bench
