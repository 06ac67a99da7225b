/*
 * Starts a program as a child in a process group of its own and tears down that whole group, plus
 * loopback-port and scratch-directory helpers. The constructor forks and execs. running,
 * wait_listening and stop reap the child through waitpid on m_pid and set m_pid to -1 once it is
 * gone, after which they do nothing more. Each of these reaping paths also sends SIGKILL to the
 * group, so children the program left behind die with it.
 */
#include "support/foreign_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vorn_test {

// args is taken by value, so the argv pointers into its strings stay valid in the child until
// execvp.
ForeignProcess::ForeignProcess(std::vector<std::string> args, const std::string& output_path) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    // A failed fork leaves m_pid negative, which stop and running treat as no process.
    if (m_pid != 0) {
        // Both sides set the group, so it exists before either goes on.
        if (m_pid > 0) ::setpgid(m_pid, m_pid);
        return;
    }
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // was reparented, getppid differs, and the child exits.
    if (::getppid() != parent) ::_exit(127); // the test is already gone
    // Output replaces any earlier file at output_path and is readable only by its owner. If an
    // open fails, the child keeps the test's descriptor for that stream.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = output_path.empty()
                        ? ::open("/dev/null", O_WRONLY)
                        : ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

ForeignProcess::~ForeignProcess() {
    stop();
}

void ForeignProcess::stop() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    // Gives the group up to 5000 ms to react to SIGTERM, polling every 10 ms. waitpid returns
    // nonzero once the child is reaped (or on error), and SIGKILL then ends any members of the
    // group that outlived it.
    for (int waited = 0; waited < 5000; waited += 10) {
        if (::waitpid(m_pid, &status, WNOHANG) != 0) {
            ::kill(-m_pid, SIGKILL); // whatever of the group is left
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    // Reached after SIGKILL and a blocking waitpid, so the child has been reaped here.
    m_pid = -1;
}

bool ForeignProcess::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // waitpid returns 0 only while the child still runs. Any other result means it was reaped or
    // cannot be waited for, so the group is killed and the object forgets the child.
    if (::waitpid(m_pid, &status, WNOHANG) == 0) return true;
    ::kill(-m_pid, SIGKILL);
    m_pid = -1;
    return false;
}

bool ForeignProcess::wait_listening(unsigned short port, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Each round connects with a fresh socket and closes it at once. The deadline is checked after
    // the attempt, so at least one connect is tried, and a child that exits ends the wait with
    // false.
    while (running()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (up) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// A socket of socket_type bound to a fresh loopback port; -1 on failure.
int bind_loopback(int socket_type, unsigned short* port) {
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back.
    const int fd = ::socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

} // namespace

unsigned short free_loopback_port(int socket_type) {
    unsigned short port = 0;
    const int fd = bind_loopback(socket_type, &port);
    // Closing the socket frees the port again, so another process may take it before the caller
    // uses it.
    if (fd >= 0) ::close(fd);
    return port;
}

ClosedLoopbackPort::ClosedLoopbackPort() {
    // The socket stays bound but never listens, so connects are refused until the destructor
    // closes it.
    m_fd = bind_loopback(SOCK_STREAM, &m_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
    if (m_fd >= 0) ::close(m_fd);
}

bool program_exists(const char* name) {
    // system returns 0 only when command -v finds name.
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/vorn_test_XXXXXX";
    // mkdtemp replaces the six X's in place. On failure m_path stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(tmpl)) m_path = tmpl;
}

TempDir::~TempDir() {
    // The error_code form keeps remove_all from throwing inside a destructor.
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

} // namespace vorn_test
