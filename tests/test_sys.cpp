// Operating-system layer: error numbers, time, threads, sleeps, mutex kinds
// and timed condition waits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "vorn/detail/Lock.h"
#include "vorn/sys/condition.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/process.h"
#include "vorn/sys/threading.h"
#include "vorn/sys/time.h"

using namespace ZBV;

namespace {

// VORN_TEST_KIND comes from the build; "dbg" selects the debug build's expectations.
bool debug_build() {
    return std::string(VORN_TEST_KIND) == "dbg";
}

// Measured on the steady clock, so wall-clock changes do not affect the elapsed time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// ---- error numbers

TEST(SysErrno, GetReturnsErrnoOrTheDefault) {
    struct Case {
        int errno_value;
        int default_error;
        int expected;
    } cases[] = {{0, -1, -1}, {11, -1, 11}, {0, 22, 22}, {4, 22, 4}};
    for (const Case& c : cases) {
        errno = c.errno_value;
        EXPECT_EQ(c.expected, sys_get_errno(c.default_error)) << c.errno_value;
    }
    sys_set_errno(SYS_ERROR_ETIMEDOUT);
    EXPECT_EQ(ETIMEDOUT, errno);
    sys_set_errno(0);
}

TEST(SysErrno, ConstantsAreTheLinuxNumbers) {
    EXPECT_EQ(EINTR, SYS_ERROR_EINTR);
    EXPECT_EQ(EWOULDBLOCK, SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(EINPROGRESS, SYS_ERROR_EINPROGRESS);
    // ECLOSED maps to EPIPE and ELIMIT to EMFILE; the other names match their errno macros.
    EXPECT_EQ(EPIPE, SYS_ERROR_ECLOSED);
    EXPECT_EQ(EINVAL, SYS_ERROR_EINVAL);
    EXPECT_EQ(EMFILE, SYS_ERROR_ELIMIT);
    EXPECT_EQ(ETIMEDOUT, SYS_ERROR_ETIMEDOUT);
    EXPECT_EQ(EACCES, SYS_ERROR_EACCESS);
    EXPECT_EQ(EBADF, SYS_ERROR_EBADF);
    EXPECT_EQ(ENETUNREACH, SYS_ERROR_ENETUNREACH);
    EXPECT_EQ(EHOSTUNREACH, SYS_ERROR_EHOSTUNREACH);
    EXPECT_EQ(ECONNREFUSED, SYS_ERROR_ECONNREFUSED);
    EXPECT_EQ(EOPNOTSUPP, SYS_ERROR_EOPNOTSUPP);
    EXPECT_EQ(EAFNOSUPPORT, SYS_ERROR_EAFNOSUPPORT);
    EXPECT_EQ(ECONNRESET, SYS_ERROR_ECONNRESET);
    EXPECT_EQ(ECONNABORTED, SYS_ERROR_ECONNABORTED);
    EXPECT_EQ(EEXIST, SYS_ERROR_EEXIST);
    EXPECT_EQ(ESTALE, SYS_ERROR_ESTALE);
    EXPECT_EQ(ELOOP, SYS_ERROR_ELOOP);
    EXPECT_EQ(E2BIG, SYS_ERROR_E2BIG);
}

// ---- time and process

TEST(SysTime, ClocksAgreeAndOutputsAreStored) {
    sys_time_t stored = 0;
    // The value returned and the value stored through the pointer are the same.
    const sys_time_t now = sys_time(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_GT(sys_time(nullptr), 1600000000);

    sys_time_t secs = -1;
    unsigned int usecs = 0xFFFFFFFF;
    // Microseconds stay below one million; the seconds must be within 2 of sys_time.
    ASSERT_EQ(0, sys_gettimeofday(&secs, &usecs));
    EXPECT_LT(usecs, 1000000u);
    EXPECT_LE(std::abs(static_cast<long>(secs - now)), 2);
}

TEST(SysTime, LocalTimeFillsTheCallersRecord) {
    // 365 days after the epoch is 1971-01-01 00:00 UTC; a zone west of UTC makes it 1970 locally,
    // so tm_year, counted from 1900, is 70 or 71.
    const sys_time_t t = 86400 * 365;
    struct tm result {};
    EXPECT_EQ(&result, sys_localtime(&t, &result));
    EXPECT_TRUE(result.tm_year == 70 || result.tm_year == 71);
}

TEST(SysProcess, PidIsTheProcessId) {
    EXPECT_EQ(static_cast<int>(getpid()), sys_getpid());
}

// ---- threads

namespace {

unsigned int return_param(void* param) {
    return *static_cast<unsigned int*>(param);
}

unsigned int exit_with_param(void* param) {
    // XOR with a fixed mask makes this path's exit code differ from the returning thread's, so the
    // test can tell which path produced it.
    sys_thread_exit(*static_cast<unsigned int*>(param) ^ 0x5A5A5A5Au);
    return 0; // not reached
}

} // namespace

TEST(SysThread, JoinYieldsTheExitCode) {
    // Covers zero, the top bit and all ones, so the full 32-bit code must pass through join.
    const unsigned int codes[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (unsigned int code : codes) {
        unsigned int param = code;
        sys_thread_t tid;
        ASSERT_EQ(0, sys_thread_create(&tid, return_param, &param));
        unsigned int exit_code = 12345;
        ASSERT_EQ(0, sys_thread_join(tid, &exit_code));
        EXPECT_EQ(code, exit_code);

        ASSERT_EQ(0, sys_thread_create(&tid, exit_with_param, &param));
        ASSERT_EQ(0, sys_thread_join(tid, &exit_code));
        EXPECT_EQ(code ^ 0x5A5A5A5Au, exit_code) << "sys_thread_exit";
    }
}

TEST(SysThread, JoinAcceptsANullExitCode) {
    unsigned int param = 7;
    sys_thread_t tid;
    ASSERT_EQ(0, sys_thread_create(&tid, return_param, &param));
    EXPECT_EQ(0, sys_thread_join(tid, nullptr));
}

namespace {

struct DetachedRun {
    sys_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    sys_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool done = false;
};

// Sets done under the mutex before signalling, so a waiter that checks done under the same mutex
// cannot miss the signal.
unsigned int mark_done(void* param) {
    DetachedRun* run = static_cast<DetachedRun*>(param);
    pthread_mutex_lock(&run->mx);
    run->done = true;
    pthread_cond_signal(&run->cv);
    pthread_mutex_unlock(&run->mx);
    return 0;
}

} // namespace

TEST(SysThread, DetachedThreadRunsToTheEnd) {
    DetachedRun run;
    sys_thread_t tid;
    ASSERT_EQ(0, sys_thread_create(&tid, mark_done, &run));
    // After detaching, the thread can only be waited for through the condition variable; the loop
    // also absorbs spurious wake-ups.
    EXPECT_EQ(0, sys_thread_detach(tid));
    pthread_mutex_lock(&run.mx);
    while (!run.done) ASSERT_NE(SYS_ERROR_ETIMEDOUT, sys_cond_timedwait(&run.cv, &run.mx, 30000));
    pthread_mutex_unlock(&run.mx);
}

// ---- sleeps

TEST(SysSleep, ZeroReturnsAtOnce) {
    EXPECT_EQ(0, sys_thread_sleep(0));
    EXPECT_EQ(0, sys_thread_sleep_complete(0));
}

TEST(SysSleep, SleepsAtLeastTheRequest) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sys_thread_sleep(30));
    EXPECT_GE(seconds_since(start), 0.030);
}

namespace {

// Counted from the signal handler, so the sender can see whether its last signal was handled.
std::atomic<int> g_signals{0};
extern "C" void count_signal(int) {
    g_signals.fetch_add(1);
}

struct SleepRun {
    bool complete;
    unsigned int ms;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    int result = -100;
    double elapsed = 0;
};

unsigned int sleeper(void* param) {
    SleepRun* run = static_cast<SleepRun*>(param);
    run->started = true;
    const auto start = std::chrono::steady_clock::now();
    // The complete variant must resume after a signal; the plain one returns on it.
    run->result = run->complete ? sys_thread_sleep_complete(run->ms) : sys_thread_sleep(run->ms);
    run->elapsed = seconds_since(start);
    run->finished = true;
    return 0;
}

// Keeps signalling the sleeper until it returns, so at least one signal
// lands inside the sleep whatever the scheduling. Each signal waits a while
// for the one before to be handled: signals pending on a thread that a
// loaded machine does not run merge into one.
void run_interrupted_sleep(SleepRun& run) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the sleep must see EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    sys_thread_t tid;
    ASSERT_EQ(0, sys_thread_create(&tid, sleeper, &run));
    while (!run.started) sys_thread_sleep(1);
    while (!run.finished) {
        const int before = g_signals.load();
        pthread_kill(tid, SIGUSR1);
        // Not for ever: ThreadSanitizer may hold a handler back until the
        // sleep it interrupted has returned, so an unhandled signal is sent again.
        for (int ms = 0; ms < 200 && g_signals.load() == before && !run.finished; ++ms) {
            sys_thread_sleep(1);
        }
        // Gap between signals so consecutive ones do not merge while pending.
        sys_thread_sleep(20);
    }
    EXPECT_EQ(0, sys_thread_join(tid, nullptr));
    // Restores the previous SIGUSR1 handling for later tests.
    sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace

TEST(SysSleep, SignalCutsAPlainSleepShort) {
    SleepRun run;
    run.complete = false;
    // 60 seconds; returning in under 30 with EINTR shows the signal ended the sleep.
    run.ms = 60000;
    run_interrupted_sleep(run);
    EXPECT_EQ(SYS_ERROR_EINTR, run.result);
    EXPECT_LT(run.elapsed, 30.0);
}

TEST(SysSleep, CompleteSleepSleepsOnThroughSignals) {
    // Reset so the count below reflects only this sleep.
    g_signals = 0;
    SleepRun run;
    run.complete = true;
    run.ms = 1000;
    run_interrupted_sleep(run);
    EXPECT_EQ(0, run.result);
    EXPECT_GE(run.elapsed, 1.0);
    // More than one handled signal, yet 1000 ms still elapsed and 0 was returned.
    EXPECT_GT(g_signals.load(), 1);
}

// ---- mutex kinds

TEST(SysMutex, RecursiveMutexCanBeRelockedByItsHolder) {
    sys_mutex_t mx;
    // 1 asks for a recursive mutex: its holder may lock it twice and must unlock twice.
    ASSERT_EQ(0, sys_mutex_init(&mx, 1));
    EXPECT_EQ(0, pthread_mutex_lock(&mx));
    EXPECT_EQ(0, pthread_mutex_lock(&mx));
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    EXPECT_EQ(0, pthread_mutex_destroy(&mx));
}

TEST(SysMutex, PlainMutexIsErrorCheckingOnlyInTheDebugBuild) {
    sys_mutex_t mx;
    ASSERT_EQ(0, sys_mutex_init(&mx, 0));
    ASSERT_EQ(0, pthread_mutex_lock(&mx));
    // 0 gives an error-checking mutex in the debug build, which reports a relock by its holder as
    // EDEADLK; in the release build trylock is used instead, since a second lock on a plain mutex
    // could hang.
    if (debug_build()) {
        EXPECT_EQ(EDEADLK, pthread_mutex_lock(&mx));
    } else {
        EXPECT_EQ(EBUSY, pthread_mutex_trylock(&mx));
    }
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    EXPECT_EQ(0, pthread_mutex_destroy(&mx));
}

TEST(SysMutex, ProcessWideMutexesHaveTheirKinds) {
    // The _r lock is recursive; the plain global lock follows the same debug and release split as
    // above.
    ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
    EXPECT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
    EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));
    EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));

    ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock));
    if (debug_build()) {
        EXPECT_EQ(EDEADLK, pthread_mutex_lock(&vorn_global_lock));
    } else {
        EXPECT_EQ(EBUSY, pthread_mutex_trylock(&vorn_global_lock));
    }
    EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock));
}

