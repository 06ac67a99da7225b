#pragma once
// A value the whole process shares, which tests replace (test seams such as
// the connection limits and timings); readers take a copy under the lock.

#include <mutex>

namespace ZBV {

template <typename T>
class ProcessSetting {
public:
    void set(const T& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
    }
    void reset() { set(T()); }
    T get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value{}; // guarded by m_mutex
};

} // namespace ZBV
