#pragma once
// The bound of a test's wait, counting only the time the process could run.
//
// A loaded machine stops a process for seconds at a time; a fixed deadline
// then fails a wait whose event came as soon as the process ran again. A
// check that comes much later than the last one (by kStall beyond the pause
// between checks that the caller expects) means the process did not run:
// that time is added back to the bound, up to kMaxGrace in all, so a wait
// for something that never comes still ends.
#include <algorithm>
#include <chrono>

namespace vorn_test {

class WaitBound {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStall{100};
    static constexpr std::chrono::seconds kMaxGrace{60};

    // pause: how long the caller sleeps or waits between two checks.
    WaitBound(std::chrono::milliseconds bound, Clock::duration pause)
        : m_pause(pause), m_last(Clock::now()), m_deadline(m_last + bound) {}

    // Called once per check; true once the bound is spent.
    bool expired() {
        const Clock::time_point now = Clock::now();
        const Clock::duration late = now - m_last - m_pause;
        m_last = now;
        if (late > kStall && m_grace < kMaxGrace) {
            const Clock::duration extra = std::min<Clock::duration>(late, kMaxGrace - m_grace);
            m_grace += extra;
            m_deadline += extra;
        }
        return now >= m_deadline;
    }

private:
    Clock::duration m_pause;
    Clock::time_point m_last;
    Clock::time_point m_deadline;
    Clock::duration m_grace{};
};

} // namespace vorn_test
