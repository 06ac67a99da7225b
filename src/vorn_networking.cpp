/*
 * Wraps POSIX IPv4, Unix-domain and pipe descriptors behind sys_* calls that return 0 or an error
 * code and hand results back through out-parameters, with addresses and ports in host byte order.
 * Sockets are built by open_socket and open_bound, which keep the new descriptor in an FdGuard and
 * release it into *sock only after every later step has succeeded. The own_socket variants differ
 * from their sys_* twins only in creating close-on-exec descriptors. Reads and writes come in
 * three forms: a single call, a loop until every byte has moved, and a loop that polls for
 * readiness under an inactivity bound. tcp_pipe::open builds a connected loopback TCP pair, and
 * the name functions turn text into addresses and ports and back.
 */
#include "vorn/sys/networking.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/TmpBuffer.h"
#include "vorn/private/FdGuard.h"
#include "vorn/private/own_sockets.h"
#include "vorn/private/tcp_nodelay.h"
#include "vorn/private/tcp_pipe.h"
#include "vorn/sys/errno.h"

namespace ZBV {

// sys_poll casts its array straight to pollfd*, so the layout and the event bits must match
// exactly; these checks stop the build otherwise.
static_assert(sizeof(sys_poll_sock_t) == sizeof(pollfd), "sys_poll_sock_t must match pollfd");
static_assert(offsetof(sys_poll_sock_t, sock) == offsetof(pollfd, fd), "pollfd.fd");
static_assert(offsetof(sys_poll_sock_t, events) == offsetof(pollfd, events), "pollfd.events");
static_assert(offsetof(sys_poll_sock_t, events_ready) == offsetof(pollfd, revents),
              "pollfd.revents");
static_assert(SYS_POLL_IN == POLLIN && SYS_POLL_PRI == POLLPRI && SYS_POLL_OUT == POLLOUT,
              "poll event bits");

namespace {

// The error of the last failed call, with -1 as the default passed to sys_get_errno.
int last_error() {
    return sys_get_errno(-1);
}

sockaddr_in make_addr(unsigned int ip, unsigned short port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// Both option helpers return 0 or the errno of the failed call; get_int_opt leaves *out unchanged
// on failure.
int set_int_opt(sys_socket_t sock, int level, int name, int value) {
    if (::setsockopt(sock, level, name, &value, sizeof value) != 0) return last_error();
    return 0;
}

int get_int_opt(sys_socket_t sock, int level, int name, int* out) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(sock, level, name, &value, &len) != 0) return last_error();
    *out = value;
    return 0;
}

// Buffer sizes are a hint: a refusal is only a debug line.
void apply_buffer_sizes(sys_socket_t sock, int send_size, int recv_size) {
    // A size of 0 or below keeps the system default and makes no call at all.
    if (send_size > 0) {
        const int e = sys_so_set_send_size(sock, send_size);
        if (e != 0)
            ZLOG_DEBUG_S(DEB_APP,
                         "set_send_sockopt() failed size: " << send_size << " e:" << e << "\n");
    }
    if (recv_size > 0) {
        const int e = sys_so_set_recv_size(sock, recv_size);
        if (e != 0)
            ZLOG_DEBUG_S(DEB_APP,
                         "set_recv_sockopt() failed size: " << recv_size << " e:" << e << "\n");
    }
}

// Outcome of a single read or write call.
int finish_single_io(ssize_t n, int nbytes, int* count) {
    // Any positive result is success, even if short.
    if (n > 0) {
        *count = static_cast<int>(n);
        return 0;
    }
    *count = 0;
    // Zero bytes for a nonzero request means the peer closed (SYS_ERROR_ECLOSED). Zero for a
    // zero-byte request is plain success, as the empty send in sys_tcp_connect relies on.
    if (n == 0) return nbytes != 0 ? SYS_ERROR_ECLOSED : 0;
    return last_error();
}

// Read and Write use read() and write(), which work on any descriptor. Send uses send() with
// MSG_NOSIGNAL, so a write to a closed peer returns EPIPE instead of raising SIGPIPE.
enum class IoKind { Read, Write, Send };

ssize_t io_call(IoKind kind, sys_socket_t sock, void* buf, size_t n) {
    switch (kind) {
    case IoKind::Read:
        return ::read(sock, buf, n);
    case IoKind::Write:
        return ::write(sock, buf, n);
    case IoKind::Send:
        return ::send(sock, buf, n, MSG_NOSIGNAL);
    }
    // Reached only for a value outside the enum.
    return -1;
}

// Loops until nbytes are moved; EINTR is repeated, anything else ends.
int io_complete(IoKind kind, sys_socket_t sock, void* bytes, int nbytes, int* count) {
    assert(sock != SYS_INVALID_SOCKET);
    // A negative count is refused before any system call is made.
    if (nbytes < 0) {
        *count = 0;
        return SYS_ERROR_EINVAL;
    }
    unsigned char* p = static_cast<unsigned char*>(bytes);
    int moved = 0;
    int err = 0;
    // Each call asks only for what is still missing, starting at p + moved. Example: nbytes 100
    // and a first read of 60 make the next call ask for 40 at offset 60.
    while (moved < nbytes) {
        const ssize_t n = io_call(kind, sock, p + moved, static_cast<size_t>(nbytes - moved));
        if (n > 0) {
            moved += static_cast<int>(n);
        } else if (n == 0) {
            err = SYS_ERROR_ECLOSED;
            break;
        } else if (errno == EINTR) {
            errno = 0;
        } else {
            err = last_error();
            break;
        }
    }
    *count = moved;
    // *count holds the bytes moved, also when err reports a close or failure partway through.
    return err;
}

int single_io(IoKind kind, sys_socket_t sock, void* bytes, int nbytes, int* count) {
    assert(sock != SYS_INVALID_SOCKET);
    if (nbytes < 0) {
        *count = 0;
        return SYS_ERROR_EINVAL;
    }
    // Exactly one system call: a short count is success, and the caller loops if it needs more.
    return finish_single_io(io_call(kind, sock, bytes, static_cast<size_t>(nbytes)), nbytes, count);
}

// The inactivity-bounded complete forms: wait for readiness before each call.
int io_complete_bounded(IoKind kind, sys_socket_t sock, void* bytes, int nbytes, int* count,
                        int max_inactivity_ms) {
    // Same rule as the unbounded form: a negative count is refused and nothing is moved.
    if (nbytes < 0) {
        *count = 0;
        return SYS_ERROR_EINVAL;
    }
    unsigned char* p = static_cast<unsigned char*>(bytes);
    int left = nbytes;
    int err = 0;
    // Send waits for POLLOUT, like Write.
    const int wanted = kind == IoKind::Read ? POLLIN : POLLOUT;
    while (left > 0) {
        int ev = 0;
        // Each wait gets the whole max_inactivity_ms afresh, so the bound applies to each stretch
        // of silence, not to the whole transfer. With 1000 ms and data arriving every 900 ms, it
        // never times out.
        err = sys_poll1_complete(sock, wanted, &ev, max_inactivity_ms);
        if (err != 0) break;
        // No event within the wait: the inactivity bound ran out, and *count reports what moved
        // before.
        if (ev == 0) {
            err = SYS_ERROR_ETIMEDOUT;
            break;
        }
        int moved = 0;
        // The offset nbytes - left is where the previous calls stopped.
        err = single_io(kind, sock, p + (nbytes - left), left, &moved);
        left -= moved;
        // An interruption, or readiness that would still block, only loops back to poll again;
        // single_io reports 0 moved then, so left is unchanged. A close or any other error ends
        // the loop with the partial count.
        if (err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) {
            err = 0;
            continue;
        }
        if (err != 0) break;
    }
    *count = nbytes - left;
    return err;
}

// Debug builds read each option back; release builds trust setsockopt.
#ifdef VORN_DEBUG
#define VORN_CHECK_OPTION(expr) assert(expr)
#else
// Release builds drop the whole expression, so the read-back calls inside it never run.
#define VORN_CHECK_OPTION(expr) ((void)0)
#endif

// The two fcntl flag words: the open file's status flags and the descriptor's own.
struct FlagWord {
    // fcntl command that reads the word.
    int get_cmd;
    // fcntl command that writes it back.
    int set_cmd;
};
// O_NONBLOCK lives in the status flags and FD_CLOEXEC in the descriptor flags; passing the wrong
// word would test or set a bit in the wrong place.
const FlagWord kStatusFlags = {F_GETFL, F_SETFL};
const FlagWord kDescriptorFlags = {F_GETFD, F_SETFD};

int get_fd_flag(sys_socket_t sock, FlagWord word, int flag, bool* on) {
    assert(sock != SYS_INVALID_SOCKET);
    const int flags = ::fcntl(sock, word.get_cmd, 0);
    if (flags < 0) return last_error();
    *on = (flags & flag) != 0;
    return 0;
}

int set_fd_flag(sys_socket_t sock, FlagWord word, int flag, bool on) {
    assert(sock != SYS_INVALID_SOCKET);
    const int flags = ::fcntl(sock, word.get_cmd, 0);
    if (flags < 0) return last_error();
    // Read-modify-write: every other flag in the word is kept, and only flag is added or cleared.
    if (::fcntl(sock, word.set_cmd, on ? (flags | flag) : (flags & ~flag)) < 0) return last_error();
#ifdef VORN_DEBUG
    // Seeded with the opposite value, so the check fails unless the read-back really reports the
    // new state.
    bool now = !on;
    VORN_CHECK_OPTION(get_fd_flag(sock, word, flag, &now) == 0 && now == on);
#endif
    return 0;
}

// SO_RCVBUF or SO_SNDBUF.
int set_buffer_size(sys_socket_t sock, int opt, int size) {
    assert(sock != SYS_INVALID_SOCKET);
    // Errors from setsockopt are returned before any read-back.
    const int e = set_int_opt(sock, SOL_SOCKET, opt, size);
    if (e != 0) return e;
#ifdef VORN_DEBUG
    // The kernel caps sizes at its own maximum; only sizes callers are meant
    // to ask for are checked.
    int now = 0;
    VORN_CHECK_OPTION(get_int_opt(sock, SOL_SOCKET, opt, &now) == 0 &&
                      (size > SYS_MAX_SOCKET_BUFFER_SIZE || now >= size));
#endif
    return 0;
}

// The flag of socket() and accept4() for a new descriptor: set at birth, no
// other thread's fork can come between.
int cloexec_flag(FdInheritance inheritance) {
    // 0 leaves the new descriptor inheritable across exec.
    return inheritance == FdInheritance::CloseOnExec ? SOCK_CLOEXEC : 0;
}

// A new IPv4 socket with the buffer sizes asked for (0: system default).
int open_socket(FdGuard& s, int type, int proto, FdInheritance inheritance, const char* socket_err,
                int send_size, int recv_size) {
    // SOCK_CLOEXEC, when chosen, is set by socket() itself. s holds the descriptor until
    // release().
    s.reset(::socket(AF_INET, type | cloexec_flag(inheritance), proto));
    if (s.get() < 0) {
        const int e = last_error();
        ZLOG_S(VORN_LOG_ERROR, socket_err << e << "\n");
        return e;
    }
    // Buffer sizes go on before any bind or connect; their failures only log, and the socket is
    // still returned.
    apply_buffer_sizes(s.get(), send_size, recv_size);
    return 0;
}

// Log prefixes for each failing step of open_bound, so each public call reports under its own
// name.
struct BindTexts {
    const char* socket_err;
    const char* reuse_err;
    const char* bind_err;
    bool bind_err_shows_ip; // else the port alone
};

// Opens and binds a socket. *sock is marked invalid when a step after the
// socket's creation fails.
int open_bound(FdGuard& s, sys_socket_t* sock, int type, int proto, FdInheritance inheritance,
               unsigned int ip, unsigned short port, bool reuse_flag, int send_size, int recv_size,
               const BindTexts& texts) {
    const int opened =
        open_socket(s, type, proto, inheritance, texts.socket_err, send_size, recv_size);
    // A failed socket() returns with *sock as it was; only later failures mark *sock invalid.
    if (opened != 0) return opened;
    if (reuse_flag) {
        // Set before bind, the call it affects.
        const int e = set_int_opt(s.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, texts.reuse_err << e << "\n");
            *sock = SYS_INVALID_SOCKET;
            return e;
        }
    }
    // ip 0 binds every interface, and port 0 lets the kernel pick a free port, which
    // tcp_pipe::open reads back with sys_getsockname.
    const sockaddr_in a = make_addr(ip, port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int e = last_error();
        // TCP texts log the full address, UDP texts only the port. The ") errno:" closes the
        // "bind(" that ends each prefix.
        if (texts.bind_err_shows_ip)
            ZLOG_S(VORN_LOG_ERROR,
                   texts.bind_err << ip_address(ip, port) << ") errno:" << e << "\n");
        else
            ZLOG_S(VORN_LOG_ERROR, texts.bind_err << port << ") errno:" << e << "\n");
        *sock = SYS_INVALID_SOCKET;
        return e;
    }
    return 0;
}

