// Every short sequence of the server's events and the application's calls,
// each run against the simulated server while the application does not
// dispatch unless a step says so. Whatever the order, every client sees at
// most one image per stale mark and one stale mark per image (no second mark
// before the image that answers the first: a step never loses a re-request
// on its way, the server answers each before the next step), nothing after
// its cancel, no error (every instrument exists and every service comes
// back), and updates in order;
// once every service is back and the consumer has settled, every live client
// is fresh and the library and the server count one stream per instrument.
// A request still pending when the library read a loss gets a stale mark
// before its image.
//
// A restart drops every session and lets no login in until a step needs a
// session; off and on while down choose what that login lists. The final
// return of every service is read before the application dispatches what the
// steps queued; a sequence that ends with a dispatch has its services return
// after it. A sequence that leaves requests kept also runs with two tails of
// server steps: the returns and the late answer, and then an update and a
// second loss.
//
// Each case enumerates the sequences that begin with one step, in one server
// mode (a cancel for a tag the server does not know answered or not):
//   VORN_SEQUENCE_DEPTH=5        longest sequence (default 3 in the rel
//                                program, 2 in the dbg one and under
//                                ThreadSanitizer; off and on while down,
//                                the tails, the final return and settle
//                                not counted)
//   VORN_SEQUENCE="off ZBV1 · reconnect · request ZBV1/N0 · on ZBV1"
//                                only that sequence (as a failure prints it)
//   VORN_SEQUENCE_SETTLE_MS=n    bound on the final settle (default 8000)
//   VORN_SEQUENCE_PART=k/n       every n-th sequence from the k-th, for runs
//                                side by side
// A case prints how many sequences it ran, of how many, and how many failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogSiteLimit.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::Delivery;
using vorn_test::MsgLog;

namespace {

const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";
const char* const kServices[2] = {"ZBV1", "ZBV2"};
const int kDefault = 1; // ZBV2: what a request naming no service goes to
const int kNewKeys = 24;
// Every sequence of three steps against the release objects; the debug
// objects (the same code with its checks) and ThreadSanitizer, where a run
// takes about ten times as long, take two.
int default_depth() {
#if defined(__SANITIZE_THREAD__)
    return 2;
#else
    return std::string(VORN_TEST_KIND) == "rel" ? 3 : 2;
#endif
}

enum class Op {
    Off,            // the server turns a service off
    On,             // ... and on again
    Reconnect,      // RECONNECT 0: a new login, which lists the services that are on
    Restart,        // every session dropped, the port kept; no login until a step needs one
    Request,        // a new client of ZBV1/N<k>, answered at once (or refused)
    RequestDefault, // the same through the default service (ZBV2)
    Unanswered,     // a new client of ZBV1/N<k> whose request the server keeps
    Late,           // the server answers the requests it kept
    Second,         // a second client of the live stream ZBV1/I1
    Bulk,           // one bulk request of two new keys on ZBV1
    CancelShared,   // the oldest client of a stream two clients share cancels
    CancelNewest,   // the newest client a step made cancels (a bulk: its master)
    Dispatch,       // the application dispatches everything queued
    Update,         // one update of every instrument the server streams (tails only)
};
struct Step {
    Op op;
    int svc = 0; // Off and On
};
using Sequence = std::vector<Step>;

const char* op_name(Op op) {
    switch (op) {
    case Op::Off:
        return "off";
    case Op::On:
        return "on";
    case Op::Reconnect:
        return "reconnect";
    case Op::Restart:
        return "restart";
    case Op::Request:
        return "request";
    case Op::RequestDefault:
        return "request-default";
    case Op::Unanswered:
        return "unanswered";
    case Op::Late:
        return "late";
    case Op::Second:
        return "second";
    case Op::Bulk:
        return "bulk";
    case Op::CancelShared:
        return "cancel-shared";
    case Op::CancelNewest:
        return "cancel-newest";
    case Op::Dispatch:
        return "dispatch";
    case Op::Update:
        return "update";
    }
    return "?";
}

// What the steps did, as far as the application and the server know it: the
// clients and their keys, which services are on, whether requests wait for
// a late answer. The enumeration uses it to choose the steps that change
// something, the run to find the tags a cancel names.
struct Model {
    struct Client {
        int svc = 0;
        std::string key; // empty: a bulk request's master
        bool stepped = false;
        bool live = true;
        int group = -1; // a bulk request's members and master
        int tag = 0;
        // Sent and not imaged, with no dispatch since that could have sent it again.
        bool pending = false;
        bool awaiting_late = false; // the server keeps its request
        bool owes_stale = false;    // pending when a loss was read
    };
    bool on[2] = {true, true};
    bool kept = false; // the server keeps requests of the current session
    bool down = false; // restarted: no session until a step needs one
    // Services toggled while down: only the set the next login lists matters.
    bool toggled_down[2] = {false, false};
    // At the last dispatch the library may have known the service off (or
    // had no session): a request for it may be held rather than sent.
    bool may_hold[2] = {false, false};
    int next_key = 0;
    int next_group = 0;
    std::vector<Client> clients;

