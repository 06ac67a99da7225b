// Process-wide memory limits of server connections (test seam).
#include "vorn/private/ConnectionLimits.h"

#include <mutex>

namespace ZBV {

namespace {
std::mutex g_limits_mutex;
ConnectionLimits g_limits; // guarded by g_limits_mutex
} // namespace

void set_test_connection_limits(const ConnectionLimits& limits) {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    g_limits = limits;
}

void reset_test_connection_limits() {
    set_test_connection_limits(ConnectionLimits());
}

ConnectionLimits connection_limits() {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    return g_limits;
}

} // namespace ZBV