int udp_open_bound(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag,
                   FdInheritance inheritance, const BindTexts& texts) {
    // On any failure the descriptor stays in s and never reaches *sock.
    FdGuard s;
    const int e = open_bound(s, sock, SOCK_DGRAM, IPPROTO_UDP, inheritance, ip, port, reuse_flag, 0,
                             0, texts);
    if (e != 0) return e;
    *sock = s.release();
    return 0;
}

// Outcome of a datagram receive: the count and the sender, or the error.
int finish_recv(ssize_t n, const sockaddr_in& from, int* bytes_read, unsigned int* from_ip,
                unsigned short* from_port) {
    // A failed receive gives 0 bytes and leaves the sender outputs untouched.
    if (n < 0) {
        *bytes_read = 0;
        return last_error();
    }
    *bytes_read = static_cast<int>(n);
    if (from_ip) *from_ip = ntohl(from.sin_addr.s_addr);
    if (from_port) *from_port = ntohs(from.sin_port);
    return 0;
}

// Non-blocking connect; a connect still in progress is no error.
int start_connect(sys_socket_t sock, unsigned int ip, unsigned short port, const char* caller) {
    // The socket stays non-blocking after this: sys_tcp_connect switches it back, while
    // tcp_connect_async leaves it so.
    int e = sys_so_set_blocking(sock, false);
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR, "sys_so_set_blocking() in " << caller << " errno:" << e << "\n");
        return e;
    }
    const sockaddr_in to = make_addr(ip, port);
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        e = last_error();
        // EINPROGRESS means the handshake goes on in the background; its outcome shows later as
        // writability or as SO_ERROR.
        if (e != SYS_ERROR_EINPROGRESS) return e;
    }
    return 0;
}