    Model() {
        clients.push_back({0, "I0"});
        clients.push_back({0, "I0"});
        clients.push_back({0, "I1"});
        clients.push_back({1, "B0"});
    }

    // The oldest live client of the first stream two live clients share.
    int shared_victim() const {
        std::map<std::pair<int, std::string>, int> count;
        for (const Client& c : clients)
            if (c.live && !c.key.empty()) ++count[{c.svc, c.key}];
        for (size_t i = 0; i < clients.size(); ++i) {
            const Client& c = clients[i];
            if (c.live && !c.key.empty() && count[{c.svc, c.key}] >= 2) return static_cast<int>(i);
        }
        return -1;
    }
    // The newest live client a step made; a bulk request's master stands for it.
    int newest_victim() const {
        for (size_t i = clients.size(); i-- > 0;) {
            const Client& c = clients[i];
            if (!c.live || !c.stepped) continue;
            if (c.group < 0 || c.key.empty()) return static_cast<int>(i);
        }
        return -1;
    }
    // Off and on while down change only what the next login lists: each
    // service at most once per window, in the order of the services.
    bool free_step(Op op, int svc) const {
        return down && (op == Op::Off || op == Op::On) && !toggled_down[svc] &&
               !(svc == 0 && toggled_down[1]);
    }
    bool applicable(Op op, int svc) const {
        switch (op) {
        case Op::Off:
            return on[svc] && (!down || free_step(op, svc));
        case Op::On:
            return !on[svc] && (!down || free_step(op, svc));
        case Op::Restart:
            return !down;
        case Op::Late:
            return kept;
        case Op::CancelShared:
            return shared_victim() >= 0;
        case Op::CancelNewest:
            return newest_victim() >= 0;
        default:
            return true;
        }
    }
    // Whether the step needs a session: a step while down brings the server back first.
    static bool needs_session(Op op) {
        return op != Op::Off && op != Op::On && op != Op::Dispatch && op != Op::Restart;
    }
    // A loss read: a request still pending gets a stale mark before its image.
    void lose(int svc) { // svc -1: every service
        for (Client& c : clients) {
            if (c.live && c.pending && (svc < 0 || c.svc == svc)) c.owes_stale = true;
            if (svc < 0) c.awaiting_late = false; // the session kept it
        }
        if (svc < 0) kept = false;
    }
    // A request the server answers at once unless kept or its service is off.
    Client sent(int svc, bool unanswered) {
        Client c;
        c.svc = svc;
        c.stepped = true;
        c.pending = !may_hold[svc] && (unanswered || !on[svc]);
        c.awaiting_late = unanswered;
        return c;
    }
    std::string new_key() { return "N" + std::to_string(next_key++); }
    // Applies a step; its name with the keys it names.
    std::string apply(const Step& s) {
        std::ostringstream name;
        name << op_name(s.op);
        if (down && needs_session(s.op)) down = false;
        switch (s.op) {
        case Op::Off:
        case Op::On:
            if (down) toggled_down[s.svc] = true;
            on[s.svc] = s.op == Op::On;
            name << " " << kServices[s.svc];
            if (s.op == Op::Off && !down) lose(s.svc);
            break;
        case Op::Reconnect:
            lose(-1);
            break;
        case Op::Restart:
            lose(-1);
            down = true;
            toggled_down[0] = toggled_down[1] = false;
            break;
        case Op::Request:
        case Op::RequestDefault:
        case Op::Unanswered: {
            Client c = sent(s.op == Op::RequestDefault ? kDefault : 0, s.op == Op::Unanswered);
            c.key = new_key();
            clients.push_back(c);
            name << " " << (s.op == Op::RequestDefault ? "" : kServices[0]) << "/" << c.key;
            if (s.op == Op::Unanswered) kept = true;
            break;
        }
        case Op::Late:
            kept = false;
            for (Client& c : clients) {
                if (!c.awaiting_late) continue;
                c.awaiting_late = false;
                if (on[c.svc]) c.pending = false; // imaged; refused while off
            }
            break;
        case Op::Update:
            break;
        case Op::Second:
            clients.push_back({0, "I1", true});
            name << " " << kServices[0] << "/I1";
            break;
        case Op::Bulk: {
            const int group = next_group++;
            Client master{0, "", true, true, group};
            clients.push_back(master);
            name << " " << kServices[0] << "/";
            for (int i = 0; i < 2; ++i) {
                Client c = sent(0, false);
                c.key = new_key();
                c.group = group;
                clients.push_back(c);
                name << (i ? "," : "") << c.key;
            }
            break;
        }
        case Op::CancelShared:
        case Op::CancelNewest: {
            const int victim = s.op == Op::CancelShared ? shared_victim() : newest_victim();
            if (victim < 0) break;
            Client& v = clients[static_cast<size_t>(victim)];
            name << " " << (v.key.empty() ? "bulk" : std::string(kServices[v.svc]) + "/" + v.key);
            if (v.key.empty()) {
                for (Client& c : clients)
                    if (c.group == v.group) c.live = false;
            } else {
                v.live = false;
            }
            break;
        }
        case Op::Dispatch:
            // Whatever it re-requests may be imaged by the next step.
            for (Client& c : clients)
                if (!c.awaiting_late) c.pending = false;
            for (int svc = 0; svc < 2; ++svc) may_hold[svc] = down || !on[svc];
            break;
        }
        return name.str();
    }
    std::set<std::pair<int, std::string>> live_keys() const {
        std::set<std::pair<int, std::string>> keys;
        for (const Client& c : clients)
            if (c.live && !c.key.empty()) keys.insert({c.svc, c.key});
        return keys;
    }
};

const Op kOps[] = {
    Op::Off,        Op::On,   Op::Reconnect, Op::Restart, Op::Request,      Op::RequestDefault,
    Op::Unanswered, Op::Late, Op::Second,    Op::Bulk,    Op::CancelShared, Op::CancelNewest,
    Op::Dispatch};

const std::vector<Op> kParsed = [] {
    std::vector<Op> ops(std::begin(kOps), std::end(kOps));
    ops.push_back(Op::Update);
    return ops;
}();

std::vector<Step> all_steps() {
    std::vector<Step> steps;
    for (Op op : kOps) {
        if (op == Op::Off || op == Op::On) {
            steps.push_back({op, 0});
            steps.push_back({op, 1});
        } else {
            steps.push_back({op});
        }
    }
    return steps;
}

// The tails a sequence that leaves requests kept also runs with, beyond its
// depth: the services return and the server serves what it kept (so the
// answer comes after the return); and then it streams one update and loses
// ZBV1 again (so a late stream ends with updates behind it). room: the
// steps the depth leaves.
std::vector<Sequence> tails(const Model& m, int room) {
    if (!m.kept) return {};
    Sequence returns;
    for (int svc = 0; svc < 2; ++svc)
        if (!m.on[svc]) returns.push_back({Op::On, svc});
    returns.push_back({Op::Late});
    Sequence lost_again = returns;
    lost_again.push_back({Op::Update});
    lost_again.push_back({Op::Off, 0});
    // Steps of the alphabet alone: enumerated anyway when they fit.
    if (static_cast<int>(returns.size()) <= room) return {lost_again};
    return {returns, lost_again};
}

// Every sequence of up to depth steps that begins with first, leaving out
// steps that change nothing: an on while on, an off while off, a late answer
// with none kept, a cancel with no such client, a restart while down and a
// dispatch first. Off and on while down do not count in the depth: they
// only choose what the next login lists, so each service toggles at most
// once per window and in one order. Two dispatches in a row are kept: the
// second takes the answers to the first's re-requests.
void enumerate(const Step& first, int depth, const std::function<void(const Sequence&)>& visit) {
    const std::vector<Step> steps = all_steps();
    Sequence seq;
    std::function<void(const Model&, int)> extend = [&](const Model& m, int counted) {
        visit(seq);
        for (const Sequence& tail : tails(m, depth - counted)) {
            Sequence longer = seq;
            longer.insert(longer.end(), tail.begin(), tail.end());
            visit(longer);
        }
        if (counted >= depth) return;
        for (const Step& s : steps) {
            if (!m.applicable(s.op, s.svc)) continue;
            const bool free = m.free_step(s.op, s.svc);
            Model next = m;
            next.apply(s);
            seq.push_back(s);
            extend(next, counted + (free ? 0 : 1));
            seq.pop_back();
        }
    };
    Model m;
    if (!m.applicable(first.op, first.svc) || first.op == Op::Dispatch || depth < 1) return;
    m.apply(first);
    seq.push_back(first);
    extend(m, 1);
}

std::string describe(const Sequence& seq) {
    Model m;
    std::string line;
    for (const Step& s : seq) line += (line.empty() ? "" : " · ") + m.apply(s);
    return line.empty() ? "(no step)" : line;
}

// A line as describe() prints it; the keys are the model's own.
bool parse(const std::string& line, Sequence* seq) {
    seq->clear();
    std::string text = line;
    for (size_t at; (at = text.find("·")) != std::string::npos;) text.replace(at, 2, "|");
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '|')) {
        std::istringstream words(part);
        std::string word, arg;
        if (!(words >> word)) continue;
        words >> arg;
        bool found = false;
        for (Op op : kParsed) {
            if (found) break;
            if (word != op_name(op)) continue;
            Step s{op};
            if (op == Op::Off || op == Op::On) s.svc = arg == kServices[1] ? 1 : 0;
            seq->push_back(s);
            found = true;
        }
        if (!found) return false;
    }
    return true;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// A login's bound: a few of the short attempt budget (short_timings).
