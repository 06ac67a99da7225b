#pragma once
// Wall-clock and local time.
#include <time.h>

#include "vorn/export.h"

namespace ZBV {

typedef time_t sys_time_t;

// Calendar time in seconds, also stored through t when it is not null.
VORN_EXPORT sys_time_t sys_time(sys_time_t* t);
// Wall-clock seconds and microseconds; 0, or the error number (-1 when none
// is set) with both outputs left untouched.
VORN_EXPORT int sys_gettimeofday(sys_time_t* time_sec, unsigned int* usecs);
// Re-entrant local time; returns result, or null on failure.
VORN_EXPORT struct tm* sys_localtime(const sys_time_t* clock, struct tm* result);

} // namespace ZBV