int mcast_membership(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip, int opt,
                     const char* text) {
    assert(sock != SYS_INVALID_SOCKET);
    ip_mreq m;
    std::memset(&m, 0, sizeof m);
    // Both addresses go in network order; iface_ip 0 lets the kernel choose the interface.
    m.imr_multiaddr.s_addr = htonl(mcast_ip);
    m.imr_interface.s_addr = htonl(iface_ip);
    if (::setsockopt(sock, IPPROTO_IP, opt, &m, sizeof m) != 0) {
        const int e = last_error();
        ZLOG_S(VORN_LOG_ERROR, text << ip_address(mcast_ip, 0) << "-" << ip_address(iface_ip, 0)
                                    << " fd=" << sock << "errno:" << e << "\n");
        return e;
    }
    return 0;
}

// Text of the check made after each gethostbyname_r call, printed when the check fails.
const char kHostCheck[] = "(hp && !s_error) || (!hp && (s_error || h_error))";

// Re-entrant host lookup with a growing work area.
int sys_gethostbyname(const char* name, unsigned int* ip) {
    // The work area starts at 512 bytes. Each ERANGE asks for sixteen times the current capacity,
    // and a capacity above 16000000 gives up with ERANGE.
    TmpBuffer<512> area;
    for (;;) {
        hostent entry;
        hostent* hp = nullptr;
        int h_error = 0;
        // errno starts each attempt at 0.
        errno = 0;
        const int s_error = ::gethostbyname_r(name, &entry, reinterpret_cast<char*>(area.data()),
                                              area.capacity(), &hp, &h_error);
        // A result must come with status 0, and no result must come with some error. Anything else
        // is logged; debug builds then abort, release builds go on.
        const bool consistent = (hp && !s_error) || (!hp && (s_error || h_error));
        if (!consistent) {
#ifdef VORN_DEBUG
            ZLOG_S(VORN_LOG_PANIC, "Assertion Failed: " << kHostCheck << "\n");
            std::abort();
#else
            ZLOG_S(VORN_LOG_ERROR, "Assertion Failed: " << kHostCheck << "\n");
#endif
        }
        if (hp) {
            // Only an IPv4 entry with at least one address is used; the first address is copied
            // out and turned into host order.
            if (hp->h_addrtype != AF_INET || hp->h_length != 4 || !hp->h_addr_list ||
                !hp->h_addr_list[0])
                return 2; // no IPv4 address to offer
            uint32_t net = 0;
            std::memcpy(&net, hp->h_addr_list[0], 4);
            *ip = ntohl(net);
            return 0;
        }
        // The work area was too small for the entry: the same lookup runs again with a bigger one.
        if (s_error == ERANGE) {
            if (area.capacity() > 16000000) return ERANGE;
            area.reserve(area.capacity() * 16);
            continue;
        }
        // A status other than ERANGE is returned as it is; only a clean status with no entry
        // reaches the h_error mapping below.
        if (s_error != 0) return s_error;
        switch (h_error) {
        case 1:
            return 2; // host not found
        case 2:
            return 11; // try again
        case 3:
            return 12; // no recovery
        case 4:
            return 61; // no data
        case 0:
            // No entry, no status and no h_error, reached only after the consistency log above.
            return -1;
        default:
            return h_error;
        }
    }
}

// The 256-byte area holds the entry's strings. A nonzero return code is passed back; a clean
// return with no match gives the last errno.
int sys_getservbyname(const char* service, const char* proto, unsigned short* port) {
    servent entry;
    servent* result = nullptr;
    char area[256];
    errno = 0;
    const int r = ::getservbyname_r(service, proto, &entry, area, sizeof area, &result);
    if (r != 0) return r;
    if (!result) return last_error();
    *port = ntohs(static_cast<uint16_t>(result->s_port));
    return 0;
}

// Longer service names are refused before any lookup.
const size_t kMaxServiceName = 255;
// Longer ip:port inputs are refused before any parsing.
const size_t kMaxIpPortInput = 511;

} // namespace

// ---------------------------------------------------------------- errors

int sys_get_socket_errno(int default_error) {
    return sys_get_errno(default_error);
}
void sys_set_socket_errno(int err) {
    sys_set_errno(err);
}

std::ostream& operator<<(std::ostream& os, const ip_address& ip) {
    char text[SYS_MAX_IP_PORT_STRING];
    if (ip.port != 0)
        sys_ip_port_to_string(ip.addr, ip.port, text);
    else
        sys_ip_to_string(ip.addr, text);
    return os << text;
}

// ---------------------------------------------------------------- options

int sys_so_set_blocking(sys_socket_t sock, bool should_block) {
    // Blocking is the O_NONBLOCK bit inverted.
    return set_fd_flag(sock, kStatusFlags, O_NONBLOCK, !should_block);
}

int sys_so_get_blocking(sys_socket_t sock, bool* is_blocking) {
    bool non_blocking = false;
    const int e = get_fd_flag(sock, kStatusFlags, O_NONBLOCK, &non_blocking);
    if (e == 0) *is_blocking = !non_blocking;
    return e;
}

int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close) {
    return set_fd_flag(sock, kDescriptorFlags, FD_CLOEXEC, should_close);
}

int sys_so_get_close_on_exec(sys_socket_t sock, bool* should_close) {
    return get_fd_flag(sock, kDescriptorFlags, FD_CLOEXEC, should_close);
}

int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives) {
    assert(sock != SYS_INVALID_SOCKET);
    const int e = set_int_opt(sock, SOL_SOCKET, SO_KEEPALIVE, send_keepalives ? 1 : 0);
    if (e != 0) return e;
#ifdef VORN_DEBUG
    // Seeded with the opposite value, so a read-back that leaves it unset fails the check.
    bool now = !send_keepalives;
    VORN_CHECK_OPTION(sys_so_get_keepalive(sock, &now) == 0 && now == send_keepalives);
#endif
    return 0;
}

int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives) {
    assert(sock != SYS_INVALID_SOCKET);
    int v = 0;
    const int e = get_int_opt(sock, SOL_SOCKET, SO_KEEPALIVE, &v);
    if (e == 0) *send_keepalives = v != 0;
    return e;
}

int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss) {
    assert(sock != SYS_INVALID_SOCKET);
    // An mss from 1 to 31 is raised to 32, and 0 passes unchanged. The debug check asks only that
    // the kernel did not go above the value asked for.
    if (mss != 0 && mss < 32) mss = 32;
    const int e = set_int_opt(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
    if (e != 0) return e;
#ifdef VORN_DEBUG
    int now = 0;
    VORN_CHECK_OPTION(sys_so_get_tcp_maxseg(sock, &now) == 0 && (mss == 0 || now <= mss));
#endif
    return 0;
}

// Sets the option on each call and returns its error each time. The warning appears at most once
// per process: exchange lets only the first failing thread log it.
int set_tcp_nodelay(sys_socket_t sock, const char* what) {
    const int e = set_int_opt(sock, IPPROTO_TCP, TCP_NODELAY, 1);
    static std::atomic<bool> logged{false};
    if (e != 0 && !logged.exchange(true))
        ZLOG_S(VORN_LOG_WARN, "TCP_NODELAY not set on the " << what << " errno:" << e
                                                            << "; small writes may wait\n");
    return e;
}

int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss) {
    assert(sock != SYS_INVALID_SOCKET);
    return get_int_opt(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_set_recv_size(sys_socket_t sock, int size) {
    // Goes through set_buffer_size, whose debug check reads the size back.
    return set_buffer_size(sock, SO_RCVBUF, size);
}

int sys_so_get_recv_size(sys_socket_t sock, int* size) {
    assert(sock != SYS_INVALID_SOCKET);
    return get_int_opt(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_set_send_size(sys_socket_t sock, int size) {
    return set_buffer_size(sock, SO_SNDBUF, size);
}

int sys_so_get_send_size(sys_socket_t sock, int* size) {
    assert(sock != SYS_INVALID_SOCKET);
    return get_int_opt(sock, SOL_SOCKET, SO_SNDBUF, size);
}

// The multicast TTL is set as a single byte, so only ttl's low 8 bits count: 300 becomes 44.
int sys_so_set_ttl(sys_socket_t sock, int ttl) {
    assert(sock != SYS_INVALID_SOCKET);
    const unsigned char byte = static_cast<unsigned char>(ttl & 0xFF);
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &byte, 1) != 0) return last_error();
#ifdef VORN_DEBUG
    int now = -1;
    VORN_CHECK_OPTION(sys_so_get_ttl(sock, &now) == 0 && now == byte);
#endif
    return 0;
}

int sys_so_get_ttl(sys_socket_t sock, int* ttl) {
    assert(sock != SYS_INVALID_SOCKET);
    unsigned char byte = 0;
    // Read back as one byte as well, so the value is 0 to 255.
    socklen_t len = 1;
    if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &byte, &len) != 0) return last_error();
    *ttl = byte;
    return 0;
}