// ---- timed condition waits

TEST(SysCond, DeadlineCarriesNanosecondsIntoSeconds) {
    struct Case {
        long now_sec, now_nsec;
        unsigned int timeout_ms;
        long sec, nsec;
    } cases[] = {
        {100, 500000000, 999, 101, 499000000},
        {100, 0, 0, 100, 0},
        {100, 0, 1500, 101, 500000000},
        {100, 999999999, 1, 101, 999999},
        {100, 1, 1000, 101, 1},
        {100, 0, 999, 100, 999000000},
        {100, 0, 4294967295u, 100 + 4294967, 295000000},
    };
    for (const Case& c : cases) {
        timespec now;
        now.tv_sec = c.now_sec;
        now.tv_nsec = c.now_nsec;
        const timespec deadline = sys_deadline_after(now, c.timeout_ms);
        EXPECT_EQ(c.sec, static_cast<long>(deadline.tv_sec)) << c.timeout_ms;
        EXPECT_EQ(c.nsec, deadline.tv_nsec) << c.timeout_ms;
    }
}

TEST(SysCond, UnsignalledWaitTimesOut) {
    sys_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    sys_cond_t cv = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&mx);
    const auto start = std::chrono::steady_clock::now();
    int rc;
    // Repeats until 50 ms have passed so an early 0 from a spurious wake-up does not end the test.
    do { // spurious wake-ups return 0 early
        rc = sys_cond_timedwait(&cv, &mx, 50);
    } while (rc == 0 && seconds_since(start) < 0.05);
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, rc);
    // Lower bound of 45 ms on the measured wait.
    EXPECT_GE(seconds_since(start), 0.045);
    pthread_mutex_unlock(&mx);
}

