// One consumer driven at random against the simulated server for a given
// time: session drops, server RECONNECTs, services going off and on,
// TERMINATEs answered by the application's reconnect, dispatch pauses,
// requests, second clients and cancels (also from inside callbacks), and
// off-then-drop stretches: a service off, then the session lost to a server
// RECONNECT 0, then requests, bulk requests and cancels for that service, all
// before the application dispatches. Checks what every client sees, and in
// quiet periods that the consumer settles with every client fresh and no
// stream counted that no server will close.
//
//   vorn_random_run --seconds 1200 --seed 7 [--quiet 60] [--log FILE]
//                   [--unknown-cancels answered|unanswered|toggle]
//
// The server answers cancels of tags it does not know, or not, as the run
// toggles it now and then, or in one mode for the whole run.
//
// Prints one line per count kind at the end; exits 1 when any check failed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/sim_server.h"
#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConnectionTimings.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/rt_fields.h"

using ZBV::RT_Consumer;
using ZBV::RT_Message;
using ZBV::RT_Record;
using ZBV::RT_Request;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";
const char* const kServices[2] = {"ZBV1", "ZBV2"};
const char* const kKeys[2][3] = {{"A0", "A1", "A2"}, {"B0", "B1", "B2"}};
const int kPrintFirst = 5; // violations of each kind printed with context
const size_t kMaxClients = 24;
const size_t kMinClients = 4;

// The check kinds, printed in this order even when nothing fired.
const char* const kChecks[] = {
    "second_image",          // an image with no stale mark since the client's previous image
    "update_before_image",   // an update before the client's first image
    "sequence_gap",          // an update skipped sequence numbers
    "sequence_repeat",       // an update repeated or went back
    "update_while_stale",    // an update after a stale mark, before the next image
    "callback_after_cancel", // any callback for a client after its cancel
    "wrong_tag",             // a callback named another tag than the client's
    "unexpected_close",      // a closing or error message (every instrument exists)
    "quiet_not_connected",   // a quiet period ended without a session
    "quiet_not_fresh",    // a live client's last callback in a quiet period is no image or update
    "quiet_client_count", // the consumer's client count differs from the live clients
    "quiet_stream_count", // its server stream count differs from what the live clients need
    "hang",               // the main loop made no progress for too long
};

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

enum class UnknownCancels { ANSWERED, UNANSWERED, TOGGLE };

const char* mode_name(UnknownCancels m) {
    return m == UnknownCancels::ANSWERED     ? "answered"
           : m == UnknownCancels::UNANSWERED ? "unanswered"
                                             : "toggle";
}

struct Options {
    long seconds = 60;
    unsigned long seed = 0;
    long quiet_s = 60;
    long settle_ms = 30000;
    long hang_s = 120;
    std::string log_path;
    UnknownCancels unknown_cancels = UnknownCancels::TOGGLE;
};

struct Client {
    int id = 0;
    int tag = 0;
    int service = 0;
    int key = 0;
    bool cancelled = false;
    bool dead = false; // closed by the server
    bool had_image = false;
    bool stale_since_image = false;
    enum Last { NONE, IMAGE, UPDATE, STALE, CLOSED } last = NONE;
    long seq = -1; // of the last image or update since that image
    std::deque<std::string> history;
    // A bulk request's master has no stream and no callback; the consumer
    // counts it as a client until the master or its last member is cancelled.
    bool is_master = false;
    std::vector<Client*> members; // a master's
    Client* master = nullptr;     // a member's
    // Requested in an off-then-drop stretch after the new login left its
    // service out: the service's off count then, else -1. Until the service
    // goes off again, a "No service" refusal is no race with a later loss.
    long offs_at_request = -1;
    std::string stretch; // that stretch's kind
};

// A bulk request's closure: all its members share it, the tag tells them apart.
struct Bulk {
    std::map<int, Client*> by_tag;
};

class Run;
Run* g_run = nullptr;

class Run {
public:
    explicit Run(const Options& o) : opt(o), rng(o.seed), t0(Clock::now()) {}

    int main();

    // ---- callbacks
    static void on_msg(int tag, const RT_Message* m, const RT_Record* r, void* closure);
    static void on_bulk_msg(int tag, const RT_Message* m, const RT_Record* r, void* closure);
    static void on_ctrl(bool connected, const RT_Message* m, void* closure);

private:
    void setup_server();
    void updater();
    void watchdog();
    void log_reader();
    void scan_log();

    void note(const std::string& what);
    void violation(const char* kind, const std::string& detail, const Client* c = nullptr);
    void remember(Client& c, const std::string& what);
    std::string describe(const Client& c) const;
    std::string trail();
    void count_action(const std::string& a) { ++actions[a]; }

    void message(Client& c, int tag, const RT_Message* m);
    void control(bool connected, const RT_Message* m);

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    std::vector<Client*> live() const;

    Client* request(int service, int key, const char* where);
    Client* request_bulk(int service, const char* where);
    Client* request_random(const char* where);
    Client* request_second(const char* where);
    void cancel(Client* c, const char* where);
    void cancel_random(const char* where);
    void client_action(const char* where);