int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip) {
    assert(sock != SYS_INVALID_SOCKET);
    in_addr a;
    a.s_addr = htonl(iface_ip);
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return last_error();
#ifdef VORN_DEBUG
    // ~iface_ip can never equal iface_ip, so a read-back that changes nothing fails the check.
    unsigned int now = ~iface_ip;
    VORN_CHECK_OPTION(sys_so_get_mcast_if(sock, &now) == 0 && now == iface_ip);
#endif
    return 0;
}

int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip) {
    assert(sock != SYS_INVALID_SOCKET);
    in_addr a;
    socklen_t len = sizeof a;
    if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, &len) != 0) return last_error();
    *iface_ip = ntohl(a.s_addr);
    return 0;
}

// Reads the socket's pending error; a pending error is cleared by the read, so a second call
// reports 0.
int sys_so_get_so_error(sys_socket_t sock, int* so_error) {
    assert(sock != SYS_INVALID_SOCKET);
    return get_int_opt(sock, SOL_SOCKET, SO_ERROR, so_error);
}

// Turns on SCM_TIMESTAMP control messages, which the timestamped sys_recvfrom reads.
int sys_so_set_timestamp(sys_socket_t sock) {
    return set_int_opt(sock, SOL_SOCKET, SO_TIMESTAMP, 1);
}

// ---------------------------------------------------------------- TCP

namespace {

int tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                    int send_size, int recv_size, FdInheritance inheritance) {
    static const BindTexts texts = {
        "sys_tcp_server_open socket() errno:", "sys_tcp_server_open() SO_REUSEADDR errno:",
        "sys_tcp_server_open bind(", true};
    FdGuard s;
    const int opened = open_bound(s, sock, SOCK_STREAM, IPPROTO_TCP, inheritance, ip, port,
                                  reuse_flag, send_size, recv_size, texts);
    // open_bound has already logged and set *sock. The listen backlog is 5, and tcp_pipe::open
    // drains this queue to make room for its own connection.
    if (opened != 0) return opened;
    // A socket that cannot listen is no server: report it rather than hand it out.
    if (::listen(s.get(), 5) != 0) {
        const int e = last_error();
        ZLOG_S(VORN_LOG_ERROR, "sys_tcp_server_open listen() errno:" << e << "\n");
        *sock = SYS_INVALID_SOCKET;
        return e;
    }
    *sock = s.release();
    return 0;
}

int tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
               unsigned short* peer_port, FdInheritance inheritance) {
    assert(sock != SYS_INVALID_SOCKET);
    sockaddr_in a;
    socklen_t len = sizeof a;
    std::memset(&a, 0, sizeof a);
    *new_sock = ::accept4(sock, reinterpret_cast<sockaddr*>(&a), &len, cloexec_flag(inheritance));
    // On failure *new_sock holds the negative result, and the peer outputs are untouched.
    if (*new_sock < 0) return last_error();
    // Null peer pointers are skipped.
    if (peer_ip) *peer_ip = ntohl(a.sin_addr.s_addr);
    if (peer_port) *peer_port = ntohs(a.sin_port);
    return 0;
}

int tcp_connect_async(sys_socket_t* sock, unsigned int ip, unsigned short port, int send_size,
                      int recv_size, FdInheritance inheritance) {
    // Returns with the connect under way and the socket non-blocking; the caller must poll for the
    // outcome before using it.
    FdGuard s;
    int e = open_socket(s, SOCK_STREAM, IPPROTO_TCP, inheritance,
                        "sys_tcp_connect_async socket() errno:", send_size, recv_size);
    // A socket() failure has already been logged by open_socket.
    if (e != 0) return e;
    e = start_connect(s.get(), ip, port, "sys_tcp_connect_async");
    if (e != 0) {
        *sock = SYS_INVALID_SOCKET;
        return e;
    }
    *sock = s.release();
    return 0;
}

} // namespace

int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size) {
    // The sys_* entry points create inheritable descriptors; the own_socket variants create
    // close-on-exec ones.
    return tcp_server_open(sock, port, reuse_flag, ip, send_size, recv_size,
                           FdInheritance::Inherited);
}

int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port) {
    return tcp_accept(sock, new_sock, peer_ip, peer_port, FdInheritance::Inherited);
}

int sys_tcp_connect(sys_socket_t* sock, unsigned int ip, unsigned short port, int max_wait_ms,
                    int send_size, int recv_size) {
    FdGuard s;
    int e = open_socket(s, SOCK_STREAM, IPPROTO_TCP, FdInheritance::Inherited,
                        "socket() in sys_tcp_connect errno: ", send_size, recv_size);
    if (e != 0) return e;

    // max_wait_ms of 0 or below: a single blocking connect, bounded only by the system's own
    // timeout.
    if (max_wait_ms <= 0) {
        const sockaddr_in to = make_addr(ip, port);
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            e = last_error();
            *sock = SYS_INVALID_SOCKET;
            return e;
        }
        *sock = s.release();
        return 0;
    }

    // Otherwise the connect runs non-blocking, and the result is awaited for up to max_wait_ms.
    e = start_connect(s.get(), ip, port, "sys_tcp_connect");
    if (e != 0) {
        *sock = SYS_INVALID_SOCKET;
        return e;
    }
    int ev = 0;
    // POLLPRI stands in for failure and POLLOUT for a finished handshake. sys_poll1 adds every bit
    // asked for when POLLERR is set, so a failed connect shows both.
    e = sys_poll1_complete(s.get(), POLLPRI | POLLOUT, &ev, max_wait_ms);
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR, "sys_poll1_complete() in sys_tcp_connect errno: " << e << "\n");
        *sock = SYS_INVALID_SOCKET;
        return e;
    }
    // Checked before POLLOUT because a failure sets both bits. The pending SO_ERROR becomes the
    // result, or -1 when the system reports none.
    if (ev & POLLPRI) {
        int pending = 0;
        e = sys_so_get_so_error(s.get(), &pending);
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "sys_so_get_so_error() in sys_tcp_connect errno: " << e << "\n");
        } else if (pending == 0) {
            ZLOG_S(VORN_LOG_ERROR, "OS reported no error on socket, set to -1\n");
            e = -1;
        } else {
            e = pending;
        }
        *sock = SYS_INVALID_SOCKET;
        return e;
    }
    // Neither bit within max_wait_ms: the connect did not finish in time.
    if (!(ev & POLLOUT)) {
        *sock = SYS_INVALID_SOCKET;
        return SYS_ERROR_ETIMEDOUT;
    }
    // An empty send reveals a refused or broken connect.
    int written = 0;
    e = sys_write_socket(s.get(), "", 0, &written);
    if (e != 0) {
        *sock = SYS_INVALID_SOCKET;
        return e;
    }
    // Back to blocking for the caller. A failure here only warns, and the connected socket is
    // still handed out.
    e = sys_so_set_blocking(s.get(), true);
    if (e != 0)
        ZLOG_S(VORN_LOG_WARN, "sys_so_set_blocking() in sys_tcp_connect errno: "
                                  << e << " Could not set socket to blocking after connect.\n");
    *sock = s.release();
    return 0;
}

