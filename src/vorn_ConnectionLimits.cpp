// Process-wide memory limits of server connections (test seam).
#include "vorn/private/ConnectionLimits.h"

#include "vorn/private/ProcessSetting.h"

namespace ZBV {

namespace {
ProcessSetting<ConnectionLimits> g_limits;
} // namespace

void set_test_connection_limits(const ConnectionLimits& limits) {
    g_limits.set(limits);
}

void reset_test_connection_limits() {
    g_limits.reset();
}

ConnectionLimits connection_limits() {
    return g_limits.get();
}

} // namespace ZBV
