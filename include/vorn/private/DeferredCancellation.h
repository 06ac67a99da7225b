#pragma once

// Holds the calling thread's cancellation off for a scope that must run to
// its end: a close that waits for the communication thread, a destructor.
// A cancel sent meanwhile acts at the thread's next cancellation point after
// the scope.

#include <pthread.h>

namespace ZBV {

class DeferredCancellation {
public:
    DeferredCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_old_state); }
    ~DeferredCancellation() {
        int ignored = 0;
        pthread_setcancelstate(m_old_state, &ignored);
    }
    DeferredCancellation(const DeferredCancellation&) = delete;
    DeferredCancellation& operator=(const DeferredCancellation&) = delete;

private:
    int m_old_state = PTHREAD_CANCEL_ENABLE;
};

} // namespace ZBV
