#pragma once
// Threads and sleeps.
#include <pthread.h>

#include "vorn/export.h"

namespace ZBV {

typedef pthread_t sys_thread_t;
// Thread body; its result is the thread's exit code.
typedef unsigned int (*sys_threadfxn)(void*);

// Starts a joinable thread running start_addr(param); returns the pthread result.
VORN_EXPORT int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param);
// Ends the calling thread with exit_code as its exit value.
VORN_EXPORT void sys_thread_exit(unsigned int exit_code);
// Waits for the thread; stores the low 32 bits of its exit value when exit_code is not null.
VORN_EXPORT int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code);
VORN_EXPORT int sys_thread_detach(sys_thread_t thread_id);
// One nanosleep; returns SYS_ERROR_EINTR when a signal cut it short.
VORN_EXPORT int sys_thread_sleep(unsigned int milliseconds);
// Sleeps the full time, resuming after signals; 0 or the first other error.
VORN_EXPORT int sys_thread_sleep_complete(unsigned int milliseconds);

} // namespace ZBV