int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip, unsigned short port, int send_size,
                          int recv_size) {
    return tcp_connect_async(sock, ip, port, send_size, recv_size, FdInheritance::Inherited);
}

int own_socket::tcp_connect_async(sys_socket_t* sock, unsigned int ip, unsigned short port,
                                  int send_size, int recv_size) {
    // Same as sys_tcp_connect_async, but the descriptor is close-on-exec.
    return ZBV::tcp_connect_async(sock, ip, port, send_size, recv_size, FdInheritance::CloseOnExec);
}

namespace {
// Logs the failed step under sys_tcp_pipe_open and passes e through, so each early return in
// tcp_pipe::open takes one line.
int pipe_step_failed(const char* step, int e) {
    ZLOG_S(VORN_LOG_ERROR, step << " in sys_tcp_pipe_open errno:" << e << "\n");
    return e;
}
} // namespace

namespace {

// Milliseconds until the deadline, never negative, with 0 once it is reached. duration_cast
// truncates, so 0.9 ms left already counts as 0.
int remaining_ms(const std::chrono::steady_clock::time_point& deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Accepts everything queued on the non-blocking listener: the connection from
// own_ip:own_port goes to *own, every other one is closed. 0 or an error
// other than "nothing more queued".
int accept_queued(sys_socket_t listener, unsigned int own_ip, unsigned short own_port,
                  FdInheritance inheritance, FdGuard* own) {
    for (;;) {
        sys_socket_t got = SYS_INVALID_SOCKET;
        unsigned int peer_ip = 0;
        unsigned short peer_port = 0;
        const int e = tcp_accept(listener, &got, &peer_ip, &peer_port, inheritance);
        // Either value means the non-blocking listener has nothing more queued, which ends a
        // normal drain.
        if (e == SYS_ERROR_EWOULDBLOCK || e == EAGAIN) return 0;
        // An aborted or interrupted accept just retries with the next connection.
        if (e == ECONNABORTED || e == EINTR) continue;
        if (e != 0) return e;
        // Only the first match is kept. A later connection from the same address, or any
        // connection while *own is already set, is closed.
        if (peer_ip == own_ip && peer_port == own_port && own->get() < 0)
            own->reset(got);
        else
            sys_close_socket(got); // someone else's connection: never part of the pair
    }
}

} // namespace

namespace {

// Our own connection is started afresh when it has not arrived this long after
// the listener was drained; the wait doubles up to the last value.
constexpr int kReconnectFirstMs = 20;
// Waits run 20, 40, 80, 160, 320 and 640 ms, then stay at 640.
constexpr int kReconnectLastMs = 640;

// A fresh non-blocking connect to the listener; its address identifies our
// own connection among those accepted.
int connect_own(unsigned short listen_port, FdInheritance inheritance, FdGuard* connecting,
                unsigned int* own_ip, unsigned short* own_port) {
    sys_socket_t raw = SYS_INVALID_SOCKET;
    // Each call starts a new connection that replaces the previous one in *connecting. An older
    // attempt accepted later no longer matches own_ip:own_port, so accept_queued closes it.
    int e = tcp_connect_async(&raw, SYS_LOCALHOST, listen_port, 0, 0, inheritance);
    if (e != 0) return pipe_step_failed("sys_tcp_connect()", e);
    connecting->reset(raw);
    // The local address of the new socket is what accept_queued compares each peer against.
    e = sys_getsockname(connecting->get(), own_ip, own_port);
    if (e != 0) return pipe_step_failed("sys_getsockname()", e);
    return 0;
}

} // namespace

// The wake-up pair must belong to this process alone: the listener is bound
// to loopback only, and only the connection whose peer address is our own
// connecting socket is kept; anything else that got in is closed. Foreign
// connections queued first are accepted and closed as they come. When they
// had filled the backlog, our SYN was dropped and the kernel would send it
// again only after a second; so a connection of ours that has not arrived
// shortly after the backlog was drained is replaced by a fresh one, whose
// first SYN finds room.
int tcp_pipe::open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block, int limit_ms,
                   const std::function<void(unsigned short)>& on_listening,
                   FdInheritance inheritance) {
    *sock1 = SYS_INVALID_SOCKET;
    *sock2 = SYS_INVALID_SOCKET;
    // limit_ms covers the whole opening, listener setup included.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);

    sys_socket_t raw = SYS_INVALID_SOCKET;
    // Port 0 on loopback: the kernel picks a free port, read back just below.
    int e = tcp_server_open(&raw, 0, true, SYS_LOCALHOST, 0, 0, inheritance);
    if (e != 0) return pipe_step_failed("sys_tcp_server_open()", e);
    FdGuard listener(raw);
    unsigned int listen_ip = 0;
    unsigned short listen_port = 0;
    e = sys_getsockname(listener.get(), &listen_ip, &listen_port);
    if (e != 0) return pipe_step_failed("sys_getsockname()", e);
    // Non-blocking, so accept_queued can drain the queue and return once it is empty.
    e = sys_so_set_blocking(listener.get(), false);
    if (e != 0) return pipe_step_failed("sys_so_set_blocking()", e);
    // on_listening gets the port before our own connect starts; the deadline is checked right
    // after it returns.
    if (on_listening) on_listening(listen_port);
    if (remaining_ms(deadline) == 0)
        return pipe_step_failed("sys_tcp_accept()", SYS_ERROR_ETIMEDOUT);

    FdGuard connecting;
    unsigned int own_ip = 0;
    unsigned short own_port = 0;
    e = connect_own(listen_port, inheritance, &connecting, &own_ip, &own_port);
    if (e != 0) return e;
    int reconnect_ms = kReconnectFirstMs;
    // The first reconnect falls kReconnectFirstMs after our first connect.
    auto reconnect_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(reconnect_ms);

    FdGuard accepted;
    for (;;) {
        // Draining comes first in each round, so a connection that arrived during the poll is
        // taken before any time check.
        e = accept_queued(listener.get(), own_ip, own_port, inheritance, &accepted);
        if (e != 0) return pipe_step_failed("sys_tcp_accept()", e);
        if (accepted.get() >= 0) break;
        const int left = remaining_ms(deadline);
        if (left == 0) return pipe_step_failed("sys_tcp_accept()", SYS_ERROR_ETIMEDOUT);
        const int until_reconnect = remaining_ms(reconnect_at);
        // The reconnect time came before our connection arrived: a fresh connect replaces it, and
        // the next interval doubles, capped at kReconnectLastMs.
        if (until_reconnect == 0) {
            e = connect_own(listen_port, inheritance, &connecting, &own_ip, &own_port);
            if (e != 0) return e;
            reconnect_ms = std::min(2 * reconnect_ms, kReconnectLastMs);
            reconnect_at =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(reconnect_ms);
            continue;
        }
        int ev = 0;
        // Waits for the next queued connection, up to the nearer of the deadline and the reconnect
        // time. Whatever poll returns, the loop drains the queue and checks both times again.
        sys_poll1(listener.get(), SYS_POLL_IN, &ev, std::min(left, until_reconnect));
    }
    // The listener is dropped once the pair exists.
    listener.reset();
    // Our connection was accepted, so its handshake is complete; a pending
    // error would still show here.
    int pending = 0;
    e = sys_so_get_so_error(connecting.get(), &pending);
    // An SO_ERROR read that fails, or a pending error, ends the open with that code.
    if (e != 0 || pending != 0) return pipe_step_failed("sys_tcp_connect()", e != 0 ? e : pending);
    // Blocking mode and TCP_NODELAY are applied to both ends without failing the open;
    // set_tcp_nodelay logs at most once.
    sys_so_set_blocking(connecting.get(), should_block);
    sys_so_set_blocking(accepted.get(), should_block);
    set_tcp_nodelay(connecting.get(), "wake-up pair");
    set_tcp_nodelay(accepted.get(), "wake-up pair");
    *sock1 = connecting.release();
    *sock2 = accepted.release();
    return 0;
}

