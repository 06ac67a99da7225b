/*
 * Lists a process's descriptors from /proc/<pid>/fd, mapping each number to its link target.
 */
#include "support/open_fds.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

namespace vorn_test {

std::string link_target(const std::string& path) {
    char buf[4096];
    // readlink does not write a terminating NUL, so n gives the length; a longer target is cut
    // short.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::map<int, std::string> open_fds(const std::string& pid) {
    std::map<int, std::string> fds;
    const std::string dir_path = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return fds;
    // The listing's own directory descriptor shows up only when listing self.
    const int own = pid == "self" ? ::dirfd(dir) : -1;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // "." and ".." do not parse as a whole number, so they are skipped.
        if (end == e->d_name || *end != '\0' || fd == own) continue;
        fds[static_cast<int>(fd)] = link_target(dir_path + "/" + e->d_name);
    }
    ::closedir(dir);
    return fds;
}

} // namespace vorn_test
