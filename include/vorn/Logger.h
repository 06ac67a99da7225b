#pragma once
// The one log of the process.
//
// Library code builds the complete text of one message, ending in "\n", and
// hands it over with its source file and line. The macros below do that, and
// build the text only when the line would be written:
//
//   // an error line (pointer + length form, or streamed form):
//   ZLOG(VORN_LOG_ERROR, text.data(), text.size());
//   ZLOG_S(VORN_LOG_ERROR, "Unable to read config: error " << rc << "\n");
//   ZLOG_INFO_S("Loading config from " << path << "\n");   // INFO header
//
//   // a debug line, written only while its category is enabled:
//   ZLOG_DEBUG_S(DEB_TRACE, "RT_Consumer::connect(" << async << ")\n");
//   // ... and only when the category's filter also matches the key:
//   ZLOG_DEBUG_KEY_S(DEB_SOCKET_IN, std::to_string(fd), "read " << n << "\n");
//
//   // at most 10 times per process for this statement and key:
//   ZLOG_LIMITED_S(VORN_LOG_WARN, 10, key, "queue full for " << key << "\n");
//
// Never put passwords, tokens, session ids, cookies or keys into a log line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vorn/detail/DebugCategory.h"
#include "vorn/export.h"

namespace ZBV {

enum LogLevel : uint32_t {
    VORN_LOG_ALL = 0,
    VORN_LOG_DEBUG = 1,
    VORN_LOG_INFO = 2,
    VORN_LOG_WARN = 3,
    VORN_LOG_ERROR = 4,
    VORN_LOG_PANIC = 5,
    VORN_LOG_NONE = 6
};

// Header names of levels 0..5 ("", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC").
VORN_EXPORT extern const char* const _loglevels[6];
// Current level and enabled debug categories; read without the logger lock.
VORN_EXPORT extern std::atomic<LogLevel> g_currloglevel;
VORN_EXPORT extern std::atomic<DebugCategory> g_logDebugFlags;
// "@(#) <release|debug> vorn library version 1.1.1 Build 1 built <date> @ <time> by <account>"
VORN_EXPORT extern const char vorn_label[];

class VORN_EXPORT Logger {
public:
    Logger() = delete;

    // Output: "stderr", "stdout" or a file name (rolled to name + ".old").
    // Returns 0 or an error number (-1 when none is set).
    static int open(const std::string& name, bool append);
    static void close();
    static std::string get_filename();
    static size_t get_max_size();
    static size_t set_max_size(size_t max_size);

    // Returns the previous level; values above VORN_LOG_NONE change nothing.
    static LogLevel log_level(LogLevel level);
    static LogLevel get_level() { return g_currloglevel.load(std::memory_order_relaxed); }
    // True when a message of this level passes the current level.
    static bool would_log(LogLevel level) { return level >= get_level(); }
    static bool log_timestamps(bool on, bool milli_secs);
    static bool log_thread_id(bool on);
    static bool log_lineno(bool on);

    static void set_debug();
    static void set_debug(DebugCategory cat);
    static void set_debug(DebugCategory cat, const std::string& filter);
    static void clear_debug();
    static int is_debug() {
        return static_cast<int>(g_logDebugFlags.load(std::memory_order_relaxed));
    }
    static int is_debug(DebugCategory cat) {
        return static_cast<int>(cat & g_logDebugFlags.load(std::memory_order_relaxed));
    }
    // 1 when cat is enabled, its lowest bit carries a filter and the upper-cased
    // key matches it; else 0.
    static int is_debug(DebugCategory cat, const std::string& key);
    static DebugCategory category_to_enum(const std::string& name);
    static void set_filt_info(DebugCategory cat, const std::string& info);
    static void clr_filt_info(DebugCategory cat);
    // The stored filter / description of the lowest set bit of cat ("" when none).
    static std::string get_filter(DebugCategory cat);
    static std::string get_filt_info(DebugCategory cat);

