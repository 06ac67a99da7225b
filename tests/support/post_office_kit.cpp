/*
 * Collector subscribes with on_message and itself as closure, so messages reach m_got only while
 * dispatch runs on the test thread. dispatch_until drives that: it dispatches, checks pred, and
 * then polls the notify socket in slices of at most 50 ms until the deadline. ChildProcess forks
 * and execs with its output sent to a pipe. read_all and wait_exit each work against their own
 * deadline, and the destructor ends and reaps the child unless wait_exit already reaped it.
 */
#include "support/post_office_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "vorn/PostOffice.h"
#include "vorn/sys/process.h"

extern char** environ;

namespace vorn_test {

namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at zero, so 0 means the deadline has passed, and callers stop on it.
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

Collector::Collector(const std::string& pattern) {
    ZBV::PostOffice::subscribe(pattern, "test collector", &Collector::on_message, this, &m_id, true,
                               false);
}

Collector::~Collector() {
    // This is the member's initial value, left in place when subscribe set no id.
    if (m_id != 0xFFFFFFFFu) ZBV::PostOffice::unsubscribe(m_id);
}

void Collector::on_message(unsigned int sid, const std::string& from, const std::string& subj,
                           const std::string& body, void* closure) {
    static_cast<Collector*>(closure)->m_got.push_back(Received{sid, from, subj, body});
}

bool Collector::wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                         int timeout_ms) {
    return dispatch_until([&] { return pred(m_got); }, timeout_ms);
}

bool Collector::wait_subject(const std::string& subj, Received* out, int timeout_ms) {
    bool found = false;
    wait_for(
        [&](const std::vector<Received>& got) {
            for (const Received& r : got) {
                if (r.subj == subj) {
                    // The first match in order of arrival wins.
                    if (out) *out = r;
                    found = true;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

bool dispatch_until(const std::function<bool()>& pred, int timeout_ms) {
    ZBV::sys_socket_t notify = -1;
    ZBV::PostOffice::get_notify_socket(&notify);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Dispatching comes before the check, so messages already waiting count, and a timeout of
        // 0 still checks once.
        ZBV::PostOffice::dispatch(0);
        if (pred()) return true;
        const int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{notify, POLLIN, 0};
        ::poll(&p, 1, left < 50 ? left : 50);
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
    // Everything exec needs is built before the fork: only async-signal-safe
    // calls run in the child.
    std::vector<std::string> arg_store(args);
    std::vector<char*> argv;
    // These pointers point into arg_store, which must live until execve.
    for (std::string& a : arg_store) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    std::vector<char*> envp;
    // The child gets the parent's environment with extra_env appended.
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
    for (std::string& e : env_store) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int fds[2];
    // On failure m_pid stays -1, so started() is false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    m_out = fds[0];
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0) ::close(m_out);
}

std::string ChildProcess::read_all(int timeout_ms) {
    std::string out;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_out >= 0) {
        const int left = ms_left(deadline);
        if (left == 0) break;
        pollfd p{m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

int ChildProcess::wait_exit(int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            // A death by signal maps to 128 plus the signal, so SIGTERM (15) gives 143; clearing
            // m_pid keeps the destructor from signalling a reaped pid.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (ms_left(deadline) == 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace vorn_test