    void service_down(int s);
    void service_up(int s);
    void drop_session();
    void two_drops();
    void server_reconnect(int delay);
    void terminate();
    void toggle_unknown_cancels();
    void server_action(const char* where);
    void random_action();
    void pause_dispatch();
    void service_client_action(int s, const char* where);
    void off_then_drop();

    void step(int wait_ms);
    void connect_if_closed();
    bool settled(std::string* why);
    void quiet_period(const char* why);
    void report();

    Options opt;
    std::mt19937_64 rng;
    Clock::time_point t0;
    vorn_sim::SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    std::deque<std::unique_ptr<Client>> clients; // kept: a late callback's closure stays valid
    std::deque<std::unique_ptr<Bulk>> bulks;     // the same
    int next_client_id = 1;
    std::atomic<bool> on[2] = {{true}, {true}};
    long offs[2] = {0, 0}; // times each service went off
    bool answer_unknown = true;
    Clock::time_point off_since[2];
    std::atomic<bool> stop{false};
    std::mutex stop_mutex; // with stop_cv: the end of the run wakes the watchdog at once
    std::condition_variable stop_cv;
    std::atomic<long> progress_ms{0};
    std::atomic<const char*> phase{"start"};
    bool is_closed(); // after disconnect(true), an unanswered TERMINATE or a failed connect
    Clock::time_point next_connect;
    int terminate_answer = 0; // how the control callback answers the next TERMINATE
    bool in_quiet = false;
    int quiet_count = 0;

    std::map<std::string, long> actions;
    std::mutex counts_mutex; // checks and log lines: the log reader and watchdog count too
    std::map<std::string, long> checks;
    std::map<std::string, long> log_lines;
    std::mutex trail_mutex;
    std::deque<std::string> recent;
    std::mutex out_mutex;

    // the library's log, read as it grows
    size_t log_offset = 0;
    std::string log_partial;
};

std::vector<Client*> Run::live() const {
    std::vector<Client*> out;
    for (const auto& c : clients)
        if (!c->cancelled && !c->dead) out.push_back(c.get());
    return out;
}

void Run::note(const std::string& what) {
    std::lock_guard<std::mutex> lock(trail_mutex);
    recent.push_back(std::to_string(ms_since(t0)) + "ms " + what);
    if (recent.size() > 14) recent.pop_front();
}

std::string Run::trail() {
    std::lock_guard<std::mutex> lock(trail_mutex);
    std::string out;
    for (const std::string& s : recent) out += "    | " + s + "\n";
    return out;
}

void Run::remember(Client& c, const std::string& what) {
    c.history.push_back(std::to_string(ms_since(t0)) + "ms " + what);
    if (c.history.size() > 10) c.history.pop_front();
}

std::string Run::describe(const Client& c) const {
    std::ostringstream os;
    os << "client #" << c.id << " tag " << c.tag << " " << kServices[c.service] << "/"
       << (c.is_master ? "bulk master" : kKeys[c.service][c.key]);
    if (c.master) os << " (bulk, master tag " << c.master->tag << ")";
    os << (c.cancelled ? " cancelled" : "") << (c.dead ? " dead" : "") << "\n";
    for (const std::string& h : c.history) os << "    : " << h << "\n";
    return os.str();
}

void Run::violation(const char* kind, const std::string& detail, const Client* c) {
    long n;
    {
        std::lock_guard<std::mutex> lock(counts_mutex);
        n = ++checks[kind];
    }
    if (n > kPrintFirst) return;
    const std::string context =
        (c ? describe(*c) : std::string()) + "  recent actions:\n" + trail();
    std::lock_guard<std::mutex> lock(out_mutex);
    std::printf("VIOLATION %s #%ld at %ldms: %s\n  %s", kind, n, ms_since(t0), detail.c_str(),
                context.c_str());
    std::fflush(stdout);
}

// ---------------------------------------------------------------- callbacks

void Run::on_msg(int tag, const RT_Message* m, const RT_Record*, void* closure) {
    g_run->message(*static_cast<Client*>(closure), tag, m);
}

void Run::on_bulk_msg(int tag, const RT_Message* m, const RT_Record*, void* closure) {
    const Bulk& b = *static_cast<Bulk*>(closure);
    const auto it = b.by_tag.find(tag);
    if (it == b.by_tag.end()) {
        g_run->violation("wrong_tag", "bulk callback for tag " + std::to_string(tag) +
                                          ", none of its request's members");
        return;
    }
    g_run->message(*it->second, tag, m);
}

void Run::on_ctrl(bool connected, const RT_Message* m, void*) {
    g_run->control(connected, m);
}

