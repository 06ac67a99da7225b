/*
 * Wraps a pthread mutex that the object either initialises and owns or borrows from the caller,
 * and the destructor destroys only an owned one. trylock reports only whether the lock was taken,
 * and Lockable can lock at construction.
 */
#include "vorn/detail/Lock.h"

namespace ZBV {

Lock::Lock(bool recursive) : m_lock_p(&m_lock) {
    // A failed init is caught by the debug build's assertion inside.
    sys_mutex_init(&m_lock, recursive ? 1 : 0);
}

// A borrowed mutex is never destroyed here, because m_lock_p then differs from &m_lock.
Lock::Lock(sys_mutex_t* mutex) : m_lock(PTHREAD_MUTEX_INITIALIZER), m_lock_p(mutex) {}

Lock::~Lock() {
    if (m_lock_p == &m_lock) VORN_MUTEX_CALL(pthread_mutex_destroy(&m_lock));
}

void Lock::lock() const {
    VORN_MUTEX_CALL(pthread_mutex_lock(m_lock_p));
}

void Lock::unlock() const {
    VORN_MUTEX_CALL(pthread_mutex_unlock(m_lock_p));
}

bool Lock::trylock() const {
    return pthread_mutex_trylock(m_lock_p) == 0;
}

Lockable::Lockable(bool lock_on_construct, bool recursive) : Lock(recursive) {
    if (lock_on_construct) lock();
}

Lockable::Lockable(sys_mutex_t* mutex, bool lock_on_construct) : Lock(mutex) {
    if (lock_on_construct) lock();
}

} // namespace ZBV
