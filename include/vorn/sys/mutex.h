#pragma once
// Mutexes and the debug build's check of mutex results.
#include <pthread.h>

#include "vorn/export.h"

namespace ZBV {

typedef pthread_mutex_t sys_mutex_t;

// Nonzero recursive: recursive mutex. Zero: error-checking in the debug
// build, plain in the release build. Returns the first nonzero pthread result.
VORN_EXPORT int sys_mutex_init(sys_mutex_t* mutex, int recursive);

} // namespace ZBV

// Prints "PANIC: Err:%i File: %s Line: %i\n" to stderr and aborts when err is
// nonzero. Internal to the library; exported because header templates use it.
extern "C" VORN_EXPORT void vorn_abort_on_err(int err, const char* file, int lineno);

// Runs a pthread mutex call; the debug build aborts on a nonzero result, the
// release build ignores it.
#ifdef VORN_DEBUG
#define VORN_MUTEX_CALL(call) ::vorn_abort_on_err((call), __FILE__, __LINE__)
#else
#define VORN_MUTEX_CALL(call) static_cast<void>(call)
#endif