void Run::message(Client& c, int tag, const RT_Message* m) {
    const ZBV::RT_Field f = m->get(ZBV::FIDS::SEQUENCE);
    const long seq = f ? static_cast<long>(f.to_int64()) : -1;
    const bool stale = m->is_stale();
    const bool image = m->is_response() && !stale;
    std::ostringstream what;
    what << (stale   ? (m->is_response() ? "stale image" : "stale")
             : image ? "image"
                     : "update")
         << " seq " << seq << (m->is_closed() ? " closed" : "") << (m->is_error() ? " error" : "")
         << " tag " << tag;
    if (stale) {
        const char* reason = m->get_stale_reason();
        what << " (" << (reason ? reason : "") << ")";
    }
    remember(c, what.str());
    if (c.cancelled) violation("callback_after_cancel", what.str(), &c);
    if (tag != c.tag) violation("wrong_tag", what.str(), &c);
    if (m->is_error() || (m->is_closed() && !stale)) {
        const bool no_service = m->is_error() && m->get_error() == ZBV::RT_E_NO_SERV;
        if (no_service && c.offs_at_request >= 0 && c.offs_at_request == offs[c.service]) {
            count_action("off_then_drop: refused, " + c.stretch);
            violation("unexpected_close",
                      what.str() +
                          " error -52 for a request made after a login that left its service "
                          "out (" +
                          c.stretch + "), the service not lost since",
                      &c);
        } else if (no_service) // a request that reached the server while its service was off
            count_action("closed by the server: no service");
        else
            violation("unexpected_close", what.str() + " error " + std::to_string(m->get_error()),
                      &c);
        c.dead = true;
        c.last = Client::CLOSED;
        // The consumer keeps a closed subscription (its record stays
        // readable) until the application cancels it.
        cancel(&c, "after its closing message");
        return;
    }
    if (stale) {
        c.stale_since_image = true;
        c.last = Client::STALE;
    } else if (image) {
        if (c.had_image && !c.stale_since_image)
            violation("second_image", what.str() + ", no stale mark since the last image", &c);
        c.had_image = true;
        c.stale_since_image = false;
        c.seq = seq;
        c.last = Client::IMAGE;
    } else {
        if (!c.had_image) {
            violation("update_before_image", what.str(), &c);
        } else {
            if (c.last == Client::STALE) violation("update_while_stale", what.str(), &c);
            if (seq >= 0 && c.seq >= 0 && seq != c.seq + 1)
                violation(seq > c.seq + 1 ? "sequence_gap" : "sequence_repeat",
                          what.str() + ", expected " + std::to_string(c.seq + 1), &c);
        }
        if (seq >= 0) c.seq = seq;
        c.last = Client::UPDATE;
    }
    // Now and then the application acts from inside the callback.
    if (!in_quiet && chance(0.01)) {
        if (chance(0.3) && !c.cancelled && !c.dead)
            cancel(&c, "in message callback (itself)");
        else
            client_action("in message callback");
    }
}

void Run::control(bool connected, const RT_Message* m) {
    const std::string key = m->get_key() ? m->get_key() : "";
    const int error = static_cast<int>(m->get_error());
    note("control " + key + " error " + std::to_string(error) +
         (connected ? " connected" : " not connected"));
    ++actions["event " + key];
    if (key == "TERMINATE") {
        // 0: unanswered (the library disconnects), 1: disconnect(true) here,
        // 2: disconnect(true) and a synchronous connect here.
        if (terminate_answer >= 1) {
            consumer->disconnect(true);
            if (terminate_answer == 2) {
                const ZBV::rt_errno rc = consumer->connect(false, kVersion, kPlatform);
                note("connect in TERMINATE callback rc " + std::to_string(rc));
            }
        }
        return;
    }
    if (!in_quiet && chance(0.2)) client_action("in control callback");
}

// ---------------------------------------------------------------- client actions

Client* Run::request(int service, int key, const char* where) {
    std::unique_ptr<Client> owned(new Client);
    Client* c = owned.get();
    c->id = next_client_id++;
    c->service = service;
    c->key = key;
    clients.push_back(std::move(owned));
    int tag = 0;
    // The tag is known before any callback: callbacks run in dispatch. A
    // request without a session or service is held: its tag is valid.
    const ZBV::rt_errno rc = consumer->request(RT_Request(kServices[service], kKeys[service][key]),
                                               &Run::on_msg, c, &tag);
    c->tag = tag;
    std::string what = std::string("request ") + where + " rc " + std::to_string(rc);
    remember(*c, what);
    note("client #" + std::to_string(c->id) + " tag " + std::to_string(tag) + " " +
         kServices[service] + "/" + kKeys[service][key] + " " + what);
    if (rc != ZBV::RT_NO_ERROR) count_action("request held rc " + std::to_string(rc));
    if (tag == 0) {
        count_action("request refused rc " + std::to_string(rc));
        c->dead = true;
        c->cancelled = true; // never live: a callback for it is one after no request
        return nullptr;
    }
    return c;
}

