#pragma once

// Where a cancel may act on an application's thread. Every public call of
// the consumer holds the thread's cancellation off for its whole run
// (DeferredCancellation); only the places an application may end its thread
// in open a window (CancellationWindow): dispatch's wait and pause, a
// synchronous connect's waits on the server, and the application's own
// callbacks. A cancel sent meanwhile acts at the next window, or once the
// call returns. The logger, used outside the consumer too, holds it off for
// each line itself.

#include <pthread.h>

#include <exception>

namespace ZBV {

namespace cancellation_detail {
// The thread's cancel state outside its innermost hold; kNoHold outside all.
// Initial-exec: a plain thread-pointer offset in the shared library too, no
// __tls_get_addr call per callback on the message path. Inline with a
// constant initialiser: no init wrapper, and each link (the shared library,
// or a program with the static archive) keeps one copy.
constexpr int kNoHold = -1;
inline __attribute__((tls_model("initial-exec"))) thread_local int t_state_outside_hold = kNoHold;
} // namespace cancellation_detail

class DeferredCancellation {
public:
    DeferredCancellation() : m_outer(cancellation_detail::t_state_outside_hold) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_old_state);
        cancellation_detail::t_state_outside_hold = m_old_state;
    }
    ~DeferredCancellation() {
        cancellation_detail::t_state_outside_hold = m_outer;
        int ignored = 0;
        pthread_setcancelstate(m_old_state, &ignored);
    }
    DeferredCancellation(const DeferredCancellation&) = delete;
    DeferredCancellation& operator=(const DeferredCancellation&) = delete;

private:
    int m_outer;
    int m_old_state = PTHREAD_CANCEL_ENABLE;
};

// Gives the thread back, for its scope, the cancel state it had outside the
// innermost hold: a cancel the application allowed acts here. Outside any
// hold (the communication thread) it changes nothing.
class CancellationWindow {
public:
    explicit CancellationWindow(bool open = true) {
        const int outside = cancellation_detail::t_state_outside_hold;
        m_opened = open && outside != cancellation_detail::kNoHold;
        if (m_opened) pthread_setcancelstate(outside, &m_old_state);
    }
    ~CancellationWindow() {
        if (!m_opened) return;
        int ignored = 0;
        pthread_setcancelstate(m_old_state, &ignored);
    }
    CancellationWindow(const CancellationWindow&) = delete;
    CancellationWindow& operator=(const CancellationWindow&) = delete;

private:
    bool m_opened = false;
    int m_old_state = PTHREAD_CANCEL_DISABLE;
};

// In a handler: what was caught is no C++ exception, and no exception_ptr
// can hold it. It is the unwinding of a cancelled thread (or a foreign
// exception), which must go on: swallowing it aborts the process.
inline bool caught_cancellation() {
    return !std::current_exception();
}

} // namespace ZBV
