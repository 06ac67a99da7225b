/*
 * Keeps periodic millisecond timers in a list ordered by expiry: each entry's relative_expiry is
 * its delay after the entry before it, and actual_expiry is its period. add_timer and remove_timer
 * keep those delays consistent and map each id to its list node through m_timers_by_id, reusing
 * freed ids last-freed first. dispatch reads the clock, expire spends the elapsed milliseconds
 * from the front, and run_due re-arms and calls each entry that reached zero.
 * get_next_dispatch_time_ms tells a caller how long it may wait before the next dispatch.
 */
#include "vorn/TimerManager.h"

#include <cassert>
#include <cstdint>
#include <sstream>

#include "vorn/Logger.h"

namespace ZBV {

namespace {

const int EINVAL_RESULT = 22;

#ifdef VORN_DEBUG
void log_app_debug(const char* what, const TimerManager::TimerEntry& entry, const char* owner_label,
                   const void* owner) {
    ZLOG_DEBUG_S(DEB_APP,
                 what << entry << owner_label << reinterpret_cast<std::uintptr_t>(owner) << "\n");
}
#endif

} // namespace

// tid stays INVALID_TIMER_ID until add_timer assigns one; get_id asserts on that.
TimerManager::TimerEntry::TimerEntry(unsigned int actual, unsigned int relative, TimerCB cb,
                                     void* cl)
    : tid(INVALID_TIMER_ID),
      actual_expiry(actual),
      relative_expiry(relative),
      func_cb(cb),
      closure(cl) {}

TimerManager::TimerEntry::~TimerEntry() {
    tid = INVALID_TIMER_ID;
    func_cb = nullptr;
    closure = nullptr;
}

unsigned int TimerManager::TimerEntry::get_id() const {
    assert(tid != INVALID_TIMER_ID);
    return tid;
}

std::ostream& operator<<(std::ostream& os, const TimerManager::TimerEntry& entry) {
    // Both pointers as the stream writes pointers, behind a literal "0x";
    // the stream stays in hexadecimal mode for what the caller appends.
    os << "id: " << entry.tid << ", actual expiry: " << entry.actual_expiry
       << " ms, relative expiry: " << entry.relative_expiry << " ms, closure: 0x" << std::hex
       << static_cast<const void*>(entry.closure) << ", ptr: 0x"
       << static_cast<const void*>(&entry);
    return os;
}

// The clock is read here so the first dispatch measures from construction; m_curr_time_ms holds
// the milliseconds within the second.
TimerManager::TimerManager() : m_curr_time(-1), m_curr_time_ms(0xFFFFFFFFu) {
    sys_time_t secs = -1;
    unsigned int usecs = 0xFFFFFFFFu;
    sys_gettimeofday(&secs, &usecs);
    m_curr_time = secs;
    m_curr_time_ms = usecs / 1000;
}

TimerManager::~TimerManager() = default;

// Takes each smaller delay off rel; rel ends as the delay after the previous entry, and the
// returned entry loses rel so later expiries stay put. Delays 100, 50, 200 and rel 180 give rel 30
// before the third, which becomes 170. A tie stops the walk, so the new entry goes ahead of one
// due at the same time.
TimerManager::timer_list::iterator TimerManager::find_slot(timer_list::iterator from,
                                                           unsigned int& rel) {
    timer_list::iterator it = from;
    while (it != m_timers.end() && it->relative_expiry < rel) {
        rel -= it->relative_expiry;
        ++it;
    }
    if (it != m_timers.end()) it->relative_expiry -= rel;
    return it;
}

int TimerManager::add_timer(unsigned int time_in_msecs, TimerCB cb, void* closure,
                            unsigned int* timer_id) {
    // A period of 0 would leave a re-armed timer at the front with delay 0, and run_due would
    // never finish.
    if (time_in_msecs == 0) {
        if (timer_id) *timer_id = INVALID_TIMER_ID;
        return EINVAL_RESULT;
    }
    unsigned int rel = time_in_msecs;
    const timer_list::iterator pos = find_slot(m_timers.begin(), rel);
    timer_list::iterator entry;
    try {
        entry = m_timers.emplace(pos, time_in_msecs, rel, cb, closure);
    } catch (...) {
        // find_slot has already shortened the entry at pos, so a failed insert gives that share
        // back.
        if (pos != m_timers.end()) pos->relative_expiry += rel;
        throw;
    }

    unsigned int id;
    if (!m_free_timer_ids.empty()) {
        id = static_cast<unsigned int>(m_free_timer_ids.back());
        m_free_timer_ids.pop_back();
        m_timers_by_id[id] = entry;
    } else {
        id = static_cast<unsigned int>(m_timers_by_id.size());
        try {
            m_timers_by_id.push_back(entry);
        } catch (...) {
            // Undoes both the shortened follower and the insert, leaving the list as it was.
            if (pos != m_timers.end()) pos->relative_expiry += rel;
            m_timers.erase(entry);
            throw;
        }
    }
    entry->set_id(id);
    if (timer_id) *timer_id = id;
#ifdef VORN_DEBUG
    log_app_debug("Added Timer: ", *entry, ", Manager: 0x", this);
#endif
    return 0;
}

int TimerManager::remove_timer(unsigned int timer_id) {
    const bool armed =
        timer_id < m_timers_by_id.size() && m_timers_by_id[timer_id] != m_timers.end();
    assert(armed);
    if (!armed) return EINVAL_RESULT;

    const timer_list::iterator entry = m_timers_by_id[timer_id];
#ifdef VORN_DEBUG
    log_app_debug("Removing Timer: ", *entry, ", Selector: 0x", this);
#endif
    // The follower keeps its expiry: it inherits the removed entry's share.
    timer_list::iterator follower = std::next(entry);
    // Delays 100, 50, 200 with the second removed become 100, 250: the third still expires at 350.
    if (follower != m_timers.end()) follower->relative_expiry += entry->relative_expiry;
    m_timers.erase(entry);

    m_timers_by_id[timer_id] = m_timers.end();
    // The slot stays, marked by m_timers.end(), and the next add_timer reuses its id.
    m_free_timer_ids.push_back(static_cast<int>(timer_id));
    return 0;
}

int TimerManager::difftime_ms(sys_time_t curr, unsigned int curr_ms, sys_time_t prev,
                              unsigned int prev_ms) {
    // Saturate instead of wrapping: a large clock step must keep its sign.
    const long double secs = static_cast<long double>(curr) - static_cast<long double>(prev);
    const long double ms =
        secs * 1000.0L + static_cast<long double>(curr_ms) - static_cast<long double>(prev_ms);
    // A 30-day step is 2,592,000,000 ms, beyond INT_MAX, so it returns INT_MAX.
    if (ms >= static_cast<long double>(INT_MAX)) return INT_MAX;
    if (ms <= static_cast<long double>(-INT_MAX)) return -INT_MAX;
    return static_cast<int>(ms);
}

int TimerManager::set_time(sys_time_t curr, unsigned int curr_ms) {
    const int elapsed = difftime_ms(curr, curr_ms, m_curr_time, m_curr_time_ms);
    m_curr_time = curr;
    m_curr_time_ms = curr_ms;
    return elapsed;
}

unsigned int TimerManager::get_next_dispatch_time_ms() const {
    if (m_timers.empty()) return NO_TIMER_ARMED_MS;
    const unsigned int next = m_timers.front().relative_expiry;
    // 0 means a timer is due now; a delay at or above NO_TIMER_ARMED_MS is reported as that value.
    return next < NO_TIMER_ARMED_MS ? next : NO_TIMER_ARMED_MS;
}

void TimerManager::dispatch() {
    sys_time_t secs = 0;
    unsigned int usecs = 0;
    if (sys_gettimeofday(&secs, &usecs) != 0) {
        // Without a reading the time stays; run what was already due.
        dispatch(0);
        return;
    }
    dispatch(set_time(secs, usecs / 1000));
}

void TimerManager::dispatch(int time_elapsed_ms) {
    // A step back is dropped, not subtracted: remaining delays stay as they were, and set_time has
    // already stored the earlier time.
    if (time_elapsed_ms < 0) {
        const long long step = -static_cast<long long>(time_elapsed_ms);
        ZLOG_S(VORN_LOG_WARN, "TimerManager: Time went back by " << step << " ms\n");
        time_elapsed_ms = 0;
    }
    expire(static_cast<unsigned int>(time_elapsed_ms));
    run_due();
}

// Every entry the elapsed time covers, equality included, drops to 0, and the first it does not
// cover loses the rest: delays 100, 50, 200 after 170 ms become 0, 0, 180.
void TimerManager::expire(unsigned int elapsed) {
    for (TimerEntry& entry : m_timers) {
        if (entry.relative_expiry > elapsed) {
            entry.relative_expiry -= elapsed;
            return;
        }
        elapsed -= entry.relative_expiry;
        entry.relative_expiry = 0;
    }
}

void TimerManager::run_due() {
    // The first entry is looked up afresh after every callback, which may
    // add or remove timers (its own included); an entry is never touched
    // once its callback has run.
    while (!m_timers.empty() && m_timers.front().relative_expiry == 0) {
        const timer_list::iterator due = m_timers.begin();
        // Copied first, because the callback may remove this timer and destroy its entry.
        const unsigned int id = due->tid;
        const TimerCB cb = due->func_cb;
        void* const closure = due->closure;

        // Re-armed one period from now, searched from the next entry so other due entries stay
        // ahead of it; its delay stays above 0, so it is not picked again here.
        unsigned int rel = due->actual_expiry;
        const timer_list::iterator pos = find_slot(std::next(due), rel);
        due->relative_expiry = rel;
        m_timers.splice(pos, m_timers, due); // keeps the id table's iterator valid

        // Callbacks get the time of the last clock reading, not the time the timer was due.
        if (cb) cb(id, closure, m_curr_time, static_cast<int>(m_curr_time_ms));
    }
}

#ifdef VORN_DEBUG
void TimerManager::check_invariants() const {
    size_t used = 0;
    // Each used slot must point at an entry carrying its id, and the used, free and list counts
    // must agree.
    for (size_t id = 0; id < m_timers_by_id.size(); ++id) {
        const timer_list::const_iterator slot = m_timers_by_id[id];
        if (slot == m_timers.end()) continue;
        ++used;
        assert(slot->tid == id);
    }
    assert(used == m_timers.size());
    assert(used + m_free_timer_ids.size() == m_timers_by_id.size());
    for (const TimerEntry& entry : m_timers)
        assert(entry.tid < m_timers_by_id.size() && &*m_timers_by_id[entry.tid] == &entry);
    (void)used;
}
#endif

std::ostream& TimerManager::print_state(std::ostream& os) const {
#ifdef VORN_DEBUG
    check_invariants();
#endif
    // One tid/relative/actual| group per entry in firing order, such as 0/100/100|1/50/150| for
    // timers of 100 and 150 ms.
    for (const TimerEntry& entry : m_timers)
        os << entry.tid << "/" << entry.relative_expiry << "/" << entry.actual_expiry << "|";
    return os;
}

} // namespace ZBV
