#pragma once

// Which sanitizer a test build runs under: the threaded stress tests run
// fewer rounds under AddressSanitizer or ThreadSanitizer.

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VORN_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VORN_TEST_ASAN)
#define VORN_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(VORN_TEST_TSAN)
#define VORN_TEST_TSAN 1
#endif
#endif
#ifdef VORN_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vorn_test {

#ifdef VORN_TEST_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#ifdef VORN_TEST_ASAN
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = kThreadSanitizer;
#endif

// AddressSanitizer clears the stack's scope marks when a throw starts, not
// when a thread's cancellation starts its unwinding: called just before a
// cancellation point that will act, as a throw would, so the first cleanup
// on the way does not trip over the marks of the frames it leaves.
inline void before_cancellation() {
#ifdef VORN_TEST_ASAN
    __asan_handle_no_return();
#endif
}

} // namespace vorn_test
