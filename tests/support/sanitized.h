#pragma once

// True in a build under AddressSanitizer or ThreadSanitizer, where the
// threaded stress tests run fewer rounds.

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN 1
#endif
#endif
#ifdef VORN_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vorn_test {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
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