// Two or three keys of one service in one request: a master tag and one
// member per key.
Client* Run::request_bulk(int service, const char* where) {
    count_action("bulk request");
    std::vector<int> keys = {0, 1, 2};
    std::shuffle(keys.begin(), keys.end(), rng);
    keys.resize(static_cast<size_t>(2 + pick(2)));
    std::string list;
    for (int k : keys) list += (list.empty() ? "" : ",") + std::string(kKeys[service][k]);
    bulks.push_back(std::unique_ptr<Bulk>(new Bulk));
    Bulk* b = bulks.back().get();
    std::vector<int> tags;
    const ZBV::rt_errno rc =
        consumer->request(RT_Request(kServices[service], list.c_str()), &Run::on_bulk_msg, b, tags);
    const std::string what = std::string("bulk request ") + where + " rc " + std::to_string(rc);
    if (rc != ZBV::RT_NO_ERROR) count_action("bulk request held rc " + std::to_string(rc));
    if (tags.size() != keys.size() + 1) {
        count_action("bulk request refused rc " + std::to_string(rc));
        note(std::string(kServices[service]) + "/" + list + " " + what + ", " +
             std::to_string(tags.size()) + " tags");
        return nullptr;
    }
    std::unique_ptr<Client> owned(new Client);
    Client* master = owned.get();
    master->id = next_client_id++;
    master->tag = tags[0];
    master->service = service;
    master->is_master = true;
    clients.push_back(std::move(owned));
    std::string members;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::unique_ptr<Client> m(new Client);
        m->id = next_client_id++;
        m->tag = tags[i + 1];
        m->service = service;
        m->key = keys[i];
        m->master = master;
        master->members.push_back(m.get());
        b->by_tag[m->tag] = m.get();
        remember(*m, what);
        members += " #" + std::to_string(m->id) + "=" + std::to_string(m->tag);
        clients.push_back(std::move(m));
    }
    remember(*master, what);
    note("bulk master #" + std::to_string(master->id) + " tag " + std::to_string(master->tag) +
         " " + kServices[service] + "/" + list + " " + what + ", members" + members);
    return master;
}

Client* Run::request_random(const char* where) {
    count_action("request");
    return request(pick(2), pick(3), where);
}

Client* Run::request_second(const char* where) {
    std::vector<Client*> l = live();
    l.erase(std::remove_if(l.begin(), l.end(), [](const Client* c) { return c->is_master; }),
            l.end());
    if (l.empty()) return request_random(where);
    count_action("request second client");
    const Client* first = l[static_cast<size_t>(pick(static_cast<int>(l.size())))];
    return request(first->service, first->key, where);
}

void Run::cancel(Client* c, const char* where) {
    count_action(c->is_master ? "cancel of a bulk master"
                 : c->dead    ? "cancel after a close"
                              : "cancel");
    const ZBV::rt_errno rc = consumer->cancel(c->tag, nullptr);
    c->cancelled = true;
    const std::string what = std::string("cancel ") + where + " rc " + std::to_string(rc);
    remember(*c, what);
    note("client #" + std::to_string(c->id) + " tag " + std::to_string(c->tag) + " " + what);
    if (rc != ZBV::RT_NO_ERROR) count_action("cancel refused rc " + std::to_string(rc));
    // A master's cancel ends its members; a last member's cancel ends its master.
    if (c->is_master) {
        for (Client* m : c->members)
            if (!m->cancelled) {
                m->cancelled = true;
                remember(*m, "cancelled with its master");
            }
    } else if (c->master && !c->master->cancelled &&
               std::all_of(c->master->members.begin(), c->master->members.end(),
                           [](const Client* m) { return m->cancelled; })) {
        c->master->cancelled = true;
        remember(*c->master, "cancelled with its last member");
    }
}

void Run::cancel_random(const char* where) {
    const std::vector<Client*> l = live();
    if (l.empty()) return;
    cancel(l[static_cast<size_t>(pick(static_cast<int>(l.size())))], where);
}

void Run::client_action(const char* where) {
    const size_t n = live().size();
    int r = pick(10);
    if (n >= kMaxClients && r < 6) r = 9;
    if (n <= kMinClients && r >= 6) r = 0;
    if (r < 3)
        request_random(where);
    else if (r < 6)
        request_second(where);
    else
        cancel_random(where);
}

// ---------------------------------------------------------------- server actions

void Run::service_down(int s) {
    if (!on[s]) return;
    count_action("service off");
    note(std::string("service off ") + kServices[s]);
    on[s] = false;
    ++offs[s];
    off_since[s] = Clock::now();
    server.service_off(kServices[s]);
}

void Run::service_up(int s) {
    if (on[s]) return;
    count_action("service on");
    note(std::string("service on ") + kServices[s]);
    server.service_on(kServices[s]);
    on[s] = true;
}

void Run::toggle_unknown_cancels() {
    if (opt.unknown_cancels != UnknownCancels::TOGGLE) {
        count_action("unknown cancels kept as pinned");
        return;
    }
    answer_unknown = !answer_unknown;
    count_action(std::string("unknown cancels ") + (answer_unknown ? "answered" : "unanswered"));
    note(std::string("unknown cancels ") + (answer_unknown ? "answered" : "unanswered"));
    server.answer_unknown_cancels(answer_unknown);
}

void Run::drop_session() {
    count_action("session drop");
    note("session drop");
    if (chance(0.5))
        server.close_sessions();
    else
        server.reset_sessions();
}

// The second drop hits the session the library logged in by itself, before
// the application dispatched anything of the first loss.
void Run::two_drops() {
    count_action("two drops before dispatch");
    const int logins = server.logins();
    note("two drops: first");
    server.close_sessions();
    if (!vorn_sim::SimServer::wait_for([&] { return server.logins() > logins; }, 3000)) {
        count_action("two drops: no login in between");
        note("two drops: no login within 3 s");
    }
    note("two drops: second");
    server.reset_sessions();
}

