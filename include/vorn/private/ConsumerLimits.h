#pragma once
// Memory a server can make one consumer spend through its subscriptions.
// Far above normal use; applications always get the defaults. Tests lower
// them process-wide before they build a consumer; every consumer reads them
// once, at construction.

#include <cstddef>

namespace ZBV {

struct ConsumerLimits {
    // Cancelled streams remembered while they wait for the server's closing
    // message; past it the one that has waited longest is forgotten.
    size_t max_closing_streams = 100000;
};

// Test seam: replaces the limits for consumers built from now on.
void set_test_consumer_limits(const ConsumerLimits& limits);
// Back to the defaults.
void reset_test_consumer_limits();
ConsumerLimits consumer_limits();

} // namespace ZBV