TEST(SysCond, SignalledWaitReturnsZero) {
    DetachedRun run;
    sys_thread_t tid;
    // Locked before the thread starts, so mark_done blocks until the wait releases the mutex and
    // the signal cannot come before the wait.
    pthread_mutex_lock(&run.mx);
    ASSERT_EQ(0, sys_thread_create(&tid, mark_done, &run));
    int rc = 0;
    while (!run.done && rc == 0) rc = sys_cond_timedwait(&run.cv, &run.mx, 60000);
    pthread_mutex_unlock(&run.mx);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, sys_thread_join(tid, nullptr));
}

TEST(SysCond, ScopedLockWaitsOnItsMutex) {
    DetachedRun run;
    sys_thread_t tid;
    {
        // The guard holds run.mx for the block, so its wait releases and retakes that mutex.
        ScopedLock<sys_mutex_t> guard(run.mx);
        ASSERT_EQ(0, sys_thread_create(&tid, mark_done, &run));
        while (!run.done) ASSERT_EQ(0, guard.wait(&run.cv, 60000));
        // Nothing signals again, so a 1 ms wait times out.
        EXPECT_EQ(SYS_ERROR_ETIMEDOUT, guard.wait(&run.cv, 1));
    }
    EXPECT_EQ(0, sys_thread_join(tid, nullptr));
}

// A failed join is returned by the release build and stops the debug build.
TEST(SysThreadDeathTest, FailedJoinIsReturnedOrAborts) {
    // The threadsafe style runs the death test in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (debug_build()) {
        // Joining the calling thread fails; the debug build aborts on it.
        EXPECT_DEATH(sys_thread_join(pthread_self(), nullptr), "");
    } else {
        unsigned int code = 77;
        EXPECT_EQ(EDEADLK, sys_thread_join(pthread_self(), &code));
        EXPECT_EQ(77u, code) << "no exit code stored on failure";
    }
}