const int kLoginWaitMs = 30000;

// As SimServer::wait_for, polling finer: a run waits a few times per step.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000) {
    return SimServer::wait_for(pred, timeout_ms, std::chrono::microseconds(200));
}

std::unique_ptr<vorn_sim::SimTokenService> tokens;

// One sequence against a fresh server and consumer; what went wrong, if anything.
class SequenceRun {
public:
    explicit SequenceRun(bool answer_unknown_cancels) {
        server.add_user("joe", "7", "secret");
        // A token login: a Diffie-Hellman one spends most of a run checking the group.
        server.attach_token_service(tokens.get());
        for (const char* s : kServices) server.add_service(s);
        server.set_default_service(kServices[kDefault]);
        for (const auto& k : instruments())
            server.add_instrument(kServices[k.first], k.second, {{22, "1"}});
        server.answer_unknown_cancels(answer_unknown_cancels);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
    }
    ~SequenceRun() { consumer.reset(); }

    // The failures, one per line; empty when the promise held.
    std::string run(const Sequence& seq) {
        vorn_test::StderrCapture cap(VORN_LOG_WARN);
        if (!set_up()) return "set-up failed: " + problems.str() + cap.text();
        for (size_t i = 0; i < seq.size(); ++i) {
            if (!step(seq[i])) {
                problems << "step " << i + 1 << " (" << op_name(seq[i].op)
                         << ") did not finish: " << server.accepted() << " accepted, "
                         << server.logins() << " logins, " << server.sessions() << " sessions, "
                         << (server.listening() ? "listening, " : "not listening, ")
                         << consumer->message_queue_size() << " queued\n"
                         << cap.text();
                return problems.str();
            }
        }
        if (finish()) check(cap.text());
        return problems.str();
    }

private:
    unsigned server_streams() {
        unsigned n = 0;
        consumer->num_tags(&n);
        return n;
    }
    unsigned clients() { return consumer->num_tags(nullptr); }

