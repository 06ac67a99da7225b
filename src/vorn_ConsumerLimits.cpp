// Process-wide memory limits of consumers (test seam).
#include "vorn/private/ConsumerLimits.h"

#include "vorn/private/ProcessSetting.h"

namespace ZBV {

namespace {
ProcessSetting<ConsumerLimits> g_limits;
} // namespace

void set_test_consumer_limits(const ConsumerLimits& limits) {
    g_limits.set(limits);
}

void reset_test_consumer_limits() {
    g_limits.reset();
}

ConsumerLimits consumer_limits() {
    return g_limits.get();
}

} // namespace ZBV
