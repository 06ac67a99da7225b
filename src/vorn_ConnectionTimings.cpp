// Process-wide protocol timings of server connections (test seam).
#include "vorn/private/ConnectionTimings.h"

#include "vorn/private/ProcessSetting.h"

namespace ZBV {

namespace {
ProcessSetting<ConnectionTimings> g_timings;
} // namespace

void set_test_connection_timings(const ConnectionTimings& timings) {
    g_timings.set(timings);
}

void reset_test_connection_timings() {
    g_timings.reset();
}

ConnectionTimings connection_timings() {
    return g_timings.get();
}

} // namespace ZBV
