/*
 * POSIX file helpers: a write loop, a replacement through a temporary file, an existence test, and
 * an open and a read that take only regular files or the null device. replace_file and
 * read_regular_file return an errno value, or -1 when errno is zero, while the others report
 * failure by false or -1 with errno set.
 */
#include "vorn/private/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "vorn/private/FdGuard.h"
#include "vorn/sys/errno.h"

namespace ZBV {
namespace file_io {

bool write_all(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            // A write interrupted by a signal is retried; a short write continues from where it
            // stopped.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::string& data) {
    return write_all(fd, data.data(), data.size());
}

int replace_file(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmpXXXXXX";
    errno = 0;
    // The temporary file sits beside path, so the rename below stays within one directory.
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC); // mode 0600
    if (fd < 0) return sys_get_errno(-1);
    // fsync runs before the rename so that the name only ever points at complete data. The first
    // failure wins: a close error counts only when nothing failed earlier.
    int err = write_all(fd, data) && ::fsync(fd) == 0 ? 0 : sys_get_errno(-1);
    if (::close(fd) != 0 && err == 0) err = sys_get_errno(-1);
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = sys_get_errno(-1);
    // On any failure the temporary file goes and path is left as it was.
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

bool exists_at(const std::string& path) {
    struct stat st;
    // lstat does not follow a link, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool is_null_device(const struct stat& st) {
    struct stat null_st;
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) &&
           null_st.st_rdev == st.st_rdev;
}

} // namespace

int open_regular_for_writing(const std::string& path) {
    // Not truncated at the open: only a file found to be regular is emptied.
    FdGuard fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640));
    if (fd.get() < 0) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    // The usual name for "no file" takes everything, as it always did.
    const bool null_device = is_null_device(st);
    if (!null_device && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if ((!null_device && ::ftruncate(fd.get(), 0) != 0) ||
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return -1;
    // Ownership passes to the caller; on each early return the guard closes the descriptor.
    return fd.release();
}

int read_regular_file(const std::string& path, size_t max_bytes, std::string* text) {
    errno = 0;
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return sys_get_errno(-1);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sys_get_errno(-1);
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (is_null_device(st)) {
        // The usual name for "no file": empty, as it always read.
        text->clear();
        return 0;
    }
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (static_cast<uintmax_t>(st.st_size) > max_bytes) return EFBIG;
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char block[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_get_errno(-1);
        }
        // The size may have grown since fstat, or a file may not tell it.
        if (static_cast<size_t>(n) > max_bytes - data.size()) return EFBIG;
        data.append(block, static_cast<size_t>(n));
    }
    // *text changes only on success.
    text->swap(data);
    return 0;
}

} // namespace file_io
} // namespace ZBV
