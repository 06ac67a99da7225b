#pragma once
// Test seam of the consumer's connect: a function run on the connecting
// thread, with the consumer lock held, once connect has started the
// communication thread and before it takes the notify socket. Tests hold
// connect there to let the thread win the race into its first steps (a
// login, the thread-start hook). Applications never set it.

#include <functional>

namespace ZBV {

// Replaces the function for connects from now on; an empty one does nothing.
void set_test_after_thread_start(std::function<void()> fn);
// Back to none.
void reset_test_after_thread_start();
// Runs the function, if one is set.
void run_test_after_thread_start();

} // namespace ZBV