    // The library has read everything the server sent, and the server
    // everything the library was asked to send: what the application queued
    // is in the socket, then two keep-alive round trips (the first after the
    // requests, the second after their answers).
    bool sync() {
        ConsumerConnection& conn = RT_ConsumerProbe::connection(*consumer);
        if (!wait_until([&] { return ConsumerConnectionProbe::output_idle(conn); })) return false;
        for (int round = 0; round < 2; ++round)
            if (!keep_alive_round_trip()) return false;
        return true;
    }
    // A keep-alive request answered. One sent on a session that is gone by
    // then is answered by none: it goes out again, on the session there is.
    bool keep_alive_round_trip() {
        const size_t before = server.count_control("KA_RESP");
        for (int tries = 0; tries < 10; ++tries) {
            server.send_control("KA_REQ");
            if (wait_until([&] { return server.count_control("KA_RESP") > before; }, 1000))
                return true;
        }
        return false;
    }
    // Handles everything queued: a dispatch with no wait returns once its batch is handled.
    bool drain() {
        return wait_until([&] {
            consumer->dispatch(0);
            return consumer->message_queue_size() == 0;
        });
    }
    // Dispatches until pred holds; false after timeout_ms.
    bool pump(const std::function<bool()>& pred, int timeout_ms = 10000) {
        return wait_until(
            [&] {
                if (pred()) return true;
                consumer->dispatch(0);
                return pred();
            },
            timeout_ms);
    }
    bool is_fresh(int tag) const {
        for (auto it = log.all.rbegin(); it != log.all.rend(); ++it)
            if (it->tag == tag) return !it->stale && !it->error && !it->closed;
        return false;
    }
    bool settled() {
        for (const Model::Client& c : model.clients)
            if (c.live && !c.key.empty() && !is_fresh(c.tag)) return false;
        const size_t keys = model.live_keys().size();
        return server_streams() == keys && server.open_watches() == keys;
    }

