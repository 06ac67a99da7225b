#pragma once
#include "vorn/export.h"

namespace ZBV {

// Makes sure the TLS library's random generator is seeded: nothing when it
// reports itself seeded; otherwise feeds it, pass after pass, with pools made
// from rand_data (only read), the time, the process id and heap addresses,
// until it does. 0, or -1 when rand_size is below 2.
VORN_EXPORT int seed_PRNG(unsigned char* rand_data, unsigned int rand_size);

} // namespace ZBV
