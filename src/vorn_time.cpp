/*
 * Thin wrappers over the C clock calls: the current time, the time of day split into seconds and
 * microseconds, and a localtime that fills the caller's tm.
 */
#include "vorn/sys/time.h"

#include <sys/time.h>

#include <cerrno>

namespace ZBV {

sys_time_t sys_time(sys_time_t* t) {
    return ::time(t);
}

int sys_gettimeofday(sys_time_t* time_sec, unsigned int* usecs) {
    struct timeval tv;
    // errno is cleared first so that a failure which leaves errno unset returns -1, not an old
    // value; on failure the outputs are left untouched.
    errno = 0;
    if (::gettimeofday(&tv, nullptr) != 0) return errno != 0 ? errno : -1;
    *time_sec = tv.tv_sec;
    *usecs = static_cast<unsigned int>(tv.tv_usec);
    return 0;
}

struct tm* sys_localtime(const sys_time_t* clock, struct tm* result) {
    return ::localtime_r(clock, result);
}

} // namespace ZBV
