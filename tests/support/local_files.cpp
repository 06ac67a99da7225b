/*
 * Makes the unusable files that the file-reader tests need, and runs a call that may block under a
 * time bound. In returns_within, the worker thread sets done under the mutex and notifies. The
 * caller waits up to the bound, calls unblock only on timeout, and always joins, so the worker
 * never outlives the locals it captures by reference. UnusableFile makes its file in the
 * constructor and records success in m_made, so the destructor unlinks only what it made and
 * closes the read end kept by release_blocked_open.
 */
#include "support/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace vorn_test {

bool returns_within(const std::function<void()>& call, const std::function<void()>& unblock,
                    std::chrono::milliseconds bound) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr thrown;
    // The exception is stored rather than let out, because one escaping the thread would end the
    // process; join orders this write before the read below.
    std::thread worker([&] {
        try {
            call();
        } catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(m);
        done = true;
        cv.notify_all();
    });
    bool in_time;
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate form still sees a notify that came before the wait began, and it ignores
        // spurious wakeups.
        in_time = cv.wait_for(lock, bound, [&] { return done; });
    }
    if (!in_time) unblock();
    worker.join();
    if (thrown) std::rethrow_exception(thrown);
    return in_time;
}

UnusableFile::UnusableFile(Kind kind, const std::string& path, off_t size) : m_path(path) {
    switch (kind) {
    case FIFO:
        m_made = ::mkfifo(path.c_str(), 0600) == 0;
        break;
    case DEVICE:
        // The path is only a link, so the destructor's unlink removes the link and leaves
        // /dev/zero alone.
        m_made = ::symlink("/dev/zero", path.c_str()) == 0;
        break;
    case OVERSIZE: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // ftruncate extends the file without writing, so it stays sparse; the descriptor is closed
        // even when ftruncate fails.
        m_made = fd >= 0 && ::ftruncate(fd, size) == 0;
        if (fd >= 0) ::close(fd);
        break;
    }
    }
}

UnusableFile::~UnusableFile() {
    if (m_read_end >= 0) ::close(m_read_end);
    if (m_made) ::unlink(m_path.c_str());
}

const char* UnusableFile::name(Kind kind) {
    switch (kind) {
    case FIFO:
        return "a FIFO";
    case DEVICE:
        return "a link to /dev/zero";
    case OVERSIZE:
        return "a file past the size bound";
    }
    return "?";
}

void UnusableFile::release_blocked_open() {
    // A non-blocking read open succeeds without a writer; it is opened once and kept for later
    // calls.
    if (m_read_end < 0) m_read_end = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // This succeeds because a read end is now open; it completes a reader's blocked open.
    const int write_end = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (write_end >= 0) ::close(write_end);
}

} // namespace vorn_test