void Run::server_reconnect(int delay) {
    count_action("RECONNECT delay " + std::to_string(delay));
    note("RECONNECT delay " + std::to_string(delay));
    server.send_control("RECONNECT", static_cast<int16_t>(delay));
}

void Run::terminate() {
    terminate_answer = pick(3);
    count_action("TERMINATE answer " + std::to_string(terminate_answer));
    note("TERMINATE, answer " + std::to_string(terminate_answer));
    server.send_event("TERMINATE", {});
}

void Run::server_action(const char* where) {
    const int r = pick(17);
    note(std::string("server action ") + where);
    if (r < 3) {
        drop_session();
    } else if (r < 5) {
        server_reconnect(0);
    } else if (r < 7) {
        server_reconnect(1);
    } else if (r < 8) {
        two_drops();
    } else if (r < 12) {
        const int s = pick(2);
        if (on[s])
            service_down(s);
        else
            service_up(s);
    } else if (r < 13) {
        terminate();
    } else if (r < 14) {
        toggle_unknown_cancels();
    } else {
        const int s = pick(2);
        if (!on[s]) service_up(s);
    }
}

void Run::pause_dispatch() {
    const long ms = pick(2001);
    count_action("dispatch pause");
    note("dispatch pause " + std::to_string(ms) + "ms");
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    // The pause is the action; requests, cancels and now and then a server
    // action happen inside it.
    while (Clock::now() < until) {
        progress_ms = ms_since(t0);
        const auto slice = std::chrono::milliseconds(20 + pick(180));
        std::this_thread::sleep_for(std::min<Clock::duration>(slice, until - Clock::now()));
        if (chance(0.4)) client_action("in dispatch pause");
        if (chance(0.05)) server_action("in dispatch pause");
    }
}

// A request, a second client, a bulk request or a cancel, all of service s.
void Run::service_client_action(int s, const char* where) {
    std::vector<Client*> mine, plain;
    for (Client* c : live())
        if (c->service == s) {
            mine.push_back(c);
            if (!c->is_master) plain.push_back(c);
        }
    const int r = pick(20);
    if (r < 12 && (r < 7 || plain.empty())) {
        count_action("request");
        request(s, pick(3), where);
    } else if (r < 12) {
        count_action("request second client");
        const Client* first = plain[static_cast<size_t>(pick(static_cast<int>(plain.size())))];
        request(s, first->key, where);
    } else if (r < 16 || mine.empty()) {
        request_bulk(s, where);
    } else {
        cancel(mine[static_cast<size_t>(pick(static_cast<int>(mine.size())))], where);
    }
}

// Inside a dispatch pause, a service goes off and then a server RECONNECT 0
// drops the session; the new login leaves the service out. The application,
// having dispatched neither, then acts on that service, and the service may
// come back before the dispatch resumes, or only later (the loop's 5 s rule
// or a quiet period). The other service may go off and on around it too.
void Run::off_then_drop() {
    if (is_closed()) {
        count_action("off_then_drop skipped: consumer closed");
        return;
    }
    // The points of the stretch where a service may go off or come back.
    enum { BEFORE_OFF, BEFORE_DROP, AFTER_LOGIN, AFTER_REQUESTS, LATER };
    static const char* const kPoint[] = {"before the off", "before the drop", "after the login",
                                         "after the requests", "later"};
    int s = pick(2);
    if (!on[s]) s = 1 - s;
    if (!on[s]) service_up(s); // both off: one comes back first, undispatched as well
    const int o = 1 - s;
    const int v = pick(10);
    const bool flap = v >= 7;
    const int on_at = v < 3   ? AFTER_REQUESTS
                      : v < 5 ? AFTER_LOGIN
                      : v < 7 ? LATER
                              : AFTER_LOGIN + pick(3);
    const int other_off = flap ? pick(3) : -1;
    const int other_on = flap ? other_off + pick(LATER - other_off + 1) : -1;
    const int n = chance(0.1) ? 0 : 1 + pick(4);
    const char* what = on_at == AFTER_REQUESTS ? "request before on"
                       : on_at == AFTER_LOGIN  ? "request after on"
                                               : "no on";
    count_action("off_then_drop");
    count_action(std::string("off_then_drop: ") + what);
    if (flap)
        count_action(std::string("off_then_drop: other service flapping, off ") +
                     kPoint[other_off] + ", on " + kPoint[other_on]);
    if (n == 0) count_action("off_then_drop: no requests");
    note(std::string("off_then_drop ") + kServices[s] + ": " + what + ", " + std::to_string(n) +
         " actions" + (flap ? ", other service flapping" : ""));

    const auto at = [&](int point) {
        if (other_off == point) service_down(o);
        if (other_on == point) service_up(o);
        if (on_at == point) service_up(s);
    };
    const int logins = server.logins();
    at(BEFORE_OFF);
    service_down(s);
    at(BEFORE_DROP);
    note("off_then_drop: RECONNECT delay 0");
    server.send_control("RECONNECT", 0);
    progress_ms = ms_since(t0);
    const bool login =
        vorn_sim::SimServer::wait_for([&] { return server.logins() > logins; }, 10000);
    if (!login) {
        count_action("off_then_drop: no new login within 10 s");
        note("off_then_drop: no new login within 10 s");
    }
    progress_ms = ms_since(t0);
    // The actions come at once or a little after the login, so that the
    // library has read its reply or not yet.
    if (chance(0.5)) std::this_thread::sleep_for(std::chrono::milliseconds(pick(200)));
    at(AFTER_LOGIN);
    const int first_id = next_client_id;
    for (int i = 0; i < n; ++i) service_client_action(s, "in an off-then-drop stretch");
    if (login)
        for (auto it = clients.rbegin(); it != clients.rend() && (*it)->id >= first_id; ++it) {
            (*it)->offs_at_request = offs[s];
            (*it)->stretch = std::string(what) + (flap ? ", other service flapping" : "");
        }
    at(AFTER_REQUESTS);
}

