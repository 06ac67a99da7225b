// The post office: process-wide state, the bus socket and its reader thread.
//
// Everything here is guarded by vorn_global_lock_r. The reader thread (one per
// process, detached) holds that lock except while it waits for a datagram, so
// a long dispatch or a long operation of another thread delays it; deliveries
// to multi-thread-safe subscriptions run on detached threads of their own
// without the lock, the others wait in sync_cbs for dispatch.
//
// A socket that is replaced (set_listen_address) or given up (shutdown) is
// woken, parked in the retired list and closed by the reader once it holds
// the lock again: closing it under a thread that may be about to wait on it
// would let that thread wait on whatever descriptor reuses the number.
#include "vorn/PostOffice.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/PostOfficeMessage.h"
#include "vorn/private/log_text.h"
#include "vorn/private/own_sockets.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/process.h"
#include "vorn/sys/threading.h"
#include "vorn/sys/time.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

namespace ZBV {

int PostOffice::listen_port = 30256;
int PostOffice::listen_mcast_ip = static_cast<int>(0xE0004C1Eu); // 224.0.76.30
const unsigned int PostOffice::INVALID_SUBSCRIPTION_ID;

namespace {

const char* const PO_KEY = "POSTOFFICE";
const char* const ACK = "%REPLY.ACK.";
const char* const NAK = "%REPLY.NAK.";
// What a peer on the host can make this process hold: delivery threads in
// flight and deliveries waiting for dispatch.
const int MAX_DELIVERY_THREADS = 64;
const size_t MAX_QUEUED_DELIVERIES = 4096;

struct SubEntry {
    unsigned int sid;
    std::string subject; // pattern, upper-cased
    std::string help;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    bool sends_reply;
};
typedef std::list<SubEntry> SubList;

struct Callback {
    unsigned int sid;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    std::string from;
    std::string subj;
    std::string body;

    void run() const { cb(sid, from, subj, body, closure); }
};

std::string default_app_name(int pid) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "?%iunknown%i?", pid, static_cast<int>(sys_time(nullptr)));
    return buf;
}

struct PostOfficeImpl {
    PostOfficeImpl() { check_pid(); }

    // The process id changes across a fork; the default name follows it.
    void check_pid() {
        const int now = sys_getpid();
        if (now == pid) return;
        pid = now;
        if (!app_name_set) app_name = default_app_name(pid);
    }

    std::string app_name;
    sys_socket_t in_sock = SYS_INVALID_SOCKET;
    sys_socket_t notify_sock = SYS_INVALID_SOCKET;
    sys_thread_t thr_id = sys_thread_t();
    bool app_name_set = false;
    unsigned short port = 0; // of the last successful open
    unsigned short notify_port = 0;
    int pid = 0;
    int num_notify_msgs = 0;
    unsigned int mcast_ip = 0; // of the last successful open
    SubList subs;
    std::list<Callback> sync_cbs;
    std::vector<SubList::iterator> subs_by_id; // a freed id holds subs.end()
    std::vector<int> free_ids;
};

// All guarded by vorn_global_lock_r; plain pointers and flags, so nothing here
// is torn down at exit under a running reader.
PostOfficeImpl* g_state = nullptr;
bool g_shutdown = false;
unsigned int g_reader_generation = 0; // the newest reader; older ones end
std::vector<sys_socket_t>* g_retired = nullptr;
std::atomic<int> g_delivery_threads{0};

typedef ScopedLock<sys_mutex_t> GlobalGuard;

// The state, created on first use; null once shut down and discarded.
PostOfficeImpl* state() {
    if (g_state == nullptr && !g_shutdown) g_state = new PostOfficeImpl();
    return g_state;
}

void discard_state_when_done() {
    if (g_shutdown && g_state != nullptr && g_state->subs.empty()) {
        delete g_state;
        g_state = nullptr;
    }
}

bool starts_with(const std::string& s, char c) {
    return !s.empty() && s[0] == c;
}

// Network text for a log line: control bytes as \xNN.
std::string printable(const std::string& s) {
    return hex_escaped_controls(s);
}

// ---- Sockets.

void close_retired_sockets() {
    if (g_retired == nullptr) return;
    for (sys_socket_t s : *g_retired) sys_close_socket(s);
    g_retired->clear();
}