int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
    // The default time limit, with no listening callback.
    return tcp_pipe::open(sock1, sock2, should_block, tcp_pipe::kOpenLimitMs, nullptr,
                          FdInheritance::Inherited);
}

int own_socket::tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
    return tcp_pipe::open(sock1, sock2, should_block, tcp_pipe::kOpenLimitMs, nullptr,
                          FdInheritance::CloseOnExec);
}

// ---------------------------------------------------------------- UDP

namespace {
// Both UDP text sets log only the port on a bind failure.
const BindTexts kUdpOpenTexts = {"socket() in sys_udp_open() errno:",
                                 "sys_udp_open() SO_REUSEADDR errno:", "sys_udp_open() bind(",
                                 false};
const BindTexts kUdpBindTexts = {"sys_udp_open socket() errno:", "sys_udp_open SO_REUSEADDR errno:",
                                 "sys_udp_open bind(", false};
} // namespace

int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag) {
    // ip 0 binds every interface.
    return udp_open_bound(sock, 0, port, reuse_flag, FdInheritance::Inherited, kUdpOpenTexts);
}

int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag) {
    return udp_open_bound(sock, ip, port, reuse_flag, FdInheritance::Inherited, kUdpBindTexts);
}

int own_socket::udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag) {
    return udp_open_bound(sock, 0, port, reuse_flag, FdInheritance::CloseOnExec, kUdpOpenTexts);
}

int own_socket::udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port,
                         bool reuse_flag) {
    return udp_open_bound(sock, ip, port, reuse_flag, FdInheritance::CloseOnExec, kUdpBindTexts);
}

int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
               unsigned int to_ip, unsigned short to_port) {
    assert(sock != SYS_INVALID_SOCKET);
    if (nbytes < 0) {
        *bytes_written = 0;
        return SYS_ERROR_EINVAL;
    }
    const sockaddr_in to = make_addr(to_ip, to_port);
    // One datagram of nbytes; MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    const ssize_t n = ::sendto(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) {
        *bytes_written = 0;
        return last_error();
    }
    *bytes_written = static_cast<int>(n);
    return 0;
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port) {
    assert(sock != SYS_INVALID_SOCKET);
    if (nbytes < 0) {
        *bytes_read = 0;
        return SYS_ERROR_EINVAL;
    }
    sockaddr_in from;
    socklen_t len = sizeof from;
    std::memset(&from, 0, sizeof from);
    // A datagram longer than nbytes is cut to nbytes.
    const ssize_t n = ::recvfrom(sock, bytes, static_cast<size_t>(nbytes), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    return finish_recv(n, from, bytes_read, from_ip, from_port);
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port, sys_time_t* sec, unsigned int* usecs) {
    assert(sock != SYS_INVALID_SOCKET);
    *sec = 0;
    *usecs = 0;
    // *sec and *usecs were zeroed first, so they hold 0 on every error return.
    if (nbytes < 0) {
        *bytes_read = 0;
        return SYS_ERROR_EINVAL;
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    iovec iov;
    iov.iov_base = bytes;
    iov.iov_len = static_cast<size_t>(nbytes);
    // The union gives the 32-byte control area the alignment of cmsghdr.
    union {
        cmsghdr align;
        unsigned char bytes[32];
    } control;
    std::memset(&control, 0, sizeof control);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    const int e = finish_recv(::recvmsg(sock, &msg, 0), from, bytes_read, from_ip, from_port);
    if (e != 0) return e;
    // Only the first control message is examined, and it must be an SCM_TIMESTAMP holding exactly
    // one timeval.
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
        c->cmsg_len == CMSG_LEN(sizeof(timeval))) {
        timeval tv;
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        *sec = tv.tv_sec;
        *usecs = static_cast<unsigned int>(tv.tv_usec);
    } else {
        // With no kernel timestamp, for instance when sys_so_set_timestamp was never called, the
        // current time is used instead.
        timeval tv;
        ::gettimeofday(&tv, nullptr);
        *sec = tv.tv_sec;
        *usecs = static_cast<unsigned int>(tv.tv_usec);
    }
    return 0;
}

int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip) {
    // Both the join and the drop go through mcast_membership, which logs the two addresses and the
    // descriptor on failure.
    return mcast_membership(sock, mcast_ip, iface_ip, IP_ADD_MEMBERSHIP, "sys_mcast_join() join ");
}

int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip) {
    return mcast_membership(sock, mcast_ip, iface_ip, IP_DROP_MEMBERSHIP,
                            "sys_mcast_unjoin() unjoin ");
}

// ---------------------------------------------------------------- Unix-domain

int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag) {
    *sock = SYS_INVALID_SOCKET;
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // A path that does not fit (or holds a zero byte) would bind somewhere else.
    if (port.size() > sizeof(a.sun_path) - 1 || port.find('\0') != std::string::npos) {
        // The length limit leaves room for the terminating zero: a 108-byte sun_path takes at most
        // 107 characters.
        const int e = port.size() > sizeof(a.sun_path) - 1 ? ENAMETOOLONG : SYS_ERROR_EINVAL;
        ZLOG_S(VORN_LOG_ERROR, "sys_unix_server_open bind(" << port << ") errno:" << e << "\n");
        return e;
    }
    std::memcpy(a.sun_path, port.data(), port.size());

    // No close-on-exec flag here. port is a filesystem path, not a number.
    FdGuard s(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (s.get() < 0) {
        const int e = errno;
        ZLOG_S(VORN_LOG_ERROR, "sys_tcp_server_open socket() errno:" << e << "\n");
        // If errno is 0, failure is still reported, as -1.
        return e != 0 ? e : -1;
    }
    if (reuse_flag) {
        const int e = set_int_opt(s.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "sys_tcp_server_open() SO_REUSEADDR errno:" << e << "\n");
            return e;
        }
    }
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&a);
    if (::bind(s.get(), sa, sizeof a) != 0) {
        // Only a stale socket file is removed; any other file stays untouched.
        struct stat st;
        int e = last_error();
        // lstat does not follow a symlink, so only a socket file at the path itself is unlinked,
        // after which bind is tried once more.
        if (::lstat(port.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::unlink(port.c_str());
            e = ::bind(s.get(), sa, sizeof a) == 0 ? 0 : last_error();
        }
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "sys_unix_server_open bind(" << port << ") errno:" << e << "\n");
            return e;
        }
    }
    // Same backlog of 5 as the TCP server; a listen failure returns without a log.
    if (::listen(s.get(), 5) != 0) return last_error();
    *sock = s.release();
    return 0;
}

