#pragma once
// Process information.

namespace ZBV {

int sys_getpid();

}  // namespace ZBV