// Wakes a reader that waits on the socket (a read-shut UDP socket returns at
// once) and leaves the close to the reader.
void retire_bus_socket(PostOfficeImpl& s) {
    ::shutdown(s.in_sock, SHUT_RD);
    if (g_retired == nullptr) g_retired = new std::vector<sys_socket_t>();
    g_retired->push_back(s.in_sock);
    s.in_sock = SYS_INVALID_SOCKET;
}

int open_bus_socket(PostOfficeImpl& s) {
    const unsigned short port = static_cast<unsigned short>(PostOffice::listen_port);
    const unsigned int group = static_cast<unsigned int>(PostOffice::listen_mcast_ip);
    sys_socket_t sock = SYS_INVALID_SOCKET;
    // Multicast needs the wildcard address; plain UDP on the port stays on
    // loopback. Either way the reader takes loopback senders only.
    int e = group != 0 ? own_socket::udp_open(&sock, port, true)
                       : own_socket::udp_bind(&sock, SYS_LOCALHOST, port, true);
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR,
               "PostOffice: unable to open udp port " << port << " E:" << e << "\n");
        return e;
    }
    if (group != 0) {
        e = sys_mcast_join(sock, group, SYS_LOCALHOST);
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "PostOffice: unable to join mcast address "
                                       << ip_address(group, s.port) << " e:" << e << "\n");
            sys_close_socket(sock);
            return e;
        }
        // Only the joined group, not every group some socket of the host joined on this port.
        const int only_joined = 0;
        ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &only_joined, sizeof only_joined);
        e = sys_so_set_ttl(sock, 0);
        if (e != 0) {
            ZLOG_S(VORN_LOG_WARN, "PostOffice: setsockopt unable to set ttl. E:" << e << "\n");
            sys_close_socket(sock);
            return e;
        }
        e = sys_so_set_mcast_if(sock, SYS_LOCALHOST);
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR,
                   "PostOffice unable to send on localhost interface e:" << e << "\n");
            sys_close_socket(sock);
            return e;
        }
    }
    s.in_sock = sock;
    s.mcast_ip = group;
    s.port = port;
    return 0;
}

unsigned int reader_main(void*);

int start_reader(PostOfficeImpl& s) {
    sys_thread_t tid;
    ++g_reader_generation;
    int e = sys_thread_create(&tid, reader_main,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(g_reader_generation)));
    if (e != 0) {
        ZLOG_S(VORN_LOG_ERROR, "PostOffice: start_thread() E:" << e << "\n");
        return e;
    }
    s.thr_id = tid;
    e = sys_thread_detach(tid);
    if (e != 0) ZLOG_S(VORN_LOG_WARN, "PostOffice: ThreadDetach E:" << e << "\n");
    return 0;
}

// The bus socket and its reader, when the socket is not open.
int ensure_open(PostOfficeImpl& s) {
    if (s.in_sock != SYS_INVALID_SOCKET) return 0;
    int e = open_bus_socket(s);
    if (e != 0) return e;
    e = start_reader(s);
    if (e != 0) {
        sys_close_socket(s.in_sock);
        s.in_sock = SYS_INVALID_SOCKET;
    }
    return e;
}

// ---- Sending.

int send_message(PostOfficeImpl& s, const PostOfficeMessage& m) {
    std::string bytes;
    if (!m.encode(&bytes)) {
        ZLOG_S(VORN_LOG_ERROR, "Unable to write message of size:"
                                   << m.encoded_size() << "m: " << printable(m.describe()) << "\n");
        return -1;
    }
    const unsigned int to = s.mcast_ip != 0 ? s.mcast_ip : SYS_LOCALHOST;
    int written = 0;
    const int e = s.in_sock != SYS_INVALID_SOCKET
                      ? sys_sendto(s.in_sock, bytes.data(), static_cast<int>(bytes.size()),
                                   &written, to, s.port)
                      : SYS_ERROR_EBADF;
    ZLOG_DEBUG_KEY_S(DEB_OUTPUT, PO_KEY,
                     "post() sock: " << s.in_sock << " ip: " << s.mcast_ip << " port:" << s.port
                                     << " E:" << e << " sz:" << written << " data="
                                     << hex_dump(bytes.data(), bytes.size(), 0, 0xFFFFFFFFu)
                                     << "\n");
    if (e != 0) {
        ZLOG_SITE_S(VORN_LOG_ERROR,
                    "PostOffice::sendto E:" << e << " Msg->"
                                            << outside_dump(bytes.data(), bytes.size()) << "\n");
    }
    return e;
}