    static std::vector<std::pair<int, std::string>> instruments() {
        std::vector<std::pair<int, std::string>> all = {{0, "I0"}, {0, "I1"}, {1, "B0"}};
        for (int i = 0; i < kNewKeys; ++i)
            for (int svc = 0; svc < 2; ++svc) all.push_back({svc, "N" + std::to_string(i)});
        return all;
    }

    bool set_up() {
        if (consumer->set_connection_info(vorn_test::target_of(server).c_str()) != RT_NO_ERROR ||
            consumer->connect(false, kVersion, kPlatform) != RT_NO_ERROR) {
            problems << "no connection\n";
            return false;
        }
        for (Model::Client& c : model.clients)
            consumer->request(RT_Request(kServices[c.svc], c.key.c_str()), &MsgLog::cb, &log,
                              &c.tag);
        if (!pump([&] { return settled(); })) {
            problems << "the first streams did not settle\n";
            return false;
        }
        return sync() && drain();
    }

    // A request for a service the consumer knows is off is held: it has a tag all the same.
    static bool taken(rt_errno rc) {
        return rc == RT_NO_ERROR || rc == RT_E_NO_SERV || rc == RT_E_NO_CONN;
    }
    bool request(Model::Client& c, const RT_Request& req) {
        return taken(consumer->request(req, &MsgLog::cb, &log, &c.tag)) && c.tag != 0;
    }
    // Logins again after a restart; the library has read the login.
    bool come_back() {
        const int logins = server.logins();
        server.set_fault(vorn_sim::Fault::NONE);
        return wait_until([&] { return server.logins() > logins; }, kLoginWaitMs) && sync();
    }
    // Every session dropped, logins refused; the library has read the loss.
    bool restart() {
        const size_t queued = consumer->message_queue_size();
        server.set_fault(vorn_sim::Fault::REFUSE);
        server.restart();
        return wait_until(
            [&] { return server.sessions() == 0 && consumer->message_queue_size() > queued; });
    }
    bool step(const Step& s) {
        const size_t first_new = model.clients.size();
        const Model before = model;
        model.apply(s);
        if (before.down && !model.down && !come_back()) return false;
        switch (s.op) {
        case Op::Off:
            server.service_off(kServices[s.svc]);
            break;
        case Op::On:
            server.service_on(kServices[s.svc]);
            break;
        case Op::Restart:
            if (!restart()) return false;
            break;
        case Op::Update:
            // Every instrument, streamed or not: whatever the server streams moves on.
            for (const auto& k : instruments())
                server.send_update(kServices[k.first], k.second, {{22, "step"}});
            break;
        case Op::Reconnect: {
            const int logins = server.logins();
            server.send_control("RECONNECT", 0);
            if (!wait_until([&] { return server.logins() > logins; }, kLoginWaitMs)) return false;
            break;
        }
        case Op::Request:
        case Op::Second:
            if (!request(model.clients.back(),
                         RT_Request(kServices[0], model.clients.back().key.c_str())))
                return false;
            break;
        case Op::RequestDefault:
            if (!request(model.clients.back(), RT_Request("", model.clients.back().key.c_str())))
                return false;
            break;
        case Op::Unanswered:
            server.answer_requests(false);
            if (!request(model.clients.back(),
                         RT_Request(kServices[0], model.clients.back().key.c_str())))
                return false;
            if (!sync()) return false;
            server.answer_requests(true);
            break;
        case Op::Late:
            served_late += server.serve_unanswered();
            break;
        case Op::Bulk: {
            std::vector<int> tags;
            const std::string keys =
                model.clients[first_new + 1].key + "," + model.clients[first_new + 2].key;
            if (!taken(consumer->request(RT_Request(kServices[0], keys.c_str()), &MsgLog::cb, &log,
                                         tags)) ||
                tags.size() != 3)
                return false;
            for (size_t i = 0; i < 3; ++i) model.clients[first_new + i].tag = tags[i];
            break;
        }
        case Op::CancelShared:
        case Op::CancelNewest:
            for (size_t i = 0; i < model.clients.size(); ++i) {
                if (before.clients[i].live == model.clients[i].live) continue;
                const int tag = model.clients[i].tag;
                cancelled_at[tag] = log.all.size();
                // A bulk request's master cancels its members.
                if (before.clients[i].key.empty() || before.clients[i].group < 0)
                    if (consumer->cancel(tag, nullptr) != RT_NO_ERROR) return false;
            }
            break;
        case Op::Dispatch:
            if (!drain()) return false;
            break;
        }
        for (size_t i = 0; i < before.clients.size(); ++i)
            if (model.clients[i].owes_stale && !before.clients[i].owes_stale)
                owes_from[model.clients[i].tag] = log.all.size();
        // Down, nothing can be read: the library has read the loss already.
        return model.down || sync();
    }

