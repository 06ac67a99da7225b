#pragma once
// Threads and sleeps.
#include <pthread.h>

namespace ZBV {

typedef pthread_t sys_thread_t;
// Thread body; its result is the thread's exit code.
typedef unsigned int (*sys_threadfxn)(void*);

// Starts a joinable thread running start_addr(param); returns the pthread result.
int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param);
// Ends the calling thread with exit_code as its exit value.
void sys_thread_exit(unsigned int exit_code);
// Waits for the thread; stores the low 32 bits of its exit value when exit_code is not null.
int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code);
int sys_thread_detach(sys_thread_t thread_id);
// One nanosleep; returns SYS_ERROR_EINTR when a signal cut it short.
int sys_thread_sleep(unsigned int milliseconds);
// Sleeps the full time, resuming after signals; 0 or the first other error.
int sys_thread_sleep_complete(unsigned int milliseconds);

}  // namespace ZBV
