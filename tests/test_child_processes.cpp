// The application's child processes and the library's descriptors: whatever
// the library opens for itself (the server socket, the wake-up pair, the post
// office's sockets, the log and statistics files) is closed on exec, so a
// child started with fork and exec holds none of them, and the session ends
// at the server when the application disconnects, child or no child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/consumer_session.h"
#include "support/foreign_process.h"
#include "support/open_fds.h"
#include "support/post_office_address.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/sys/networking.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::MsgLog;
using vorn_test::open_fds;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";

bool inet_ends(int fd, sockaddr_in* local, sockaddr_in* peer) {
    socklen_t len = sizeof *local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(local), &len) != 0 ||
        local->sin_family != AF_INET)
        return false;
    len = sizeof *peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &len) != 0) *peer = sockaddr_in{};
    return true;
}

std::string end_text(const sockaddr_in& a) {
    return vorn_test::dotted(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

// "fd N (socket:[inode] 127.0.0.1:a -> 127.0.0.1:b)", for failure messages.
std::string describe(int fd, const std::string& link) {
    std::string text = "fd " + std::to_string(fd) + " (" + link;
    sockaddr_in local{}, peer{};
    if (inet_ends(fd, &local, &peer))
        text += " " + end_text(local) + (peer.sin_port != 0 ? " -> " + end_text(peer) : "");
    return text + ")";
}

bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// `sleep` started with fork and exec, as system() or a helper process would
// be; killed and reaped when the object goes.
class SleepingChild {
public:
    SleepingChild() {
        char arg0[] = "sleep";
        char arg1[] = "600";
        char* argv[] = {arg0, arg1, nullptr};
        const char* program = ::access("/bin/sleep", X_OK) == 0 ? "/bin/sleep" : "/usr/bin/sleep";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // gone with the test, even if it crashes
            ::execv(program, argv);
            ::_exit(127);
        }
    }
    ~SleepingChild() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    bool started() const { return m_pid > 0; }
    std::string pid() const { return std::to_string(m_pid); }
    // True once the child runs the new program: what it holds then is what
    // exec left it.
    bool wait_exec() const {
        const std::string own = vorn_test::link_target("/proc/self/exe");
        return SimServer::wait_for([&] {
            const std::string now = vorn_test::link_target("/proc/" + pid() + "/exe");
            return !now.empty() && now != own;
        });
    }

private:
    pid_t m_pid = -1;
};

class ChildProcesses : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, 1);
        server.start();
        // Everything open before the library's parts are: not the library's.
        baseline = open_fds();
    }
    void TearDown() override {
        consumer.reset();
        if (po_sub != PostOffice::INVALID_SUBSCRIPTION_ID) PostOffice::unsubscribe(po_sub);
        StatsManager::close();
        Logger::close();
    }

    // The descriptors opened since the baseline, less the simulated server's
    // (test code: its listener and sessions have the server's port), and the
    // post office's, which outlive a test.
    std::map<int, std::string> library_fds() const {
        std::map<int, std::string> fds;
        for (const auto& fd : open_fds()) {
            sockaddr_in local{}, peer{};
            const bool inet = inet_ends(fd.first, &local, &peer);
            const auto old = baseline.find(fd.first);
            const bool fresh = old == baseline.end() || old->second != fd.second;
            const bool post_office =
                fd.first == po_notify ||
                (inet && ntohs(local.sin_port) == vorn_test::private_bus_address().port);
            if ((fresh && !(inet && ntohs(local.sin_port) == server.port())) || post_office)
                fds.insert(fd);
        }
        return fds;
    }

    // Every library descriptor is closed on exec, the known ones among them.
    void expect_none_inheritable(const char* when) {
        SCOPED_TRACE(when);
        const std::map<int, std::string> fds = library_fds();
        for (const auto& fd : fds)
            EXPECT_TRUE(close_on_exec(fd.first))
                << describe(fd.first, fd.second) << " is inherited by a child";

        sys_socket_t notify = SYS_INVALID_SOCKET;
        ASSERT_EQ(RT_NO_ERROR, consumer->get_notify_socket(&notify));
        sockaddr_in notify_local{}, notify_peer{};
        ASSERT_TRUE(inet_ends(notify, &notify_local, &notify_peer));
        int to_server = 0, thread_end = 0, bus = 0;
        for (const auto& fd : fds) {
            sockaddr_in local{}, peer{};
            if (!inet_ends(fd.first, &local, &peer)) continue;
            if (ntohs(peer.sin_port) == server.port()) ++to_server;
            if (local.sin_port == notify_peer.sin_port && peer.sin_port == notify_local.sin_port)
                ++thread_end;
            if (ntohs(local.sin_port) == vorn_test::private_bus_address().port) ++bus;
        }
        EXPECT_EQ(1, to_server) << "connections to the server";
        EXPECT_EQ(1, thread_end) << "the thread's end of the wake-up pair";
        EXPECT_EQ(1, bus) << "the post office's socket";
        EXPECT_EQ(1u, fds.count(notify)) << "the application's end of the wake-up pair";
        EXPECT_EQ(1u, fds.count(po_notify)) << "the post office's notify socket";
        size_t files = 0;
        for (const auto& fd : fds)
            if (fd.second == log_path || fd.second == stats_path) ++files;
        EXPECT_EQ(2u, files) << "the log and the statistics file";
    }

    bool streaming(MsgLog& log, const std::string& value) {
        server.send_update("ZBV1", "I0", {{22, value}});
        return vorn_test::pump_until(*consumer, [&] {
            return !log.all.empty() && log.all.back().rec22 == value && !log.all.back().stale;
        });
    }

    SimServer server;
    std::map<int, std::string> baseline;
    vorn_test::TempDir dir;
    std::string log_path, stats_path;
    std::unique_ptr<RT_Consumer> consumer;
    unsigned int po_sub = PostOffice::INVALID_SUBSCRIPTION_ID;
    sys_socket_t po_notify = SYS_INVALID_SOCKET;
};

