#include "vorn/private/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vorn/sys/errno.h"

namespace ZBV {
namespace file_io {

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int replace_file(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmpXXXXXX";
    errno = 0;
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC); // mode 0600
    if (fd < 0) return sys_get_errno(-1);
    int err = write_all(fd, data) && ::fsync(fd) == 0 ? 0 : sys_get_errno(-1);
    if (::close(fd) != 0 && err == 0) err = sys_get_errno(-1);
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = sys_get_errno(-1);
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

} // namespace file_io
} // namespace ZBV
