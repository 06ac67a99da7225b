// A second process on the post office, started by the tests with fork and exec.
//
//   po_peer serve GROUP PORT APP PARENT   subscribes to the TEST. subjects
//       below, says "PEER.READY" to PARENT ("pid:app") and reports every
//       delivery back as "PEER.GOT" "pattern|subject|body|main-or-own"
//       until "TEST.EXIT" (or a minute without it).
//   po_peer send GROUP PORT DEST SUBJ BODY  posts one message to DEST
//       ("pid:app") and prints the body of its ACK as "ack:BODY", or
//       "no ack" after 20 seconds without one.
//   po_peer env GROUP PORT LOGFILE        prints the logger's settings as the
//       LOGGER_ environment left them at load, after changing them, and after
//       Logger::open of LOGFILE, one "state ..." line each.
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/sys/time.h"

using namespace ZBV;

namespace {

std::string g_parent;
pthread_t g_main_thread;
std::atomic<bool> g_exit{false};

void report(const char* pattern, const std::string& subj, const std::string& body) {
    // Compares with the thread recorded in main, so the report shows whether the callback ran on
    // the main thread or on another one.
    const bool on_main = pthread_equal(pthread_self(), g_main_thread) != 0;
    PostOffice::post(
        g_parent, "PEER.GOT",
        std::string(pattern) + "|" + subj + "|" + body + "|" + (on_main ? "main" : "own"));
}

void on_report(unsigned int, const std::string&, const std::string& subj, const std::string& body,
               void* closure) {
    // The closure is the subscription's own pattern string, so the report names the pattern that
    // matched, not only the subject.
    report(static_cast<const char*>(closure), subj, body);
}

void on_echo(unsigned int, const std::string& from, const std::string& subj,
             const std::string& body, void* closure) {
    // Answers the sender with the body prefixed by "echo:" before reporting the delivery to the
    // parent.
    PostOffice::reply(from, subj, "echo:" + body);
    report(static_cast<const char*>(closure), subj, body);
}

void on_sync(unsigned int, const std::string&, const std::string&, const std::string& body, void*) {
    PostOffice::post(g_parent, "PEER.SYNCED", body);
}

void on_move(unsigned int, const std::string&, const std::string&, const std::string& body, void*) {
    unsigned long group = 0, port = 0;
    // Expects "GROUP PORT" in the body; a missing or unreadable number stays 0.
    std::sscanf(body.c_str(), "%lu %lu", &group, &port);
    const int rc = PostOffice::set_listen_address(static_cast<unsigned int>(group),
                                                  static_cast<unsigned short>(port));
    // Sends the return code of set_listen_address back to the parent as text.
    PostOffice::post(g_parent, "PEER.MOVED", std::to_string(rc));
}

void on_exit_subject(unsigned int, const std::string&, const std::string&, const std::string&,
                     void*) {
    // Atomic because callbacks of a subscription marked mtsafe may run on a thread other than the
    // polling loop.
    g_exit = true;
}

// One subscription: the pattern, also passed as closure, its callback and the reply and thread
// flags handed to subscribe.
struct Sub {
    const char* pattern;
    PostOffice::MessageCB cb;
    bool sends_reply;
    bool mtsafe;
};

int serve(unsigned int group, unsigned short port, const std::string& app) {
    PostOffice::set_listen_address(group, port);
    PostOffice::set_application_name(app);
    sys_socket_t notify = SYS_INVALID_SOCKET;
    // Exit code 2 when no notify socket is available, 3 when a subscription fails.
    if (PostOffice::get_notify_socket(&notify) != 0) return 2;
    // TEST.MULTI.* and TEST.MULTI.A overlap, so TEST.MULTI.A matches two subscriptions; TEST.MT is
    // the only entry marked mtsafe.
    static const Sub subs[] = {
        {"TEST.ECHO.*", on_echo, true, false},       {"TEST.QUIET", on_report, false, false},
        {"TEST.STAR.*", on_report, true, false},     {"TEST.GT.>", on_report, true, false},
        {"TEST.PLUS.+", on_report, true, false},     {"TEST.MULTI.*", on_report, true, false},
        {"TEST.MULTI.A", on_report, true, false},    {"TEST.MT", on_report, true, true},
        {"TEST.SYNC", on_sync, true, false},         {"TEST.MOVE", on_move, true, false},
        {"TEST.EXIT", on_exit_subject, true, false},
    };
    for (const Sub& s : subs) {
        unsigned int id = 0;
        if (PostOffice::subscribe(s.pattern, std::string(s.pattern) + " test subject", s.cb,
                                  const_cast<char*>(s.pattern), &id, s.sends_reply, s.mtsafe) != 0)
            return 3;
    }
    // Sent only after every subscription succeeded, so the parent can post test subjects once this
    // arrives.
    PostOffice::post(g_parent, "PEER.READY", app);
    // Each round waits up to 100 ms on the notify socket and dispatches what is pending; the limit
    // counts 600 rounds, not elapsed time.
    for (int waited = 0; !g_exit && waited < 60000; waited += 100) {
        pollfd p{notify, POLLIN, 0};
        ::poll(&p, 1, 100);
        PostOffice::dispatch(0);
    }
    return 0;
}

void print_state(const char* when) {
    // Each flag is read by setting it and writing straight back what the call returned, leaving
    // the logger as it was.
    const bool thread_id = Logger::log_thread_id(false);
    Logger::log_thread_id(thread_id);
    const bool line_num = Logger::log_lineno(false);
    Logger::log_lineno(line_num);
    const bool timestamps = Logger::log_timestamps(true, false);
    Logger::log_timestamps(timestamps, false);
    std::printf(
        "state %s level=%u debug=0x%x output_filter=%s limit=%zu thread_id=%d line_num=%d "
        "timestamps=%d\n",
        when, static_cast<unsigned>(Logger::get_level()), static_cast<unsigned>(Logger::is_debug()),
        Logger::get_filter(DEB_OUTPUT).c_str(), Logger::get_max_size(), thread_id ? 1 : 0,
        line_num ? 1 : 0, timestamps ? 1 : 0);
    std::fflush(stdout);
}

int env(unsigned int group, unsigned short port, const std::string& log_path) {
    // Prints the state three times: as loaded from the environment, after the changes below, and
    // after opening the log file.
    print_state("load");
    Logger::log_level(VORN_LOG_ALL);
    Logger::clear_debug();
    Logger::set_max_size(40000000);
    Logger::log_thread_id(false);
    Logger::log_lineno(true);
    Logger::log_timestamps(true, false);
    print_state("changed");
    PostOffice::set_listen_address(group, port);
    // Exit code 4 when the log file cannot be opened.
    if (Logger::open(log_path, false) != 0) return 4;
    print_state("open");
    Logger::close();
    return 0;
}

// Written by on_ack and read by the polling loop of send_one.
std::string g_ack;
bool g_acked = false;

void on_ack(unsigned int, const std::string&, const std::string&, const std::string& body, void*) {
    g_ack = body;
    g_acked = true;
}

int send_one(unsigned int group, unsigned short port, const std::string& dest,
             const std::string& subj, const std::string& body) {
    PostOffice::set_listen_address(group, port);
    PostOffice::set_application_name("popeer");
    sys_socket_t notify = SYS_INVALID_SOCKET;
    if (PostOffice::get_notify_socket(&notify) != 0) return 2;
    unsigned int id = 0;
    // Subscribes to the ack replies before posting, so an ack that comes back quickly is already
    // routed here.
    if (PostOffice::subscribe("%REPLY.ACK.LOGGER.*", "acks", on_ack, nullptr, &id, false, false) !=
        0)
        return 3;
    if (PostOffice::post(dest, subj, body) != 0) return 4;
    // Same 100 ms polling as serve, stopping at the ack or after 200 rounds.
    for (int waited = 0; !g_acked && waited < 20000; waited += 100) {
        pollfd p{notify, POLLIN, 0};
        ::poll(&p, 1, 100);
        PostOffice::dispatch(0);
    }
    // Both outcomes exit 0; only setup failures give the codes 2, 3 and 4.
    std::printf(g_acked ? "ack:%s\n" : "no ack\n", g_ack.c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    g_main_thread = pthread_self();
    // serve takes exactly 6 arguments and send exactly 7, while env accepts any count from 5 to 7
    // and uses only the first four.
    if (argc < 5 || argc > 7) return 1;
    const std::string mode = argv[1];
    // Arguments that are not numbers are read as 0 by strtoul.
    const unsigned int group = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10));
    const unsigned short port = static_cast<unsigned short>(std::strtoul(argv[3], nullptr, 10));
    if (mode == "serve" && argc == 6) {
        g_parent = argv[5];
        return serve(group, port, argv[4]);
    }
    if (mode == "send" && argc == 7) return send_one(group, port, argv[4], argv[5], argv[6]);
    if (mode == "env") return env(group, port, argv[4]);
    return 1;
}
