/*
 * Turns a millisecond timeout into an absolute CLOCK_REALTIME deadline and waits on a pthread
 * condition until then, returning the pthread result.
 */
#include "vorn/sys/condition.h"

namespace ZBV {

timespec sys_deadline_after(const timespec& now, unsigned int timeout_ms) {
    timespec deadline = now;
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Both parts start below a second, so one carry is enough: 900000000 ns plus 250 ms gives
    // 1150000000, which becomes 150000000 ns and one more second.
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    return deadline;
}

int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec deadline = sys_deadline_after(now, timeout_ms);
    return pthread_cond_timedwait(cv, mx, &deadline);
}

} // namespace ZBV
