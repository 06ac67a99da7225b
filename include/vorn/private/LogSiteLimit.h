#pragma once
// Log lines that outside input can repeat (a server's unknown tags, its
// control events, a file's bad entries) must not fill the disk. Each such
// site writes its first lines of every interval (10 in 10 s) and leaves the
// rest out; the next line of the site after an interval ends is preceded by
// one line that says how many were left out.
//
//   ZLOG_SITE_S(VORN_LOG_WARN, "Unknown control message type: " << key << "\n");
//   ZLOG_SITE_INFO_S("CTRL message: " << *msg << "\n");
//
// The text of a line left out is never built.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

#include "vorn/Logger.h"

namespace ZBV {

struct LogSiteLimits {
    int interval_ms = 10000; // length of one interval
    unsigned lines = 10;     // lines written per interval
};

// Test seam: replaces the limits; every site starts a fresh interval with
// them at its next line.
void set_test_log_site_limits(const LogSiteLimits& limits);
void reset_test_log_site_limits();
LogSiteLimits log_site_limits();
// Changes with every set or reset of the limits.
uint64_t log_site_limits_generation();

// What a site may do with one line.
struct LogSiteAdmission {
    bool write = false;    // the line is written
    uint64_t left_out = 0; // lines left out in the site's interval that has just ended
    LogSiteLimits ended;   // that interval's limits, for the line that reports them
};

// One log site's count of the current interval (thread-safe).
class LogSiteLimit {
public:
    using Clock = std::chrono::steady_clock;

    LogSiteAdmission admit() { return admit(Clock::now()); }
    LogSiteAdmission admit(Clock::time_point now);

private:
    std::mutex m_mutex;
    bool m_started = false;           // guarded by m_mutex
    uint64_t m_generation = 0;        // guarded by m_mutex; of m_limits
    Clock::time_point m_interval_end; // guarded by m_mutex
    LogSiteLimits m_limits;           // guarded by m_mutex; read at each interval's start
    uint64_t m_written = 0;           // guarded by m_mutex
    uint64_t m_left_out = 0;          // guarded by m_mutex
};

// Writes the line that reports lines left out at file:line, when there were any.
void log_site_left_out(LogLevel level, const char* file, int line, const LogSiteAdmission& a);
// Writes one line of a limited site through the path of its level.
void log_site_line(LogLevel level, const char* file, int line, const std::string& text);

} // namespace ZBV

#define ZLOG_SITE_S(level, stream_expr)                                             \
    do {                                                                            \
        if (::ZBV::Logger::would_log(level)) {                                      \
            static ::ZBV::LogSiteLimit zlog_site_;                                  \
            const ::ZBV::LogSiteAdmission zlog_admission_ = zlog_site_.admit();     \
            ::ZBV::log_site_left_out((level), __FILE__, __LINE__, zlog_admission_); \
            if (zlog_admission_.write) {                                            \
                std::ostringstream zlog_os_;                                        \
                zlog_os_ << stream_expr;                                            \
                ::ZBV::log_site_line((level), __FILE__, __LINE__, zlog_os_.str());  \
            }                                                                       \
        }                                                                           \
    } while (0)

#define ZLOG_SITE_INFO_S(stream_expr) ZLOG_SITE_S(::ZBV::VORN_LOG_INFO, stream_expr)