// An ACK or NAK of a received datagram: the addresses swapped as it gave them.
void answer(PostOfficeImpl& s, const PostOfficeMessage& req, const char* kind,
            const std::string& body) {
    PostOfficeMessage r;
    r.dest_app = req.src_app;
    r.dest_pid = req.src_pid;
    r.src_app = req.dest_app;
    r.src_pid = req.dest_pid;
    r.subject = kind + req.subject;
    r.body = body;
    send_message(s, r);
}

// A datagram to this process, both ends named; used to wake the reader.
int send_ping(PostOfficeImpl& s) {
    s.check_pid();
    PostOfficeMessage m;
    m.dest_app = m.src_app = s.app_name;
    m.dest_pid = m.src_pid = std::to_string(s.pid);
    m.subject = "_PING";
    return send_message(s, m);
}

// ---- Receiving (reader thread, lock held).

std::string bool_text(bool b) {
    return b ? "true" : "false";
}

void answer_internal(PostOfficeImpl& s, const PostOfficeMessage& m) {
    if (m.subject == "_HELP") {
        std::string body = "Application [" + s.app_name + "] with pid [" + std::to_string(s.pid) +
                           "] subscribed to subjects: \n";
        for (const SubEntry& sub : s.subs) {
            const std::string rest = " <reply: " + bool_text(sub.sends_reply) +
                                     " mt: " + bool_text(sub.mtsafe) + ">\n" + sub.help + "\n";
            char pattern[32];
            std::snprintf(pattern, sizeof pattern, "%-20s", sub.subject.c_str());
            body += (sub.subject.size() >= 20 ? sub.subject : std::string(pattern)) + rest;
            std::snprintf(pattern, sizeof pattern, "%-15s", sub.subject.c_str());
            ZLOG_SITE_INFO_S(
                "PO:" << (sub.subject.size() >= 15 ? sub.subject : std::string(pattern)) << rest);
        }
        answer(s, m, ACK, body);
    } else if (m.subject == "_HEARTBEAT") {
        answer(s, m, ACK, "I am alive\n");
    } else {
        const std::string text = "PO: Unknown internal message: " + m.subject + "," + m.body +
                                 " from " + m.src_pid + ":" + m.src_app + "\n";
        ZLOG_SITE_S(VORN_LOG_WARN, printable(text.substr(0, text.size() - 1)) << "\n");
        answer(s, m, ACK, text);
    }
}

unsigned int run_delivery(void* param) {
    std::unique_ptr<Callback> cb(static_cast<Callback*>(param));
    cb->run();
    cb.reset();
    --g_delivery_threads;
    return 0;
}

// false when no thread could take it.
bool run_on_own_thread(const Callback& cb) {
    int e = SYS_ERROR_EWOULDBLOCK; // too many deliveries in flight
    std::unique_ptr<Callback> copy(new Callback(cb));
    sys_thread_t tid;
    if (++g_delivery_threads <= MAX_DELIVERY_THREADS) {
        e = sys_thread_create(&tid, run_delivery, copy.get());
    }
    if (e != 0) {
        --g_delivery_threads;
        ZLOG_SITE_S(VORN_LOG_ERROR, "Thread create error: " << e << ", Msg: (" << printable(cb.from)
                                                            << "[" << printable(cb.subj) << "] "
                                                            << printable(cb.body) << ")\n");
        return false;
    }
    copy.release();
    e = sys_thread_detach(tid);
    if (e != 0) ZLOG_S(VORN_LOG_WARN, "ThreadDetach E:" << e << "\n");
    return true;
}

void deliver(PostOfficeImpl& s, const PostOfficeMessage& m) {
    const bool is_reply = starts_with(m.subject, '%');
    const std::string from = m.src_pid + ":" + m.src_app;
    bool matched = false;
    for (const SubEntry& sub : s.subs) {
        if (!subjcmp(m.subject, sub.subject)) continue;
        matched = true;
        const Callback cb{sub.sid, sub.cb, sub.closure, sub.mtsafe, from, m.subject, m.body};
        if (sub.mtsafe) {
            if (!run_on_own_thread(cb)) {
                if (!is_reply) answer(s, m, NAK, "ERROR: Could not create dispatch thread");
            }
        } else if (s.sync_cbs.size() >= MAX_QUEUED_DELIVERIES) {
            ZLOG_LIMITED_S(VORN_LOG_WARN, 10, "queue",
                           "PostOffice: delivery queue full, dropped ["
                               << printable(m.subject) << "] from " << printable(from) << "\n");
            if (!is_reply) answer(s, m, NAK, "ERROR: Delivery queue full");
        } else {
            s.sync_cbs.push_back(cb);
        }
        if (!sub.sends_reply && !is_reply) answer(s, m, NAK, std::string());
    }
    if (!matched && !is_reply) answer(s, m, NAK, "ERROR: No subscriptions for this subject");
}

