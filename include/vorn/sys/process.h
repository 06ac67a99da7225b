#pragma once
// Process information.
#include "vorn/export.h"

namespace ZBV {

VORN_EXPORT int sys_getpid();

} // namespace ZBV
