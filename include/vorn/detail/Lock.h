#pragma once
// Mutex wrappers, the scope guard ScopedLock, lock regions and the
// process-wide mutexes.
//
//   ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);   // raw mutex
//   ScopedLock<Lockable> guard(queue);                    // any Lock/Lockable
//   VORN_LOCK_REGION(queue) {                             // held for the block,
//     queue.push(x);                                      // released on any exit
//   }
#include <pthread.h>
#ifdef VORN_DEBUG
#include <cassert>
#endif
#include <cstddef>

#include "vorn/export.h"
#include "vorn/sys/condition.h"
#include "vorn/sys/mutex.h"

namespace ZBV {

// Process-wide mutexes, statically initialised (usable during static
// initialisation of any unit) and never destroyed.
// Non-recursive (error-checking in the debug build): TLS state refcount,
// one-time creation of the property store.
VORN_EXPORT extern sys_mutex_t vorn_global_lock;
// Recursive: post office, statistics registry, default consumer. Always
// taken before the logger's own lock.
VORN_EXPORT extern sys_mutex_t vorn_global_lock_r;

class VORN_EXPORT Lock {
public:
    explicit Lock(bool recursive);
    // Adopts an outside mutex; it is never destroyed by this object.
    explicit Lock(sys_mutex_t* mutex);
    ~Lock();

    void lock() const;
    void unlock() const;
    // True when the mutex was free and is now held.
    bool trylock() const;

private:
    Lock(const Lock&);
    Lock& operator=(const Lock&);

    sys_mutex_t m_lock;
    sys_mutex_t* m_lock_p;
};

// Base of every lockable object.
class VORN_EXPORT Lockable : public Lock {
public:
    Lockable(bool lock_on_construct, bool recursive);
    Lockable(sys_mutex_t* mutex, bool lock_on_construct);
};

// Holds a lock from construction until unlock(), dismiss() or destruction.
// T needs const lock() and unlock().
template <class T>
class ScopedLock {
public:
    explicit ScopedLock(const T& lck) : m_lock(lck), m_locked(false) { lock(); }
    // lock_now false makes the guard without taking the lock.
    ScopedLock(const T& lck, bool lock_now) : m_lock(lck), m_locked(false) {
        if (lock_now) lock();
    }
    ~ScopedLock() {
        if (m_locked) m_lock.unlock();
    }

    void lock() {
#ifdef VORN_DEBUG
        assert(!m_locked);
#endif
        m_lock.lock();
        m_locked = true;
    }
    void unlock() {
#ifdef VORN_DEBUG
        assert(m_locked);
#endif
        m_lock.unlock();
        m_locked = false;
    }
    // Forget the lock without unlocking: for when the locked object (and its
    // mutex) is about to be destroyed by the holder.
    void dismiss() {
        m_locked = false;
    }
    bool locked() const {
        return m_locked;
    }

private:
    ScopedLock(const ScopedLock&);
    ScopedLock& operator=(const ScopedLock&);
    static void* operator new(std::size_t);
    static void* operator new[](std::size_t);
    static void operator delete(void*);
    static void operator delete[](void*);

    const T& m_lock;
    bool m_locked;
};

// Guard over a raw mutex; the debug build aborts on any failed lock/unlock.
template <>
class ScopedLock<sys_mutex_t> {
public:
    explicit ScopedLock(sys_mutex_t& lck) : lck(lck), m_locked(false) { lock(); }
    ScopedLock(sys_mutex_t& lck, bool lock_now) : lck(lck), m_locked(false) {
        if (lock_now) lock();
    }
    ~ScopedLock() {
        if (m_locked) VORN_MUTEX_CALL(pthread_mutex_unlock(&lck));
    }

    void lock() {
#ifdef VORN_DEBUG
        assert(!m_locked);
#endif
        VORN_MUTEX_CALL(pthread_mutex_lock(&lck));
        m_locked = true;
    }
    void unlock() {
#ifdef VORN_DEBUG
        assert(m_locked);
#endif
        VORN_MUTEX_CALL(pthread_mutex_unlock(&lck));
        m_locked = false;
    }
    void dismiss() {
        m_locked = false;
    }
    bool locked() const {
        return m_locked;
    }

    // Condition waits on the held mutex; the pthread result.
    int wait(sys_cond_t* cv) {
        return pthread_cond_wait(cv, &lck);
    }
    int wait(sys_cond_t* cv, unsigned int timeout_ms) {
        return sys_cond_timedwait(cv, &lck, timeout_ms);
    }

private:
    ScopedLock(const ScopedLock&);
    ScopedLock& operator=(const ScopedLock&);
    static void* operator new(std::size_t);
    static void* operator new[](std::size_t);
    static void operator delete(void*);
    static void operator delete[](void*);

    sys_mutex_t& lck;
    bool m_locked;
};

// ---- Lock regions: see VORN_LOCK_REGION below.

struct VORN_EXPORT region_guard {
    operator const void*() const { return nullptr; }
    [[noreturn]] void dothrow() const { throw; }
};

class VORN_EXPORT no_copy_assignment {
protected:
    no_copy_assignment() = default;

private:
    no_copy_assignment& operator=(const no_copy_assignment&);
};

struct VORN_EXPORT LockRegionLockFunction {
    template <class T>
    static void eval(T& x) {
        x.lock();
    }
};

struct VORN_EXPORT LockRegionUnlockFunction {
    template <class T>
    static void eval(T& x) {
        x.unlock();
    }
};

template <class T, class LockFn, class UnlockFn>
struct LockRegionImpl : region_guard, no_copy_assignment {
    explicit LockRegionImpl(T& mx) : m_mx(mx), m_enabled(true) { LockFn::eval(m_mx); }
    // Declared only so that returning by value compiles; always elided.
    LockRegionImpl(const LockRegionImpl&);
    ~LockRegionImpl() {
        if (m_enabled) UnlockFn::eval(m_mx);
    }

private:
    T& m_mx;
    bool m_enabled;
};

template <class T>
LockRegionImpl<T, LockRegionLockFunction, LockRegionUnlockFunction> make_lock_region(T& x) {
    return LockRegionImpl<T, LockRegionLockFunction, LockRegionUnlockFunction>(x);
}

} // namespace ZBV

// Runs the following statement (or block) with x locked; the lock is
// released when the statement ends by any path, an exception included.
#define VORN_LOCK_REGION(x)                                                        \
    if (const ::ZBV::region_guard& vorn_lock_region_ = ::ZBV::make_lock_region(x)) \
        vorn_lock_region_.dothrow();                                               \
    else
