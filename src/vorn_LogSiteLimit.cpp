// Per-site interval limits of log lines that outside input can repeat. Any
// thread; each site has its own small lock, taken before the logger's.
#include "vorn/private/LogSiteLimit.h"

#include <atomic>

#include "vorn/private/ProcessSetting.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {
// Process-wide limits handed out by log_site_limits; the test setters replace or reset them.
ProcessSetting<LogSiteLimits> g_limits;
// Every set or reset bumps this, so each site picks up new limits on its next admit, even
// mid-interval.
std::atomic<uint64_t> g_generation{0};
} // namespace

void set_test_log_site_limits(const LogSiteLimits& limits) {
    g_limits.set(limits);
    g_generation.fetch_add(1);
}

void reset_test_log_site_limits() {
    g_limits.reset();
    g_generation.fetch_add(1);
}

uint64_t log_site_limits_generation() {
    // Relaxed is enough: admit reads it under the site lock and only compares it.
    return g_generation.load(std::memory_order_relaxed);
}

LogSiteLimits log_site_limits() {
    return g_limits.get();
}

// A fresh interval starts when none has begun, the current one has ended, or the limits changed.
// The admission then carries the ended interval's limits and left-out count, so the caller can
// report them before its line. Example: with 3 lines per 1000 ms, a fourth call within the second
// is left out, and the first call after the interval returns left_out 1.
LogSiteAdmission LogSiteLimit::admit(Clock::time_point now) {
    LogSiteAdmission a;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t generation = log_site_limits_generation();
    if (!m_started || now >= m_interval_end || generation != m_generation) {
        a.left_out = m_left_out;
        a.ended = m_limits;
        m_limits = log_site_limits();
        m_generation = generation;
        m_started = true;
        m_interval_end = now + std::chrono::milliseconds(m_limits.interval_ms);
        m_written = 0;
        m_left_out = 0;
    }
    // With lines set to 0, every call in the interval is left out.
    if (m_written < m_limits.lines) {
        ++m_written;
        a.write = true;
    } else {
        ++m_left_out;
    }
    return a;
}

void log_site_left_out(LogLevel level, const char* file, int line, const LogSiteAdmission& a) {
    // Nothing was left out in the ended interval, so there is no notice.
    if (a.left_out == 0) return;
    std::ostringstream os;
    os << "Left out " << a.left_out << " lines of " << get_basename(file) << ":" << line
       << " after the first " << a.ended.lines << " of an interval of "
       << a.ended.interval_ms / 1000.0 << " s\n";
    log_site_line(level, file, line, os.str());
}

void log_site_line(LogLevel level, const char* file, int line, const std::string& text) {
    // Info goes through log_info_p, whose header follows the timestamp and line-number switches;
    // other levels get the full header.
    if (level == VORN_LOG_INFO)
        Logger::log_info_p(file, line, text.data(), text.size());
    else
        Logger::log_p(level, file, line, text.data(), text.size());
}

} // namespace ZBV