void notify_if_waiting(PostOfficeImpl& s) {
    if (s.notify_sock == SYS_INVALID_SOCKET || s.sync_cbs.empty()) return;
    ++s.num_notify_msgs;
    int written = 0;
    const int e = sys_sendto(s.notify_sock, &s.num_notify_msgs, sizeof s.num_notify_msgs, &written,
                             SYS_LOCALHOST, s.notify_port);
    if (e != 0) ZLOG_SITE_S(VORN_LOG_ERROR, "PostOffice: notify sendto E:" << e << "\n");
}

void handle_datagram(PostOfficeImpl& s, PostOfficeMessage& msg, const char* data, size_t size,
                     unsigned int ip, unsigned short port) {
    if (!po_source_allowed(ip)) {
        ZLOG_DEBUG_KEY_S(
            DEB_INPUT, PO_KEY,
            "PO: dropped datagram from " << ip_address(ip, port) << " sz = " << size << "\n");
        return;
    }
    if (!msg.decode(data, size)) {
        // The misspelling is kept: operators search for the text.
        ZLOG_SITE_S(VORN_LOG_ERROR,
                    "PostOfffice: decode msg: " << outside_dump(data, size) << "\n");
        ZLOG_SITE_S(VORN_LOG_WARN, "PO: Bad packet from " << ip_address(ip, port)
                                                          << " sz = " << size
                                                          << outside_dump(data, size) << "\n");
        return;
    }
    to_upper(msg.subject);
    to_lower(msg.dest_app);
    s.check_pid();
    if (po_addressed_to(msg, s.app_name, s.pid)) {
        if (starts_with(msg.subject, '_')) {
            answer_internal(s, msg);
        } else {
            deliver(s, msg);
        }
    }
    notify_if_waiting(s);
}

// One datagram more than the limit, so an oversized one is seen as such.
const int RECEIVE_SIZE = static_cast<int>(PostOfficeMessage::MAX_SIZE) + 1;

unsigned int reader_main(void* param) {
    const unsigned int generation = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(param));
    std::unique_ptr<char[]> buf(new char[RECEIVE_SIZE]);
    PostOfficeMessage msg;
    GlobalGuard guard(vorn_global_lock_r);
    sys_socket_t sock = g_state != nullptr ? g_state->in_sock : SYS_INVALID_SOCKET;
    while (!g_shutdown && g_state != nullptr && generation == g_reader_generation) {
        if (sock == SYS_INVALID_SOCKET) break; // the next subscribe or post starts a new reader
        guard.unlock();
        int n = 0;
        unsigned int ip = 0;
        unsigned short port = 0;
        const int e = sys_recvfrom(sock, buf.get(), RECEIVE_SIZE, &n, &ip, &port);
        guard.lock();
        if (g_shutdown || g_state == nullptr || generation != g_reader_generation) break;
        PostOfficeImpl& s = *g_state;
        const size_t size = n > 0 ? static_cast<size_t>(n) : 0;
        ZLOG_DEBUG_KEY_S(DEB_INPUT, PO_KEY,
                         "read_socket_loop() E:" << e << " sz:" << n << " data="
                                                 << outside_dump(buf.get(), size) << "\n");
        if (e == SYS_ERROR_EINTR) continue;
        if (sock != s.in_sock) {
            // Moved meanwhile: what is left in the old socket (its wake-up "_PING"
            // among it) is still handled; once it is empty, the new one is read.
            if (e != 0 || size == 0) {
                close_retired_sockets();
                sock = s.in_sock;
                continue;
            }
        } else if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "PostOffice: Error reading socket. E:" << e << "\n");
            sys_close_socket(s.in_sock);
            s.in_sock = SYS_INVALID_SOCKET;
            break;
        }
        handle_datagram(s, msg, buf.get(), size, ip, port);
    }
    // A newer reader, if any, may be waiting on one of them: it closes them.
    if (generation == g_reader_generation) close_retired_sockets();
    return 0;
}

// ---- Subscriptions.

