#pragma once

// What the library logs during a test: to standard error (where it logs unless
// told otherwise) or to a log file of the test's own. Plus the two small text
// helpers the tests read such logs with.

#include <cstddef>
#include <string>

#include "vorn/Logger.h"

namespace vorn_test {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

// How often needle occurs in text, overlapping occurrences included.
size_t count_of(const std::string& text, const std::string& needle);

// Collects what is written to standard error during its lifetime.
class StderrCapture {
public:
    StderrCapture();
    // Also lets messages of `level` and above through until the capture ends.
    explicit StderrCapture(ZBV::LogLevel level);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) const { return count_of(text(), s); }

private:
    int m_fd = -1;
    int m_saved = -1;
    bool m_restore_level = false;
    ZBV::LogLevel m_old_level = ZBV::VORN_LOG_ALL;
};

// Sends the library's log to a fresh temporary file during its lifetime; the
// log is closed (back to standard error) when it ends.
class LogFileCapture {
public:
    LogFileCapture();
    ~LogFileCapture();
    LogFileCapture(const LogFileCapture&) = delete;
    LogFileCapture& operator=(const LogFileCapture&) = delete;

    const std::string& path() const { return m_path; }
    // Everything logged so far.
    std::string text() const;
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) const { return count_of(text(), s); }

private:
    std::string m_path;
};

} // namespace vorn_test
