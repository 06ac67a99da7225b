#pragma once
// Stamps for queue ages and callback durations.
//
// The process's processor time (clock_type::current()) stands still while a
// message waits in a queue and runs faster than the clock when several
// threads work, so ages and durations are taken from the monotonic clock
// instead: the same unit (microseconds), kept in a clock_type so that the
// difference operator gives microseconds as before, and read without a
// system call.

#include <time.h>

#include <ctime>

#include "vorn/utils/time.h"

namespace ZBV {

static_assert(CLOCKS_PER_SEC == 1000000,
              "clock_type differences are microseconds when one tick is one");

// Microseconds of the monotonic clock; clock_type(-1) when it cannot be read.
inline clock_type monotonic_stamp() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return clock_type(clock_type::value_type(-1));
    return clock_type(static_cast<clock_type::value_type>(ts.tv_sec) * 1000000 +
                      static_cast<clock_type::value_type>(ts.tv_nsec / 1000));
}

} // namespace ZBV
