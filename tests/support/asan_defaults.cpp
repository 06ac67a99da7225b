// AddressSanitizer's suppressions, built into every test program: they hold
// however the program runs (scripts/test, ctest by hand, the program alone).
//
// A thread cancelled from another thread while it waits in a poll or a sleep
// unwinds through the library's frames without running their epilogues, so
// their stack marks stay behind. The first cleanup on the way calls the
// runtime's own stack unpoisoning, whose sigaltstack query writes into a
// local of the runtime that lies on those stale marks: a false report inside
// the runtime, after which the stack is clean again. Nothing of the program
// calls sigaltstack.
#include "support/sanitized.h"

#ifdef VORN_TEST_ASAN
extern "C" const char* __asan_default_suppressions() {
    return "interceptor_name:sigaltstack\n";
}
#endif
