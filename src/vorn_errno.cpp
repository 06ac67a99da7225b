/*
 * Reads and sets errno; a zero errno reads as the caller's default.
 */
#include "vorn/sys/errno.h"

#include <cerrno>

namespace ZBV {

int sys_get_errno(int default_error) {
    const int err = errno;
    return err != 0 ? err : default_error;
}

void sys_set_errno(int err) {
    errno = err;
}

} // namespace ZBV
