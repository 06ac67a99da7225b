// Lock, Lockable, ScopedLock and lock regions; the debug build's mutex checks.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vorn/detail/Lock.h"
#include "vorn/sys/threading.h"

using namespace ZBV;

namespace {

bool debug_build() {
    // VORN_TEST_KIND comes from the build. "dbg" marks the debug build, the only build whose mutex
    // and guard checks the death tests below expect.
    return std::string(VORN_TEST_KIND) == "dbg";
}

// Counts calls, so a guard's exact lock/unlock traffic can be checked.
struct CountingLock {
    // The lock never blocks. The counters are mutable, so the const lock and unlock calls a guard
    // makes still count.
    mutable int locks = 0;
    mutable int unlocks = 0;
    void lock() const { ++locks; }
    void unlock() const { ++unlocks; }
};

// Whether another thread can take the lock right now.
template <class L>
struct TryFromOtherThread {
    // The lock to try, and whether the other thread managed to take it.
    const L* lock;
    bool got = false;
};

unsigned int try_lock_body(void* param) {
    auto* t = static_cast<TryFromOtherThread<Lock>*>(param);
    // Runs on the second thread. It unlocks only what it took, so the lock is left as the test had
    // it.
    t->got = t->lock->trylock();
    if (t->got) t->lock->unlock();
    return 0;
}

bool free_for_other_thread(const Lock& lock) {
    TryFromOtherThread<Lock> t{&lock};
    sys_thread_t tid;
    EXPECT_EQ(0, sys_thread_create(&tid, try_lock_body, &t));
    // Joining before reading got makes the other thread's write visible here. A held lock, even a
    // recursive one, fails the trylock, because the other thread is not its holder.
    EXPECT_EQ(0, sys_thread_join(tid, nullptr));
    return t.got;
}

unsigned int try_raw_body(void* param) {
    sys_mutex_t* mx = static_cast<sys_mutex_t*>(param);
    // Reports through the thread's exit code: 1 when the raw mutex could be taken, 0 when it is
    // busy.
    if (pthread_mutex_trylock(mx) != 0) return 0;
    pthread_mutex_unlock(mx);
    return 1;
}

bool free_for_other_thread(sys_mutex_t& mx) {
    sys_thread_t tid;
    unsigned int got = 0;
    EXPECT_EQ(0, sys_thread_create(&tid, try_raw_body, &mx));
    // The join's second argument receives the value the body returned.
    EXPECT_EQ(0, sys_thread_join(tid, &got));
    return got == 1;
}

void init_error_checking(sys_mutex_t& mx) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // An error-checking mutex makes a relock by its holder, or an unlock by a thread that does not
    // hold it, return an error code. The raw guard test below depends on this.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mx, &attr);
    pthread_mutexattr_destroy(&attr);
}

} // namespace

// ---- Lock and Lockable

TEST(Lock, HeldLockIsBusyForOtherThreads) {
    for (bool recursive : {false, true}) {
        Lock lock(recursive);
        EXPECT_TRUE(free_for_other_thread(lock));
        lock.lock();
        EXPECT_FALSE(free_for_other_thread(lock));
        lock.unlock();
        EXPECT_TRUE(free_for_other_thread(lock));
    }
}

TEST(Lock, RecursiveLockNestsInItsHolder) {
    Lock lock(true);
    lock.lock();
    lock.lock();
    // Three holds now: two locks and a successful trylock. After two unlocks one hold remains, so
    // the mutex is still busy for another thread.
    EXPECT_TRUE(lock.trylock());
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(free_for_other_thread(lock));
    lock.unlock();
    EXPECT_TRUE(free_for_other_thread(lock));
}

TEST(Lock, AdoptedMutexIsUsedAndOutlivesTheLock) {
    sys_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    {
        // The Lock works on the given mutex rather than its own, so the raw overload can check
        // that mutex directly.
        Lock lock(&mx);
        lock.lock();
        EXPECT_FALSE(free_for_other_thread(mx));
        lock.unlock();
    }
    // Still a working mutex: the Lock did not destroy it.
    EXPECT_EQ(0, pthread_mutex_lock(&mx));
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    EXPECT_EQ(0, pthread_mutex_destroy(&mx));
}

TEST(Lockable, LockOnConstructIsHeldWhenConstructionReturns) {
    struct Case {
        bool lock_on_construct;
        bool recursive;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const Case& c : cases) {
        Lockable obj(c.lock_on_construct, c.recursive);
        // Only an object built locked is busy right away, and a single unlock then frees it.
        EXPECT_EQ(!c.lock_on_construct, free_for_other_thread(obj));
        if (c.lock_on_construct) obj.unlock();
        EXPECT_TRUE(free_for_other_thread(obj));
    }
}

