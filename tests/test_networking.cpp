/*
 * Exercises the library's socket layer on Linux: bounded and asynchronous TCP connects, reads and
 * writes with their error codes, polling, the loopback wake-up pair, TCP_NODELAY on a live
 * consumer's sockets, close-on-exec versus inheritable descriptors, pipes, Unix-domain sockets
 * with descriptor passing, socket options, UDP and address parsing. Small owners in anonymous
 * namespaces (Fds, Listener, TcpPair) close what a test opened even when an ASSERT returns early.
 * Several tests look at the library's sockets from outside by scanning the process's open
 * descriptors and matching them by address and socket options. Timing tests measure elapsed
 * steady_clock time against the limits passed in.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/consumer_session.h"
#include "support/open_fds.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/own_sockets.h"
#include "vorn/private/tcp_pipe.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"

using namespace ZBV;

namespace {

// Closes the descriptors a test opened, whatever the outcome.
struct Fds {
    // Descriptors in the order added; negative entries are kept but skipped on destruction, so a
    // failed ::socket() result can be added without a check.
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Returns its argument so the call can wrap the expression that opens the descriptor, as in
    // f.add(::socket(...)).
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
};

// A loopback TCP listener whose port number is read back after opening; with keep false it is
// closed at once, leaving a port that was just free and is used to provoke refusals.
struct Listener {
    sys_socket_t fd = SYS_INVALID_SOCKET;
    unsigned short port = 0;
    explicit Listener(bool keep = true) {
        // Failures are recorded with EXPECT and construction goes on, so a test may still run with
        // an invalid descriptor and port 0.
        EXPECT_EQ(0, sys_tcp_server_open(&fd, 0, true, SYS_LOCALHOST, 0, 0));
        EXPECT_EQ(0, sys_getsockname(fd, nullptr, &port));
        if (!keep) close();
    }
    // Resetting fd makes the destructor's later call pass SYS_INVALID_SOCKET, which
    // sys_close_socket accepts with 0 (see OpenCloseAndInvalidDescriptors).
    void close() {
        sys_close_socket(fd);
        fd = SYS_INVALID_SOCKET;
    }
    ~Listener() { close(); }
};

// A connected TCP pair: client (ours) and the accepted server end.
struct TcpPair {
    // Declared first, so it is constructed before the constructor body connects to its port;
    // members are built in declaration order.
    Listener l;
    sys_socket_t client = SYS_INVALID_SOCKET;
    sys_socket_t server = SYS_INVALID_SOCKET;
    TcpPair() {
        // The connect completes against the listener's backlog before anyone accepts, so the
        // accept on the next line finds it waiting.
        EXPECT_EQ(0, sys_tcp_connect(&client, SYS_LOCALHOST, l.port, 2000));
        EXPECT_EQ(0, sys_tcp_accept(l.fd, &server, nullptr, nullptr));
    }
    ~TcpPair() {
        sys_close_socket(client);
        sys_close_socket(server);
    }
    void reset_server() { // abortive close: the client sees RST
        // l_onoff 1 with l_linger 0 makes the close discard unsent data and send RST instead of
        // FIN; the invalid value stored afterwards keeps the destructor from closing it again.
        linger lg{1, 0};
        ::setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        sys_close_socket(server);
        server = SYS_INVALID_SOCKET;
    }
};

// Wraps sys_so_get_blocking; a failed query is recorded and the default false is returned.
bool is_blocking(int fd) {
    bool b = false;
    EXPECT_EQ(0, sys_so_get_blocking(fd, &b));
    return b;
}

std::string temp_path(const char* name) {
    // The process id keeps paths of test runs in parallel processes apart.
    return std::string("/tmp/vorn_net_") + std::to_string(::getpid()) + "_" + name;
}

} // namespace

// ---------------------------------------------------------------- connect

TEST(SocketConnect, BoundedConnectSucceedsAndLeavesSocketBlocking) {
    Listener l;
    sys_socket_t s = SYS_INVALID_SOCKET;
    // A 2000 ms limit on a listener that exists; the checks below show the bounded connect leaves
    // the socket blocking and connected to exactly the listener's address and port.
    ASSERT_EQ(0, sys_tcp_connect(&s, SYS_LOCALHOST, l.port, 2000));
    Fds f;
    f.add(s);
    EXPECT_TRUE(is_blocking(s));
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(0, sys_getpeername(s, &ip, &port));
    EXPECT_EQ(SYS_LOCALHOST, ip);
    EXPECT_EQ(l.port, port);
}

TEST(SocketConnect, RefusedPortReturnsRefusalAndResetsSocket) {
    // Both a zero wait and a 2000 ms wait must end in refusal; s starts as a bogus descriptor to
    // prove the function overwrites it with SYS_INVALID_SOCKET on failure.
    Listener closed(false); // a port nobody listens on any more
    for (int wait_ms : {0, 2000}) {
        sys_socket_t s = 12345;
        EXPECT_EQ(SYS_ERROR_ECONNREFUSED, sys_tcp_connect(&s, SYS_LOCALHOST, closed.port, wait_ms))
            << "wait " << wait_ms;
        EXPECT_EQ(SYS_INVALID_SOCKET, s);
    }
}

TEST(SocketConnect, NoAnswerEndsWithTimeout) {
    // A listener whose accept queue is full drops further SYNs: the connect
    // is never answered.
    Fds f;
    // A raw listener with backlog 0 that is never accepted from, so once the kernel's queue is
    // full further connects get no answer.
    const int lfd = f.add(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(SYS_LOCALHOST);
    socklen_t len = sizeof a;
    // Port 0 lets the system pick; getsockname below reads the chosen port back into a.
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(lfd, 0));
    ASSERT_EQ(0, ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len));
    int result = 0;
    // The first connects may still be completed by the kernel; those are kept open so they keep
    // the queue full, and the loop stops at the first time-out, trying at most 8 times of 300 ms
    // each.
    for (int i = 0; i < 8 && result != SYS_ERROR_ETIMEDOUT; ++i) {
        sys_socket_t s = SYS_INVALID_SOCKET;
        result = sys_tcp_connect(&s, SYS_LOCALHOST, ntohs(a.sin_port), 300);
        if (result == 0) {
            f.add(s);
        } else {
            EXPECT_EQ(SYS_INVALID_SOCKET, s);
        }
    }
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, result);
}

TEST(SocketConnect, AsyncConnectReturnsAtOnceNonBlocking) {
    Listener l;
    sys_socket_t s = SYS_INVALID_SOCKET;
    // Returns before the handshake finishes; POLLOUT then signals that it ended, and SO_ERROR 0
    // shows it ended in success rather than failure.
    ASSERT_EQ(0, sys_tcp_connect_async(&s, SYS_LOCALHOST, l.port));
    Fds f;
    f.add(s);
    EXPECT_FALSE(is_blocking(s));
    int ev = 0;
    EXPECT_EQ(0, sys_poll1(s, POLLOUT, &ev, 2000));
    EXPECT_TRUE(ev & POLLOUT);
    int err = -1;
    EXPECT_EQ(0, sys_so_get_so_error(s, &err));
    EXPECT_EQ(0, err);
}

// ---------------------------------------------------------------- reads and writes

TEST(SocketIo, ReadOnClosedPeerAndEmptyRequests) {
    TcpPair p;
    char buf[16];
    int n = 99;
    // A zero-length read succeeds and reports 0 bytes; n starts at 99 in each step to prove every
    // call writes it.
    EXPECT_EQ(0, sys_read(p.client, buf, 0, &n));
    EXPECT_EQ(0, n);
    sys_close_socket(p.server);
    p.server = SYS_INVALID_SOCKET;
    n = 99;
    // After an orderly close by the peer, end of stream is reported as SYS_ERROR_ECLOSED with n 0,
    // by the plain and the complete read alike.
    EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read(p.client, buf, sizeof buf, &n));
    EXPECT_EQ(0, n);
    n = 99;
    EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read_complete(p.client, buf, sizeof buf, &n));
    EXPECT_EQ(0, n);
}

TEST(SocketIo, SocketWritesToVanishedPeerFailWithoutSignal) {
    // SIGPIPE keeps its default action here: a signal would end the test.
    TcpPair p;
    p.reset_server();
    // 64 KiB per write, up to 20 tries: the first writes may still be taken into the send buffer
    // before the RST is noticed, so the loop runs until a write fails.
    std::string data(64 * 1024, 'x');
    int n = 0;
    int e = 0;
    for (int i = 0; i < 20 && e == 0; ++i)
        e = sys_write_socket(p.client, data.data(), static_cast<int>(data.size()), &n);
    // Which of the two codes appears depends on whether the kernel reports the reset itself or a
    // broken pipe afterwards; n is 0 from the failing call.
    EXPECT_TRUE(e == SYS_ERROR_ECLOSED || e == SYS_ERROR_ECONNRESET) << e;
    EXPECT_EQ(0, n);
    // Both complete forms, without and with a 500 ms inactivity limit, must fail on the reset
    // connection too.
    e = sys_write_socket_complete(p.client, data.data(), static_cast<int>(data.size()), &n);
    EXPECT_NE(0, e);
    e = sys_write_socket_complete(p.client, data.data(), static_cast<int>(data.size()), &n, 500);
    EXPECT_NE(0, e);
}

// Only the plain forms raise SIGPIPE on a vanished peer, the five-argument
// sys_write_complete included; the socket forms, and the library's own
// wake-up write, fail with an error instead. Each row runs in a child whose
// SIGPIPE keeps its default action.
TEST(SocketIoDeathTest, PlainWritesRaiseSigpipeSocketFormsAndWakeUpsDoNot) {
    // The threadsafe style starts each death-test child by re-running the test binary instead of
    // forking the current process as it is.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Write = int (*)(sys_socket_t, const std::string&);
    const struct {
        const char* name;
        Write write;
        // Whether the child is expected to die of SIGPIPE rather than exit with 0.
        bool signals;
    } rows[] = {
        {"sys_write",
         [](sys_socket_t s, const std::string& d) {
             int n = 0;
             return sys_write(s, d.data(), static_cast<int>(d.size()), &n);
         },
         true},
        {"sys_write_complete",
         [](sys_socket_t s, const std::string& d) {
             int n = 0;
             return sys_write_complete(s, d.data(), static_cast<int>(d.size()), &n);
         },
         true},
        {"sys_write_complete with inactivity limit",
         [](sys_socket_t s, const std::string& d) {
             int n = 0;
             return sys_write_complete(s, d.data(), static_cast<int>(d.size()), &n, 500);
         },
         true},
        {"sys_write_socket",
         [](sys_socket_t s, const std::string& d) {
             int n = 0;
             return sys_write_socket(s, d.data(), static_cast<int>(d.size()), &n);
         },
         false},
        {"sys_write_socket_complete",
         [](sys_socket_t s, const std::string& d) {
             int n = 0;
             return sys_write_socket_complete(s, d.data(), static_cast<int>(d.size()), &n, 500);
         },
         false},
        {"wake-up",
         [](sys_socket_t s, const std::string&) {
             // The wake-up write's outcome is not examined; the row only checks that it does not
             // raise SIGPIPE.
             send_notify(s, 1);
             return 0;
         },
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each child resets SIGPIPE to its default, makes its own reset connection and writes 20
        // times; a write that raises SIGPIPE ends it before std::exit(0) is reached.
        auto child = [&] {
            std::signal(SIGPIPE, SIG_DFL);
            TcpPair p;
            p.reset_server();
            const std::string data(64 * 1024, 'x');
            for (int i = 0; i < 20; ++i) r.write(p.client, data);
            std::exit(0);
        };
        // The empty regular expression accepts any stderr output; only the way the child ended is
        // checked.
        if (r.signals)
            EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGPIPE), "");
        else
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
}

TEST(SocketIo, CompleteReadWithInactivityLimit) {
    TcpPair p;
    char buf[8];
    int n = 0;
    // A 100 ms inactivity limit with nothing sent ends in a time-out with n 0.
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_read_complete(p.client, buf, sizeof buf, &n, 100));
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, sys_write_socket(p.server, "abc", 3, &n));
    // Only 3 of the 8 requested bytes arrive: still a time-out, but n reports the 3 bytes read,
    // which are consumed from the socket.
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_read_complete(p.client, buf, sizeof buf, &n, 100));
    EXPECT_EQ(3, n);
    ASSERT_EQ(0, sys_write_socket_complete(p.server, "12345678", 8, &n, 1000));
    EXPECT_EQ(8, n);
    // The 8 bytes written next fill the buffer exactly, so the complete read succeeds with n 8.
    EXPECT_EQ(0, sys_read_complete(p.client, buf, sizeof buf, &n, 1000));
    EXPECT_EQ(8, n);
    EXPECT_EQ(0, std::memcmp(buf, "12345678", 8));
    // 0 does not wait: nothing there is a time-out at once.
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_read_complete(p.client, buf, 1, &n, 0));
}

TEST(SocketIo, NegativeLengthsAreRefused) {
    TcpPair p;
    char buf[4];
    int n = 7;
    // A negative length is refused before any I/O, and n, preset to 7, is cleared to 0.
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_read(p.client, buf, -1, &n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_write_socket_complete(p.client, buf, -5, &n));
}

TEST(SocketPoll, PendingErrorReportsRequestedBits) {
    TcpPair p;
    p.reset_server();
    int ev = 0;
    // The reset leaves a pending error; it is reported as POLLERR together with both requested
    // bits, so a caller watching only POLLIN or POLLPRI still wakes up and meets the error on its
    // next call.
    ASSERT_EQ(0, sys_poll1(p.client, POLLIN | POLLPRI, &ev, 2000));
    EXPECT_TRUE(ev & POLLERR);
    EXPECT_EQ(POLLIN | POLLPRI, ev & (POLLIN | POLLPRI));
    // A time-out is success with no bit set.
    TcpPair q;
    // 50 ms with nothing to read on a healthy connection ends with success and ev cleared to 0.
    ASSERT_EQ(0, sys_poll1_complete(q.client, POLLIN, &ev, 50));
    EXPECT_EQ(0, ev);
}

TEST(SocketPoll, ArrayFormAddsRequestedEventsOnlyToEntriesInError) {
    TcpPair broken;
    broken.reset_server();
    TcpPair quiet;
    // Each entry is the socket, the requested events and the ready events the call fills in.
    sys_poll_sock_t socks[2] = {{broken.client, POLLIN | POLLOUT, 0}, {quiet.client, POLLPRI, 0}};
    int ready = -1;
    // ready counts entries with any event: only the broken connection, which gets POLLERR plus
    // exactly its requested POLLIN and POLLOUT, while the quiet entry stays 0.
    ASSERT_EQ(0, sys_poll(socks, 2, &ready, 2000));
    EXPECT_EQ(1, ready);
    EXPECT_TRUE(socks[0].events_ready & POLLERR);
    EXPECT_EQ(POLLIN | POLLOUT, socks[0].events_ready & (POLLIN | POLLOUT));
    EXPECT_EQ(0, socks[1].events_ready);
    // A time-out: success, nothing ready.
    sys_poll_sock_t one = {quiet.client, POLLIN, 0};
    ready = -1;
    // A 20 ms time-out is success with ready and events_ready both 0.
    ASSERT_EQ(0, sys_poll(&one, 1, &ready, 20));
    EXPECT_EQ(0, ready);
    EXPECT_EQ(0, one.events_ready);
}

// ---------------------------------------------------------------- socket pair

namespace {

// TCP_NODELAY as the kernel reports it for fd; -1 when it cannot be read.
int nodelay_of(int fd) {
    // Stays -1 when getsockopt fails; a positive value means the option is on.
    int on = -1;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
    return on;
}

} // namespace

// Wake-ups are single bytes, often several in a row from one end: besides
// being each other's peer, neither end may hold one back until the other's
// delayed acknowledgement.
TEST(SocketPair, BothEndsConnectedOverLoopbackBothWays) {
    // Runs once non-blocking and once blocking; both ends must follow the flag and both must have
    // TCP_NODELAY on.
    for (bool blocking : {false, true}) {
        sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
        ASSERT_EQ(0, sys_tcp_pipe_open(&a, &b, blocking));
        Fds f;
        f.add(a);
        f.add(b);
        EXPECT_EQ(blocking, is_blocking(a));
        EXPECT_EQ(blocking, is_blocking(b));
        EXPECT_GT(nodelay_of(a), 0) << "blocking " << blocking;
        EXPECT_GT(nodelay_of(b), 0) << "blocking " << blocking;
        // Each end's peer is exactly the other end.
        unsigned int a_ip = 0, b_peer_ip = 0;
        unsigned short a_port = 0, b_peer_port = 0;
        // Only a's own name is compared with b's peer; both are on loopback.
        ASSERT_EQ(0, sys_getsockname(a, &a_ip, &a_port));
        ASSERT_EQ(0, sys_getpeername(b, &b_peer_ip, &b_peer_port));
        EXPECT_EQ(SYS_LOCALHOST, a_ip);
        EXPECT_EQ(a_ip, b_peer_ip);
        EXPECT_EQ(a_port, b_peer_port);
        int n = 0;
        unsigned char byte = 7;
        // One byte each way (7 from a to b, 9 from b to a), each read after poll shows it has
        // arrived.
        ASSERT_EQ(0, sys_write_socket(a, &byte, 1, &n));
        int ev = 0;
        ASSERT_EQ(0, sys_poll1(b, POLLIN, &ev, 2000));
        ASSERT_EQ(0, sys_read(b, &byte, 1, &n));
        EXPECT_EQ(7, byte);
        byte = 9;
        ASSERT_EQ(0, sys_write_socket(b, &byte, 1, &n));
        ASSERT_EQ(0, sys_poll1(a, POLLIN, &ev, 2000));
        ASSERT_EQ(0, sys_read(a, &byte, 1, &n));
        EXPECT_EQ(9, byte);
        if (!blocking) {
            // With nothing left to read, a non-blocking end returns SYS_ERROR_EWOULDBLOCK at once
            // instead of waiting.
            EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, sys_read(a, &byte, 1, &n));
        }
    }
}

// Foreign connections that fill the listener's backlog before our own
// connect cannot stall the pair: they are accepted and closed, and our own
// connection gets in within the time limit.
namespace {

// `count` connections to port, by default more than a backlog of five holds;
// waits until the handshakes that fit have completed, so the backlog is full.
void queue_foreign(Fds& foreign, unsigned short port, int count = 8) {
    // Failed async connects are skipped; only sockets that were created are kept and later closed
    // by foreign.
    for (int i = 0; i < count; ++i) {
        sys_socket_t s = SYS_INVALID_SOCKET;
        if (sys_tcp_connect_async(&s, SYS_LOCALHOST, port) == 0) foreign.add(s);
    }
    // The handshakes that fit complete at once; the others stay pending.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (int fd : foreign.fds) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        int ev = 0;
        // The poll result is ignored: a connection still pending when the deadline passes is left
        // pending.
        sys_poll1(fd, POLLOUT, &ev, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    }
}

} // namespace

TEST(SocketPair, ForeignConnectionsQueuedFirstAreClosedNotWaitedOn) {
    Fds foreign;
    // The hook receives the pair's listening port and fills its backlog with foreign connections
    // before the pair's own connect is made.
    auto queue = [&](unsigned short port) { queue_foreign(foreign, port); };
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, tcp_pipe::open(&a, &b, false, tcp_pipe::kOpenLimitMs, queue,
                                FdInheritance::CloseOnExec));
    const auto took = std::chrono::steady_clock::now() - start;
    Fds pair;
    pair.add(a);
    pair.add(b);
    // Even with the backlog full the pair must form well within tcp_pipe::kOpenLimitMs.
    EXPECT_LT(took, std::chrono::milliseconds(tcp_pipe::kOpenLimitMs));
    unsigned int a_ip = 0, b_peer_ip = 0;
    unsigned short a_port = 0, b_peer_port = 0;
    ASSERT_EQ(0, sys_getsockname(a, &a_ip, &a_port));
    ASSERT_EQ(0, sys_getpeername(b, &b_peer_ip, &b_peer_port));
    // b's peer port equal to a's own port shows b was accepted from a, not from a foreign
    // connection.
    EXPECT_EQ(a_port, b_peer_port);
    // Every foreign connection ends: closed after its accept, or refused once
    // the listener is gone.
    for (int fd : foreign.fds) {
        int ev = 0;
        // Each foreign socket becomes readable because of a FIN, a reset or a refusal; recv then
        // returns 0 for end of stream or -1 for an error, never data.
        ASSERT_EQ(0, sys_poll1(fd, POLLIN, &ev, 5000));
        char byte = 0;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    }
}

// Retransmissions of the connecting end, SYNs included.
unsigned total_retransmits(int fd) {
    struct tcp_info info;
    // Zeroed first so fields a short getsockopt does not fill read as 0.
    std::memset(&info, 0, sizeof info);
    socklen_t len = sizeof info;
    EXPECT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len));
    return info.tcpi_total_retrans;
}

// With many foreign connections queued first our own handshake must not
// wait for a SYN resent after a second: it gets in on its first SYN.
TEST(SocketPair, PairsPromptlyBehindManyForeignConnections) {
    Fds foreign;
    // 200 foreign connections, far more than the backlog holds, most of them left pending.
    auto queue = [&](unsigned short port) { queue_foreign(foreign, port, 200); };
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, tcp_pipe::open(&a, &b, false, tcp_pipe::kOpenLimitMs, queue,
                                FdInheritance::CloseOnExec));
    Fds pair;
    pair.add(a);
    pair.add(b);
    // Any retransmission counted on a means a SYN of ours was dropped and resent.
    EXPECT_EQ(0u, total_retransmits(a)) << "our own SYN was dropped and sent again";
    unsigned int a_ip = 0, b_peer_ip = 0;
    unsigned short a_port = 0, b_peer_port = 0;
    ASSERT_EQ(0, sys_getsockname(a, &a_ip, &a_port));
    ASSERT_EQ(0, sys_getpeername(b, &b_peer_ip, &b_peer_port));
    EXPECT_EQ(a_port, b_peer_port);
}

TEST(SocketPair, TimeLimitEndsTheWaitForOurOwnConnection) {
    // A set-up slower than its limit (here a hook that queues foreign
    // connections and then keeps the open waiting past the limit) ends with a
    // time-out, not a pair.
    Fds foreign;
    const auto start = std::chrono::steady_clock::now();
    // The hook returns only once 400 ms have passed since start, after the 300 ms limit given to
    // open has expired.
    auto slow = [&](unsigned short port) {
        queue_foreign(foreign, port);
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    // The open gives up with SYS_ERROR_ETIMEDOUT instead of forming a pair late.
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT,
              tcp_pipe::open(&a, &b, false, 300, slow, FdInheritance::CloseOnExec));
    // Ended by the limit given, long before the default one.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(tcp_pipe::kOpenLimitMs));
    // Both outputs are left invalid after the time-out, so nothing needs closing.
    EXPECT_EQ(SYS_INVALID_SOCKET, a);
    EXPECT_EQ(SYS_INVALID_SOCKET, b);
}

// ---------------------------------------------------------------- a consumer's sockets

namespace {

// The IPv4 ends of a connected socket; false for anything else (listeners,
// Unix sockets, sockets not connected).
bool ends_of(int fd, sockaddr_in* local, sockaddr_in* peer) {
    // A non-IPv4 local name rules out Unix sockets; getpeername fails for listeners and
    // unconnected sockets, which also gives false.
    socklen_t len = sizeof *local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(local), &len) != 0) return false;
    if (local->sin_family != AF_INET) return false;
    len = sizeof *peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &len) == 0 &&
           peer->sin_family == AF_INET;
}

bool same_end(const sockaddr_in& x, const sockaddr_in& y) {
    // Address and port are compared in network byte order, as getsockname and getpeername return
    // them, so no conversion is needed.
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
}

// Every socket descriptor the process holds.
std::vector<int> open_sockets() {
    std::vector<int> fds;
    // The first member of each entry from vorn_test::open_fds is taken as the descriptor; fstat
    // keeps only sockets.
    for (const auto& fd : vorn_test::open_fds()) {
        struct stat st;
        if (::fstat(fd.first, &st) == 0 && S_ISSOCK(st.st_mode)) fds.push_back(fd.first);
    }
    return fds;
}

} // namespace

// Requests and wake-ups are small writes, often one while the previous is
// still unacknowledged: every socket on a request's way to the server, found
// from outside the library, sends them at once.
TEST(SocketOptions, ConsumerSocketsSendSmallWritesAtOnce) {
    // A simulated server and a consumer that connects to it; the test waits until one image from
    // the request has arrived, so every socket on the request's path is open.
    vorn_sim::SimServer server;
    vorn_test::populate(server, 1);
    server.start();
    // The configuration path does not exist; the target is set explicitly with
    // set_connection_info.
    RT_Consumer consumer("/nonexistent/zbvrt.cfg");
    ASSERT_EQ(RT_NO_ERROR, consumer.set_connection_info(vorn_test::target_of(server).c_str()));
    ASSERT_EQ(RT_NO_ERROR, consumer.connect(false, "2.5", "gcc9a_x86_linux64"));
    vorn_test::MsgLog log;
    int tag = 0;
    ASSERT_EQ(RT_NO_ERROR,
              consumer.request(RT_Request("ZBV1", "I0"), &vorn_test::MsgLog::cb, &log, &tag));
    ASSERT_TRUE(vorn_test::pump_until(consumer, [&] { return log.fresh_images() == 1; }));

    // The notify socket is the application's end of the wake-up pair; its peer address identifies
    // the thread's end among all open sockets.
    sys_socket_t app_end = SYS_INVALID_SOCKET;
    ASSERT_EQ(RT_NO_ERROR, consumer.get_notify_socket(&app_end));
    sockaddr_in app_local{}, app_peer{};
    ASSERT_TRUE(ends_of(app_end, &app_local, &app_peer));
    sockaddr_in server_end{};
    // Built in network byte order to match what getpeername returns for the connection to the
    // simulated server on loopback.
    server_end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_end.sin_port = htons(server.port());
    int thread_end = -1, to_server = -1;
    // A socket counts as the thread's end when its ends mirror the application end's; a second
    // match in either role is reported as a failure.
    for (int fd : open_sockets()) {
        sockaddr_in local{}, peer{};
        if (fd == app_end || !ends_of(fd, &local, &peer)) continue;
        if (same_end(local, app_peer) && same_end(peer, app_local)) {
            EXPECT_EQ(-1, thread_end) << "two thread ends";
            thread_end = fd;
        }
        if (same_end(peer, server_end)) {
            EXPECT_EQ(-1, to_server) << "two connections to the server";
            to_server = fd;
        }
    }
    ASSERT_NE(-1, thread_end) << "the thread's end of the wake-up pair not found";
    ASSERT_NE(-1, to_server) << "the connection to the server not found";
    // All three sockets, found without the library's help, must have TCP_NODELAY on.
    EXPECT_GT(nodelay_of(app_end), 0) << "the application's end of the wake-up pair";
    EXPECT_GT(nodelay_of(thread_end), 0) << "the thread's end of the wake-up pair";
    EXPECT_GT(nodelay_of(to_server), 0) << "the connection to the server";
}

// ---------------------------------------------------------------- inheritance by children

namespace {

// What was made, and whether it was close-on-exec when looked at.
using Seen = std::vector<std::pair<std::string, bool>>;

void note(Seen& seen, const std::string& what, int fd) {
    // F_GETFD returns the descriptor flags or -1; a failed lookup is reported and recorded as not
    // close-on-exec.
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_GE(flags, 0) << what;
    seen.emplace_back(what, flags >= 0 && (flags & FD_CLOEXEC) != 0);
}

// The listening socket on this loopback port, or -1.
int listener_on(unsigned short port) {
    // The accepted end of the pair shares the listener's local port, so SO_ACCEPTCONN is what
    // tells the listener apart from it.
    for (int fd : open_sockets()) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t opt_len = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len) == 0 && listening)
            return fd;
    }
    return -1;
}

// The wake-up pair's set-up, its listener looked at while it lives.
int open_pair(FdInheritance how, Fds& f, Seen& seen) {
    // Runs inside tcp_pipe::open while the pair's listener exists, recording whether it is
    // close-on-exec; a listener not found is a failure.
    auto look = [&](unsigned short port) {
        const int l = listener_on(port);
        if (l < 0)
            ADD_FAILURE() << "the pair's listener not found";
        else
            note(seen, "listener", l);
    };
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    const int e = tcp_pipe::open(&a, &b, false, tcp_pipe::kOpenLimitMs, look, how);
    // On failure nothing is noted and the error is returned; the caller asserts it is 0.
    if (e != 0) return e;
    note(seen, "connecting end", f.add(a));
    note(seen, "accepted end", f.add(b));
    return 0;
}

// Rows that make the same sockets through the public function or the
// library's own.
using Make = std::function<int(Fds&, Seen&)>;

// Wraps any function shaped like sys_tcp_pipe_open, opening the pair non-blocking and noting both
// ends.
Make pair_by(int (*open)(sys_socket_t*, sys_socket_t*, bool)) {
    return [open](Fds& f, Seen& seen) {
        sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
        const int e = open(&a, &b, false);
        if (e == 0) note(seen, "connecting end", f.add(a));
        if (e == 0) note(seen, "accepted end", f.add(b));
        return e;
    };
}

Make connect_async_by(int (*connect)(sys_socket_t*, unsigned int, unsigned short, int, int)) {
    // The flags are read while the listener still exists; it closes when the lambda returns, which
    // does not affect the flags checked.
    return [connect](Fds& f, Seen& seen) {
        Listener l;
        sys_socket_t s = SYS_INVALID_SOCKET;
        const int e = connect(&s, SYS_LOCALHOST, l.port, 0, 0);
        if (e == 0) note(seen, "socket", f.add(s));
        return e;
    };
}

Make udp_by(int (*open)(sys_socket_t*, unsigned short, bool),
            int (*bind)(sys_socket_t*, unsigned int, unsigned short, bool)) {
    // Opens one UDP socket and binds another to loopback, each on port 0; the second step runs
    // only if the first succeeded.
    return [open, bind](Fds& f, Seen& seen) {
        sys_socket_t u = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
        int e = open(&u, 0, true);
        if (e == 0) note(seen, "udp_open", f.add(u));
        if (e == 0) e = bind(&b, SYS_LOCALHOST, 0, false);
        if (e == 0) note(seen, "udp_bind", f.add(b));
        return e;
    };
}

// One way of making descriptors and the close-on-exec state every descriptor it makes must have.
struct InheritanceRow {
    const char* name;
    bool close_on_exec;
    Make make; // 0 or the error
};

} // namespace

// The public functions make the application's descriptors, which it may hand
// to a child: inheritable, as ever. The library's own are close-on-exec from
// the start, the listener of the wake-up pair included.
TEST(SocketInheritance, PublicFunctionsInheritTheLibrarysOwnCloseOnExec) {
    // Public functions must give inheritable descriptors and the own_socket functions
    // close-on-exec ones; the two open_pair rows check the same rule on the pair's listener via
    // the FdInheritance argument.
    const InheritanceRow rows[] = {
        {"sys_tcp_server_open, sys_tcp_connect, sys_tcp_accept", false,
         [](Fds& f, Seen& seen) {
             sys_socket_t l = SYS_INVALID_SOCKET, c = SYS_INVALID_SOCKET, a = SYS_INVALID_SOCKET;
             unsigned short port = 0;
             int e = sys_tcp_server_open(&l, 0, true, SYS_LOCALHOST);
             if (e == 0) note(seen, "listener", f.add(l));
             if (e == 0) e = sys_getsockname(l, nullptr, &port);
             if (e == 0) e = sys_tcp_connect(&c, SYS_LOCALHOST, port, 2000);
             if (e == 0) note(seen, "connected", f.add(c));
             if (e == 0) e = sys_tcp_accept(l, &a, nullptr, nullptr);
             if (e == 0) note(seen, "accepted", f.add(a));
             return e;
         }},
        {"sys_tcp_connect_async", false, connect_async_by(&sys_tcp_connect_async)},
        {"sys_tcp_pipe_open", false, pair_by(&sys_tcp_pipe_open)},
        {"the pair's set-up for sys_tcp_pipe_open", false,
         [](Fds& f, Seen& seen) { return open_pair(FdInheritance::Inherited, f, seen); }},
        {"sys_udp_open, sys_udp_bind", false, udp_by(&sys_udp_open, &sys_udp_bind)},
        {"sys_pipe_open", false,
         [](Fds& f, Seen& seen) {
             int r = -1, w = -1;
             const int e = sys_pipe_open(&r, &w, true, false);
             if (e == 0) note(seen, "read end", f.add(r));
             if (e == 0) note(seen, "write end", f.add(w));
             return e;
         }},
        {"own_socket::tcp_connect_async", true, connect_async_by(&own_socket::tcp_connect_async)},
        {"own_socket::tcp_pipe_open", true, pair_by(&own_socket::tcp_pipe_open)},
        {"the pair's set-up for the library", true,
         [](Fds& f, Seen& seen) { return open_pair(FdInheritance::CloseOnExec, f, seen); }},
        {"own_socket::udp_open, own_socket::udp_bind", true,
         udp_by(&own_socket::udp_open, &own_socket::udp_bind)},
    };
    // Each row must succeed and note at least one descriptor, so an empty row cannot pass without
    // checking anything; then every noted state must match the row's expectation.
    for (const InheritanceRow& row : rows) {
        SCOPED_TRACE(row.name);
        Fds f;
        Seen seen;
        ASSERT_EQ(0, row.make(f, seen));
        ASSERT_FALSE(seen.empty());
        for (const auto& s : seen)
            EXPECT_EQ(row.close_on_exec, s.second)
                << s.first << (s.second ? " is close-on-exec" : " is inheritable");
    }
}

// ---------------------------------------------------------------- pipes and Unix sockets

TEST(SocketPipe, OpenCloseAndInvalidDescriptors) {
    int r = -1, w = -1;
    // With these arguments both ends are non-blocking, as the checks show.
    ASSERT_EQ(0, sys_pipe_open(&r, &w, true, false));
    EXPECT_FALSE(is_blocking(r));
    EXPECT_FALSE(is_blocking(w));
    EXPECT_EQ(0, sys_pipe_close(r, w, true));
    // Closing invalid descriptors, for pipes and sockets alike, succeeds with 0.
    EXPECT_EQ(0, sys_pipe_close(SYS_INVALID_SOCKET, SYS_INVALID_SOCKET, true));
    EXPECT_EQ(0, sys_close_socket(SYS_INVALID_SOCKET));
}

class UnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is removed first so the server starts on a free path; a client then connects
        // with a raw socket.
        path = temp_path("unix");
        ::unlink(path.c_str());
        ASSERT_EQ(0, sys_unix_server_open(&server, path, false));
        client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
        // sys_tcp_accept serves the Unix listener as well, giving the connected server-side end.
        ASSERT_EQ(0, sys_tcp_accept(server, &accepted, nullptr, nullptr));
    }
    // Closing the server leaves its socket file in place (RemovesOnlyStaleSocketFiles relies on
    // this), so the path is removed here.
    void TearDown() override {
        sys_close_socket(client);
        sys_close_socket(accepted);
        sys_close_socket(server);
        ::unlink(path.c_str());
    }
    std::string path;
    // client and accepted receive their real descriptors in SetUp.
    sys_socket_t server = SYS_INVALID_SOCKET, client = -1, accepted = -1;
};

TEST_F(UnixSocketTest, PassesADescriptor) {
    int r = -1, w = -1;
    ASSERT_EQ(0, sys_pipe_open(&r, &w, true, false));
    // Passes the pipe's write end; the received descriptor refers to the same pipe, so a byte
    // written through it is read on r.
    ASSERT_EQ(0, sys_unix_send_socket(client, w));
    sys_socket_t got = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_unix_recv_socket(accepted, &got));
    ASSERT_NE(SYS_INVALID_SOCKET, got);
    // w is still open in this process, so the received copy must have a different number.
    ASSERT_NE(w, got);
    int n = 0;
    ASSERT_EQ(0, sys_write(got, "z", 1, &n));
    char c = 0;
    ASSERT_EQ(0, sys_read(r, &c, 1, &n));
    EXPECT_EQ('z', c);
    sys_close_socket(got);
    sys_pipe_close(r, w, true);
}

TEST_F(UnixSocketTest, MessageWithoutDescriptorIsRefused) {
    // A one-byte message carrying no descriptor at all.
    ASSERT_EQ(1, ::send(client, "", 1, 0));
    sys_socket_t got = 5;
    // Refused with SYS_ERROR_EINVAL, and got, preset to 5, is set to SYS_INVALID_SOCKET.
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_unix_recv_socket(accepted, &got));
    EXPECT_EQ(SYS_INVALID_SOCKET, got);
}

TEST_F(UnixSocketTest, ExtraDescriptorsAreClosed) {
    int r1 = -1, w1 = -1, r2 = -1, w2 = -1;
    ASSERT_EQ(0, sys_pipe_open(&r1, &w1, true, false));
    ASSERT_EQ(0, sys_pipe_open(&r2, &w2, true, false));
    // Two descriptors in one message.
    char byte = 0;
    iovec iov{&byte, 1};
    // The union aligns the control buffer for cmsghdr; CMSG_SPACE sizes it for two ints, and
    // CMSG_LEN below is the header's length for the same payload.
    union {
        cmsghdr align;
        unsigned char bytes[CMSG_SPACE(2 * sizeof(int))];
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int pass[2] = {w1, w2};
    std::memcpy(CMSG_DATA(c), pass, sizeof pass);
    // One ordinary data byte carries the control message; sendmsg returns the count of data bytes
    // only.
    ASSERT_EQ(1, ::sendmsg(client, &msg, 0));
    sys_socket_t got = SYS_INVALID_SOCKET;
    // Only one descriptor is returned; the library must close the other received copy itself.
    ASSERT_EQ(0, sys_unix_recv_socket(accepted, &got));
    ASSERT_NE(SYS_INVALID_SOCKET, got);
    // With our own write end of the second pipe closed, the pipe reports end
    // of file only if the extra received copy was closed too.
    sys_close_socket(w2);
    char c2 = 0;
    int n = 0;
    // The pipe is non-blocking, so a copy of w2 still open would give SYS_ERROR_EWOULDBLOCK
    // instead of end of file rather than hang the test.
    EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read(r2, &c2, 1, &n));
    sys_close_socket(got);
    sys_pipe_close(r1, w1, true);
    // w2 is already closed, so only r2 remains of the second pipe.
    sys_close_socket(r2);
}

TEST(UnixServer, RefusesOverlongPathInsteadOfCutting) {
    const std::string base = temp_path("");
    // 120 extra characters exceed sun_path, which on Linux is 108 bytes; cut is the 107 characters
    // plus terminator that a truncating copy would bind.
    std::string longpath = base + std::string(120, 'p');
    std::string cut = longpath.substr(0, 107);
    // Preset to a bogus descriptor to check that failure resets it.
    sys_socket_t s = 3;
    EXPECT_NE(0, sys_unix_server_open(&s, longpath, false));
    EXPECT_EQ(SYS_INVALID_SOCKET, s);
    struct stat st;
    EXPECT_NE(0, ::lstat(cut.c_str(), &st)) << "a cut-off path was bound";
}

TEST(UnixServer, RemovesOnlyStaleSocketFiles) {
    const std::string path = temp_path("regular");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    sys_socket_t s = SYS_INVALID_SOCKET;
    // A regular file at the path makes the open fail and is left in place.
    EXPECT_NE(0, sys_unix_server_open(&s, path, false));
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a regular file was removed";
    ::unlink(path.c_str());

    // A socket file left behind by a closed server is replaced.
    ASSERT_EQ(0, sys_unix_server_open(&s, path, false));
    sys_close_socket(s);
    s = SYS_INVALID_SOCKET;
    EXPECT_EQ(0, sys_unix_server_open(&s, path, false));
    sys_close_socket(s);
    ::unlink(path.c_str());
}

// ---------------------------------------------------------------- options and UDP

TEST(SocketOptions, TtlKeepsLowByteAndBlockingRoundTrips) {
    sys_socket_t u = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_udp_bind(&u, SYS_LOCALHOST, 0, false));
    Fds f;
    f.add(u);
    int ttl = 0;
    // 300 is kept as its low byte: 300 - 256 = 44, which is what sys_so_get_ttl reads back.
    ASSERT_EQ(0, sys_so_set_ttl(u, 300));
    ASSERT_EQ(0, sys_so_get_ttl(u, &ttl));
    EXPECT_EQ(44, ttl);
    // Blocking and close-on-exec are set and read back through the library's own accessors.
    ASSERT_EQ(0, sys_so_set_blocking(u, false));
    EXPECT_FALSE(is_blocking(u));
    ASSERT_EQ(0, sys_so_set_close_on_exec(u, true));
    bool cloexec = false;
    ASSERT_EQ(0, sys_so_get_close_on_exec(u, &cloexec));
    EXPECT_TRUE(cloexec);
}

TEST(SocketUdp, DatagramWithoutTimestampOptionGetsCurrentTime) {
    sys_socket_t rx = SYS_INVALID_SOCKET, tx = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_udp_bind(&rx, SYS_LOCALHOST, 0, false));
    // The sender is a UDP socket on port 0; the receiver's system-chosen port is read back below.
    ASSERT_EQ(0, sys_udp_open(&tx, 0, false));
    Fds f;
    f.add(rx);
    f.add(tx);
    unsigned short port = 0;
    ASSERT_EQ(0, sys_getsockname(rx, nullptr, &port));
    int n = 0;
    ASSERT_EQ(0, sys_sendto(tx, "ping", 4, &n, SYS_LOCALHOST, port));
    EXPECT_EQ(4, n);
    char buf[16];
    unsigned int from = 0;
    unsigned short from_port = 0;
    sys_time_t sec = 0;
    unsigned int usec = 0;
    const time_t before = ::time(nullptr);
    // No timestamp option was enabled, so the reported time is the current time; the one-second
    // margins around before and after absorb a second boundary crossed in between.
    ASSERT_EQ(0, sys_recvfrom(rx, buf, sizeof buf, &n, &from, &from_port, &sec, &usec));
    EXPECT_EQ(4, n);
    EXPECT_EQ(SYS_LOCALHOST, from);
    EXPECT_GE(sec, before - 1);
    EXPECT_LE(sec, ::time(nullptr) + 1);
}

// ---------------------------------------------------------------- names

TEST(SocketNames, PortParsingTable) {
    // Each row gives the input, the expected result and, on success, the port; on failure the port
    // must keep its preset 4321.
    struct Case {
        const char* text;
        int result;
        unsigned short port;
    } cases[] = {
        {"80", 0, 80},       {"6681xyz", 0, 6681},           {"0", 0, 0},
        {"65535", 0, 65535}, {"65536", SYS_ERROR_EINVAL, 0}, {"99999999999", SYS_ERROR_EINVAL, 0},
    };
    for (const Case& c : cases) {
        unsigned short port = 4321;
        EXPECT_EQ(c.result, sys_name_to_port(c.text, &port)) << c.text;
        EXPECT_EQ(c.result == 0 ? c.port : 4321, port) << c.text;
    }
    unsigned short port = 4321;
    // Non-numeric text is looked up as a service name; an unknown name and a 300-character name
    // both fail without touching the port.
    EXPECT_NE(0, sys_name_to_port("no-such-service-here", &port));
    EXPECT_EQ(4321, port);
    EXPECT_NE(0, sys_name_to_port(std::string(300, 'a').c_str(), &port));
    EXPECT_EQ(1234, sys_name_to_port_w_default("nonsense-service", 1234));
    // The service lookups run only where /etc/services is readable; both the name/protocol form
    // and the bare name must give 80.
    if (::access("/etc/services", R_OK) == 0) {
        EXPECT_EQ(0, sys_name_to_port("http/tcp", &port));
        EXPECT_EQ(80, port);
        port = 0;
        EXPECT_EQ(0, sys_name_to_port("http", &port));
        EXPECT_EQ(80, port);
    }
}

TEST(SocketNames, IpPortParsingTable) {
    // Addresses are in host byte order with the first octet in the high byte; an explicit port
    // overrides def_port, and without one def_port is used.
    struct Case {
        const char* text;
        unsigned short def_port;
        int result;
        unsigned int ip;
        unsigned short port;
    } cases[] = {
        {"127.0.0.1:6681", 0, 0, SYS_LOCALHOST, 6681},
        {"10.1.2.3", 6681, 0, 0x0A010203, 6681},
        {"10.1.2.3:99", 6681, 0, 0x0A010203, 99},
        {"10.1.2.3", 0, -1, 1, 2}, // nothing written
    };
    for (const Case& c : cases) {
        unsigned int ip = 1;
        unsigned short port = 2;
        EXPECT_EQ(c.result, sys_parse_ip_port(c.text, &ip, &port, c.def_port)) << c.text;
        EXPECT_EQ(c.ip, ip) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
    }
    // An empty service after ":" fails the port lookup; the port stays.
    unsigned int ip = 1;
    unsigned short port = 2;
    // The address is written before the port lookup fails, so ip changes while port keeps its
    // preset.
    EXPECT_NE(0, sys_parse_ip_port("10.0.0.1:", &ip, &port, 6681));
    EXPECT_EQ(0x0A000001u, ip);
    EXPECT_EQ(2, port);
    // Over-long input is refused, not cut.
    EXPECT_NE(0, sys_parse_ip_port((std::string(600, '1') + ":80").c_str(), &ip, &port, 0));
    EXPECT_EQ(0x0A000001u, ip);
}

TEST(SocketNames, AddressTexts) {
    char buf[SYS_MAX_IP_PORT_STRING];
    // Returns the text's length, 9 for the loopback address; the buffer size
    // SYS_MAX_IP_PORT_STRING must also fit the longest address-and-port text shown next.
    EXPECT_EQ(9, sys_ip_to_string(SYS_LOCALHOST, buf));
    EXPECT_STREQ("127.0.0.1", buf);
    EXPECT_EQ("255.255.255.255:65535", sys_ip_port_to_string(0xFFFFFFFFu, 65535));
    std::ostringstream os;
    // ip_address prints the address alone for port 0 and appends ":port" otherwise.
    os << ip_address(0xC0A80001, 0) << " " << ip_address(0xC0A80001, 6681);
    EXPECT_EQ("192.168.0.1 192.168.0.1:6681", os.str());
    unsigned int ip = 0;
    EXPECT_EQ(0, sys_name_to_ip("1.2.3.4", &ip));
    EXPECT_EQ(0x01020304u, ip);
    EXPECT_FALSE(sys_gethostname().empty());
}
