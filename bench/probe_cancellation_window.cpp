// One application callback's cancellation window, as dispatch opens it around
// each message, compiled with the library's own options. Built twice: into a
// shared object, where the library's thread-locals are reached as in the
// shared library, and into a static archive linked into the program, as a
// statically linked application has them. VORN_PROBE_KIND names each copy.

#include <pthread.h>

#include "vorn/private/DeferredCancellation.h"

#define VORN_PROBE_JOIN(kind, name) vorn_window_probe_##kind##_##name
#define VORN_PROBE_NAME(kind, name) VORN_PROBE_JOIN(kind, name)
#define VORN_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Out of line, as each callback is invoked afresh on the message path: the
// thread-local's address is looked up per window, not once per loop.
__attribute__((noinline)) void windowed(void (*cb)(int), int i) {
    const ZBV::CancellationWindow window;
    cb(i);
}

// The same two state changes without the thread-local read.
__attribute__((noinline)) void bare(void (*cb)(int), int i) {
    int old = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    cb(i);
    int ignored = 0;
    pthread_setcancelstate(old, &ignored);
}

// The saved state's read alone, kept by an empty asm.
__attribute__((noinline)) void read_state() {
    const int state = ZBV::cancellation_detail::t_state_outside_hold;
    asm volatile("" : : "r"(state));
}

} // namespace

// n callbacks, each in its window, under one hold: a dispatch of n messages.
VORN_PROBE_EXPORT void VORN_PROBE_NAME(VORN_PROBE_KIND, windows)(int n, void (*cb)(int)) {
    const ZBV::DeferredCancellation held;
    for (int i = 0; i < n; ++i) windowed(cb, i);
}

VORN_PROBE_EXPORT void VORN_PROBE_NAME(VORN_PROBE_KIND, bare)(int n, void (*cb)(int)) {
    const ZBV::DeferredCancellation held;
    for (int i = 0; i < n; ++i) bare(cb, i);
}

VORN_PROBE_EXPORT void VORN_PROBE_NAME(VORN_PROBE_KIND, reads)(int n) {
    const ZBV::DeferredCancellation held;
    for (int i = 0; i < n; ++i) read_state();
}
