// The consumer's connect: the process-wide function run once the
// communication thread has started (test seam).
#include "vorn/private/ConnectSeam.h"

#include <utility>

#include "vorn/private/ProcessSetting.h"

namespace ZBV {

namespace {
ProcessSetting<std::function<void()>> g_after_thread_start;
} // namespace

void set_test_after_thread_start(std::function<void()> fn) {
    g_after_thread_start.set(std::move(fn));
}

void reset_test_after_thread_start() {
    g_after_thread_start.reset();
}

void run_test_after_thread_start() {
    const std::function<void()> fn = g_after_thread_start.get();
    if (fn) fn();
}

} // namespace ZBV
