#pragma once
// Servers from the distribution that a test starts and stops: a child process
// in a process group of its own, killed with that whole group (its own
// children included) when the object goes, and killed by the kernel if the
// test process dies first. Plus a scratch directory for their files.

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn_test {

class ForeignProcess {
public:
    // Runs args[0] (looked up in PATH) with standard output and error going to
    // output_path (or nowhere when it is empty).
    ForeignProcess(std::vector<std::string> args, const std::string& output_path = "");
    ~ForeignProcess();
    ForeignProcess(const ForeignProcess&) = delete;
    ForeignProcess& operator=(const ForeignProcess&) = delete;

    // True once 127.0.0.1:port accepts connections; false when the process
    // ended first or timeout_ms passed.
    bool wait_listening(unsigned short port, int timeout_ms = 10000);
    bool running();

private:
    void stop();

    pid_t m_pid = -1;
};

// A loopback port that was free a moment ago for sockets of socket_type
// (SOCK_STREAM or SOCK_DGRAM); 0 when none could be found.
unsigned short free_loopback_port(int socket_type = SOCK_STREAM);

// A loopback TCP port where connections are refused for as long as the
// object lives: bound and not listening, so no test running beside this one
// can take it and answer instead. port() is 0 when none could be bound.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

    unsigned short port() const { return m_port; }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

bool program_exists(const char* name);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace vorn_test