void Run::random_action() {
    const int r = pick(105);
    if (r < 50) {
        client_action("from the loop");
    } else if (r < 85) {
        server_action("from the loop");
    } else if (r < 100) {
        pause_dispatch();
    } else {
        off_then_drop();
    }
}

// ---------------------------------------------------------------- the loop

bool Run::is_closed() {
    consumer->lock();
    const bool opened = ZBV::RT_ConsumerImpl::of(*consumer)->get_is_opened();
    consumer->unlock();
    return !opened;
}

// The application connects a closed consumer; never an open one, which a
// connect would strip of every subscription.
void Run::connect_if_closed() {
    if (Clock::now() < next_connect || !is_closed()) return;
    const bool async = chance(0.3);
    const ZBV::rt_errno rc = consumer->connect(async, kVersion, kPlatform);
    note(std::string("connect ") + (async ? "async" : "sync") + " rc " + std::to_string(rc));
    count_action(std::string("connect after close ") + (async ? "async" : "sync"));
    if (rc != ZBV::RT_NO_ERROR) {
        count_action("connect failed");
        next_connect = Clock::now() + std::chrono::milliseconds(100);
    }
}

void Run::step(int wait_ms) {
    progress_ms = ms_since(t0);
    consumer->dispatch(wait_ms);
    connect_if_closed();
}

bool Run::settled(std::string* why) {
    if (is_closed() || !consumer->is_connected()) {
        *why = "not connected";
        return false;
    }
    std::set<std::pair<int, int>> needed;
    size_t n = 0;
    for (Client* c : live()) {
        ++n;
        if (c->is_master) continue;
        needed.insert(std::make_pair(c->service, c->key));
        if (c->last != Client::IMAGE && c->last != Client::UPDATE) {
            *why = "client #" + std::to_string(c->id) + " not fresh";
            return false;
        }
    }
    unsigned srv = 0;
    const unsigned clnt = consumer->num_tags(&srv);
    if (clnt != n || srv != needed.size()) {
        *why = "counts";
        return false;
    }
    return true;
}

void Run::quiet_period(const char* why) {
    phase = "quiet period";
    in_quiet = true;
    ++quiet_count;
    note(std::string("quiet period ") + why);
    // Every service back on before the checks, by the server's own state: a
    // stretch may leave one off, and a client of an off service stays stale.
    for (int s = 0; s < 2; ++s) {
        if (!server.service_is_on(kServices[s])) on[s] = false;
        service_up(s);
    }
    const auto began = Clock::now();
    const auto deadline = began + std::chrono::milliseconds(opt.settle_ms);
    std::string not_yet;
    bool done = settled(&not_yet);
    while (!done && Clock::now() < deadline) {
        step(20);
        done = settled(&not_yet);
    }
    // A little more dispatching: what is still on its way shows.
    const auto extra = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < extra) step(20);
    const long took = ms_since(began);

    if (is_closed() || !consumer->is_connected())
        violation("quiet_not_connected", "no session after " + std::to_string(took) + "ms");
    std::set<std::pair<int, int>> needed;
    const std::vector<Client*> l = live();
    for (Client* c : l) {
        if (c->is_master) continue;
        needed.insert(std::make_pair(c->service, c->key));
        if (c->last != Client::IMAGE && c->last != Client::UPDATE)
            violation("quiet_not_fresh", "after " + std::to_string(took) + "ms", c);
    }
    unsigned srv = 0;
    const unsigned clnt = consumer->num_tags(&srv);
    const size_t subs = ZBV::RT_ConsumerProbe::server_sub_count(*consumer);
    const size_t closing = ZBV::RT_ConsumerProbe::closing_count(*consumer);
    std::ostringstream counts;
    counts << "live clients " << l.size() << ", consumer's clients " << clnt << "; streams needed "
           << needed.size() << ", counted " << srv << " (open " << subs << ", waiting for a close "
           << closing << "; unknown cancels answered: " << (answer_unknown ? "yes" : "no") << ")";
    if (clnt != l.size()) {
        // The consumer's clients that the application does not hold live, and
        // the other way round, with what each saw.
        std::map<int, const Client*> by_tag;
        std::set<int> masters;
        for (const auto& c : clients) {
            if (c->tag != 0) by_tag[c->tag] = c.get();
            if (c->is_master) masters.insert(c->tag);
        }
        // The consumer's walk of its tags stops at a bulk master: go on after it.
        std::set<int> held;
        for (int t = 0;;) {
            const int next = consumer->get_next_tag(t, nullptr);
            if (next != 0) {
                held.insert(next);
                t = next;
                continue;
            }
            const auto m = masters.upper_bound(t);
            if (m == masters.end()) break;
            t = *m;
        }
        std::ostringstream diff;
        diff << counts.str() << "\n";
        int shown = 0;
        for (int t : held) {
            const auto it = by_tag.find(t);
            if (it != by_tag.end() && !it->second->cancelled && !it->second->dead) continue;
            if (++shown > 3) break;
            diff << "  kept by the consumer: tag " << t << " "
                 << (it == by_tag.end() ? std::string("unknown\n") : describe(*it->second));
        }
        for (Client* c : l)
            if (!c->is_master && !held.count(c->tag) && ++shown <= 6)
                diff << "  not kept: " << describe(*c);
        violation("quiet_client_count", diff.str());
    }
    if (srv != needed.size()) {
        std::ostringstream watchers;
        watchers << counts.str() << "; server watchers:";
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 3; ++k)
                watchers << " " << kKeys[s][k] << "=" << server.watchers(kServices[s], kKeys[s][k]);
        violation("quiet_stream_count", watchers.str());
    }
    {
        std::lock_guard<std::mutex> lock(out_mutex);
        std::printf("quiet #%d at %lds (%s): settled %s in %ldms; %s\n", quiet_count,
                    ms_since(t0) / 1000, why, done ? "yes" : ("no: " + not_yet).c_str(), took,
                    counts.str().c_str());
        std::fflush(stdout);
    }
    in_quiet = false;
    phase = "random actions";
}

