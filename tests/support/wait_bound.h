#pragma once
// The bound of a test's wait, counting only the time the process could run.
//
// A loaded machine stops a process for seconds at a time; a fixed deadline
// then fails a wait whose event came as soon as the process ran again. The
// time the whole process was stopped is added back to the bound, up to
// kMaxGrace per wait, so a wait for something that never comes still ends.
// A call that blocks only the waiting thread (say, a dispatch that sleeps)
// gets no grace: the watchdog thread runs on time meanwhile.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vorn_test {

// A thread of its own that ticks every kTick: a tick kStall or more late
// means the process did not run for that time.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTick{20};
    static constexpr std::chrono::milliseconds kStall{50};

    // The time this process has been stopped since its watchdog started, a
    // stop the watchdog has not woken from yet included (the waiting thread
    // may run first after a stop). Starts the watchdog on first use, and
    // again in a forked child, which has no thread of its parent's (under
    // ThreadSanitizer such a child needs die_after_fork=0).
    static Clock::duration stalled() { return current().stalled_now(); }

private:
    StallWatch(pid_t pid, StallWatch* parent) : m_pid(pid), m_parent(parent) {}

    static StallWatch& current() {
        // Never freed: the watchdog runs until the process ends. A child's
        // watchdog keeps its parent's reachable, for the leak checker.
        static std::atomic<StallWatch*> watch{nullptr};
        const pid_t pid = ::getpid();
        StallWatch* w = watch.load(std::memory_order_acquire);
        while (!w || w->m_pid != pid) {
            StallWatch* fresh = new StallWatch(pid, w);
            if (watch.compare_exchange_strong(w, fresh, std::memory_order_acq_rel)) {
                std::thread([fresh] { fresh->run(); }).detach();
                return *fresh;
            }
            delete fresh;
        }
        return *w;
    }

    [[noreturn]] void run() {
        for (;;) {
            std::this_thread::sleep_for(kTick);
            std::lock_guard<std::mutex> lock(m_mutex);
            const Clock::time_point now = Clock::now();
            const Clock::duration late = now - m_last - kTick;
            if (late >= kStall) m_stalled += late;
            m_last = now;
        }
    }

    Clock::duration stalled_now() {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::duration late = Clock::now() - m_last - kTick;
        return m_stalled + (late >= kStall ? late : Clock::duration::zero());
    }

    const pid_t m_pid;
    [[maybe_unused]] StallWatch* const m_parent;
    std::mutex m_mutex;
    Clock::time_point m_last = Clock::now();
    Clock::duration m_stalled{};
};

class WaitBound {
public:
    using Clock = StallWatch::Clock;
    static constexpr std::chrono::seconds kMaxGrace{60};

    explicit WaitBound(std::chrono::milliseconds bound)
        : m_stalled_before(StallWatch::stalled()), m_deadline(Clock::now() + bound) {}

    // Called once per check; true once the bound is spent.
    bool expired() const {
        const Clock::time_point now = Clock::now();
        if (now < m_deadline) return false;
        // Read after now: a stop between the two then only lengthens the wait.
        const Clock::duration grace = std::min<Clock::duration>(
            std::max<Clock::duration>(StallWatch::stalled() - m_stalled_before,
                                      Clock::duration::zero()),
            kMaxGrace);
        return now >= m_deadline + grace;
    }

private:
    Clock::duration m_stalled_before;
    Clock::time_point m_deadline;
};

} // namespace vorn_test
