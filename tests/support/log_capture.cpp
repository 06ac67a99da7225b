/*
 * Reads files and counts text, and captures what the library logs. StderrCapture points descriptor
 * 2 at an unlinked temporary file, keeping a dup of the old one to put back at the end. text()
 * rereads that file from offset 0 with pread, which leaves the shared write offset alone, so later
 * output still appends. LogFileCapture only reserves a temporary name, opens the library log on
 * it, and removes it and its ".old" file when done.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vorn_test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

StderrCapture::StderrCapture() {
    // Output buffered before the redirect is flushed so that it still goes to the real standard
    // error.
    std::fflush(stderr);
    char path[] = "/tmp/vorn_stderr_XXXXXX";
    m_fd = ::mkstemp(path);
    EXPECT_GE(m_fd, 0) << "no temporary file for standard error";
    if (m_fd < 0) return;
    // Only the descriptor is needed: the file goes when it is closed.
    ::unlink(path);
    m_saved = ::dup(2);
    ::dup2(m_fd, 2);
}

// The delegated constructor redirects first; the value log_level returns is kept so that the
// destructor can set it again.
StderrCapture::StderrCapture(ZBV::LogLevel level) : StderrCapture() {
    m_old_level = ZBV::Logger::log_level(level);
    m_restore_level = true;
}

StderrCapture::~StderrCapture() {
    // The flush makes sure the capture file gets what is still buffered before descriptor 2 is
    // restored.
    std::fflush(stderr);
    if (m_saved >= 0) {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    if (m_fd >= 0) ::close(m_fd);
    if (m_restore_level) ZBV::Logger::log_level(m_old_level);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // The loop stops at end of file or on a read error.
    while (m_fd >= 0 && (n = ::pread(m_fd, buf, sizeof(buf), off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

LogFileCapture::LogFileCapture() {
    char path[] = "/tmp/vorn_log_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0) << "no temporary log file";
    // Only the name is needed; the empty file stays for Logger::open.
    if (fd >= 0) ::close(fd);
    m_path = path;
    EXPECT_EQ(0, ZBV::Logger::open(m_path, false)) << m_path;
}

LogFileCapture::~LogFileCapture() {
    ZBV::Logger::close();
    std::remove(m_path.c_str());
    std::remove((m_path + ".old").c_str());
}

std::string LogFileCapture::text() const {
    return read_file(m_path);
}

} // namespace vorn_test