namespace {
// One data byte plus room for max_fds passed descriptors.
template <size_t max_fds>
struct FdMessage {
    // Points one iovec at the single data byte and the control area at the buffer. Copies are
    // deleted because msg holds pointers into this object.
    FdMessage() {
        std::memset(&control, 0, sizeof control);
        std::memset(&msg, 0, sizeof msg);
        iov.iov_base = &byte;
        iov.iov_len = 1;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;

    unsigned char byte = 0;
    iovec iov;
    msghdr msg;
    // Sized by CMSG_SPACE for max_fds ints and aligned for cmsghdr, as CMSG_FIRSTHDR needs.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * max_fds)];
};
} // namespace

int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s) {
    assert(unix_sock != SYS_INVALID_SOCKET);
    // One data byte carries s as SCM_RIGHTS. The receiver gets its own descriptor for the same
    // socket, and s is left open here.
    FdMessage<1> m;
    msghdr& msg = m.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    const ssize_t n = ::sendmsg(unix_sock, &msg, MSG_NOSIGNAL);
    // A count of 1 means the byte, and the descriptor with it, went out.
    if (n == 1) return 0;
    if (n == 0) return SYS_ERROR_ECLOSED;
    return last_error();
}

int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s) {
    assert(unix_sock != SYS_INVALID_SOCKET);
    // Room for more than one descriptor, so that extra ones can be closed
    // instead of leaking into the process.
    FdMessage<16> m;
    msghdr& msg = m.msg;
    const ssize_t n = ::recvmsg(unix_sock, &msg, 0);
    if (n < 0) return last_error();
    if (n == 0) return SYS_ERROR_ECLOSED;

    std::vector<int> fds;
    bool first_is_rights = false;
    // Every SCM_RIGHTS message is gathered. The ints are counted from cmsg_len minus the header:
    // CMSG_LEN(0) + 8 holds 2.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        if (c == CMSG_FIRSTHDR(&msg)) first_is_rights = true;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    int keep = SYS_INVALID_SOCKET;
    // A descriptor is kept only when the first control message is SCM_RIGHTS; it is that message's
    // first descriptor, and every other one received is closed.
    if (first_is_rights && !fds.empty()) keep = fds.front();
    for (int fd : fds)
        if (fd != keep) ::close(fd);
    *s = keep;
    // With no descriptor kept, *s is invalid and the result is EINVAL.
    return keep == SYS_INVALID_SOCKET ? SYS_ERROR_EINVAL : 0;
}

// selectable is ignored. Both ends get the same blocking mode, and both are closed if either
// setting fails.
int sys_pipe_open(int* r, int* w, bool /*selectable*/, bool should_block) {
    int fds[2];
    if (::pipe(fds) != 0) return last_error();
    int e = sys_so_set_blocking(fds[0], should_block);
    if (e == 0) e = sys_so_set_blocking(fds[1], should_block);
    if (e != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return e;
    }
    *r = fds[0];
    *w = fds[1];
    return 0;
}

int sys_pipe_close(int read_desc, int write_desc, bool /*selectable*/) {
    const int re = sys_close_socket(read_desc);
    const int we = sys_close_socket(write_desc);
    if (re == 0 && we == 0) return 0;
    // Both codes are packed into one: a read-end error of 9 and a clean write end give 9 << 16 =
    // 589824, while a clean read end and a write-end error of 9 give 9.
    return static_cast<int>((static_cast<unsigned int>(re) << 16) | static_cast<unsigned int>(we));
}

int sys_close_socket(sys_socket_t sock) {
    // Closing SYS_INVALID_SOCKET does nothing and returns 0, so cleanup may pass a slot that was
    // never filled.
    if (sock == SYS_INVALID_SOCKET) return 0;
    return ::close(sock) == 0 ? 0 : last_error();
}

// ---------------------------------------------------------------- reads and writes

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    // One read() call: short counts are success, and 0 bytes on a nonzero request reports the
    // close.
    return single_io(IoKind::Read, sock, bytes, nbytes, bytes_read);
}

int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return single_io(IoKind::Write, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return single_io(IoKind::Send, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    // Loops until all nbytes arrive; a close partway returns SYS_ERROR_ECLOSED with the bytes
    // already read in *bytes_read.
    return io_complete(IoKind::Read, sock, bytes, nbytes, bytes_read);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return io_complete(IoKind::Write, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                              int* bytes_written) {
    return io_complete(IoKind::Send, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms) {
    // Polls before each read, with max_inactivity_ms as the bound on each wait.
    return io_complete_bounded(IoKind::Read, sock, bytes, nbytes, bytes_read, max_inactivity_ms);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms) {
    return io_complete_bounded(IoKind::Write, sock, const_cast<void*>(bytes), nbytes, bytes_written,
                               max_inactivity_ms);
}

int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                              int max_inactivity_ms) {
    return io_complete_bounded(IoKind::Send, sock, const_cast<void*>(bytes), nbytes, bytes_written,
                               max_inactivity_ms);
}

// ---------------------------------------------------------------- polling

int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms) {
#ifdef VORN_DEBUG
    // Debug builds check that no entry holds an invalid socket.
    for (int i = 0; i < n_socks; ++i) assert(socks[i].sock != SYS_INVALID_SOCKET);
#endif
    const int r =
        ::poll(reinterpret_cast<pollfd*>(socks), static_cast<nfds_t>(n_socks), max_wait_time_in_ms);
    if (r < 0) {
        *n_socks_ready = 0;
        return last_error();
    }
    // A socket in error gets every event it asked for added, so a caller waiting for input wakes
    // up and then meets the error on its read.
    for (int i = 0; i < n_socks; ++i)
        if (socks[i].events_ready & POLLERR) socks[i].events_ready |= socks[i].events;
    *n_socks_ready = r;
    return 0;
}

int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms) {
    assert(sock1 != SYS_INVALID_SOCKET);
    pollfd p;
    p.fd = sock1;
    p.events = static_cast<short>(events_of_interest);
    p.revents = 0;
    const int r = ::poll(&p, 1, max_wait_time_in_ms);
    if (r < 0) {
        *events_ready = 0;
        return last_error();
    }
    // A timeout (r == 0) reports no events.
    int ev = r == 0 ? 0 : p.revents;
    // POLLERR adds every asked-for bit, as in sys_poll; sys_tcp_connect relies on this to see a
    // failed connect as POLLPRI.
    if (ev & POLLERR) ev |= events_of_interest;
    *events_ready = ev;
    return 0;
}