    // Every service back before the application dispatches, then everything
    // dispatched and the consumer settled; then one update of every live
    // instrument.
    bool finish() {
        // A slow server answers at last what it kept.
        served_late += server.serve_unanswered();
        for (int svc = 0; svc < 2; ++svc)
            if (!model.on[svc]) server.service_on(kServices[svc]);
        if (model.down && !come_back()) return fail("no login after the restart");
        if (!sync() || !drain()) return fail("no sync or dispatch after the last return");
        const int settle_ms = env_int("VORN_SEQUENCE_SETTLE_MS", 8000);
        if (!pump([&] { return settled(); }, settle_ms)) {
            std::ostringstream os;
            os << "did not settle: " << server_streams() << " library streams, "
               << server.open_watches() << " server streams, " << model.live_keys().size()
               << " instruments; stale or never imaged:";
            for (const Model::Client& c : model.clients)
                if (c.live && !c.key.empty() && !is_fresh(c.tag)) os << " " << c.key;
            return fail(os.str());
        }
        updates_from = log.all.size();
        for (const auto& k : model.live_keys())
            server.send_update(kServices[k.first], k.second, {{22, "after"}});
        const bool updated = pump(
            [&] {
                for (const Model::Client& c : model.clients)
                    if (c.live && !c.key.empty() && updates_after(c.tag) == 0) return false;
                return true;
            },
            settle_ms);
        if (!updated) return fail("a live client missed the update");
        // Anything more (a second stream's update) comes now.
        if (!sync() || !drain()) return fail("no sync after the update");
        return true;
    }
    size_t updates_after(int tag) const {
        size_t n = 0;
        for (size_t i = updates_from; i < log.all.size(); ++i)
            n += log.all[i].tag == tag && !log.all[i].image && !log.all[i].stale;
        return n;
    }
    bool fail(const std::string& what) {
        problems << what << "\n";
        return false;
    }

