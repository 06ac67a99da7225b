#pragma once
// Memory a server can make one connection spend. Far above normal use;
// applications always get the defaults. Tests lower them process-wide before
// they build a connection (or the consumer that owns one); every
// ConsumerConnection reads them once, at construction.

#include <cstddef>

namespace ZBV {

struct ConnectionLimits {
    // Bytes the connection may hold unsent (framed output the socket has not
    // taken); past it the peer counts as gone and the session is dropped.
    size_t max_unsent_bytes = size_t(64) << 20;
    // Bytes of received messages waiting for dispatch at which the
    // communication thread stops reading from the server until dispatch
    // takes the queue.
    size_t max_queued_bytes = size_t(256) << 20;
};

// Test seam: replaces the limits for connections built from now on.
void set_test_connection_limits(const ConnectionLimits& limits);
// Back to the defaults.
void reset_test_connection_limits();
ConnectionLimits connection_limits();

} // namespace ZBV
