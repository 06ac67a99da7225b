/*
 * Wraps one clock() reading of the process's processor time, holding -1 until a reading is stored,
 * and subtracts two readings to give the microseconds between them.
 */
#pragma once
// Process processor-time readings (clock()).

#include <ctime>

#include "vorn/export.h"

namespace ZBV {

class VORN_EXPORT clock_type {
public:
    typedef clock_t value_type;

    // -1 is also what clock() returns when processor time is unavailable, so an unset object and a
    // failed reading compare equal.
    clock_type() : m_value(-1) {}
    clock_type(value_type v) : m_value(v) {}

    // Stores clock() and returns the object.
    clock_type& now() {
        m_value = clock();
        return *this;
    }
    static clock_type current() { return clock_type(clock()); }

    static bool is_high_resolution() { return CLOCKS_PER_SEC >= 1000000; }
    static double frequency() { return static_cast<double>(CLOCKS_PER_SEC); }

    operator value_type() const { return m_value; }

    bool operator==(const clock_type& o) const { return m_value == o.m_value; }
    bool operator!=(const clock_type& o) const { return m_value != o.m_value; }

    // Processor time between the readings, in microseconds.
    friend double operator-(clock_type end, clock_type start) {
        // Example with CLOCKS_PER_SEC of 1000000: end 2500000 and start 500000 give 2000000 /
        // 1000000 * 1000000 = 2000000 microseconds.
        return static_cast<double>(end.m_value - start.m_value) / CLOCKS_PER_SEC * 1000000.0;
    }

private:
    value_type m_value;
};

} // namespace ZBV
