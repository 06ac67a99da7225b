#pragma once
// Condition variables with timed waits on an absolute real-time deadline.
#include <pthread.h>
#include <time.h>
#include "vorn/export.h"
#include "vorn/sys/mutex.h"

namespace ZBV {

typedef pthread_cond_t sys_cond_t;

// now + timeout_ms, with the nanoseconds normalised below one second.
VORN_EXPORT timespec sys_deadline_after(const timespec& now, unsigned int timeout_ms);

// Waits on cv with mx held until the real-time clock passes now + timeout_ms.
// Returns the pthread result: 0 when signalled, SYS_ERROR_ETIMEDOUT (110) on time-out.
VORN_EXPORT int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms);

} // namespace ZBV