// ---- ScopedLock

TEST(ScopedLock, LockTrafficPerScenario) {
    struct Case {
        const char* name;
        void (*body)(ScopedLock<CountingLock>&);
        int locks;
        int unlocks;
    } cases[] = {
        {"plain scope", [](ScopedLock<CountingLock>&) {}, 1, 1},
        {"unlock before the end", [](ScopedLock<CountingLock>& g) { g.unlock(); }, 1, 1},
        {"dismiss", [](ScopedLock<CountingLock>& g) { g.dismiss(); }, 1, 0},
        {"unlock then lock",
         [](ScopedLock<CountingLock>& g) {
             g.unlock();
             g.lock();
         },
         2, 2},
        {"alternate twice",
         [](ScopedLock<CountingLock>& g) {
             g.unlock();
             g.lock();
             g.unlock();
             g.lock();
         },
         3, 3},
        {"unlock, lock, dismiss",
         [](ScopedLock<CountingLock>& g) {
             g.unlock();
             g.lock();
             g.dismiss();
         },
         2, 1},
    };
    // Construction locks once and leaving the scope unlocks once if still locked. Each
    // unlock-and-lock pair in a body therefore adds one to each count, and dismiss removes the
    // final unlock, so unlock, lock, dismiss gives 2 and 1.
    for (const Case& c : cases) {
        // A fresh counter for each case.
        CountingLock counting;
        {
            ScopedLock<CountingLock> guard(counting);
            EXPECT_TRUE(guard.locked());
            c.body(guard);
        }
        EXPECT_EQ(c.locks, counting.locks) << c.name;
        EXPECT_EQ(c.unlocks, counting.unlocks) << c.name;
    }
}

TEST(ScopedLock, DeferredGuardTakesNothingUntilAsked) {
    CountingLock counting;
    {
        // false defers the lock. Having never locked, the guard unlocks nothing when its scope
        // ends.
        ScopedLock<CountingLock> guard(counting, false);
        EXPECT_FALSE(guard.locked());
    }
    EXPECT_EQ(0, counting.locks);
    EXPECT_EQ(0, counting.unlocks);
}

TEST(ScopedLock, GuardOverLockableHoldsItsMutex) {
    Lockable obj(false, false);
    {
        ScopedLock<Lockable> guard(obj);
        EXPECT_FALSE(free_for_other_thread(obj));
        guard.unlock();
        EXPECT_TRUE(free_for_other_thread(obj));
        guard.lock();
        EXPECT_FALSE(free_for_other_thread(obj));
    }
    EXPECT_TRUE(free_for_other_thread(obj));
}

// The raw-mutex guard on an error-checking mutex: an extra unlock by the
// guard would make the test's own unlock fail with EPERM.
TEST(ScopedLock, RawMutexGuardAfterUnlockAndDismiss) {
    sys_mutex_t mx;
    init_error_checking(mx);
    {
        ScopedLock<sys_mutex_t> guard(mx);
        EXPECT_FALSE(free_for_other_thread(mx));
        guard.unlock();
        EXPECT_TRUE(free_for_other_thread(mx));
        ASSERT_EQ(0, pthread_mutex_lock(&mx)); // held by the test, not the guard
    }
    EXPECT_EQ(0, pthread_mutex_unlock(&mx)) << "the guard unlocked twice";

    {
        ScopedLock<sys_mutex_t> guard(mx);
        // A dismissed guard leaves the mutex held by this thread, so the test must unlock it
        // itself.
        guard.dismiss();
    }
    EXPECT_FALSE(free_for_other_thread(mx)) << "dismiss must leave the mutex held";
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    EXPECT_EQ(0, pthread_mutex_destroy(&mx));
}

namespace {

struct Counter {
    Lockable lock{false, false};
    long value = 0;
};

unsigned int add_many(void* param) {
    Counter* counter = static_cast<Counter*>(param);
    for (int i = 0; i < 20000; ++i) {
        // One guard per increment. Four threads of 20000 increments give 80000 only if no
        // increment is lost.
        ScopedLock<Lockable> guard(counter->lock);
        ++counter->value;
    }
    // Returning 7 lets the test check that join passes the body's value back.
    return 7;
}

} // namespace

TEST(ScopedLock, GuardsACounterAcrossThreads) {
    Counter counter;
    sys_thread_t tids[4];
    for (sys_thread_t& tid : tids) ASSERT_EQ(0, sys_thread_create(&tid, add_many, &counter));
    for (sys_thread_t& tid : tids) {
        unsigned int code = 0;
        EXPECT_EQ(0, sys_thread_join(tid, &code));
        EXPECT_EQ(7u, code);
    }
    EXPECT_EQ(4 * 20000, counter.value);
}