// ---------------------------------------------------------------- threads

void Run::setup_server() {
    server.add_user("joe", "7", "secret");
    for (int s = 0; s < 2; ++s) {
        server.add_service(kServices[s]);
        for (int k = 0; k < 3; ++k) server.add_instrument(kServices[s], kKeys[s][k], {{22, "1"}});
    }
    server.set_default_service(kServices[0]);
    answer_unknown = opt.unknown_cancels != UnknownCancels::UNANSWERED;
    server.answer_unknown_cancels(answer_unknown);
    server.start();
}

// About 60 updates a second over the instruments of the services that are on.
void Run::updater() {
    auto next = Clock::now();
    long value = 0;
    while (!stop) {
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        int s, k;
        {
            static thread_local std::mt19937 local(static_cast<unsigned>(opt.seed) + 1);
            s = static_cast<int>(local() % 2);
            k = static_cast<int>(local() % 3);
        }
        // An off service's streams are ended by the server; its sequence goes on.
        server.send_update(kServices[s], kKeys[s][k], {{22, std::to_string(++value)}});
    }
}

void Run::watchdog() {
    for (;;) {
        {
            // Checks twice a second until the run ends.
            std::unique_lock<std::mutex> lock(stop_mutex);
            if (stop_cv.wait_for(lock, std::chrono::milliseconds(500),
                                 [this] { return stop.load(); }))
                return;
        }
        scan_log();
        if (ms_since(t0) - progress_ms.load() > opt.hang_s * 1000) {
            violation("hang", std::string("no progress for ") + std::to_string(opt.hang_s) +
                                  " s, phase " + phase.load());
            report();
            std::fflush(stdout);
            _exit(1);
        }
    }
}

// The library's log lines with "NOT_POSSIBLE", counted by their text (up to
// the message they show).
void Run::scan_log() {
    static std::mutex scan_mutex;
    std::lock_guard<std::mutex> lock(scan_mutex);
    FILE* f = std::fopen(opt.log_path.c_str(), "rb");
    if (!f) return;
    std::fseek(f, static_cast<long>(log_offset), SEEK_SET);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        log_offset += n;
        log_partial.append(buf, n);
    }
    std::fclose(f);
    size_t start = 0;
    for (;;) {
        const size_t nl = log_partial.find('\n', start);
        if (nl == std::string::npos) break;
        const std::string line = log_partial.substr(start, nl - start);
        start = nl + 1;
        const size_t at = line.find("NOT_POSSIBLE");
        if (at == std::string::npos) continue;
        size_t end = line.find(" M:", at);
        if (end == std::string::npos) end = line.size();
        const std::string text = line.substr(at, end - at);
        long count;
        {
            std::lock_guard<std::mutex> c(counts_mutex);
            count = ++log_lines[text];
        }
        if (count <= kPrintFirst) {
            const std::string context = trail();
            std::lock_guard<std::mutex> out(out_mutex);
            std::printf("LOG \"%s\" #%ld near %ldms: %.400s\n  recent actions:\n%s", text.c_str(),
                        count, ms_since(t0), line.c_str(), context.c_str());
            std::fflush(stdout);
        }
    }
    log_partial.erase(0, start);
}

