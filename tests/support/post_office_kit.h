#pragma once

// What the post-office tests share: a subscription that collects what it gets
// through dispatch, and a child process started with fork and exec.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vorn_test {

struct Received {
    unsigned int sid;
    std::string from;
    std::string subj;
    std::string body;
};

// A subscription (not multi-thread-safe, sending its own replies) whose
// messages are handled by PostOffice::dispatch on the test's thread.
class Collector {
public:
    explicit Collector(const std::string& pattern);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    unsigned int id() const { return m_id; }
    // Dispatches until pred holds for what arrived so far, or the time is up.
    bool wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                  int timeout_ms = 10000);
    // The first message with this subject (and body prefix), waiting for it.
    bool wait_subject(const std::string& subj, Received* out = nullptr, int timeout_ms = 10000);
    const std::vector<Received>& got() const { return m_got; }
    void clear() { m_got.clear(); }

private:
    static void on_message(unsigned int sid, const std::string& from, const std::string& subj,
                           const std::string& body, void* closure);
    unsigned int m_id = 0xFFFFFFFFu;
    std::vector<Received> m_got;
};

// Waits on the post office's notify socket and dispatches, for up to
// timeout_ms, until pred holds.
bool dispatch_until(const std::function<bool()>& pred, int timeout_ms = 10000);

// A program started with fork and exec, its standard output and error into a
// pipe; ended (SIGTERM) and reaped when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& extra_env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // Everything it writes until it closes its output (or the time is up).
    std::string read_all(int timeout_ms = 20000);
    // Its exit status, or -1 when it does not end in time.
    int wait_exit(int timeout_ms = 20000);

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

} // namespace vorn_test