int sys_poll1_complete(sys_socket_t sock1, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms) {
    timeval prev;
    ::gettimeofday(&prev, nullptr);
    // After EINTR, poll runs again with the time left. A wait of 0 or below is passed again
    // unchanged.
    int wait = max_wait_time_in_ms;
    for (;;) {
        const int e = sys_poll1(sock1, events_of_interest, events_ready, wait);
        if (e != SYS_ERROR_EINTR) return e;
        if (wait <= 0) continue;
        timeval now;
        ::gettimeofday(&now, nullptr);
        // 32-bit arithmetic that wraps instead of overflowing on a clock jump.
        const uint32_t diff_ms = static_cast<uint32_t>(now.tv_sec - prev.tv_sec) * 1000u +
                                 static_cast<uint32_t>(now.tv_usec / 1000) -
                                 static_cast<uint32_t>(prev.tv_usec / 1000);
        // Example: prev at 10.900 s and now at 11.100 s give 1000 + 100 - 900 = 200 ms.
        int32_t elapsed = static_cast<int32_t>(diff_ms);
        if (elapsed < 0) {
            ZLOG_S(VORN_LOG_WARN,
                   "time went backwards by " << -static_cast<int64_t>(elapsed) << " ms\n");
            elapsed = 0;
        }
        wait -= elapsed;
        // Time used up during interruptions: reported as a timeout with no events.
        if (wait < 1) {
            *events_ready = 0;
            return 0;
        }
        prev = now;
    }
}

// ---------------------------------------------------------------- names

namespace {
int sock_or_peer_name(bool peer, sys_socket_t sock, unsigned int* addr, unsigned short* port) {
    assert(sock != SYS_INVALID_SOCKET);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    // Null address or port pointers are skipped.
    const int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0) return last_error();
    if (addr) *addr = ntohl(a.sin_addr.s_addr);
    if (port) *port = ntohs(a.sin_port);
    return 0;
}
} // namespace

int sys_getsockname(sys_socket_t sock, unsigned int* addr, unsigned short* port) {
    return sock_or_peer_name(false, sock, addr, port);
}

int sys_getpeername(sys_socket_t sock, unsigned int* addr, unsigned short* port) {
    return sock_or_peer_name(true, sock, addr, port);
}

int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* peer_port) {
    assert(sock != SYS_INVALID_SOCKET);
    sockaddr_storage a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    // sockaddr_storage takes a peer of any address family.
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return last_error();
    // 1025 is the usual NI_MAXHOST size.
    char host[1025];
    // With flags 0, getnameinfo gives the host name, or the numeric address when no name is found.
    // Its nonzero codes are returned as they are.
    const int r =
        ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, 0);
    if (r != 0) return r;
    if (peer_hostname) *peer_hostname = host;
    if (peer_port) {
        // Peers outside IPv4 report port 0.
        if (a.ss_family == AF_INET)
            *peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        else
            *peer_port = 0;
    }
    return 0;
}

std::string sys_get_peer_hostname_port(sys_socket_t sock) {
    std::string host;
    unsigned short port = 0;
    const int r = sys_getpeername(sock, &host, &port);
    // Any failure gives an empty string after a warning.
    if (r != 0) {
        ZLOG_S(VORN_LOG_WARN, "sys_getpeername() err = " << r << "\n");
        return std::string();
    }
    return host + ":" + std::to_string(port);
}

int sys_name_to_ip(const char* host_string, unsigned int* ip_address) {
    if (!host_string) return SYS_ERROR_EINVAL;
    // Dotted text is tried first; anything else goes to sys_gethostbyname.
    const in_addr_t a = ::inet_addr(host_string);
    if (a != INADDR_NONE) {
        *ip_address = ntohl(a);
        return 0;
    }
    unsigned int ip = 0;
    const int e = sys_gethostbyname(host_string, &ip);
    if (e == 0) *ip_address = ip;
    return e;
}

unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip) {
    unsigned int ip = default_ip;
    // The default comes back on any failure, including a null host_string.
    return sys_name_to_ip(host_string, &ip) == 0 ? ip : default_ip;
}

int sys_name_to_port(const char* port_string, unsigned short* port) {
    if (!port_string) return SYS_ERROR_EINVAL;
    if (std::isdigit(static_cast<unsigned char>(port_string[0]))) {
        // Leading digits only; a number that does not fit a port is refused
        // rather than wrapped onto some other port.
        unsigned long value = 0;
        // Digits add up until the first non-digit: "8080/tcp" gives 8080, and "70000" fails at its
        // fifth digit.
        for (const char* p = port_string; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            value = value * 10 + static_cast<unsigned long>(*p - '0');
            if (value > 65535) return SYS_ERROR_EINVAL;
        }
        *port = static_cast<unsigned short>(value);
        return 0;
    }
    // A name of the form "name/proto" is looked up in that protocol; a bare name tries tcp, then
    // udp.
    const std::string text(port_string);
    if (text.size() > kMaxServiceName) return SYS_ERROR_EINVAL;
    const size_t slash = text.find('/');
    unsigned short found = 0;
    int e;
    if (slash != std::string::npos) {
        const std::string service = text.substr(0, slash);
        const std::string proto = text.substr(slash + 1);
        e = sys_getservbyname(service.c_str(), proto.c_str(), &found);
    } else {
        e = sys_getservbyname(text.c_str(), "tcp", &found);
        if (e != 0) e = sys_getservbyname(text.c_str(), "udp", &found);
    }
    if (e == 0) *port = found;
    return e;
}

unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port) {
    unsigned short port = default_port;
    return sys_name_to_port(port_string, &port) == 0 ? port : default_port;
}

int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                      unsigned short def_port) {
    if (!input_string) return SYS_ERROR_EINVAL;
    const std::string text(input_string);
    if (text.size() > kMaxIpPortInput) return SYS_ERROR_EINVAL;
    // Text after the first colon is the port and text before it is the host. Both halves are
    // parsed, so either output may be written while the other fails, and a host error wins.
    // Example: "db:5432" sets the port to 5432 and resolves "db".
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const std::string host = text.substr(0, colon);
        const std::string service = text.substr(colon + 1);
        const int port_err = sys_name_to_port(service.c_str(), port);
        const int host_err = sys_name_to_ip(host.c_str(), ip);
        return host_err != 0 ? host_err : port_err;
    }
    // Without a colon a default port is needed, and def_port 0 returns -1.
    if (def_port == 0) return -1;
    *port = def_port;
    return sys_name_to_ip(text.c_str(), ip);
}

int sys_ip_to_string(unsigned int ip, char* dest) {
    // ip is in host order, most significant byte first: 0x7F000001 prints 127.0.0.1. dest needs
    // SYS_MAX_IP_PORT_STRING bytes, and snprintf's count is returned.
    return std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i", (ip >> 24) & 0xFF,
                         (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest) {
    return std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i:%i", (ip >> 24) & 0xFF,
                         (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, static_cast<int>(port));
}

std::string sys_ip_to_string(unsigned int ip) {
    char text[SYS_MAX_IP_PORT_STRING];
    sys_ip_to_string(ip, text);
    return text;
}

std::string sys_ip_port_to_string(unsigned int ip, unsigned short port) {
    char text[SYS_MAX_IP_PORT_STRING];
    sys_ip_port_to_string(ip, port, text);
    return text;
}

int sys_gethostname(char* name, int namelen) {
    if (!name || namelen <= 0) return SYS_ERROR_EINVAL;
    if (::gethostname(name, static_cast<size_t>(namelen)) == 0) {
        // The last byte is forced to zero, since gethostname need not terminate a name it had to
        // cut.
        name[namelen - 1] = '\0';
        return 0;
    }
    const int e = last_error();
    ZLOG_S(VORN_LOG_ERROR, "sys_gethostname() errno: " << e << "\n");
    // On failure the name becomes "localhost", cut to fit namelen.
    std::strncpy(name, "localhost", static_cast<size_t>(namelen));
    name[namelen - 1] = '\0';
    return e;
}

std::string sys_gethostname() {
    char name[512];
    // On failure the result is "localhost", after the error has been logged.
    sys_gethostname(name, sizeof name);
    return name;
}

} // namespace ZBV