unsigned int next_subscription_id(PostOfficeImpl& s) {
    if (!s.free_ids.empty()) {
        const int id = s.free_ids.back();
        s.free_ids.pop_back();
        return static_cast<unsigned int>(id);
    }
    s.subs_by_id.push_back(s.subs.end());
    return static_cast<unsigned int>(s.subs_by_id.size() - 1);
}

bool is_subscribed(const PostOfficeImpl& s, unsigned int id) {
    return id < s.subs_by_id.size() && s.subs_by_id[id] != s.subs.end();
}

int gone(const char* text) {
    ZLOG_S(VORN_LOG_ERROR, text << "\n");
    return -1;
}

} // namespace

// ---- Operations.

int PostOffice::subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                          void* closure, unsigned int* subscription_id, bool sends_reply,
                          bool mtsafe) {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    if (s == nullptr || g_shutdown) return gone("PostOffice: shutdown called, subscribe ignored");
    const int e = ensure_open(*s);
    if (e != 0) return e;
    const unsigned int id = next_subscription_id(*s);
    s->subs.push_back(SubEntry{id, to_upper(subj), help_string, cb, closure, mtsafe, sends_reply});
    s->subs_by_id[id] = std::prev(s->subs.end());
    *subscription_id = id;
    return 0;
}

int PostOffice::unsubscribe(unsigned int subscription_id) {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    if (s == nullptr) {
        ZLOG_S(VORN_LOG_ERROR, "PostOffice: cleaned up invalid subid:" << subscription_id << "\n");
        return -1;
    }
    if (!is_subscribed(*s, subscription_id)) return SYS_ERROR_EINVAL;
    s->sync_cbs.remove_if([&](const Callback& c) { return c.sid == subscription_id; });
    s->subs.erase(s->subs_by_id[subscription_id]);
    s->subs_by_id[subscription_id] = s->subs.end();
    s->free_ids.push_back(static_cast<int>(subscription_id));
    discard_state_when_done();
    return 0;
}

int PostOffice::post(const std::string& to, const std::string& subject, const std::string& body) {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    if (s == nullptr || g_shutdown) return gone("PostOffice: shutdown called, post() ignored");
    const int e = ensure_open(*s);
    if (e != 0) return e;
    s->check_pid();
    PostOfficeMessage m;
    m.src_pid = std::to_string(s->pid);
    m.src_app = s->app_name;
    if (to.empty()) {
        m.dest_pid = m.src_pid;
        m.dest_app = m.src_app;
    } else {
        const size_t colon = to.find(':');
        if (colon == std::string::npos) {
            ZLOG_S(VORN_LOG_ERROR, "PostOffice: Invalid argument in post: "
                                       << to << ", " << subject << ", " << body << "\n");
            return SYS_ERROR_EINVAL;
        }
        m.dest_pid = to.substr(0, colon);
        m.dest_app = to.substr(colon + 1);
    }
    m.subject = subject;
    m.body = body;
    return send_message(*s, m);
}

int PostOffice::reply(const std::string& to, const std::string& org_subj, const std::string& body) {
    return post(to, ACK + org_subj, body);
}

int PostOffice::dispatch(int) {
    GlobalGuard guard(vorn_global_lock_r);
    if (state() == nullptr) return gone("PostOffice: shutdown called, dispatch ignored");
    const bool was_shut = g_shutdown;
    while (!g_state->sync_cbs.empty()) {
        const Callback cb = g_state->sync_cbs.front();
        g_state->sync_cbs.pop_front();
        cb.run();
        if (g_shutdown != was_shut || g_state == nullptr) {
            return gone("PostOffice: shutdown called during dispatch");
        }
    }
    const sys_socket_t ns = g_state->notify_sock;
    if (ns == SYS_INVALID_SOCKET) return 0;
    for (;;) {
        char buf[64];
        int n = 0;
        unsigned int ip = 0;
        unsigned short port = 0;
        const int e = sys_recvfrom(ns, buf, sizeof buf, &n, &ip, &port);
        if (e == 0) {
            if (n != 4)
                ZLOG_S(VORN_LOG_WARN, "PostOffice: dispatcher received malformed notify packet.\n");
            continue;
        }
        if (e == SYS_ERROR_EINTR) continue;
        if (e == SYS_ERROR_EWOULDBLOCK) break;
        ZLOG_S(VORN_LOG_WARN, "PostOffice: error reading notify sock.  E:" << e << "\n");
        return e;
    }
    return 0;
}