    // Write paths. data/size is the complete message, normally ending in "\n".
    static void log_p(LogLevel level, const char* file, int line, const void* data, size_t size);
    static void log_info_p(const char* file, int line, const void* data, size_t size);
    static void log_debg_p(const char* file, int line, const void* data, size_t size,
                           DebugCategory cat, const std::string& key);
    static void log_activity_p(const void* data, size_t size);
    static void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void log(const void* data, size_t size);
    // Puts a header into dest; false (and nothing) when the level is below current.
    static bool log_hdr_p(std::ostringstream* dest, LogLevel level, const char* file, int line);
    static void log_always_p(const std::string& text);

    // Counts one occurrence of the statement file:line:key into count; true
    // while count is at most limit.
    static bool log_limited_check(unsigned limit, const char* file, int line,
                                  const std::string& key, unsigned& count);
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t size, unsigned limit, const std::string& key);
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t size, unsigned limit, const std::string& key, unsigned count);
};

} // namespace ZBV

// ---- Logging macros (see the top of this file).

#define ZLOG(level, data, size) ::ZBV::Logger::log_p((level), __FILE__, __LINE__, (data), (size))

#define ZLOG_S(level, stream_expr)                                               \
    do {                                                                         \
        if (::ZBV::Logger::would_log(level)) {                                   \
            std::ostringstream zlog_os_;                                         \
            zlog_os_ << stream_expr;                                             \
            const std::string zlog_text_ = zlog_os_.str();                       \
            ::ZBV::Logger::log_p((level), __FILE__, __LINE__, zlog_text_.data(), \
                                 zlog_text_.size());                             \
        }                                                                        \
    } while (0)

#define ZLOG_INFO(data, size) ::ZBV::Logger::log_info_p(__FILE__, __LINE__, (data), (size))

#define ZLOG_INFO_S(stream_expr)                                                                 \
    do {                                                                                         \
        if (::ZBV::Logger::would_log(::ZBV::VORN_LOG_INFO)) {                                    \
            std::ostringstream zlog_os_;                                                         \
            zlog_os_ << stream_expr;                                                             \
            const std::string zlog_text_ = zlog_os_.str();                                       \
            ::ZBV::Logger::log_info_p(__FILE__, __LINE__, zlog_text_.data(), zlog_text_.size()); \
        }                                                                                        \
    } while (0)

#define ZLOG_DEBUG_S(cat, stream_expr)                                                          \
    do {                                                                                        \
        if (::ZBV::Logger::is_debug() && ::ZBV::Logger::is_debug(cat)) {                        \
            std::ostringstream zlog_os_;                                                        \
            zlog_os_ << stream_expr;                                                            \
            const std::string zlog_text_ = zlog_os_.str();                                      \
            ::ZBV::Logger::log_debg_p(__FILE__, __LINE__, zlog_text_.data(), zlog_text_.size(), \
                                      (cat), std::string());                                    \
        }                                                                                       \
    } while (0)

#define ZLOG_DEBUG_KEY_S(cat, key, stream_expr)                                  \
    do {                                                                         \
        if (::ZBV::Logger::is_debug()) {                                         \
            const std::string zlog_key_(key);                                    \
            if (::ZBV::Logger::is_debug((cat), zlog_key_)) {                     \
                std::ostringstream zlog_os_;                                     \
                zlog_os_ << stream_expr;                                         \
                const std::string zlog_text_ = zlog_os_.str();                   \
                ::ZBV::Logger::log_debg_p(__FILE__, __LINE__, zlog_text_.data(), \
                                          zlog_text_.size(), (cat), zlog_key_);  \
            }                                                                    \
        }                                                                        \
    } while (0)

#define ZLOG_LIMITED_S(level, limit, key, stream_expr)                                            \
    do {                                                                                          \
        if (::ZBV::Logger::would_log(level)) {                                                    \
            unsigned zlog_count_ = 0;                                                             \
            const std::string zlog_key_(key);                                                     \
            if (::ZBV::Logger::log_limited_check((limit), __FILE__, __LINE__, zlog_key_,          \
                                                 zlog_count_)) {                                  \
                std::ostringstream zlog_os_;                                                      \
                zlog_os_ << stream_expr;                                                          \
                const std::string zlog_text_ = zlog_os_.str();                                    \
                ::ZBV::Logger::log_limited_p((level), __FILE__, __LINE__, zlog_text_.data(),      \
                                             zlog_text_.size(), (limit), zlog_key_, zlog_count_); \
            }                                                                                     \
        }                                                                                         \
    } while (0)