    // What each client saw, and what is left at the end.
    void check(const std::string& log_text) {
        std::map<int, const Model::Client*> by_tag;
        for (const Model::Client& c : model.clients)
            if (!c.key.empty()) by_tag[c.tag] = &c;
        struct Seen {
            std::string marks; // I image, S stale, U update, E error or close
            long next_seq = -1;
            bool stale = false;
        };
        std::map<int, Seen> seen;
        for (size_t i = 0; i < log.all.size(); ++i) {
            const Delivery& d = log.all[i];
            auto client = by_tag.find(d.tag);
            if (client == by_tag.end()) {
                problems << "callback for tag " << d.tag << ", no client's\n";
                continue;
            }
            const std::string who = client->second->key + " (tag " + std::to_string(d.tag) + ")";
            Seen& s = seen[d.tag];
            auto cut = cancelled_at.find(d.tag);
            if (cut != cancelled_at.end() && i >= cut->second)
                problems << who << ": a callback after its cancel\n";
            if (d.error || d.closed) {
                s.marks += 'E';
                problems << who << ": an error or closing message\n";
            } else if (d.stale && !d.image) {
                if (s.stale) problems << who << ": a second stale mark with no image between\n";
                s.marks += 'S';
                s.stale = true;
                s.next_seq = -1;
            } else if (d.image) {
                if (!s.marks.empty() && !s.stale)
                    problems << who << ": a second image with no stale mark between\n";
                s.marks += 'I';
                s.stale = false;
                s.next_seq = d.seq + 1;
            } else {
                s.marks += 'U';
                if (s.marks.size() == 1 || s.stale || s.next_seq < 0)
                    problems << who << ": an update before an image\n";
                else if (d.seq != s.next_seq)
                    problems << who << ": update " << d.seq << ", expected " << s.next_seq << "\n";
                s.next_seq = d.seq + 1;
            }
        }
        // A request pending when a loss was read gets a stale mark before its
        // image; one it got already since its last image does.
        for (const auto& owed : owes_from) {
            bool stale = false;
            for (size_t i = 0; i < log.all.size(); ++i) {
                const Delivery& d = log.all[i];
                if (d.tag != owed.first) continue;
                if (d.stale && !d.image) stale = true;
                if (!d.image) continue;
                if (i < owed.second) {
                    stale = false;
                    continue;
                }
                if (!stale)
                    problems << "tag " << owed.first
                             << ": an image with no stale mark after a loss its request met\n";
                break;
            }
        }
        size_t live = 0;
        for (const Model::Client& c : model.clients) {
            if (!c.live) continue;
            ++live;
            if (c.key.empty()) continue;
            if (updates_after(c.tag) != 1)
                problems << c.key << " (tag " << c.tag << "): " << updates_after(c.tag)
                         << " updates of the last round\n";
        }
        const size_t keys = model.live_keys().size();
        if (clients() != live) problems << clients() << " clients, " << live << " live\n";
        if (server_streams() != keys || server.open_watches() != keys)
            problems << server_streams() << " library streams, " << server.open_watches()
                     << " server streams, " << keys << " instruments\n";
        if (log_text.find("NOT_POSSIBLE") != std::string::npos) problems << "NOT_POSSIBLE logged\n";
        // A late image is cancelled with a WARN; nothing else earns that line.
        if (served_late == 0 &&
            log_text.find("Sending a cancel for invalid tag") != std::string::npos)
            problems << "a cancel for an invalid tag with no late answer\n";
        if (!problems.str().empty()) {
            problems << "seen:";
            for (const auto& s : seen) problems << " " << s.first << ":" << s.second.marks;
            problems << "\n" << log_text;
        }
    }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    MsgLog log;
    Model model;
    std::map<int, size_t> cancelled_at; // client tag -> deliveries before its cancel
    std::map<int, size_t> owes_from;    // client tag -> deliveries before a loss met its request
    size_t updates_from = 0;
    size_t served_late = 0; // requests the server answered late
    std::ostringstream problems;
};

