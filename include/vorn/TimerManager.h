#pragma once

#include <climits>
#include <list>
#include <ostream>
#include <vector>

#include "vorn/export.h"
#include "vorn/sys/time.h"

namespace ZBV {

// A single-threaded list of repeating timers. The owner drives it from its
// own loop: it bounds its waits with get_next_dispatch_time_ms() and then
// calls dispatch(). Not thread-safe; the owner serialises every call.
class VORN_EXPORT TimerManager {
public:
    // (timer id, closure given to add_timer, current seconds, milliseconds)
    typedef void (*TimerCB)(unsigned int, void*, sys_time_t, int);

    static constexpr unsigned int INVALID_TIMER_ID = 0xFFFFFFFFu;

    // What get_next_dispatch_time_ms() returns when no timer is armed. It is
    // also the largest value it ever returns, so a caller that hands the
    // result to a wait taking an int never gets a negative ("wait forever").
    static constexpr unsigned int NO_TIMER_ARMED_MS = static_cast<unsigned int>(INT_MAX);

    struct TimerEntry {
        unsigned int tid;
        unsigned int actual_expiry;   // the period
        unsigned int relative_expiry; // ms after the entry before it; 0 = due
        TimerCB func_cb;
        void* closure;

        TimerEntry(unsigned int actual, unsigned int relative, TimerCB cb, void* cl);
        TimerEntry(const TimerEntry&) = default;
        TimerEntry& operator=(const TimerEntry&) = default;
        ~TimerEntry();

        void set_id(unsigned int id) { tid = id; }
        unsigned int get_id() const;
    };

    typedef std::list<TimerEntry> timer_list;

    TimerManager();
    ~TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // Arms a timer repeating every time_in_msecs and stores its id through
    // timer_id (when not null). Returns 0, or 22 for a period of 0, which
    // would be due again at once; then nothing is armed and *timer_id
    // becomes INVALID_TIMER_ID.
    int add_timer(unsigned int time_in_msecs, TimerCB cb, void* closure, unsigned int* timer_id);

    // 0, or 22 when the id is not armed (the debug library asserts instead).
    int remove_timer(unsigned int timer_id);

    // Advances to the wall clock and runs what is due.
    void dispatch();
    // Runs what is due time_elapsed_ms after the manager's time, without
    // reading the clock or changing the stored time. Negative counts as 0.
    void dispatch(int time_elapsed_ms);

    int set_time(sys_time_t curr, unsigned int curr_ms);
    // Milliseconds from prev to curr, saturated to the int range.
    static int difftime_ms(sys_time_t curr, unsigned int curr_ms, sys_time_t prev,
                           unsigned int prev_ms);

    // Milliseconds from the last time update to the next expiry (time passed
    // since that update is not subtracted). NO_TIMER_ARMED_MS (INT_MAX, about
    // 24.8 days) when nothing is armed; larger expiries are reported as
    // NO_TIMER_ARMED_MS too, so the result always fits an int.
    unsigned int get_next_dispatch_time_ms() const;

    bool empty() const { return m_timers.empty(); }
    sys_time_t get_time() const { return m_curr_time; }
    unsigned int get_time_ms() const { return m_curr_time_ms; }

    // "id/relative/actual|" for each armed entry in list order.
    std::ostream& print_state(std::ostream& os) const;

private:
    // Where an expiry rel ms after the one before `from` belongs; rel is left
    // relative to the entry before the returned position, which is adjusted.
    timer_list::iterator find_slot(timer_list::iterator from, unsigned int& rel);
    void expire(unsigned int elapsed);
    void run_due();
#ifdef VORN_DEBUG
    void check_invariants() const;
#endif

    timer_list m_timers;
    std::vector<timer_list::iterator> m_timers_by_id;
    std::vector<int> m_free_timer_ids;
    sys_time_t m_curr_time;
    unsigned int m_curr_time_ms;
};

// "id: ..., actual expiry: ... ms, relative expiry: ... ms, closure: 0x" and
// the closure, ", ptr: 0x" and the entry's address, both as the stream writes
// pointers; leaves the stream in hexadecimal mode.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const TimerManager::TimerEntry& entry);

} // namespace ZBV
