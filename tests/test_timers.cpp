/*
 * Tests TimerManager, which keeps periodic timers in a list where each entry stores its expiry
 * relative to the entry before it. `print_state` shows each entry as id/relative/running total.
 * Callbacks are plain function pointers, so the fixture points the global `g_recorder` at its own
 * `Recorder` for the length of each test. Later groups cover callbacks that add or remove timers
 * while a dispatch runs, millisecond time arithmetic, and log output. A final randomized run
 * compares the list against a simple map of absolute expiries.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/TimerManager.h"

using namespace ZBV;
using vorn_test::StderrCapture;

namespace {

// `VORN_TEST_KIND` comes from the build. The value "dbg" selects the expectations where removing
// an unknown id asserts instead of returning 22.
bool is_debug_build() {
    return std::string(VORN_TEST_KIND) == "dbg";
}

// Holds the four arguments of one callback invocation, in the order `record_cb` receives them.
struct Fired {
    unsigned int id;
    void* closure;
    sys_time_t secs;
    int ms;
};

// Records every callback; optional hooks let a callback change the list.
struct Recorder {
    std::vector<Fired> fired;
    std::vector<unsigned int> ids() const {
        std::vector<unsigned int> out;
        for (const Fired& f : fired) out.push_back(f.id);
        return out;
    }
};

// Global because `record_cb` cannot reach the fixture. `SetUp` points it at the fixture's `rec`
// and `TearDown` clears it, so a callback outside a fixture test would dereference null.
Recorder* g_recorder = nullptr;

void record_cb(unsigned int id, void* closure, sys_time_t secs, int ms) {
    g_recorder->fired.push_back(Fired{id, closure, secs, ms});
}

class TimerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { g_recorder = &rec; }
    void TearDown() override { g_recorder = nullptr; }

    // The id is preset to 12345 so a call that succeeded without writing the id would show up as a
    // wrong id rather than a plausible 0.
    unsigned int add(unsigned int period, void* closure = nullptr) {
        unsigned int id = 12345;
        EXPECT_EQ(0, tm.add_timer(period, record_cb, closure, &id));
        return id;
    }
    std::string state() const {
        std::ostringstream os;
        tm.print_state(os);
        return os.str();
    }

    TimerManager tm;
    Recorder rec;
};

// With nothing armed, the wait equals `INT_MAX`, so casting it to int still gives a positive
// number.
TEST_F(TimerManagerTest, NothingArmedReportsAWaitThatStaysPositiveAsInt) {
    EXPECT_TRUE(tm.empty());
    EXPECT_EQ(TimerManager::NO_TIMER_ARMED_MS, tm.get_next_dispatch_time_ms());
    EXPECT_EQ(static_cast<unsigned int>(INT_MAX), tm.get_next_dispatch_time_ms());
    // A caller that hands the value to a wait taking an int must not get
    // a negative ("wait forever").
    EXPECT_GT(static_cast<int>(tm.get_next_dispatch_time_ms()), 0);
    EXPECT_EQ("", state());

    // Expiries beyond that are reported as the same bound.
    add(0xFFFFFFFFu);
    EXPECT_FALSE(tm.empty());
    EXPECT_EQ(static_cast<unsigned int>(INT_MAX), tm.get_next_dispatch_time_ms());
}

// Ids are handed out from 0 in order of adding. In the state string the third field is the running
// sum of the second: 50, then 50+50=100, then 100+0=100.
TEST_F(TimerManagerTest, DeltaListOrderAndPrintState) {
    EXPECT_EQ(0u, add(100));
    EXPECT_EQ(1u, add(50));
    EXPECT_EQ(2u, add(100));
    // The later 100 ms timer is placed before the earlier one.
    EXPECT_EQ("1/50/50|2/50/100|0/0/100|", state());
    EXPECT_EQ(50u, tm.get_next_dispatch_time_ms());

    // All three are due at 100. Each re-arms 50 or 100 ms after that point, and a newly re-armed
    // entry is placed before existing entries with the same expiry.
    tm.dispatch(100);
    EXPECT_EQ((std::vector<unsigned int>{1, 2, 0}), rec.ids());
    // Each is re-armed one period after the dispatch time, as it runs; the
    // later re-arm of two equal expiries goes first.
    EXPECT_EQ("1/50/50|0/50/100|2/0/100|", state());
}

// A zero period is refused with 22 and the id set to `INVALID_TIMER_ID`. The list stays empty and
// no id is consumed, so the next successful add still gets 0.
TEST_F(TimerManagerTest, PeriodZeroIsRefused) {
    unsigned int id = 7;
    EXPECT_EQ(22, tm.add_timer(0, record_cb, nullptr, &id));
    EXPECT_EQ(TimerManager::INVALID_TIMER_ID, id);
    EXPECT_TRUE(tm.empty());
    // The refused call used no id.
    EXPECT_EQ(0u, add(5));
}

// Removing the head passes its relative 10 on to the follower, so the follower's relative becomes
// 10+10=20 and its absolute expiry stays at 20.
TEST_F(TimerManagerTest, RemovalKeepsTheFollowersExpiry) {
    const unsigned int first = add(10);
    const unsigned int second = add(20);
    EXPECT_EQ("0/10/10|1/10/20|", state());
    EXPECT_EQ(0, tm.remove_timer(first));
    EXPECT_EQ("1/20/20|", state());

    tm.dispatch(19);
    EXPECT_TRUE(rec.fired.empty());
    tm.dispatch(1);
    EXPECT_EQ(std::vector<unsigned int>{second}, rec.ids());
}

// Relatives are 10, 15, 15. Dropping the middle entry folds its 15 into the next one, giving 30,
// so timer 2 still expires at 40.
TEST_F(TimerManagerTest, RemovingAMiddleEntryKeepsLaterExpiries) {
    add(10);
    const unsigned int mid = add(25);
    add(40);
    EXPECT_EQ(0, tm.remove_timer(mid));
    EXPECT_EQ("0/10/10|2/30/40|", state());
}

// Freed ids form a stack. After freeing 1 then 2, the next add takes 2 and the one after takes 1.
// Only when no freed id is left is a new id, 3, issued.
TEST_F(TimerManagerTest, FreedIdsAreReusedLastInFirstOut) {
    add(10);
    add(20);
    add(30);
    EXPECT_EQ(0, tm.remove_timer(1));
    EXPECT_EQ(1u, add(40));

    EXPECT_EQ(0, tm.remove_timer(1));
    EXPECT_EQ(0, tm.remove_timer(2));
    EXPECT_EQ(2u, add(50));
    EXPECT_EQ(1u, add(60));
    EXPECT_EQ(3u, add(70));
}

// In the release build, an id that was never issued, the invalid id, or an id already removed each
// returns 22 and leaves the list unchanged.
TEST_F(TimerManagerTest, UnknownIdsAreRefusedInTheReleaseBuild) {
    if (is_debug_build()) GTEST_SKIP() << "the debug build asserts instead (see the death test)";
    const unsigned int id = add(10);
    EXPECT_EQ(22, tm.remove_timer(5));
    EXPECT_EQ(22, tm.remove_timer(TimerManager::INVALID_TIMER_ID));
    EXPECT_EQ(0, tm.remove_timer(id));
    EXPECT_EQ(22, tm.remove_timer(id));
    EXPECT_TRUE(tm.empty());
}

// `EXPECT_DEATH` with an empty pattern accepts any message. Both a double removal and an id that
// was never issued must abort.
TEST(TimerManagerDeathTest, UnknownIdsAssertInTheDebugBuild) {
    if (!is_debug_build()) GTEST_SKIP() << "the release build returns 22";
    TimerManager tm;
    unsigned int id = 0;
    ASSERT_EQ(0, tm.add_timer(10, record_cb, nullptr, &id));
    ASSERT_EQ(0, tm.remove_timer(id));
    EXPECT_DEATH(tm.remove_timer(id), "");
    EXPECT_DEATH(tm.remove_timer(99), "");
}

// `set_time` sets the seconds and milliseconds passed to callbacks. Dispatching 350 ms against a
// 100 ms period is 250 ms late, yet the timer runs once. It is then re-armed 100 ms after the
// dispatch point, not at its old grid of 200 or 300.
TEST_F(TimerManagerTest, LateDispatchRunsOnceAndShiftsTheSchedule) {
    int tag = 0;
    const unsigned int id = add(100, &tag);
    tm.set_time(1000, 250);
    tm.dispatch(350);
    ASSERT_EQ(1u, rec.fired.size());
    EXPECT_EQ(id, rec.fired[0].id);
    EXPECT_EQ(&tag, rec.fired[0].closure);
    EXPECT_EQ(1000, rec.fired[0].secs);
    EXPECT_EQ(250, rec.fired[0].ms);
    EXPECT_EQ(100u, tm.get_next_dispatch_time_ms());
    // dispatch(int) leaves the stored time alone.
    EXPECT_EQ(1000, tm.get_time());
    EXPECT_EQ(250u, tm.get_time_ms());

    // After the first dispatch the timer is 100 ms away. 99 ms leaves 1 ms to go, and the next 1
    // ms fires it again.
    tm.dispatch(99);
    EXPECT_EQ(1u, rec.fired.size());
    EXPECT_EQ(1u, tm.get_next_dispatch_time_ms());
    tm.dispatch(1);
    EXPECT_EQ(2u, rec.fired.size());
}

// Zero elapsed time only runs entries already at or past expiry. A 1 ms timer keeps its full
// relative expiry.
TEST_F(TimerManagerTest, ZeroElapsedRunsNothingNotDue) {
    add(1);
    tm.dispatch(0);
    EXPECT_TRUE(rec.fired.empty());
    EXPECT_EQ("0/1/1|", state());
}

// ---- callbacks that change the list -------------------------------------------

struct Script {
    // These fields drive `scripted_cb`, which acts on them in a fixed order: record the id, remove
    // itself, remove another timer, then add one.
    TimerManager* tm = nullptr;
    std::vector<unsigned int> order;
    // One-shot: `scripted_cb` resets it after use, so only the first callback removes the named
    // timer.
    unsigned int remove_on_fire = TimerManager::INVALID_TIMER_ID;
    // One-shot like `remove_on_fire`: nonzero means the next callback adds a timer with this
    // period and stores its id in `added_id`, then resets it.
    unsigned int add_period = 0;
    unsigned int added_id = TimerManager::INVALID_TIMER_ID;
    bool remove_self = false;
    int remaining_self_adds = 0;
};

// Self-removal runs before the add. This lets the added timer take the id just freed, which is the
// case the reuse test depends on.
void scripted_cb(unsigned int id, void* closure, sys_time_t, int) {
    Script* s = static_cast<Script*>(closure);
    s->order.push_back(id);
    if (s->remove_self) {
        EXPECT_EQ(0, s->tm->remove_timer(id));
    }
    if (s->remove_on_fire != TimerManager::INVALID_TIMER_ID) {
        EXPECT_EQ(0, s->tm->remove_timer(s->remove_on_fire));
        s->remove_on_fire = TimerManager::INVALID_TIMER_ID;
    }
    if (s->add_period != 0) {
        EXPECT_EQ(0, s->tm->add_timer(s->add_period, scripted_cb, s, &s->added_id));
        s->add_period = 0;
    }
}

void plain_cb(unsigned int id, void* closure, sys_time_t, int) {
    static_cast<std::vector<unsigned int>*>(closure)->push_back(id);
}

// A timer removed inside its own callback is not re-armed. The list ends up empty and a later long
// dispatch runs nothing.
TEST(TimerCallbacks, ACallbackMayRemoveItsOwnTimer) {
    TimerManager tm;
    Script s;
    s.tm = &tm;
    s.remove_self = true;
    unsigned int id = 0;
    ASSERT_EQ(0, tm.add_timer(10, scripted_cb, &s, &id));
    tm.dispatch(10);
    EXPECT_EQ(std::vector<unsigned int>{id}, s.order);
    EXPECT_TRUE(tm.empty());
    tm.dispatch(1000);
    EXPECT_EQ(1u, s.order.size());
}

// `remove_self` stays true, so if the new timer ever ran, its callback would remove it as well.
TEST(TimerCallbacks, RemovingItselfAndReusingTheIdDoesNotRunTheNewTimerEarly) {
    // The callback removes its own timer and adds one that gets the same id
    // back; the new timer is due only one period after the dispatch time.
    TimerManager tm;
    Script s;
    s.tm = &tm;
    s.remove_self = true;
    s.add_period = 30;
    // (the new timer's own run would remove itself too)
    unsigned int id = 0;
    ASSERT_EQ(0, tm.add_timer(10, scripted_cb, &s, &id));
    tm.dispatch(10);
    EXPECT_EQ(id, s.added_id);
    EXPECT_EQ(std::vector<unsigned int>{id}, s.order);
    EXPECT_EQ(30u, tm.get_next_dispatch_time_ms());
    std::ostringstream os;
    tm.print_state(os);
    EXPECT_EQ("0/30/30|", os.str());
}

// The first timer fires 50 ms late, at 150. The timer its callback adds is due 30 ms after that
// dispatch point, so 29 ms runs nothing and one more ms runs it.
TEST(TimerCallbacks, ATimerAddedByACallbackRunsOnePeriodAfterTheDispatchTime) {
    TimerManager tm;
    Script s;
    s.tm = &tm;
    s.add_period = 30;
    unsigned int id = 0;
    ASSERT_EQ(0, tm.add_timer(100, scripted_cb, &s, &id));
    tm.dispatch(150); // 50 ms late
    ASSERT_EQ(1u, s.order.size());
    EXPECT_EQ(30u, tm.get_next_dispatch_time_ms());
    tm.dispatch(29);
    EXPECT_EQ(1u, s.order.size());
    tm.dispatch(1);
    EXPECT_EQ((std::vector<unsigned int>{id, s.added_id}), s.order);
}

// All three expire at 10. The most recently added is first in the list, so `first` runs before the
// others and removes `second` before it can run. Its add then reuses `second`'s freed id with a 5
// ms period.
TEST(TimerCallbacks, ADueTimerRemovedByAnEarlierCallbackDoesNotRun) {
    TimerManager tm;
    Script s;
    s.tm = &tm;
    std::vector<unsigned int> plain;
    unsigned int first = 0, second = 0, third = 0;
    ASSERT_EQ(0, tm.add_timer(10, plain_cb, &plain, &third));
    ASSERT_EQ(0, tm.add_timer(10, plain_cb, &plain, &second));
    ASSERT_EQ(0, tm.add_timer(10, scripted_cb, &s, &first));
    // All three due together; the newest runs first and removes the next one,
    // then adds a timer that takes the freed id.
    s.remove_on_fire = second;
    s.add_period = 5;
    tm.dispatch(10);
    EXPECT_EQ(std::vector<unsigned int>{first}, s.order);
    EXPECT_EQ(std::vector<unsigned int>{third}, plain);
    EXPECT_EQ(second, s.added_id);
    EXPECT_EQ(5u, tm.get_next_dispatch_time_ms());
}

// Periods 1, 3 and 2 give expiry order a, c, b. A 1000 ms dispatch is far past every period, but
// each timer runs only once and is re-armed afterwards.
TEST(TimerCallbacks, DueTimersRunInListOrderAndEachOnlyOnce) {
    TimerManager tm;
    std::vector<unsigned int> order;
    unsigned int a = 0, b = 0, c = 0;
    ASSERT_EQ(0, tm.add_timer(1, plain_cb, &order, &a));
    ASSERT_EQ(0, tm.add_timer(3, plain_cb, &order, &b));
    ASSERT_EQ(0, tm.add_timer(2, plain_cb, &order, &c));
    tm.dispatch(1000);
    EXPECT_EQ((std::vector<unsigned int>{a, c, b}), order);
}

// ---- time -------------------------------------------------------------------

TEST(TimerTime, DifftimeAndSetTime) {
    // Each row gives (curr - prev) in milliseconds. For example 10.500 - 9.700 = 800 ms.
    struct Row {
        sys_time_t curr;
        unsigned int curr_ms;
        sys_time_t prev;
        unsigned int prev_ms;
        int want;
    } rows[] = {
        {10, 500, 9, 700, 800},       {9, 700, 10, 500, -800},     {100, 0, 100, 0, 0},
        {100, 999, 100, 0, 999},      {5000000, 0, 0, 0, INT_MAX}, // saturates instead of wrapping
        {0, 0, 5000000, 0, -INT_MAX},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.want, TimerManager::difftime_ms(r.curr, r.curr_ms, r.prev, r.prev_ms))
            << r.curr << "." << r.curr_ms << " - " << r.prev << "." << r.prev_ms;

    TimerManager tm;
    tm.set_time(1000, 100);
    // `set_time` returns the milliseconds from the previous stored time: 1002.000 - 1000.100 =
    // 1900.
    EXPECT_EQ(1900, tm.set_time(1002, 0));
    EXPECT_EQ(1002, tm.get_time());
    EXPECT_EQ(0u, tm.get_time_ms());
}

// The constructor loads the stored time from the wall clock, so it is at least the second read
// just before it.
TEST(TimerTime, ConstructorAndDispatchReadTheWallClock) {
    sys_time_t before = 0;
    unsigned int us = 0;
    ASSERT_EQ(0, sys_gettimeofday(&before, &us));
    TimerManager tm;
    EXPECT_GE(tm.get_time(), before);
    EXPECT_LT(tm.get_time_ms(), 1000u);

    tm.set_time(before - 10, 0);
    std::vector<unsigned int> order;
    unsigned int id = 0;
    ASSERT_EQ(0, tm.add_timer(5000, plain_cb, &order, &id));
    // `dispatch()` with no argument takes the elapsed time from the wall clock against the stored
    // time. That is about 10000 ms, past the 5000 ms period, so the timer runs once.
    tm.dispatch(); // about ten seconds have "passed"
    EXPECT_EQ(std::vector<unsigned int>{id}, order);
    EXPECT_GE(tm.get_time(), before);
}

TEST(TimerTime, ClockGoingBackWarnsAndRunsNothing) {
    TimerManager tm;
    std::vector<unsigned int> order;
    unsigned int id = 0;
    ASSERT_EQ(0, tm.add_timer(100, plain_cb, &order, &id));

    // Deterministic form.
    {
        StderrCapture log(VORN_LOG_ALL);
        // A negative elapsed value logs the amount it went back and runs nothing. The 100 ms
        // expiry is not reduced.
        tm.dispatch(-2000);
        EXPECT_TRUE(log.has("TimerManager: Time went back by 2000 ms")) << log.text();
    }
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(100u, tm.get_next_dispatch_time_ms());

    // Through the wall clock: the stored time is two seconds ahead of it.
    sys_time_t now = 0;
    unsigned int us = 0;
    ASSERT_EQ(0, sys_gettimeofday(&now, &us));
    // With the stored time two seconds ahead of the clock, the wall-clock dispatch sees a backward
    // step. The regex allows a measured amount of three or four digits, optionally led by 1, since
    // the exact milliseconds vary.
    tm.set_time(now + 2, us / 1000);
    {
        StderrCapture log(VORN_LOG_ALL);
        tm.dispatch();
        const std::string text = log.text();
        EXPECT_TRUE(std::regex_search(
            text, std::regex("WARN .*TimerManager: Time went back by 1?[0-9]{3,4} ms")))
            << text;
    }
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(100u, tm.get_next_dispatch_time_ms());
    // The stored time followed the clock back.
    EXPECT_LE(tm.get_time(), now + 1);
}

// ---- printing -----------------------------------------------------------------

TEST(TimerEntryPrint, ShowsFieldsAndLeavesTheStreamInHex) {
    // The constructor takes actual expiry, relative expiry, callback and closure. Its id stays
    // `INVALID_TIMER_ID` until `set_id`.
    int tag = 0;
    TimerManager::TimerEntry e(100, 50, record_cb, &tag);
    EXPECT_EQ(TimerManager::INVALID_TIMER_ID, e.tid);
    e.set_id(3);
    std::ostringstream os;
    os << e;
    // Pointers appear as the stream writes pointers, behind a literal "0x".
    std::ostringstream ptrs;
    ptrs << static_cast<const void*>(&tag) << ", ptr: 0x" << static_cast<const void*>(&e);
    EXPECT_EQ("id: 3, actual expiry: 100 ms, relative expiry: 50 ms, closure: 0x" + ptrs.str(),
              os.str());
    // Printing an entry leaves the stream in hex, so a following 255 comes out as "ff".
    os << 255;
    EXPECT_NE(std::string::npos, os.str().find("ff"));

    TimerManager::TimerEntry no_closure(7, 0, nullptr, nullptr);
    std::ostringstream os2, null_ptr;
    os2 << no_closure;
    null_ptr << static_cast<const void*>(nullptr);
    EXPECT_NE(std::string::npos, os2.str().find(", closure: 0x" + null_ptr.str() + ", ptr: 0x"))
        << os2.str();
}

TEST(TimerDebugLines, AddAndRemoveAreTracedUnderAppInTheDebugBuild) {
    // Debug tracing at `DEB_APP` is switched on only around the add and remove, and cleared right
    // after capture so later tests run without it.
    Logger::set_debug(DEB_APP);
    TimerManager tm;
    unsigned int id = 0;
    std::string log;
    {
        StderrCapture capture;
        EXPECT_EQ(0, tm.add_timer(10, record_cb, nullptr, &id));
        EXPECT_EQ(0, tm.remove_timer(id));
        log = capture.text();
    }
    Logger::clear_debug();
    // The trace lines appear only in the debug build. In release, no "Timer: id:" text may appear
    // at all.
    if (is_debug_build()) {
        EXPECT_NE(std::string::npos, log.find("Added Timer: id: 0, actual expiry: 10 ms")) << log;
        EXPECT_NE(std::string::npos, log.find(", Manager: 0x")) << log;
        EXPECT_NE(std::string::npos, log.find("Removing Timer: id: 0")) << log;
        EXPECT_NE(std::string::npos, log.find(", Selector: 0x")) << log;
    } else {
        EXPECT_EQ(std::string::npos, log.find("Timer: id:")) << log;
    }
}

// ---- against a plain model of absolute expiries ------------------------------------

TEST(TimerModel, RandomOperationsMatchAbsoluteExpiries) {
    // A fixed seed makes the 4000 steps repeat identically on every run.
    std::mt19937 rng(20240613);
    TimerManager tm;
    std::vector<unsigned int> fired;
    // The model keeps each live id's period and absolute expiry in ms since the start. Any due
    // entry is re-armed to now + period, matching the once-per-dispatch rule shown above.
    std::map<unsigned int, std::pair<unsigned int, uint64_t>> model; // id -> period, expiry
    uint64_t now = 0;

    for (int step = 0; step < 4000; ++step) {
        // About 4 in 10 steps add, 2 in 10 remove when anything is armed, and the rest dispatch,
        // including remove picks made while the model is empty.
        const int op = static_cast<int>(rng() % 10);
        if (op < 4) {
            const unsigned int period = 1 + rng() % 200;
            unsigned int id = 0;
            ASSERT_EQ(0, tm.add_timer(period, plain_cb, &fired, &id));
            ASSERT_EQ(0u, model.count(id));
            model[id] = {period, now + period};
        } else if (op < 6 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            ASSERT_EQ(0, tm.remove_timer(it->first));
            model.erase(it);
        } else {
            const int elapsed = static_cast<int>(rng() % 120);
            now += static_cast<uint64_t>(elapsed);
            fired.clear();
            tm.dispatch(elapsed);
            std::set<unsigned int> want;
            for (auto& kv : model) {
                if (kv.second.second <= now) {
                    want.insert(kv.first);
                    kv.second.second = now + kv.second.first;
                }
            }
            // Fired ids are compared as a set with a size check. This checks that each due timer
            // ran exactly once while leaving order aside, which the model does not track.
            ASSERT_EQ(want.size(), fired.size()) << "step " << step;
            ASSERT_EQ(want, std::set<unsigned int>(fired.begin(), fired.end())) << "step " << step;
        }
        // After every step the reported wait must equal the nearest model expiry minus now, or the
        // not-armed value when nothing is left.
        if (model.empty()) {
            ASSERT_TRUE(tm.empty());
            ASSERT_EQ(TimerManager::NO_TIMER_ARMED_MS, tm.get_next_dispatch_time_ms());
        } else {
            uint64_t next = UINT64_MAX;
            for (const auto& kv : model) next = std::min(next, kv.second.second);
            ASSERT_EQ(next - now, tm.get_next_dispatch_time_ms()) << "step " << step;
        }
    }
    std::ostringstream os;
    tm.print_state(os); // checks the id tables in the debug build
}

} // namespace
