/*
 * Starts a server program on a loopback port that no other process holds, and stops it again. The
 * constructor draws random ports outside the kernel's ephemeral range and skips any that cannot be
 * bound. For each remaining port, try_port forks the program with {port} replaced and waits until
 * that very child holds a listening socket on the port. The socket is found by matching
 * /proc/net/tcp inodes against the child's /proc/<pid>/fd links. Up to eight ports are tried, and
 * m_port is 0 when none worked. stop sends SIGTERM and reaps the child.
 */
#include "support/foreign_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vorn_test {

namespace {

// Ports the kernel hands out by itself: [first, last].
std::pair<int, int> ephemeral_range() {
    // 32768 and 60999 are the usual Linux bounds of this range.
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 32768, last = 60999;
    f >> first >> last;
    return {first, last};
}

// A port outside the ephemeral range, at random so that runs beside each
// other rarely meet.
int pick_port(std::mt19937& rng) {
    const std::pair<int, int> eph = ephemeral_range();
    // With the range 32768 to 60999, the first branch gives [22768, 32768): the 10000 ports just
    // below the range, never below 1024. A range that starts at or below 4096 and ends below 60000
    // leaves the ports above it up to 65535. Otherwise 20000 to 29999 is used.
    int lo = 20000, hi = 30000; // [lo, hi)
    if (eph.first > 4096) {
        hi = eph.first;
        lo = std::max(1024, hi - 10000);
    } else if (eph.second < 60000) {
        lo = eph.second + 1;
        hi = 65536;
    }
    // The unsigned draw is reduced into the width hi - lo and shifted to lo.
    return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo));
}

// This only checks that nothing holds the port right now. The socket is closed again, so the
// server still has to take the port for itself.
bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Inodes of the sockets listening on 127.0.0.1:port.
std::vector<std::string> listening_inodes(int port) {
    char local[32];
    // /proc/net/tcp writes the local address as hex of the IPv4 address in host byte order,
    // followed by the port in four hex digits; state 0A is LISTEN.
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::vector<std::string> inodes;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line); // column names
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, addr, rem, st, queues, timer, retr, uid, timeout, inode;
        // Lines that do not split into the ten leading columns are skipped.
        if (!(in >> sl >> addr >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
            continue;
        if (addr == local && st == "0A") inodes.push_back(inode);
    }
    return inodes;
}

// Whether process pid holds one of the sockets.
bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
    // With no listening socket there is nothing to match, so the directory is not scanned.
    if (inodes.empty()) return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char target[64];
        // Each fd entry is a symlink, and a socket reads as socket:[inode]. Links that cannot be
        // read, such as . and .., are skipped.
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        for (const std::string& inode : inodes)
            if (std::string(target) == "socket:[" + inode + "]") found = true;
    }
    ::closedir(d);
    return found;
}

} // namespace

ForeignServer::ForeignServer(const std::string& dir, std::vector<std::string> args,
                             int timeout_ms) {
    // Mixing in the pid makes test processes running side by side draw different ports.
    std::mt19937 rng(static_cast<unsigned>(std::random_device{}()) ^
                     static_cast<unsigned>(::getpid()));
    // A port that fails bindable still uses up one of the eight attempts.
    for (int attempt = 0; attempt < 8 && !started(); ++attempt) {
        m_port = pick_port(rng);
        if (bindable(m_port)) try_port(dir, args, timeout_ms);
    }
    if (!started()) m_port = 0;
}

ForeignServer::~ForeignServer() {
    stop();
}

bool ForeignServer::try_port(const std::string& dir, const std::vector<std::string>& args,
                             int timeout_ms) {
    std::vector<std::string> own = args;
    for (std::string& a : own)
        for (size_t at; (at = a.find("{port}")) != std::string::npos;)
            a.replace(at, 6, std::to_string(m_port));
    std::vector<char*> argv;
    for (std::string& a : own) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        // The program runs inside dir. If chdir or execvp fails, the child exits with 127, which
        // the parent sees as an early exit.
        if (::chdir(dir.c_str()) == 0) ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (m_pid < 0) return false;

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        // The child ended before listening, for example because the port was taken meanwhile.
        // waitpid already reaped it, so m_pid is cleared without a kill.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) { // could not take the port
            m_pid = -1;
            return false;
        }
        // Only a socket held by this child counts, so another process that took the port in
        // between is not mistaken for the server.
        if (holds_socket(m_pid, listening_inodes(m_port))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is killed and reaped when it never listened in time, and the caller moves on to
    // another port.
    stop();
    return false;
}

void ForeignServer::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// Binding port 0 takes a kernel-chosen loopback port. Without listen, connections to it are
// refused while m_fd stays open.
RefusingPort::RefusingPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        m_port = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort() {
    if (m_fd >= 0) ::close(m_fd);
}

// system returns 0 only when command -v finds program.
bool ForeignServer::available(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

} // namespace vorn_test