void on_post(unsigned int, const std::string&, const std::string&, const std::string& body,
             void* closure) {
    *static_cast<std::string*>(closure) = body;
}

TEST_F(ChildProcesses, HoldNoneOfTheLibrarysDescriptorsAndKeepNoSessionAlive) {
    // A log, the post office and a statistics file in use.
    log_path = dir.file("app.log");
    stats_path = dir.file("app.stat");
    ASSERT_EQ(0, Logger::open(log_path, false));
    std::string got;
    ASSERT_EQ(0, PostOffice::subscribe("CHILD.TEST", "", &on_post, &got, &po_sub, false, false));
    ASSERT_EQ(0, PostOffice::get_notify_socket(&po_notify));
    ASSERT_EQ(0, PostOffice::post("", "CHILD.TEST", "hello"));
    ASSERT_TRUE(SimServer::wait_for([&] {
        PostOffice::dispatch(0);
        return got == "hello";
    }));
    ASSERT_EQ(0, StatsManager::open(stats_path));

    consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
    ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    MsgLog log;
    int tag = 0;
    ASSERT_EQ(RT_NO_ERROR, consumer->request(RT_Request("ZBV1", "I0"), &MsgLog::cb, &log, &tag));
    ASSERT_TRUE(streaming(log, "2"));
    expect_none_inheritable("after connect");

    // The library's own reconnect makes a new server socket.
    server.restart();
    ASSERT_TRUE(SimServer::wait_for([&] { return server.logins() == 2; }));
    ASSERT_TRUE(
        vorn_test::pump_until(*consumer, [&] { return server.watchers("ZBV1", "I0") == 1; }));
    ASSERT_TRUE(streaming(log, "3"));
    expect_none_inheritable("after the library's reconnect");

    SleepingChild child;
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_exec());
    const std::map<int, std::string> ours = library_fds();
    for (const auto& held : open_fds(child.pid()))
        for (const auto& fd : ours)
            EXPECT_NE(fd.second, held.second) << "the child holds " << describe(fd.first, fd.second)
                                              << " as its fd " << held.first;

    ASSERT_EQ(RT_NO_ERROR, consumer->disconnect(false));
    EXPECT_TRUE(SimServer::wait_for([&] { return server.sessions() == 0; }))
        << "the session outlives the application's disconnect";
}

} // namespace
