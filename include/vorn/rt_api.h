#pragma once

#include <cstddef>

#include "vorn/detail/rt_errno.h"
#include "vorn/export.h"

namespace ZBV {

// Severity of a log line; the same values as the logger's LogLevel.
enum RT_LogLevel {
    RT_LOG_ALL = 0,
    RT_LOG_DEBUG = 1,
    RT_LOG_INFO = 2,
    RT_LOG_WARN = 3,
    RT_LOG_ERROR = 4,
    RT_LOG_PANIC = 5,
    RT_LOG_NONE = 6
};

// The application's access to the library's log and to one process-wide set
// of named string properties (separate from every consumer's configuration).
// Any thread may call every operation.
class VORN_EXPORT ZLN {
public:
    // Size of the buffer a caller of get_property provides.
    static constexpr size_t MAX_PROPERTY_SIZE = 256;

    // A path, "stderr" or "stdout"; RT_E_ACCESS when it cannot be opened.
    static rt_errno log_open(const char* file_name, bool append);
    static void log_close();
    // Writes at most `size` characters of text (fewer when a zero byte comes
    // first) as one line; the text need not be zero-terminated.
    static void log(RT_LogLevel level, const char* text, size_t size);
    // Returns the level in force before; values above RT_LOG_NONE change nothing.
    static RT_LogLevel log_level(RT_LogLevel level);
    // Size at which the log file is rolled; returns the previous one.
    static size_t log_set_max(size_t bytes);

    // Copies the property's first value, or def_val (null: ""), into dest,
    // which must hold MAX_PROPERTY_SIZE bytes, all of which are written; the
    // result is the copied length, at most 255, and dest is always terminated.
    static size_t get_property(const char* name, char* dest, const char* def_val);
    // The property gets exactly one value (null: the empty text).
    static void set_property(const char* name, const char* value);
    // Reads a configuration file or "http" URL into the properties, replacing
    // them unless append; RT_E_NOT_FOUND when the source cannot be read.
    static rt_errno load_properties(const char* source, bool append);

    ZLN() = delete;
};

// Writes `size` bytes of text at the level with the caller's source position;
// RT_LOG_ALL writes the bytes unchanged, without a header.
VORN_EXPORT void rt_log_p(RT_LogLevel level, const char* text, size_t size, const char* file,
                          int line);

} // namespace ZBV
