// Per-site interval limits of log lines that outside input can repeat. Any
// thread; each site has its own small lock, taken before the logger's.
#include "vorn/private/LogSiteLimit.h"

#include <atomic>

#include "vorn/private/ProcessSetting.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {
ProcessSetting<LogSiteLimits> g_limits;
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

uint64_t log_site_limits_generation() { return g_generation.load(std::memory_order_relaxed); }

LogSiteLimits log_site_limits() { return g_limits.get(); }

bool LogSiteLimit::admit(Clock::time_point now, uint64_t& left_out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    left_out = 0;
    const uint64_t generation = log_site_limits_generation();
    if (!m_started || now >= m_interval_end || generation != m_generation) {
        left_out = m_left_out;
        m_limits = log_site_limits();
        m_generation = generation;
        m_started = true;
        m_interval_end = now + std::chrono::milliseconds(m_limits.interval_ms);
        m_written = 0;
        m_left_out = 0;
    }
    if (m_written < m_limits.lines) {
        ++m_written;
        return true;
    }
    ++m_left_out;
    return false;
}

void log_site_left_out(LogLevel level, const char* file, int line, uint64_t left_out) {
    std::ostringstream os;
    const LogSiteLimits limits = log_site_limits();
    os << "Left out " << left_out << " lines of " << get_basename(file) << ":" << line
       << " (more than " << limits.lines << " in " << limits.interval_ms / 1000.0 << " s)\n";
    log_site_line(level, file, line, os.str());
}

void log_site_line(LogLevel level, const char* file, int line, const std::string& text) {
    if (level == VORN_LOG_INFO)
        Logger::log_info_p(file, line, text.data(), text.size());
    else
        Logger::log_p(level, file, line, text.data(), text.size());
}

} // namespace ZBV
