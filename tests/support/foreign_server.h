#pragma once

// Loopback ports for tests.
//
// A server program from the distribution (not part of this project) run by a
// test on a loopback port:
//
//   vorn_test::ForeignServer server(dir, {"python3", "-m", "http.server", "{port}",
//                                         "--bind", "127.0.0.1"});
//   ASSERT_TRUE(server.started());  ... "http://127.0.0.1:" + std::to_string(server.port()) ...
//
// Such programs take a port number, not a socket, so the port is picked below
// the kernel's ephemeral range, where neither another test's listener on port 0
// nor an outgoing connection can take it meanwhile. A port that is taken all the
// same shows as a program that exits; then another port is tried. The server
// counts as started only once the listening socket on the port is the
// program's own, so a test never talks to someone else's server.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn_test {

class ForeignServer {
public:
    // Runs args (every "{port}" in them replaced by the port) in dir with
    // standard input and output on /dev/null; waits up to timeout_ms per try.
    ForeignServer(const std::string& dir, std::vector<std::string> args, int timeout_ms = 20000);
    // Stops (SIGTERM) and reaps the program.
    ~ForeignServer();
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    bool started() const { return m_pid > 0; }
    int port() const { return m_port; }

    // True when the program named is on the PATH.
    static bool available(const char* program);

private:
    bool try_port(const std::string& dir, const std::vector<std::string>& args, int timeout_ms);
    void stop();

    pid_t m_pid = -1;
    int m_port = 0;
};

// A loopback port nobody listens on: bound (so that no other test can take
// it) but not listening, so a connection to it is refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return m_port; } // 0 when no port could be bound

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace vorn_test