// ---- lock regions

TEST(LockRegion, HeldExactlyForTheStatement) {
    Lockable obj(false, false);
    bool ran = false;
    // The region holds the lock for the single statement that follows and releases it when that
    // statement ends.
    VORN_LOCK_REGION(obj) {
        ran = true;
        EXPECT_FALSE(free_for_other_thread(obj));
    }
    EXPECT_TRUE(ran);
    EXPECT_TRUE(free_for_other_thread(obj));
}

TEST(LockRegion, ReleasedWhenTheStatementThrows) {
    CountingLock counting;
    Lockable obj(false, true);
  // The exception leaves both nested regions. The counting lock shows one lock and one unlock, and
  // the recursive Lockable is free for another thread afterwards.
  EXPECT_THROW(
      {
        VORN_LOCK_REGION(counting) {
          VORN_LOCK_REGION(obj) { throw std::runtime_error("inside");
}
}
},
      std::runtime_error);
EXPECT_EQ(1, counting.locks);
EXPECT_EQ(1, counting.unlocks);
EXPECT_TRUE(free_for_other_thread(obj));
}

TEST(LockRegion, ReleasedOnReturnAndBreak) {
    CountingLock counting;
    auto early_return = [&]() -> int {
        VORN_LOCK_REGION(counting) {
            return 5;
        }
        return 0;
    };
    EXPECT_EQ(5, early_return());
    for (int i = 0; i < 3; ++i) {
        VORN_LOCK_REGION(counting) {
            if (i == 1) break;
        }
    }
    // One lock comes from early_return and one each from i = 0 and from i = 1, where break leaves;
    // i = 2 never runs, so the totals are 3 and 3.
    EXPECT_EQ(3, counting.locks);
    EXPECT_EQ(3, counting.unlocks);
}

// ---- the debug build's checks

TEST(AbortOnErrDeathTest, ZeroReturnsAndPrintsNothing) {
    // Exit code 0 and stderr holding exactly "returned" show that a zero code returns without
    // printing.
    EXPECT_EXIT(
        {
            vorn_abort_on_err(0, "x.cpp", 1);
            std::fputs("returned", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^returned$");
}

TEST(AbortOnErrDeathTest, NonzeroPrintsPanicAndAborts) {
    // The panic line carries the code, file and line exactly as they were passed.
    EXPECT_DEATH(vorn_abort_on_err(35, "dir/x.cpp", 12),
                 "PANIC: Err:35 File: dir/x.cpp Line: 12\n");
}

TEST(LockDeathTest, DebugBuildAbortsOnMutexMisuse) {
    if (!debug_build()) GTEST_SKIP() << "the release build does not check mutex results";
    // Three misuses of a non-recursive Lock: locking it twice in one thread, unlocking it while
    // unheld, and destroying it while held. Each panics with its own code from vorn_Lock.cpp.
    EXPECT_DEATH(
        {
            Lock lock(false);
            lock.lock();
            lock.lock();
        },
        "PANIC: Err:35 File: .*vorn_Lock\\.cpp Line: [0-9]+");
    EXPECT_DEATH(
        {
            Lock lock(false);
            lock.unlock();
        },
        "PANIC: Err:1 File: .*vorn_Lock\\.cpp Line: [0-9]+");
    EXPECT_DEATH(
        {
            Lock lock(false);
            lock.lock();
        }, // destroyed while held
        "PANIC: Err:16 File: .*vorn_Lock\\.cpp Line: [0-9]+");
}

TEST(LockDeathTest, DebugBuildRawGuardAbortsOnRelock) {
    if (!debug_build()) GTEST_SKIP() << "the release build does not check mutex results";
    // Two raw guards on the same global mutex in one thread. The panic comes from Lock.h, so the
    // guard itself checks the result of the relock.
    EXPECT_DEATH(
        {
            ScopedLock<sys_mutex_t> outer(vorn_global_lock);
            ScopedLock<sys_mutex_t> inner(vorn_global_lock);
        },
        "PANIC: Err:35 File: .*Lock\\.h Line: [0-9]+");
}

TEST(LockDeathTest, DebugBuildGuardAssertsItsState) {
    if (!debug_build()) GTEST_SKIP() << "the release build does not check guard states";
    CountingLock counting;
    // Locking a guard that already holds its lock, or unlocking one that does not, fails an
    // assertion on m_locked.
    EXPECT_DEATH(
        {
            ScopedLock<CountingLock> guard(counting);
            guard.lock();
        },
        "m_locked");
    EXPECT_DEATH(
        {
            ScopedLock<CountingLock> guard(counting);
            guard.unlock();
            guard.unlock();
        },
        "m_locked");
}
