/*
 * Returns the caller's POSIX process id as an int.
 */
#include "vorn/sys/process.h"

#include <unistd.h>

namespace ZBV {

int sys_getpid() {
    return static_cast<int>(::getpid());
}

} // namespace ZBV