// The first step of the sequences a case runs. A dispatch first changes
// nothing: its case runs the sequence of no step.
struct First {
    const char* name;
    Op op;
    int svc;
};
const First kFirsts[] = {
    {"Empty", Op::Dispatch, 0},
    {"OffZBV1", Op::Off, 0},
    {"OffZBV2", Op::Off, 1},
    {"Reconnect", Op::Reconnect, 0},
    {"Restart", Op::Restart, 0},
    {"Request", Op::Request, 0},
    {"RequestDefault", Op::RequestDefault, 0},
    {"Unanswered", Op::Unanswered, 0},
    {"Second", Op::Second, 0},
    {"Bulk", Op::Bulk, 0},
    {"CancelShared", Op::CancelShared, 0},
};

std::ostream& operator<<(std::ostream& os, const First& f) {
    return os << f.name;
}

class EverySequence : public ::testing::TestWithParam<std::tuple<First, bool>> {
protected:
    static void SetUpTestSuite() {
        // A restart's window ends at the library's next attempt: soon. No
        // step waits for silence, so that keeps the library's own bound: a
        // process stopped for seconds (a loaded machine) loses no session.
        // An attempt that hangs is given up after the short budget and made
        // again; a wait for a login outlasts a few of those.
        ConnectionTimings timings = vorn_test::short_timings();
        timings.connect_retry_ms = 5;
        timings.max_idle_ms = ConnectionTimings().max_idle_ms;
        set_test_connection_timings(timings);
        tokens.reset(new vorn_sim::SimTokenService());
        tokens->add_user("joe", "7", "secret");
        HttpClient2::set_default_ca_file(vorn_sim::SimTokenService::ca_file());
        // Every line of every run is read: no site may leave one out.
        LogSiteLimits limits;
        limits.lines = 1u << 30;
        set_test_log_site_limits(limits);
    }
    static void TearDownTestSuite() {
        reset_test_connection_timings();
        reset_test_log_site_limits();
        HttpClient2::set_default_ca_file("");
        tokens.reset();
    }
};

TEST_P(EverySequence, KeepsOneImagePerStaleMarkAndSettles) {
    const First& first = std::get<0>(GetParam());
    const bool answered = std::get<1>(GetParam());
    std::vector<Sequence> sequences;
    const char* only = std::getenv("VORN_SEQUENCE");
    if (only && *only) {
        Sequence seq;
        ASSERT_TRUE(parse(only, &seq)) << "VORN_SEQUENCE: " << only;
        const bool empty = first.op == Op::Dispatch;
        if (seq.empty() ? empty : !empty && seq[0].op == first.op && seq[0].svc == first.svc)
            sequences.push_back(seq);
    } else if (first.op == Op::Dispatch) {
        sequences.push_back(Sequence());
    } else {
        enumerate({first.op, first.svc}, env_int("VORN_SEQUENCE_DEPTH", default_depth()),
                  [&](const Sequence& seq) { sequences.push_back(seq); });
    }
    int part = 0, parts = 1;
    if (const char* p = std::getenv("VORN_SEQUENCE_PART"))
        if (std::sscanf(p, "%d/%d", &part, &parts) != 2 || parts < 1) part = 0, parts = 1;
    size_t run = 0, failed = 0;
    for (size_t i = 0; i < sequences.size(); ++i) {
        if (static_cast<int>(i % static_cast<size_t>(parts)) != part) continue;
        const Sequence& seq = sequences[i];
        ++run;
        std::string problems;
        {
            SequenceRun run(answered);
            problems = run.run(seq);
        }
        if (problems.empty()) continue;
        ++failed;
        ADD_FAILURE() << describe(seq) << "\n" << problems;
    }
    std::printf("sequences run: %zu of %zu, failed: %zu (%s, unknown cancels %s)\n", run,
                sequences.size(), failed, first.name, answered ? "answered" : "unanswered");
}

INSTANTIATE_TEST_SUITE_P(, EverySequence,
                         ::testing::Combine(::testing::ValuesIn(kFirsts), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<First, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "" : "_UnknownCancelsUnanswered");
                         });

} // namespace