int PostOffice::get_notify_socket(sys_socket_t* sock) {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    if (s == nullptr) {
        *sock = SYS_INVALID_SOCKET;
        return gone("PostOffice: shutdown called, get_notify_socket ignored");
    }
    if (s->notify_sock == SYS_INVALID_SOCKET) {
        *sock = SYS_INVALID_SOCKET;
        // Loopback only, and connected to itself: it takes the reader's counts
        // and nothing from anybody else.
        sys_socket_t ns = SYS_INVALID_SOCKET;
        int e = own_socket::udp_bind(&ns, SYS_LOCALHOST, 0, false);
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "PostOffice: unable to open notify sock. E:" << e << "\n");
            return e;
        }
        e = sys_so_set_blocking(ns, false);
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "PostOffice: unable to set non-blocking mode. E:" << e << "\n");
            sys_close_socket(ns);
            return e;
        }
        unsigned int ip = 0;
        unsigned short port = 0;
        e = sys_getsockname(ns, &ip, &port);
        if (e == 0) {
            sockaddr_in self{};
            self.sin_family = AF_INET;
            self.sin_addr.s_addr = htonl(SYS_LOCALHOST);
            self.sin_port = htons(port);
            if (::connect(ns, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
                e = sys_get_socket_errno(-1);
            }
        }
        if (e != 0) {
            ZLOG_S(VORN_LOG_ERROR, "PostOffice: unable to open get local port. E:" << e << "\n");
            sys_close_socket(ns);
            return e;
        }
        s->notify_sock = ns;
        s->notify_port = port;
    }
    *sock = s->notify_sock;
    return 0;
}

int PostOffice::set_application_name(const std::string& app_name) {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    if (s == nullptr) return gone("PostOffice: shutdown called, set_app_name ignored");
    s->app_name = to_lower(app_name);
    s->app_name_set = true;
    return 0;
}

int PostOffice::set_listen_address(unsigned int mcast_ip, unsigned short port) {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    if (s == nullptr) return gone("PostOffice: shutdown called, set_listen_address ignored");
    listen_mcast_ip = static_cast<int>(mcast_ip);
    listen_port = port;
    if (s->in_sock == SYS_INVALID_SOCKET) return 0;
    ZLOG_S(VORN_LOG_WARN, "set_listen_address called after PostOffice thread started\n");
    send_ping(*s);
    sys_thread_sleep(50);
    retire_bus_socket(*s);
    // The reader goes on with the new socket once this returns; it answers the
    // "_PING" over it.
    return open_bus_socket(*s);
}

int PostOffice::get_listen_address(unsigned int* ip, unsigned short* port) {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    *ip = s != nullptr ? s->mcast_ip : 0;
    *port = s != nullptr ? s->port : 0;
    return s != nullptr ? 0 : -1;
}

int PostOffice::shutdown() {
    GlobalGuard guard(vorn_global_lock_r);
    PostOfficeImpl* s = state();
    if (s == nullptr || g_shutdown) {
        ZLOG_DEBUG_S(DEB_TRACE, "PostOffice: shutdown called already\n");
        return 0;
    }
    g_shutdown = true;
    ZLOG_DEBUG_S(DEB_TRACE, "PostOffice is shutting down...\n");
    if (s->notify_sock != SYS_INVALID_SOCKET) {
        sys_close_socket(s->notify_sock);
        s->notify_sock = SYS_INVALID_SOCKET;
        s->sync_cbs.clear();
    }
    if (s->in_sock != SYS_INVALID_SOCKET) {
        send_ping(*s); // the reader wakes, sees the flag and ends
        retire_bus_socket(*s);
        sys_thread_sleep(50);
    }
    discard_state_when_done();
    return 0;
}

void PostOffice::lock() {
    VORN_MUTEX_CALL(pthread_mutex_lock(&vorn_global_lock_r));
}

void PostOffice::unlock() {
    VORN_MUTEX_CALL(pthread_mutex_unlock(&vorn_global_lock_r));
}

void PostOffice::MailBox::clear() {
    if (sub_id == INVALID_SUBSCRIPTION_ID) return;
    PostOffice::unsubscribe(sub_id);
    sub_id = INVALID_SUBSCRIPTION_ID;
}

void PostOffice::MailBox::on_message(unsigned int, const std::string& from, const std::string& subj,
                                     const std::string& body, void* closure) {
    MailBox* box = static_cast<MailBox*>(closure);
    if (box != nullptr && box->cb != nullptr) box->cb->onMessage(from, subj, body);
}

} // namespace ZBV
