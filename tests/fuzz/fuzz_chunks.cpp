// Feeds arbitrary server bytes through the connection's read side: chunk
// layer, inflate, message decoding and line control.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConnectionLimits.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/sys/networking.h"

using namespace ZBV;

namespace {
void no_exit(int) {} // a fuzzed "KILL" must not end the fuzzer
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    sys_so_set_blocking(fds[0], false);
    sys_so_set_blocking(fds[1], false);
    {
        // Small bounds, so that inputs reach the paused reader and refused output.
        static const bool limited = [] {
            ConnectionLimits limits;
            limits.max_queued_bytes = 16 * 1024;
            limits.max_unsent_bytes = 16 * 1024;
            set_test_connection_limits(limits);
            return true;
        }();
        (void)limited;
        ConsumerConnection conn;
        conn.set_exit_function(&no_exit);
        conn.start_session(fds[0]); // the connection owns fds[0] now
        // The first byte picks the read path and the write size.
        const bool handshake = size > 0 && (data[0] & 1);
        const size_t piece = size > 0 ? 1 + (data[0] >> 1) * 17 : 1;
        size_t at = size > 0 ? 1 : 0;
        while (at < size && conn.get_server_socket() != SYS_INVALID_SOCKET) {
            const size_t n = std::min(piece, size - at);
            const ssize_t w = ::write(fds[1], data + at, n);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
            int r = 0;
            if (handshake) {
                RT_Message msg;
                bool complete = false;
                r = conn.read_single_message(&msg, &complete);
            } else {
                r = conn.read_messages();
                // Dispatch takes a queue at its bound; what was held is decoded.
                while (r == 0 && conn.input_paused()) {
                    conn.clear_queue();
                    r = conn.decode_messages();
                }
            }
            if (r != 0) conn.disconnect();
            char sink[4096];
            while (::read(fds[1], sink, sizeof sink) > 0) {
            }
        }
        conn.clear_queue();
    }
    ::close(fds[1]);
    return 0;
}
