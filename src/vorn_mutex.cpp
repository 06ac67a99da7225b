/*
 * Defines the process-wide plain and recursive mutexes and an initialiser that picks the pthread
 * type: recursive when asked, error-checking in VORN_DEBUG builds, the default otherwise.
 * Initialisation returns the pthread error code, which debug builds also assert is zero.
 * vorn_abort_on_err turns any nonzero code into a message on stderr naming the file and line, then
 * aborts.
 */
#include "vorn/sys/mutex.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "vorn/detail/Lock.h"

namespace ZBV {

// Constant-initialised so that any unit can take them during static
// initialisation, before this unit's own initialisers have run.
#ifdef VORN_DEBUG
sys_mutex_t vorn_global_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
#else
sys_mutex_t vorn_global_lock = PTHREAD_MUTEX_INITIALIZER;
#endif
sys_mutex_t vorn_global_lock_r = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

int init_typed_mutex(sys_mutex_t* mutex, int type) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, type);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    // Runs whether or not settype or init succeeded; rc keeps the first failure.
    pthread_mutexattr_destroy(&attr);
    return rc;
}

} // namespace

int sys_mutex_init(sys_mutex_t* mutex, int recursive) {
    int rc;
    if (recursive != 0) {
        rc = init_typed_mutex(mutex, PTHREAD_MUTEX_RECURSIVE);
    } else {
#ifdef VORN_DEBUG
        rc = init_typed_mutex(mutex, PTHREAD_MUTEX_ERRORCHECK);
#else
        rc = pthread_mutex_init(mutex, nullptr);
#endif
    }
    assert(rc == 0);
    return rc;
}

} // namespace ZBV

extern "C" void vorn_abort_on_err(int err, const char* file, int lineno) {
    if (err == 0) return;
    std::fprintf(stderr, "PANIC: Err:%i File: %s Line: %i\n", err, file, lineno);
    std::fflush(stderr);
    std::abort();
}
