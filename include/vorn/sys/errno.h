#pragma once
// Error numbers of the operating-system layer. Every sys_ function that can
// fail returns 0 or the errno value (-1 when the failing call left errno 0).
#include "vorn/export.h"

namespace ZBV {

constexpr int SYS_ERROR_EINTR = 4;
constexpr int SYS_ERROR_EWOULDBLOCK = 11;
constexpr int SYS_ERROR_EINPROGRESS = 115;
constexpr int SYS_ERROR_ECLOSED = 32; // peer closed: a read or write moved 0 bytes
constexpr int SYS_ERROR_EINVAL = 22;
constexpr int SYS_ERROR_ELIMIT = 24;
constexpr int SYS_ERROR_ETIMEDOUT = 110;
constexpr int SYS_ERROR_EACCESS = 13;
constexpr int SYS_ERROR_EBADF = 9;
constexpr int SYS_ERROR_ENETUNREACH = 101;
constexpr int SYS_ERROR_EHOSTUNREACH = 113;
constexpr int SYS_ERROR_ECONNREFUSED = 111;
constexpr int SYS_ERROR_EOPNOTSUPP = 95;
constexpr int SYS_ERROR_EAFNOSUPPORT = 97;
constexpr int SYS_ERROR_ECONNRESET = 104;
constexpr int SYS_ERROR_ECONNABORTED = 103;
constexpr int SYS_ERROR_EEXIST = 17;
constexpr int SYS_ERROR_ESTALE = 116;
constexpr int SYS_ERROR_ELOOP = 40;
constexpr int SYS_ERROR_E2BIG = 7;

// The calling thread's errno, or default_error when errno is 0.
VORN_EXPORT int sys_get_errno(int default_error);
VORN_EXPORT void sys_set_errno(int err);

} // namespace ZBV
