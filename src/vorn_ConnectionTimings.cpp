// Process-wide protocol timings of server connections (test seam).
#include "vorn/private/ConnectionTimings.h"

#include <mutex>

namespace ZBV {

namespace {
std::mutex g_timings_mutex;
ConnectionTimings g_timings; // guarded by g_timings_mutex
} // namespace

void set_test_connection_timings(const ConnectionTimings& timings) {
    std::lock_guard<std::mutex> lock(g_timings_mutex);
    g_timings = timings;
}

void reset_test_connection_timings() {
    set_test_connection_timings(ConnectionTimings());
}

ConnectionTimings connection_timings() {
    std::lock_guard<std::mutex> lock(g_timings_mutex);
    return g_timings;
}

} // namespace ZBV
