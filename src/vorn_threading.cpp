/*
 * Runs caller-supplied thread bodies on POSIX threads and offers sleeps measured in milliseconds.
 * sys_thread_create puts the body and its argument in a heap block and hands it to
 * thread_start_proxy. The proxy frees that block, runs the body, and turns its unsigned result
 * into pthread's pointer exit value. sys_thread_join turns that pointer back into the unsigned
 * code. Both sleeps convert milliseconds to a timespec; one stops at the first interruption, the
 * other resumes with the time left.
 */
#include "vorn/sys/threading.h"

#include <time.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <new>

#include "vorn/sys/errno.h"

namespace ZBV {

namespace {

// Handed to the start trampoline, which frees it before running the body.
struct thread_param {
    sys_threadfxn real_start_address;
    void* real_param;
};

// The code is widened to a pointer-sized integer before the cast, so it travels through pthread's
// void* exit value and sys_thread_join can recover it.
void* exit_value_of(unsigned int code) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

extern "C" void* thread_start_proxy(void* arg) {
    thread_param* tp = static_cast<thread_param*>(arg);
    // Both fields are copied out before the delete because the block is freed before the body
    // runs. A body that ends in sys_thread_exit never returns here, so a delete placed after the
    // call would be skipped.
    const sys_threadfxn fn = tp->real_start_address;
    void* const param = tp->real_param;
    delete tp;
    return exit_value_of(fn(param));
}

timespec sleep_request(unsigned int milliseconds) {
    timespec ts;
    // For 2500 ms: tv_sec = 2 and tv_nsec = 500 * 1000000 = 500000000, which keeps tv_nsec below
    // one second as nanosleep requires.
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    return ts;
}

} // namespace

int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param) {
    thread_param* tp = new (std::nothrow) thread_param{start_addr, param};
    // If allocation fails, no thread is started and ENOMEM is returned.
    if (tp == nullptr) return ENOMEM;
    const int rc = pthread_create(thread_id, nullptr, thread_start_proxy, tp);
    if (rc != 0) delete tp; // the thread never started, so it cannot free it
    // The assert only stops debug builds; release builds return the pthread error code.
    assert(rc == 0);
    return rc;
}

void sys_thread_exit(unsigned int exit_code) {
    pthread_exit(exit_value_of(exit_code));
}

int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code) {
    void* value = nullptr;
    const int rc = pthread_join(thread_id, &value);
    assert(rc == 0);
    // Only the low 32 bits of the exit value are kept, matching the unsigned code the proxy
    // stored.
    if (rc == 0 && exit_code != nullptr) {
        *exit_code = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(value) & 0xFFFFFFFFu);
    }
    return rc;
}

int sys_thread_detach(sys_thread_t thread_id) {
    const int rc = pthread_detach(thread_id);
    assert(rc == 0);
    return rc;
}

int sys_thread_sleep(unsigned int milliseconds) {
    const timespec request = sleep_request(milliseconds);
    // An interrupted sleep ends early and reports an error instead of resuming.
    if (nanosleep(&request, nullptr) == 0) return 0;
    return sys_get_errno(-1);
}

int sys_thread_sleep_complete(unsigned int milliseconds) {
    timespec request;
    timespec remainder = sleep_request(milliseconds);
    for (;;) {
        request = remainder;
        // On interruption nanosleep writes the unslept time into remainder, so the next pass
        // sleeps only what is left. Any error other than EINTR is returned.
        if (nanosleep(&request, &remainder) == 0) return 0;
        const int err = sys_get_errno(-1);
        if (err != SYS_ERROR_EINTR) return err;
    }
}

} // namespace ZBV
