#pragma once

// Local files that are not what their name promises, for the tests of the
// library's readers of files: a FIFO, whose open blocks until the other side
// opens it, a device with no end, and a sparse file past a size bound. Plus
// a bounded wait for a call that may block on one of them.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace vorn_test {

// Runs call on a thread of its own and waits up to bound for it. When it has
// not returned by then, unblock() must make it return; the result is then
// false. An exception of call is thrown again here, after the join.
bool returns_within(const std::function<void()>& call, const std::function<void()>& unblock,
                    std::chrono::milliseconds bound = std::chrono::seconds(30));

// One of the unusable kinds of file, made at a path and removed again.
class UnusableFile {
public:
    enum Kind {
        FIFO,     // nobody at the other end
        DEVICE,   // a link to /dev/zero
        OVERSIZE, // a sparse regular file of `size` zero bytes
    };
    UnusableFile(Kind kind, const std::string& path, off_t size = 0);
    ~UnusableFile();
    UnusableFile(const UnusableFile&) = delete;
    UnusableFile& operator=(const UnusableFile&) = delete;

    bool made() const { return m_made; }
    static const char* name(Kind kind);
    // Frees an open of a FIFO that blocks waiting for the other side: both
    // ends are opened without blocking; the write end is closed at once, so a
    // reader then meets the end of the input, and the read end stays open
    // while this object lives, so a writer is not cut off.
    void release_blocked_open();

private:
    std::string m_path;
    bool m_made = false;
    int m_read_end = -1;
};

} // namespace vorn_test