void Run::report() {
    std::lock_guard<std::mutex> lock(counts_mutex);
    std::lock_guard<std::mutex> out(out_mutex);
    std::printf(
        "---- counts (seed %lu, %ld s asked, %ld s run, %d quiet periods, unknown cancels "
        "%s)\n",
        opt.seed, opt.seconds, ms_since(t0) / 1000, quiet_count, mode_name(opt.unknown_cancels));
    for (const auto& a : actions) std::printf("action %s: %ld\n", a.first.c_str(), a.second);
    long bad = 0;
    for (const char* k : kChecks) {
        const auto it = checks.find(k);
        const long n = it == checks.end() ? 0 : it->second;
        bad += n;
        std::printf("check %s: %ld\n", k, n);
    }
    if (log_lines.empty()) std::printf("log NOT_POSSIBLE: 0\n");
    for (const auto& l : log_lines) {
        bad += l.second;
        std::printf("log %s: %ld\n", l.first.c_str(), l.second);
    }
    std::printf("result: %s\n", bad ? "FAIL" : "PASS");
    std::fflush(stdout);
}

int Run::main() {
    std::printf(
        "vorn_random_run --seconds %ld --seed %lu --quiet %ld --unknown-cancels %s "
        "(library log %s)\n",
        opt.seconds, opt.seed, opt.quiet_s, mode_name(opt.unknown_cancels), opt.log_path.c_str());
    std::fflush(stdout);
    // Every line written: the counts are of lines, not of the lines a site's
    // limit lets through.
    ZBV::LogSiteLimits limits;
    limits.lines = 1000000000u;
    ZBV::set_test_log_site_limits(limits);
    ZBV::Logger::set_max_size(static_cast<size_t>(1) << 40);
    if (ZBV::Logger::open(opt.log_path, false) != 0) {
        std::fprintf(stderr, "cannot open the log %s\n", opt.log_path.c_str());
        return 2;
    }
    ZBV::Logger::log_level(ZBV::VORN_LOG_INFO);
    ZBV::set_test_connection_timings(vorn_test::short_timings());

    setup_server();
    consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
    consumer->set_connection_info(vorn_test::target_of(server).c_str());
    consumer->set_connection_ctrl_cb(&Run::on_ctrl, this, nullptr);
    next_connect = Clock::now();
    std::thread updates([this] { updater(); });
    std::thread dog([this] { watchdog(); });

    phase = "random actions";
    connect_if_closed();
    for (int i = 0; i < 6; ++i) request_random("at start");
    const auto end = t0 + std::chrono::seconds(opt.seconds);
    auto next_quiet = Clock::now() + std::chrono::seconds(opt.quiet_s);
    while (Clock::now() < end) {
        step(pick(40));
        if (Clock::now() >= next_quiet) {
            quiet_period("periodic");
            next_quiet = Clock::now() + std::chrono::seconds(opt.quiet_s);
            continue;
        }
        // A service stays off for 5 s at most.
        for (int s = 0; s < 2; ++s)
            if (!on[s] && Clock::now() - off_since[s] > std::chrono::seconds(5)) service_up(s);
        if (chance(0.12)) random_action();
    }
    quiet_period("final");

    phase = "ending";
    consumer.reset();
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop = true;
    }
    stop_cv.notify_all();
    updates.join();
    dog.join();
    server.stop();
    ZBV::Logger::close();
    scan_log();
    report();
    long bad = 0;
    for (const auto& c : checks) bad += c.second;
    for (const auto& l : log_lines) bad += l.second;
    return bad ? 1 : 0;
}

bool parse(int argc, char** argv, Options* o) {
    bool seeded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--seconds")
            o->seconds = std::atol(v);
        else if (a == "--seed")
            o->seed = std::strtoul(v, nullptr, 10), seeded = true;
        else if (a == "--quiet")
            o->quiet_s = std::atol(v);
        else if (a == "--settle-ms")
            o->settle_ms = std::atol(v);
        else if (a == "--hang")
            o->hang_s = std::atol(v);
        else if (a == "--log")
            o->log_path = v;
        else if (a == "--unknown-cancels") {
            const std::string m = v;
            if (m == "answered")
                o->unknown_cancels = UnknownCancels::ANSWERED;
            else if (m == "unanswered")
                o->unknown_cancels = UnknownCancels::UNANSWERED;
            else if (m == "toggle")
                o->unknown_cancels = UnknownCancels::TOGGLE;
            else
                return false;
        } else
            return false;
    }
    if (!seeded)
        o->seed = static_cast<unsigned long>(Clock::now().time_since_epoch().count() % 1000000);
    if (o->log_path.empty())
        o->log_path = "/tmp/vorn_random_run." + std::to_string(::getpid()) + ".log";
    return o->seconds > 0 && o->quiet_s > 0;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, &opt)) {
        std::fprintf(
            stderr,
            "usage: %s --seconds N --seed S [--quiet SECONDS] [--settle-ms MS] "
            "[--hang SECONDS] [--log FILE] [--unknown-cancels answered|unanswered|toggle]\n",
            argv[0]);
        return 2;
    }
    Run run(opt);
    g_run = &run;
    return run.main();
}
