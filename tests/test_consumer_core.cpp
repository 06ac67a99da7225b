// The consumer without a server: configuration, the subscription registry,
// the request path, features and filters, and the callback protocol. The
// consumer is opened on its own wake-up pair and receives messages as the
// communication thread would hand them over.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "peers/https_peer.h"
#include "support/consumer_probe.h"
#include "support/local_files.h"
#include "support/log_capture.h"
#include "vorn/ConfigFile.h"
#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_Filter.h"
#include "vorn/private/RT_RequestRep.h"

using namespace ZBV;
using vorn_test::data_msg;
using vorn_test::event;

namespace {

// The version and platform strings that connect() compares with its own; any other value makes
// connect() return RT_E_VERSION, as the configuration test below shows.
const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";

// One message callback as Recorder saw it, copied out during the call so it stays readable after
// the message is gone. field22 reads the message as delivered and rec22 the record the consumer
// handed over (empty when none), so a test can tell what reached the record. The key and stale
// reason are empty when the message has none.
struct Call {
    int tag;
    std::string key;
    bool stale;
    bool closed;
    std::string field22; // from the message
    std::string rec22;   // from the record
    std::string stale_reason;
    bool has95;
    std::string originator;
};

// Records every message callback; an optional action runs inside it.
struct Recorder {
    std::vector<Call> calls;
    std::function<void(int tag, const RT_Message*, const RT_Record*)> action;

    // The closure must point to a Recorder. Each field is copied before the action runs, so an
    // action that cancels, disconnects or deletes the consumer still leaves this call recorded.
    // The originator is empty for messages from the server and a filter's type name for messages a
    // filter produced.
    static void cb(int tag, const RT_Message* m, const RT_Record* r, void* closure) {
        Recorder* self = static_cast<Recorder*>(closure);
        Call c;
        c.tag = tag;
        c.key = m->get_key() ? m->get_key() : "";
        c.stale = m->is_stale();
        c.closed = m->is_closed();
        c.field22 = m->get(22).to_string();
        c.rec22 = r ? r->get(22).to_string() : "";
        const char* reason = m->get_stale_reason();
        c.stale_reason = reason ? reason : "";
        c.has95 = m->exists(FIDS::UNCHANGED_FIELDS);
        c.originator = m->get_rep()->m_originator_id;
        self->calls.push_back(c);
        if (self->action) self->action(tag, m, r);
    }
    // The tags of the recorded calls, in the order they were delivered.
    std::vector<int> tags() const {
        std::vector<int> t;
        for (const Call& c : calls) t.push_back(c.tag);
        return t;
    }
};

// The control callback's log: keys and connected hold one entry per event, at the same index. An
// optional action runs after the event is logged.
struct CtrlRecorder {
    std::vector<std::string> keys;
    std::vector<bool> connected;
    std::function<void(const RT_Message*)> action;
    static void cb(bool connected, const RT_Message* m, void* closure) {
        CtrlRecorder* self = static_cast<CtrlRecorder*>(closure);
        self->keys.push_back(m->get_key() ? m->get_key() : "");
        self->connected.push_back(connected);
        if (self->action) self->action(m);
    }
};

// Each test gets a fresh consumer whose configuration path does not exist, so every setting starts
// at its default. The pointer is raw so a test can replace the consumer or delete it inside a
// callback; setting it to null then makes the destructor's delete do nothing.
class ConsumerCore : public ::testing::Test {
protected:
    ConsumerCore() : consumer(new RT_Consumer("/nonexistent/zbvrt.cfg")) {}
    ~ConsumerCore() override { delete consumer; }

    // Open and announce services, as a session with a login reply would.
    void open_with(std::initializer_list<const char*> services) {
        // Opens the consumer on its own wake-up pair and queues a CONNECTED event naming the
        // services. The event takes effect only once dispatched, so dispatch(0) runs before any
        // request is made.
        RT_ConsumerProbe::open(*consumer, true);
        RT_ConsumerProbe::deliver(*consumer, event("CONNECTED", services));
        EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    }
    void deliver(const RT_Message& m) { RT_ConsumerProbe::deliver(*consumer, m); }
    // Takes the requests queued for the connection, so each call returns only what went out since
    // the last one; a bare sent() discards them.
    RequestList_t sent() { return RT_ConsumerProbe::take_requests(*consumer); }
    // The server stream a client tag is attached to; it equals the client tag while held, and
    // changes once two clients share one stream.
    int srv_tag(int clnt_tag) { return RT_ConsumerProbe::server_tag_of(*consumer, clnt_tag); }
    // EXPECT rather than ASSERT, so a wrong result is reported without ending the test; the tag
    // stays 0 if the request did not set it.
    int subscribe(const char* key, Recorder& rec, rt_errno expect = RT_NO_ERROR,
                  const char* service = "ZBV1") {
        int tag = 0;
        EXPECT_EQ(expect, consumer->request(RT_Request(service, key), &Recorder::cb, &rec, &tag));
        return tag;
    }

    RT_Consumer* consumer;
};

// ---------------------------------------------------------------- configuration

TEST(ConsumerConfig, UnreadableSourceStillFillsAllDefaults) {
    // The capture starts before the constructor so its read failure is caught.
    vorn_test::StderrCapture cap;
    RT_Consumer c("/nonexistent/dir/zbvrt.cfg");
    EXPECT_TRUE(cap.has("Unable to read config: error "));
    auto cfg = RT_ConsumerImpl::of(c)->get_config();
    // Each default key exists with exactly one value, even though no source could be read.
    for (const char* key :
         {"OTP_INDIV_SERVICE_HOST", "OTP_INDIV_PASSCODE_PATH", "OTP_INDIV_KEY_PATH",
          "OTP_INDIV_AUTH_HOST", "OTP_INDIV_AUTH_PATH", "OTP_INDIV_TOKEN_HEADER",
          "OTP_MACHINE_AUTH_HOST", "OTP_MACHINE_AUTH_PATH", "OTP_MACHINE_TOKEN_HEADER",
          "DEFAULT_OTP_APP_ID", "DEFAULT_OTP_DEVICE_ID"}) {
        ASSERT_TRUE(cfg->exists(key)) << key;
        EXPECT_EQ(1u, cfg->get_all(key)->size()) << key;
    }
    EXPECT_EQ("/services/Passcode", cfg->get("OTP_INDIV_PASSCODE_PATH"));
    EXPECT_EQ("ZD_MERIDOX", cfg->get("DEFAULT_OTP_APP_ID"));
    EXPECT_EQ("ZBV1", RT_ConsumerImpl::of(c)->get_default_service());
}

// A configuration path that names no regular file is an unreadable source:
// /dev/zero once made the constructor throw std::bad_alloc, a FIFO made it
// wait for a writer.
TEST(ConsumerConfig, DeviceOrFifoAsPathIsAnUnreadableSource) {
    // The FIFO gets a directory of its own; the inner block ends the FIFO's object before the
    // directory is removed.
    char dir[] = "/tmp/vorn_consumer_fifoXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string fifo_path = std::string(dir) + "/zbvrt.cfg";
    {
        vorn_test::UnusableFile fifo(vorn_test::UnusableFile::FIFO, fifo_path);
        ASSERT_TRUE(fifo.made());
        for (const std::string& path : {std::string("/dev/zero"), fifo_path}) {
            SCOPED_TRACE(path);
            vorn_test::StderrCapture cap;
            std::unique_ptr<RT_Consumer> c;
            bool in_time = false;
            // returns_within runs the constructor and also gets a second callable; for the FIFO
            // path that callable releases an open the constructor may be blocked in, so a waiting
            // constructor cannot hang the test.
            EXPECT_NO_THROW(
                in_time = vorn_test::returns_within([&] { c.reset(new RT_Consumer(path.c_str())); },
                                                    [&] { fifo.release_blocked_open(); }));
            EXPECT_TRUE(in_time);
            // A constructor that threw or never returned left c empty; the checks below would
            // dereference it.
            if (!c) continue; // the failure is reported above
            EXPECT_TRUE(cap.has("Unable to read config: error 22\n")) << cap.text();
            auto cfg = RT_ConsumerImpl::of(*c)->get_config();
            EXPECT_EQ("/services/Passcode", cfg->get("OTP_INDIV_PASSCODE_PATH"));
        }
    }
    rmdir(dir);
}

// An empty quoted value replaces its default instead of falling back to it, two quoted strings
// give a key two values, and keys the file leaves out keep their defaults.
TEST(ConsumerConfig, FileValuesWinEvenWhenEmpty) {
    char path[] = "/tmp/vorn_consumer_cfgXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text =
        "OTP_INDIV_PASSCODE_PATH = \"\"\nOTP_INDIV_AUTH_PATH = \"/a\" \"/b\"\n";
    // The whole text must be written, and the descriptor closed, before the consumer reads the
    // file.
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    {
        RT_Consumer c(path);
        auto cfg = RT_ConsumerImpl::of(c)->get_config();
        // The fallback "x" is not returned: the key exists, with an empty value.
        EXPECT_EQ("", cfg->get("OTP_INDIV_PASSCODE_PATH", "x"));
        EXPECT_EQ(2u, cfg->get_all("OTP_INDIV_AUTH_PATH")->size());
        EXPECT_EQ("/services/OtpKey", cfg->get("OTP_INDIV_KEY_PATH"));
        // The connection reads through the same object.
        EXPECT_EQ(cfg.get(), RT_ConsumerImpl::of(c)->get_connection().get_config().get());
    }
    std::remove(path);
}

// The configuration is read over HTTPS from a local peer: the one key the reply sets wins, another
// keeps its default, and the source is fetched exactly once.
TEST(ConsumerConfig, ReadsAnHttpSource) {
    vorn_test::HttpsPeer peer;
    peer.set_default_reply(
        vorn_test::PeerReply::status(200, "OK", "OTP_INDIV_AUTH_HOST = \"auth.test\"\n"));
    RT_Consumer c(peer.url("/zbvrt.cfg").c_str());
    auto cfg = RT_ConsumerImpl::of(c)->get_config();
    EXPECT_EQ("auth.test", cfg->get("OTP_INDIV_AUTH_HOST"));
    EXPECT_EQ("/otpv1", cfg->get("OTP_INDIV_AUTH_PATH"));
    EXPECT_EQ(1u, peer.request_count());
}

// The version is refused with the mismatching pair logged, then the platform likewise; neither
// attempt leaves the consumer connected.
TEST(ConsumerConfig, ConnectRefusesOtherVersionsAndPlatforms) {
    RT_Consumer c("/nonexistent");
    vorn_test::StderrCapture cap;
    EXPECT_EQ(RT_E_VERSION, c.connect(false, "2.4", kPlatform));
    EXPECT_TRUE(cap.has("Client application connecting with version: 2.4 library version = 2.5"));
    EXPECT_EQ(RT_E_VERSION, c.connect(false, kVersion, "gcc9a_x86_linux"));
    EXPECT_TRUE(
        cap.has("Client application connecting with platform: gcc9a_x86_linux library platform = "
                "gcc9a_x86_linux64"));
    EXPECT_FALSE(c.is_connected());
}

// A null out-parameter is RT_E_INVAL; with no connection the socket is RT_E_NO_CONN, and the
// preset value shows the out-parameter is overwritten with SYS_INVALID_SOCKET.
TEST(ConsumerConfig, NotifySocketBeforeAnyConnect) {
    RT_Consumer c("/nonexistent");
    EXPECT_EQ(RT_E_INVAL, c.get_notify_socket(nullptr));
    sys_socket_t s = 7;
    EXPECT_EQ(RT_E_NO_CONN, c.get_notify_socket(&s));
    EXPECT_EQ(SYS_INVALID_SOCKET, s);
}

// The third argument receives the closure that was set before: nothing at first, though preset to
// another address, then the first closure even when the new callback is null.
TEST(ConsumerConfig, ControlCallbackHandsBackTheOldClosure) {
    RT_Consumer c("/nonexistent");
    int a = 0, b = 0;
    void* old = &b;
    EXPECT_EQ(RT_NO_ERROR, c.set_connection_ctrl_cb(&CtrlRecorder::cb, &a, &old));
    EXPECT_EQ(nullptr, old);
    EXPECT_EQ(RT_NO_ERROR, c.set_connection_ctrl_cb(nullptr, &b, &old));
    EXPECT_EQ(&a, old);
}

// At trace level set_connection_info logs each call; the three forms (separate credentials, a list
// of URLs carrying them, and the key-file form) must all appear with every secret left out. Debug
// output is cleared only after the capture has ended.
TEST(ConsumerConfig, TraceLinesMaskPasswordsAndKeys) {
    Logger::set_debug(DEB_TRACE);
    {
        RT_Consumer c("/nonexistent");
        vorn_test::StderrCapture cap(VORN_LOG_ALL);
        c.set_connection_info("h1:7000", "joe", "hunter2");
        c.set_connection_info("zbv://joe-7:hunter3@h2:7000|zbv://ann:hunter4@h3:7000");
        c.set_connection_info("h4:7000", "joe", "/tmp/none", "KEYSECRET", "5", "/tmp", false,
                              false);
        const std::string text = cap.text();
        EXPECT_TRUE(cap.has("RT_Consumer::set_connection_info(joe:****@h1:7000)"));
        for (const char* secret : {"hunter2", "hunter3", "hunter4", "KEYSECRET"})
            EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }
    Logger::clear_debug();
}

// ---------------------------------------------------------------- requests

TEST_F(ConsumerCore, HeldRequestsReportTheirReason) {
    Recorder r;
    vorn_test::StderrCapture cap;
    // Not open: held, no warning.
    const int t1 = subscribe("IBM", r, RT_E_NO_CONN);
    // Client tags start at 1, and a held request's server tag equals its client tag.
    EXPECT_EQ(1, t1);
    EXPECT_EQ(1, srv_tag(t1));
    EXPECT_FALSE(cap.has("RT: No service, queuing req:"));
    open_with({"ZBV2"});
    // Open, but the service was not announced: the request is held with RT_E_NO_SERV, a warning is
    // logged, and nothing is sent yet.
    const int t2 = subscribe("MSFT", r, RT_E_NO_SERV);
    EXPECT_EQ(2, t2);
    EXPECT_TRUE(cap.has("RT: No service, queuing req:"));
    EXPECT_TRUE(sent().empty());
    // The service appears: each held request goes out once, filters see it.
    deliver(event("SERVICE_ENABLE", {"ZBV1"}));
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    // Once the service is enabled and the event dispatched, both held requests go out once each,
    // in tag order.
    RequestList_t out = sent();
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("IBM", out.front()->key);
    EXPECT_EQ(1, out.front()->tag);
    EXPECT_EQ("MSFT", out.back()->key);
    EXPECT_EQ(2, out.back()->tag);
}

TEST_F(ConsumerCore, SingleRequestUsesTheKeyBeforeTheFirstComma) {
    open_with({"ZBV1"});
    Recorder r;
    vorn_test::StderrCapture cap;
    RT_Request req("ZBV1", "A,B");
    int tag = 0;
    // The single-request form sends only the part before the first comma, as a watch, and logs
    // what it kept.
    EXPECT_EQ(RT_NO_ERROR, consumer->request(req, &Recorder::cb, &r, &tag));
    EXPECT_TRUE(cap.has("Only the part before first ',' of the key field: A will be processed."));
    EXPECT_STREQ("A,B", req.get_key()); // the application's request is untouched
    RequestList_t out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("A", out.front()->key);
    EXPECT_EQ(RT_Request::REQUEST_TYPE_WATCH, out.front()->type);
}

// The CONNECTED event's third argument sets the default service, and a request with an empty
// service name is filed under that service.
TEST_F(ConsumerCore, EmptyServiceMeansTheDefaultService) {
    RT_ConsumerProbe::open(*consumer, true);
    deliver(event("CONNECTED", {"ZBV9"}, "ZBV9"));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ("ZBV9", RT_ConsumerImpl::of(*consumer)->get_default_service());
    Recorder r;
    int tag = 0;
    EXPECT_EQ(RT_NO_ERROR, consumer->request(RT_Request("", "IBM"), &Recorder::cb, &r, &tag));
    RequestList_t out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("ZBV9", RT_ConsumerProbe::server_sub(*consumer, srv_tag(tag))->service);
}

// One bulk request case: the key sent, the expected result, the instruments expected in the one
// request sent, and a log text to find, or null to check none.
struct BulkCase {
    const char* name;
    std::string key;
    rt_errno result;
    std::vector<std::string> members; // instruments kept, in order
    const char* log;                  // expected log text, or null
};

// A symbol ending in # or :L2 or :l2 is dropped from a bulk key, with blanks trimmed and empty
// pieces skipped; other suffixes are kept, and a key of one symbol is never filtered. Nothing kept
// gives RT_E_INVAL, and an empty key gives RT_E_PROTOCOL.
TEST_F(ConsumerCore, BulkRequestFiltersSymbols) {
    const std::vector<BulkCase> cases = {
        {"option and level 2 dropped",
         "A,B#,C:L2",
         RT_NO_ERROR,
         {"A"},
         "Option symbols or Level II (total view) symbols are found and removed"},
        {"lower-case l2 dropped", "A,Y:l2", RT_NO_ERROR, {"A"}, nullptr},
        {"one symbol never filtered", "A#", RT_NO_ERROR, {"A#"}, nullptr},
        {"TV and other cases kept", "X:TV,Z:lL2x,W", RT_NO_ERROR, {"X:TV", "Z:lL2x", "W"}, nullptr},
        {"all unsupported",
         "X#,Y:l2",
         RT_E_INVAL,
         {},
         "All requested symbols are option symbols or Level II (total view) symbols."},
        {"empty key", "", RT_E_PROTOCOL, {}, "Failed to decode the requested key."},
        {"blank pieces dropped", " A , ,B ", RT_NO_ERROR, {"A", "B"}, nullptr},
    };
    open_with({"ZBV1"});
    for (const BulkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        // The preset -7 shows that a refused request leaves the vector untouched; a successful one
        // replaces it with the master tag and then one tag per member.
        std::vector<int> tags = {-7};
        vorn_test::StderrCapture cap;
        EXPECT_EQ(c.result,
                  consumer->request(RT_Request("ZBV1", c.key.c_str()), &Recorder::cb, &r, tags));
        if (c.log) {
            EXPECT_TRUE(cap.has(c.log)) << cap.text();
        }
        RequestList_t out = sent();
        if (c.result != RT_NO_ERROR) {
            EXPECT_EQ(std::vector<int>({-7}), tags);
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(c.members.size() + 1, tags.size());
        std::vector<std::string> keys;
        for (size_t i = 1; i < tags.size(); ++i) {
            // Each member is filed under its own server stream, waiting for the server's image.
            const SrvSubscription* s = RT_ConsumerProbe::server_sub(*consumer, srv_tag(tags[i]));
            ASSERT_NE(nullptr, s);
            EXPECT_EQ(SrvSubscription::STATE_PENDING_CONNECT, s->state);
        }
        // The kept members go out in one request: their keys joined by commas, with one server tag
        // per member.
        ASSERT_EQ(1u, out.size());
        std::string joined;
        for (size_t i = 0; i < c.members.size(); ++i) joined += (i ? "," : "") + c.members[i];
        EXPECT_EQ(joined, out.front()->key);
        EXPECT_EQ(c.members.size(), out.front()->tags.size());
        // Cancelling the master cancels every member.
        EXPECT_EQ(RT_NO_ERROR, consumer->cancel(tags[0], nullptr));
        // After the master is cancelled, update_cb finds none of the tags, master or member.
        for (int t : tags) EXPECT_EQ(RT_E_INVAL, consumer->update_cb(t, nullptr, nullptr, nullptr));
        // Discards the cancels so the next case starts with nothing sent.
        sent();
    }
}

// The key is one symbol over the limit, followed by seven of 2999 bytes. Three members with two
// commas make 8999 bytes, while four would make 11999, so chunks of 3, 3 and 1 are cut; the
// skipped symbol gets no tag, which leaves the master and seven members.
TEST_F(ConsumerCore, BulkRequestCutsChunksAtTenThousandKeyBytes) {
    open_with({"ZBV1"});
    std::vector<std::string> symbols;
    std::string key;
    symbols.push_back(std::string(10001, 'L')); // too long: skipped with a warning
    for (int i = 0; i < 7; ++i) symbols.push_back(std::string(2999, static_cast<char>('a' + i)));
    for (const std::string& s : symbols) key += (key.empty() ? "" : ",") + s;
    Recorder r;
    std::vector<int> tags;
    vorn_test::StderrCapture cap;
    ASSERT_EQ(RT_NO_ERROR,
              consumer->request(RT_Request("ZBV1", key.c_str()), &Recorder::cb, &r, tags));
    EXPECT_TRUE(cap.has("exceeds the limit. The limit is10000 bytes. The symbol will be ignored."));
    ASSERT_EQ(8u, tags.size());
    RequestList_t out = sent();
    ASSERT_EQ(3u, out.size()); // 3 + 3 + 1 symbols of 3000 bytes with their commas
    // Members start after the master's tag and are matched to the chunks in order.
    size_t member = 1;
    for (const auto& chunk : out) {
        EXPECT_LE(chunk->key.size(), 10000u);
        const size_t n = std::count(chunk->key.begin(), chunk->key.end(), ',') + 1;
        if (n > 1) {
            ASSERT_EQ(n, chunk->tags.size());
            // A chunk with several members carries their server tags in order; a chunk of one
            // symbol uses the plain tag instead.
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(srv_tag(tags[member + i]), chunk->tags[i]);
        } else {
            EXPECT_EQ(srv_tag(tags[member]), chunk->tag);
        }
        member += n;
    }
    // Every member was found in exactly one chunk.
    EXPECT_EQ(tags.size(), member);

    // Exactly 10000 bytes is accepted as one plain request.
    std::vector<int> one;
    // A single symbol of exactly the limit still gets a master and one member, and goes out as a
    // plain, not extended, request.
    ASSERT_EQ(RT_NO_ERROR, consumer->request(RT_Request("ZBV1", std::string(10000, 'q').c_str()),
                                             &Recorder::cb, &r, one));
    EXPECT_EQ(2u, one.size());
    out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_FALSE(out.front()->is_extended_req());
}

// Tags are assigned while the bulk request is held; once the service is enabled, each member goes
// out as a plain request of its own, leaving four client tags on three server streams.
TEST_F(ConsumerCore, BulkForAnUnannouncedServiceSendsMembersOneByOneLater) {
    open_with({"ZBV2"});
    Recorder r;
    std::vector<int> tags;
    EXPECT_EQ(RT_E_NO_SERV,
              consumer->request(RT_Request("ZBV1", "A,B,C"), &Recorder::cb, &r, tags));
    ASSERT_EQ(4u, tags.size());
    EXPECT_TRUE(sent().empty());
    deliver(event("SERVICE_ENABLE", {"ZBV1"}));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    RequestList_t out = sent();
    ASSERT_EQ(3u, out.size());
    for (const auto& q : out) EXPECT_FALSE(q->is_extended_req());
    unsigned srv = 0;
    EXPECT_EQ(4u, consumer->num_tags(&srv));
    EXPECT_EQ(3u, srv);
}

// ---------------------------------------------------------------- registry

// A text longer than its length field cannot go out: such a request is refused
// when it is made, rather than queued to end every session that sends it.
TEST_F(ConsumerCore, RequestsTheWireCannotCarryAreRefusedWhenMade) {
    // 0xFFFF is the longest text accepted and 0x10000 is one over; the rows show the limit is
    // checked for options, key and service, for both forms, and whether or not the consumer is
    // open.
    const std::string fits(0xFFFF, 'o'), over(0x10000, 'o');
    enum Form { kSingle, kBulk };
    const struct {
        const char* name;
        Form form;
        bool connected;
        std::string service, key, options;
        rt_errno result;
    } rows[] = {
        {"options at their limit", kSingle, true, "ZBV1", "IBM", fits, RT_NO_ERROR},
        {"options over it", kSingle, true, "ZBV1", "IBM", over, RT_E_LIMIT},
        {"options over it, not connected", kSingle, false, "ZBV1", "IBM", over, RT_E_LIMIT},
        {"a key over it", kSingle, true, "ZBV1", over, "", RT_E_LIMIT},
        {"a service over it", kSingle, true, over, "IBM", "", RT_E_LIMIT},
        {"bulk, options at their limit", kBulk, true, "ZBV1", "IBM,MSFT", fits, RT_NO_ERROR},
        {"bulk, options over it", kBulk, true, "ZBV1", "IBM,MSFT", over, RT_E_LIMIT},
        {"bulk, a service over it", kBulk, true, over, "IBM,MSFT", "", RT_E_LIMIT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh consumer, so one row's outcome cannot change the next.
        delete consumer;
        consumer = new RT_Consumer("/nonexistent/zbvrt.cfg");
        if (r.connected) open_with({"ZBV1"});
        Recorder rec;
        const RT_Request req(RT_Request::REQUEST_TYPE_WATCH, r.service.c_str(), r.key.c_str(),
                             r.options.c_str(), "");
        vorn_test::StderrCapture errors(VORN_LOG_ERROR);
        // The presets show that a refused request writes neither the tag nor the vector.
        int tag = -7;
        std::vector<int> tags;
        const rt_errno rc = r.form == kSingle ? consumer->request(req, &Recorder::cb, &rec, &tag)
                                              : consumer->request(req, &Recorder::cb, &rec, tags);
        const RequestList_t out = sent();
        if (r.result == RT_NO_ERROR) {
            EXPECT_EQ(RT_NO_ERROR, rc);
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(r.options, out.front()->options) << "sent whole";
            EXPECT_FALSE(errors.has("RT: Request refused")) << errors.text();
            continue;
        }
        EXPECT_EQ(RT_E_LIMIT, rc);
        EXPECT_TRUE(out.empty()) << "nothing goes out";
        // A refused request is not held for a later session either.
        EXPECT_EQ(0u, RT_ConsumerProbe::server_sub_count(*consumer)) << "nothing is held";
        EXPECT_EQ(-7, tag);
        EXPECT_TRUE(tags.empty());
        EXPECT_TRUE(errors.has("RT: Request refused, too long to send: service ")) << errors.text();
        // The error line names what was refused without writing out the long texts.
        EXPECT_LT(errors.text().size(), 1000u) << "the texts are not written out";
        // The consumer takes the next request as before.
        if (r.connected) {
            EXPECT_EQ(RT_NO_ERROR,
                      consumer->request(RT_Request("ZBV1", "NEXT"), &Recorder::cb, &rec, &tag));
            EXPECT_EQ(1u, sent().size());
        }
    }
}

// Two clients of one instrument each get a server stream at first. When the second stream's image
// arrives it joins the first stream, and a cancel goes out for its own. Updates then reach both
// clients with one shared record. Only the last client's cancel sends a cancel to the server; the
// stream stays filed until then.
TEST_F(ConsumerCore, TwoClientsShareOneStreamAndCancelOnce) {
    open_with({"ZBV1"});
    Recorder a, b;
    const int ta = subscribe("IBM", a);
    const int tb = subscribe("IBM", b);
    const int sa = srv_tag(ta), sb = srv_tag(tb);
    ASSERT_NE(sa, sb);
    sent();
    deliver(data_msg(sa, "IBM", {{22, "1"}}, true));
    deliver(data_msg(sb, "IBM", {{22, "1"}}, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    // The second stream's image joined the first; its own stream is cancelled.
    EXPECT_EQ(sa, srv_tag(tb));
    RequestList_t out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, out.front()->type);
    EXPECT_EQ(sb, out.front()->tag);
    // Updates reach both, newest client first, with one record.
    deliver(data_msg(sa, "IBM", {{22, "2"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    ASSERT_EQ(2u, a.calls.size());
    ASSERT_EQ(2u, b.calls.size());
    EXPECT_EQ("2", b.calls.back().rec22);
    const RT_Record* ra = nullptr;
    const RT_Record* rb = nullptr;
    consumer->get_record(ta, &ra, nullptr);
    consumer->get_record(tb, &rb, nullptr);
    EXPECT_EQ(ra, rb);

    EXPECT_EQ(RT_NO_ERROR, consumer->cancel(ta, nullptr));
    EXPECT_TRUE(sent().empty()); // one client left: no cancel
    EXPECT_TRUE(RT_ConsumerProbe::filed(*consumer, "ZBV1", "IBM"));
    void* closure = nullptr;
    EXPECT_EQ(RT_NO_ERROR, consumer->cancel(tb, &closure));
    // Cancel hands back the cancelled client's closure.
    EXPECT_EQ(&b, closure);
    out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(sa, out.front()->tag);
    EXPECT_FALSE(RT_ConsumerProbe::filed(*consumer, "ZBV1", "IBM"));
    // Twice is an error.
    vorn_test::StderrCapture cap;
    // A second cancel of the same tag fails and clears the closure out-parameter.
    EXPECT_EQ(RT_E_INVAL, consumer->cancel(tb, &closure));
    EXPECT_EQ(nullptr, closure);
    EXPECT_TRUE(cap.has("Invalid client tag: " + std::to_string(tb)));
    // cancel_server on a stream waiting for its close.
    EXPECT_EQ(RT_E_INVAL, RT_ConsumerImpl::of(*consumer)->cancel_server(sa));
    EXPECT_TRUE(cap.has("cancel_server on empty, or cancelled already tag:" + std::to_string(sa)));
    // The server's close removes it.
    deliver(data_msg(sa, "IBM", {}, false, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(nullptr, RT_ConsumerProbe::server_sub(*consumer, sa));
}

// A held request never reached the server, so its cancel sends nothing; num_tags writes 0 over the
// preset server count.
TEST_F(ConsumerCore, CancellingAHeldRequestSendsNothing) {
    Recorder r;
    const int t = subscribe("IBM", r, RT_E_NO_CONN);
    EXPECT_EQ(RT_NO_ERROR, consumer->cancel(t, nullptr));
    EXPECT_TRUE(sent().empty());
    unsigned srv = 9;
    EXPECT_EQ(0u, consumer->num_tags(&srv));
    EXPECT_EQ(0u, srv);
}

// A bulk master has the lowest tag and no record of its own. get_next_tag reports a tag's server
// stream through its out-parameter. Cancelling the last member removes the master too, and hands
// back the closure the bulk request was made with.
TEST_F(ConsumerCore, LastBulkMemberTakesItsMasterAlong) {
    open_with({"ZBV1"});
    Recorder r;
    int master_closure = 0;
    std::vector<int> tags;
    ASSERT_EQ(RT_NO_ERROR,
              consumer->request(RT_Request("ZBV1", "A,B"), &Recorder::cb, &master_closure, tags));
    ASSERT_EQ(3u, tags.size());
    // A walk from 0 stops at the master, which has the lowest tag.
    EXPECT_EQ(0, consumer->get_next_tag(0, nullptr));
    unsigned srv = 0;
    EXPECT_EQ(tags[2], consumer->get_next_tag(tags[1], &srv));
    EXPECT_EQ(static_cast<unsigned>(srv_tag(tags[2])), srv);
    // A non-null preset, never dereferenced, to show get_record writes null on failure.
    const RT_Record* rec = reinterpret_cast<const RT_Record*>(1);
    EXPECT_EQ(RT_E_NOT_FOUND, consumer->get_record(tags[0], &rec, nullptr));
    EXPECT_EQ(nullptr, rec);
    EXPECT_EQ(RT_NO_ERROR, consumer->cancel(tags[1], nullptr));
    void* closure = nullptr;
    EXPECT_EQ(RT_NO_ERROR, consumer->cancel(tags[2], &closure));
    EXPECT_EQ(&master_closure, closure);
    EXPECT_EQ(0u, consumer->num_tags(nullptr));
}

// Before an image, get_record returns RT_E_NOT_FOUND and logs it, and an unknown tag is
// RT_E_INVAL; afterwards the overload taking a record fills a copy and returns the closure.
TEST_F(ConsumerCore, RecordsAreFoundOnlyOnceAnImageArrived) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    const RT_Record* rec = nullptr;
    vorn_test::StderrCapture cap;
    EXPECT_EQ(RT_E_NOT_FOUND, consumer->get_record(t, &rec, nullptr));
    EXPECT_TRUE(cap.has("has not arrived, return NULL"));
    EXPECT_EQ(RT_E_INVAL, consumer->get_record(999, &rec, nullptr));
    deliver(data_msg(srv_tag(t), "IBM", {{22, "5"}, {25, "x"}}, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    RT_Record copy;
    void* closure = nullptr;
    EXPECT_EQ(RT_NO_ERROR, consumer->get_record(t, copy, &closure));
    EXPECT_EQ(&r, closure);
    EXPECT_EQ("5", copy.get(22).to_string());
}

// disconnect(false) drops every subscription and the service list, and later dispatches return
// RT_E_SHUTDOWN; tags are not reused, so the next request gets 3 after tags 1 and 2.
TEST_F(ConsumerCore, DisconnectWithoutRegistrationsKeepsTagCountersGoing) {
    open_with({"ZBV1"});
    Recorder r;
    subscribe("IBM", r);
    subscribe("MSFT", r);
    EXPECT_EQ(RT_NO_ERROR, consumer->disconnect(false));
    EXPECT_EQ(0u, consumer->num_tags(nullptr));
    RT_Message services;
    EXPECT_EQ(0u, consumer->get_services(&services));
    EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
    const int t = subscribe("IBM", r, RT_E_NO_CONN);
    EXPECT_EQ(3, t);
    EXPECT_EQ(3, srv_tag(t));
}

// Keeping registrations has nothing to keep on a consumer that was never opened: the held request
// is dropped.
TEST_F(ConsumerCore, DisconnectKeepingRegistrationsOnAClosedConsumerDropsThem) {
    Recorder r;
    subscribe("IBM", r, RT_E_NO_CONN);
    EXPECT_EQ(RT_NO_ERROR, consumer->disconnect(true));
    EXPECT_EQ(0u, consumer->num_tags(nullptr));
}

// get_services replaces the message's fields, dropping the preset one, with one SERVICE_NAME field
// per service, sorted by name.
TEST_F(ConsumerCore, ServicesAreListedInNameOrder) {
    open_with({"ZBV3", "ZBV1", "ZBV2"});
    RT_Message m;
    m.append(22, "junk");
    EXPECT_EQ(3u, consumer->get_services(&m));
    ASSERT_EQ(3, m.count());
    EXPECT_EQ("ZBV1", m.get_by_idx(0).data.to_string());
    EXPECT_EQ(FIDS::SERVICE_NAME, m.get_by_idx(2).fid);
    EXPECT_EQ("ZBV3", m.get_by_idx(2).data.to_string());
}

// ---------------------------------------------------------------- features

struct SeenByFilter {
    // The event log outlives each filter and feature object, since both are made again as features
    // are enabled and queried.
    std::vector<std::string> events;
};

// Records every hook. A request for the key PRODUCE makes it produce a message on that request's
// tag. filter_off returns true for a message keyed SKIP, which then gets no on_message call.
// on_message sets field 30 and returns true only for the key KEEP, which the test below ties to
// the field reaching the record.
class TestFilter : public RT_FilterBase {
public:
    TestFilter(RT_ConsumerImpl& c, SeenByFilter* seen) : RT_FilterBase(c), m_seen(seen) {}
    bool on_request(int tag, const RT_RequestRep& req) override {
        m_seen->events.push_back("request " + std::to_string(tag) + " " + req.key);
        if (req.key == "PRODUCE") {
            RT_Message m;
            m.set_tag(tag);
            m.set_key("MADE");
            m.append(22, "made");
            produce_msg(m);
        }
        return true;
    }
    bool filter_off(int tag, const RT_Message& msg) override {
        m_seen->events.push_back("filter_off " + std::to_string(tag));
        return std::string(msg.get_key()) == "SKIP";
    }
    bool on_message(int tag, RT_Message& msg, RT_Record&) override {
        m_seen->events.push_back("message " + std::to_string(tag) +
                                 (msg.is_stale() ? " stale" : ""));
        msg.set(30, "filtered");
        // "KEEP" asks for the changed message to be applied to the record.
        return std::string(msg.get_key()) == "KEEP";
    }
    void on_cancel(int tag) override { m_seen->events.push_back("cancel " + std::to_string(tag)); }
    // The filter and its feature report the same type; the consumer matches both by it, so one
    // kind has one filter.
    const std::type_info& feature_type() const override { return typeid(TestFilter); }

private:
    SeenByFilter* m_seen;
};

// created counts filters made across every instance, so tests reset it; it shows when the consumer
// reuses a filter instead of making another. enable, disable and is_active wrap a new feature and
// ask the consumer, so the consumer's bookkeeping does the work; they are defined after
// TestFeature because they need its full type.
class TestFeatureImpl : public RT_FeatureImpl {
public:
    explicit TestFeatureImpl(SeenByFilter* seen) : m_seen(seen) {}
    filter_ptr_type create_filter(RT_ConsumerImpl& c) override {
        ++created;
        return filter_ptr_type(new TestFilter(c, m_seen));
    }
    const std::type_info& feature_type() const override { return typeid(TestFilter); }
    bool enable(RT_ConsumerImpl& c) override;
    bool disable(RT_ConsumerImpl& c) override;
    bool is_active(const RT_ConsumerImpl& c) const override;
    static int created;

private:
    SeenByFilter* m_seen;
};
int TestFeatureImpl::created = 0;

class TestFeature : public RT_Feature {
public:
    explicit TestFeature(SeenByFilter* seen) : RT_Feature(new TestFeatureImpl(seen)) {}
};

// The temporary feature is matched by its type, not by identity, so a feature made on the spot
// finds the filter another made.
bool TestFeatureImpl::enable(RT_ConsumerImpl& c) {
    TestFeature f(m_seen);
    return c.enable(f);
}
bool TestFeatureImpl::disable(RT_ConsumerImpl& c) {
    TestFeature f(m_seen);
    return c.disable(f);
}
bool TestFeatureImpl::is_active(const RT_ConsumerImpl& c) const {
    TestFeature f(m_seen);
    // is_active is called on a const consumer here, while the consumer's method takes it
    // non-const.
    return const_cast<RT_ConsumerImpl&>(c).is_active(f);
}

// FAIL() is reached only if the constructor accepts a null implementation.
TEST(ConsumerFeature, NullImplementationThrows) {
    try {
        RT_Feature f(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("NULL impl ctor parameter", e.what());
    }
}

// Disabling a feature never enabled succeeds and makes no filter. Enabling through the consumer
// and again through a second feature makes one filter, and disabling either one stops it for both.
// After both feature objects are gone the stopped filter sees no request, and a later enable makes
// no new filter. Requests reach the filter under their server tags.
TEST_F(ConsumerCore, FeatureIsOneFilterPerKindAndSurvivesItsFeatureObject) {
    SeenByFilter seen;
    TestFeatureImpl::created = 0;
    {
        TestFeature f(&seen);
        EXPECT_TRUE(consumer->disable(f)); // never enabled
        EXPECT_FALSE(consumer->is_active(f));
        EXPECT_EQ(0, TestFeatureImpl::created);
        EXPECT_TRUE(consumer->enable(f));
        TestFeature g(&seen);
        EXPECT_TRUE(g.enable(*consumer));
        EXPECT_EQ(1, TestFeatureImpl::created);
        EXPECT_TRUE(consumer->disable(f));
        EXPECT_FALSE(g.is_active(*consumer));
    }
    open_with({"ZBV1"});
    Recorder r;
    const int stopped_tag = subscribe("IBM", r);
    EXPECT_TRUE(seen.events.empty()); // a stopped filter sees nothing
    TestFeature again(&seen);
    EXPECT_TRUE(consumer->enable(again));
    EXPECT_EQ(1, TestFeatureImpl::created);
    const int t = subscribe("MSFT", r);
    ASSERT_EQ(1u, seen.events.size());
    EXPECT_EQ("request " + std::to_string(srv_tag(t)) + " MSFT", seen.events[0]);
    // A request that bypasses filters is not shown.
    RT_Request bypass("ZBV1", "BYP");
    bypass.get_rep()->bypass_filters(true);
    int bt = 0;
    consumer->request(bypass, &Recorder::cb, &r, &bt);
    EXPECT_EQ(1u, seen.events.size());
    (void)stopped_tag;
}

// Every message reaches filter_off; only those not filtered off reach on_message, yet the callback
// gets all four. A cancel is shown under the server tag.
TEST_F(ConsumerCore, FilterSeesMessagesChangesThemAndSeesCancels) {
    SeenByFilter seen;
    TestFeature f(&seen);
    ASSERT_TRUE(consumer->enable(f));
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    const int s = srv_tag(t);
    seen.events.clear();
    deliver(data_msg(s, "IBM", {{22, "1"}}, true));
    deliver(data_msg(s, "SKIP", {{22, "2"}}, false));
    deliver(data_msg(s, "IBM", {{22, "3"}}, false));
    deliver(data_msg(s, "KEEP", {{22, "4"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    const std::vector<std::string> want = {
        "filter_off " + std::to_string(s), "message " + std::to_string(s),
        "filter_off " + std::to_string(s), "filter_off " + std::to_string(s),
        "message " + std::to_string(s),    "filter_off " + std::to_string(s),
        "message " + std::to_string(s)};
    EXPECT_EQ(want, seen.events);
    ASSERT_EQ(4u, r.calls.size());
    const RT_Record* rec = nullptr;
    consumer->get_record(t, &rec, nullptr);
    // Only the message the filter asked to apply put its field into the record.
    EXPECT_EQ("filtered", rec->get(30).to_string());
    seen.events.clear();
    consumer->cancel(t, nullptr);
    EXPECT_EQ(std::vector<std::string>({"cancel " + std::to_string(s)}), seen.events);
}

// The filter is enabled and stopped after both streams exist, and still hears a cancel for each
// when disconnect(false) drops them.
TEST_F(ConsumerCore, StoppedFilterHearsOfEveryStreamWhenAllAreDropped) {
    SeenByFilter seen;
    TestFeature f(&seen);
    open_with({"ZBV1"});
    Recorder r;
    const int t1 = subscribe("IBM", r);
    const int t2 = subscribe("MSFT", r);
    ASSERT_TRUE(consumer->enable(f));
    ASSERT_TRUE(consumer->disable(f));
    const std::vector<std::string> want = {"cancel " + std::to_string(srv_tag(t1)),
                                           "cancel " + std::to_string(srv_tag(t2))};
    consumer->disconnect(false);
    EXPECT_EQ(want, seen.events);
}

// The request reaches the filter outside any dispatch. dispatch(-1), which could wait without
// limit, returns at once with the produced message delivered, marked with the filter's type name
// as its originator.
TEST_F(ConsumerCore, ProducedMessageIsDeliveredWithoutWaitingForTheServer) {
    SeenByFilter seen;
    TestFeature f(&seen);
    ASSERT_TRUE(consumer->enable(f));
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    // The filter produces a message while a request is made, outside any
    // dispatch; a dispatch that would wait without limit returns at once.
    Recorder made;
    int pt = 0;
    consumer->request(RT_Request("ZBV1", "PRODUCE"), &Recorder::cb, &made, &pt);
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(-1));
    ASSERT_EQ(1u, made.calls.size());
    EXPECT_EQ("MADE", made.calls[0].key);
    EXPECT_EQ(std::string(typeid(TestFilter).name()), made.calls[0].originator);
    EXPECT_EQ("", r.calls[0].originator); // from the server
}

// ---------------------------------------------------------------- callbacks

TEST_F(ConsumerCore, UnchangedFieldsAreFilledFromTheRecord) {
    consumer->set_send_unchanged_fields(true);
    EXPECT_TRUE(consumer->get_send_unchanged_fields());
    open_with({"ZBV1"});
    // Each callback overwrites the fields, so after the dispatches they describe the last message.
    struct Seen {
        std::string f22, f25, f26;
        bool has95 = false, has26 = false;
        static void cb(int, const RT_Message* m, const RT_Record*, void* c) {
            Seen* s = static_cast<Seen*>(c);
            s->f22 = m->get(22).to_string();
            s->f25 = m->get(25).to_string();
            s->has26 = m->exists(26);
            s->has95 = m->exists(FIDS::UNCHANGED_FIELDS);
        }
    } seen;
    int t = 0;
    consumer->request(RT_Request("ZBV1", "IBM"), &Seen::cb, &seen, &t);
    const int s = srv_tag(t);
    deliver(data_msg(s, "IBM", {{22, "1"}, {25, "A"}, {30, "z"}}, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    // Not-a-number items and out-of-range ids are skipped, never thrown.
    deliver(data_msg(s, "IBM", {{30, "y"}, {95, "22, +25,abc,,99999999999,26"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ("1", seen.f22);
    EXPECT_EQ("A", seen.f25);
    EXPECT_TRUE(seen.has26); // the record lacks it: an empty value
    EXPECT_FALSE(seen.has95);
}

// The closing message's callback cancels its own stream: during the callback the stream is only
// marked for a deferred cancel, and it is removed after the callback returns. The server closed
// the stream already, so no cancel goes out.
TEST_F(ConsumerCore, CancelInsideTheClosingCallbackRemovesTheStreamAfterIt) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    const int s = srv_tag(t);
    char mark_inside = 0;
    r.action = [&](int tag, const RT_Message*, const RT_Record*) {
        consumer->cancel(tag, nullptr);
        const SrvSubscription* sub = RT_ConsumerProbe::server_sub(*consumer, s);
        // -1 marks a stream already gone inside the callback, which would fail the check below.
        mark_inside = sub ? sub->in_cb : -1;
    };
    deliver(data_msg(s, "IBM", {{22, "1"}}, true, true)); // a snapshot-like close
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(SrvSubscription::CB_CANCEL_DEFERRED, mark_inside);
    EXPECT_EQ(nullptr, RT_ConsumerProbe::server_sub(*consumer, s));
    EXPECT_TRUE(sent().size() <= 1); // only the original request, no cancel
}

// Clients of a shared stream are called newest first, so b's callback runs before a's turn and its
// cancel of a means a is never called for this update.
TEST_F(ConsumerCore, CallbackCancellingAnotherClientSkipsIt) {
    open_with({"ZBV1"});
    Recorder a, b;
    const int ta = subscribe("IBM", a);
    const int tb = subscribe("IBM", b);
    deliver(data_msg(srv_tag(ta), "IBM", {{22, "1"}}, true));
    deliver(data_msg(srv_tag(tb), "IBM", {{22, "1"}}, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    b.action = [&](int, const RT_Message*, const RT_Record*) { consumer->cancel(ta, nullptr); };
    const size_t before = a.calls.size();
    deliver(data_msg(srv_tag(ta), "IBM", {{22, "2"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(before, a.calls.size());
}

// The disconnect inside the first callback ends the dispatch with RT_E_NO_CONN; the second message
// is never delivered and no tag is left.
TEST_F(ConsumerCore, DisconnectInsideACallbackEndsTheDispatch) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true));
    deliver(data_msg(srv_tag(t), "IBM", {{22, "2"}}, false));
    r.action = [&](int, const RT_Message*, const RT_Record*) { consumer->disconnect(false); };
    EXPECT_EQ(RT_E_NO_CONN, consumer->dispatch(0));
    EXPECT_EQ(1u, r.calls.size());
    EXPECT_EQ(0u, consumer->num_tags(nullptr));
}

// The handle is deleted during the first callback; nulling the fixture's pointer keeps its
// destructor from deleting it again.
TEST_F(ConsumerCore, DestroyingTheConsumerInsideACallback) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true));
    deliver(data_msg(srv_tag(t), "IBM", {{22, "2"}}, false));
    RT_Consumer* doomed = consumer;
    r.action = [&](int, const RT_Message*, const RT_Record*) {
        delete doomed;
        consumer = nullptr;
    };
    // The handle is gone: call the implementation the way the handle did.
    RT_ConsumerImpl* impl = RT_ConsumerImpl::of(*doomed);
    // The dispatch notices the deletion and returns RT_E_SHUTDOWN after one callback, leaving the
    // second message undelivered.
    EXPECT_EQ(RT_E_SHUTDOWN, impl->dispatch(0));
    EXPECT_EQ(1u, r.calls.size());
}

// The exception leaves dispatch, which still resets its in-dispatch flag and the stream's callback
// mark. The next dispatch delivers normally, and another thread's call returning shows the lock
// was released; otherwise the join would never end.
TEST_F(ConsumerCore, ThrowingCallbackLeavesTheConsumerUsable) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    const int s = srv_tag(t);
    deliver(data_msg(s, "IBM", {{22, "1"}}, true));
    r.action = [](int, const RT_Message*, const RT_Record*) { throw std::runtime_error("boom"); };
    EXPECT_THROW(consumer->dispatch(0), std::runtime_error);
    EXPECT_FALSE(RT_ConsumerProbe::in_dispatch(*consumer));
    EXPECT_EQ(SrvSubscription::CB_IDLE, RT_ConsumerProbe::server_sub(*consumer, s)->in_cb);
    r.action = nullptr;
    deliver(data_msg(s, "IBM", {{22, "2"}}, false));
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ("2", r.calls.back().rec22);
    // And the lock was released: another thread's operation goes through.
    std::thread other([&] { consumer->num_tags(nullptr); });
    other.join();
}

// The nested call from the callback is refused with RT_E_INVAL and logged, while the outer
// dispatch completes.
TEST_F(ConsumerCore, NestedDispatchIsRefused) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    rt_errno nested = RT_NO_ERROR;
    r.action = [&](int, const RT_Message*, const RT_Record*) { nested = consumer->dispatch(0); };
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true));
    vorn_test::StderrCapture cap;
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(RT_E_INVAL, nested);
    EXPECT_TRUE(cap.has("Only a single thread is allowed to call dispatch() at a time"));
}

// Refused calls, from another thread while a dispatch waits or from a
// callback, go on being refused, but a loop of them writes a bounded number
// of lines; the first keeps its text.
TEST_F(ConsumerCore, RefusedDispatchesWriteABoundedNumberOfLines) {
    // Sets the log-site limits for this test and restores the defaults when the test ends; the
    // expected count of ten lines below comes from them.
    struct OneLongInterval {
        OneLongInterval() { set_test_log_site_limits(LogSiteLimits{600000, 10}); }
        ~OneLongInterval() { reset_test_log_site_limits(); }
    } limits;
    open_with({"ZBV1"});
    const int kCalls = 300;
    std::vector<rt_errno> results;
    auto refuse_many = [&] {
        for (int i = 0; i < kCalls; ++i) results.push_back(consumer->dispatch(0));
    };
    vorn_test::StderrCapture cap;
    // Once dispatch(30000) is waiting, the other thread makes its refused calls and then wakes the
    // dispatch so it returns early.
    std::thread other = vorn_test::when_dispatch_waits(consumer, [&] {
        refuse_many();
        RT_ConsumerProbe::wake_dispatch(*consumer);
    });
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(30000));
    other.join();
    Recorder r;
    const int t = subscribe("IBM", r);
    r.action = [&](int, const RT_Message*, const RT_Record*) { refuse_many(); };
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true));
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(0));

    // 300 refused calls from the other thread and 300 from inside a callback: every one fails, yet
    // only ten lines are written for all 600.
    ASSERT_EQ(static_cast<size_t>(2 * kCalls), results.size());
    EXPECT_EQ(static_cast<size_t>(2 * kCalls),
              static_cast<size_t>(std::count(results.begin(), results.end(), RT_E_INVAL)));
    EXPECT_EQ(10u, cap.count("Only a single thread is allowed to call dispatch() at a time, "
                             "Recursive calls to dispatch from a callback is also not allowed\n"));
}

TEST_F(ConsumerCore, SlowCallbacksWarnAHundredTimesPerThreshold) {
    open_with({"ZBV1"});
    Recorder r;
    // Busy on processor time, with more than CLOCKS_PER_SEC / 20000 ticks, so each callback takes
    // longer than the threshold set below.
    r.action = [](int, const RT_Message*, const RT_Record*) {
        const clock_t start = clock();
        while (clock() - start < CLOCKS_PER_SEC / 20000 + 2) {
        }
    };
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "0"}}, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    // Without a threshold callbacks are neither counted nor timed.
    EXPECT_EQ(0u, consumer->cb_count()); // no threshold, no timing
    EXPECT_EQ(0.0, consumer->avg_cb_time());
    consumer->cb_warn_time_threshold(1);
    EXPECT_EQ(1u, consumer->cb_warn_time_threshold());
    vorn_test::StderrCapture cap;
    for (int i = 0; i < 105; ++i) deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(105u, consumer->cb_count());
    EXPECT_GT(consumer->avg_cb_time(), 0.0);
    // All 105 callbacks are timed, but warnings stop after 100, each numbered out of 100.
    EXPECT_EQ(100u, cap.count("Spent in call-back: "));
    EXPECT_TRUE(cap.has("warning # 1/100"));
    EXPECT_TRUE(cap.has("warning # 100/100"));
    // Setting the threshold again, even to the same value, starts a new run of warnings, so the
    // next slow callback warns once more.
    consumer->cb_warn_time_threshold(1);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(101u, cap.count("Spent in call-back: "));
}

// Both messages with unknown tags are logged; only the one not closing its stream is answered with
// a cancel.
TEST_F(ConsumerCore, UnknownTagIsAnsweredWithACancelUnlessClosed) {
    open_with({"ZBV1"});
    vorn_test::StderrCapture cap;
    deliver(data_msg(77, "X", {}, false));
    deliver(data_msg(78, "Y", {}, false, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(2u, cap.count("NOT_POSSIBLE, investigate bad tag ASAP M:"));
    EXPECT_EQ(1u, cap.count("Sending a cancel for invalid tag: "));
    RequestList_t out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(77, out.front()->tag);
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, out.front()->type);
}

// An update before any image gets a record made for the call holding its fields, under the client
// tag; no record is kept, so get_record still finds nothing.
TEST_F(ConsumerCore, PartialMessagesGetATemporaryRecord) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    RT_Message partial = data_msg(srv_tag(t), "IBM", {{22, "p"}}, false);
    deliver(partial);
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    ASSERT_EQ(1u, r.calls.size());
    EXPECT_EQ("p", r.calls[0].rec22);
    EXPECT_EQ(t, r.calls[0].tag);
    const RT_Record* rec = nullptr;
    EXPECT_EQ(RT_E_NOT_FOUND, consumer->get_record(t, &rec, nullptr));
}

// The snapshot's image closes it: the callback sees the close, the stream is marked disconnected,
// and the record stays, holding the message.
TEST_F(ConsumerCore, SnapshotClosedByItsImageKeepsTheMessage) {
    open_with({"ZBV1"});
    Recorder r;
    int t = 0;
    consumer->request(RT_Request("ZBV1", "IBM", true), &Recorder::cb, &r, &t);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "9"}}, true, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    ASSERT_EQ(1u, r.calls.size());
    EXPECT_TRUE(r.calls[0].closed);
    EXPECT_EQ(SrvSubscription::STATE_DISCONNECTED,
              RT_ConsumerProbe::server_sub(*consumer, srv_tag(t))->state);
    const RT_Record* rec = nullptr;
    ASSERT_EQ(RT_NO_ERROR, consumer->get_record(t, &rec, nullptr));
    EXPECT_TRUE(rec->holds_message());
    EXPECT_EQ("9", rec->get(22).to_string());
}

// clear_queue drops the queued data it can: the repeated image of a streaming instrument and both
// updates. It keeps the control event and the image a waiting stream needs, since that image is
// not sent again. Messages delivered after the clear are all handled, so IBM sees 0, then 3 and 4,
// and the enabled service raises the count to two.
TEST_F(ConsumerCore, ClearQueueDropsDataButNeverControlEventsNorAnAwaitedImage) {
    open_with({"ZBV1"});
    Recorder r, w;
    CtrlRecorder ctrl;
    consumer->set_connection_ctrl_cb(&CtrlRecorder::cb, &ctrl, nullptr);
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "0"}}, true));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    const int waiting = subscribe("MSFT", w);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true)); // IBM streams already
    deliver(event("SERVICE_ENABLE", {"ZBV7"}));
    deliver(data_msg(srv_tag(t), "IBM", {{22, "2"}}, false));
    deliver(data_msg(srv_tag(waiting), "MSFT", {{22, "5"}}, true)); // not sent again
    deliver(data_msg(srv_tag(waiting), "MSFT", {{22, "6"}}, false));
    consumer->clear_queue();
    // What arrives after the clear is handled in full.
    deliver(data_msg(srv_tag(t), "IBM", {{22, "3"}}, true));
    deliver(data_msg(srv_tag(t), "IBM", {{22, "4"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(std::vector<std::string>({"SERVICE_ENABLE"}), ctrl.keys);
    ASSERT_EQ(3u, r.calls.size());
    EXPECT_EQ("3", r.calls[1].field22);
    EXPECT_EQ("4", r.calls[2].field22);
    ASSERT_EQ(1u, w.calls.size());
    EXPECT_EQ("5", w.calls[0].field22);
    EXPECT_EQ(SrvSubscription::STATE_CONNECTED,
              RT_ConsumerProbe::server_sub(*consumer, srv_tag(waiting))->state);
    RT_Message services;
    EXPECT_EQ(2u, consumer->get_services(&services));
}

// On the first event the control callback queues a CONNECTED event, keeps it through clear_queue,
// then disconnects. The kept event is never handled: it names no service afterwards and reaches no
// callback.
TEST_F(ConsumerCore, ControlEventsKeptByClearQueueEndWithTheSession) {
    open_with({"ZBV1"});
    CtrlRecorder ctrl;
    consumer->set_connection_ctrl_cb(&CtrlRecorder::cb, &ctrl, nullptr);
    // A control callback keeps an event of the session through clear_queue,
    // then closes the consumer.
    ctrl.action = [&](const RT_Message*) {
        if (ctrl.keys.size() != 1) return;
        deliver(event("CONNECTED", {"ZBV2"}));
        consumer->clear_queue();
        consumer->disconnect(false);
    };
    deliver(event("RECONNECTING"));
    EXPECT_EQ(RT_E_NO_CONN, consumer->dispatch(0));
    EXPECT_EQ(std::vector<std::string>({"RECONNECTING"}), ctrl.keys);
    EXPECT_FALSE(consumer->is_connected());
    RT_Message services;
    EXPECT_EQ(0u, consumer->get_services(&services));
}

// Both events are taken in one batch, so the disconnect in the first callback drops the second.
// Its service is never announced, and a request for it is held rather than sent.
TEST_F(ConsumerCore, ControlEventsTakenBeforeACallbackDisconnectsAreDropped) {
    open_with({"ZBV1"});
    CtrlRecorder ctrl;
    consumer->set_connection_ctrl_cb(&CtrlRecorder::cb, &ctrl, nullptr);
    ctrl.action = [&](const RT_Message*) {
        if (ctrl.keys.size() == 1) consumer->disconnect(false);
    };
    // One batch: the control callback of the first event closes the consumer.
    deliver(event("RECONNECTING"));
    deliver(event("CONNECTED", {"ZBV2"}));
    EXPECT_EQ(RT_E_NO_CONN, consumer->dispatch(0));
    EXPECT_EQ(std::vector<std::string>({"RECONNECTING"}), ctrl.keys);
    EXPECT_FALSE(consumer->is_connected());
    RT_Message services;
    EXPECT_EQ(0u, consumer->get_services(&services));
    // So a request made now is held for the next session, not sent into nothing.
    Recorder r;
    subscribe("IBM", r, RT_E_NO_CONN, "ZBV2");
}

TEST_F(ConsumerCore, ClearQueueInsideACallbackDropsTheRestOfTheBatch) {
    open_with({"ZBV1"});
    Recorder r;
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true));
    deliver(data_msg(srv_tag(t), "IBM", {{22, "2"}}, false));
    deliver(data_msg(srv_tag(t), "IBM", {{22, "3"}}, false));
    r.action = [&](int, const RT_Message*, const RT_Record*) { consumer->clear_queue(); };
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(1u, r.calls.size());
}

TEST_F(ConsumerCore, ControlEventKeysMatchLikeTheConnectionWritesThem) {
    struct Case {
        std::string key;
        bool connected_after;
    };
    // Opened without the connected flag, so each case shows whether its key changes it.
    RT_ConsumerProbe::open(*consumer, false);
    CtrlRecorder ctrl;
    consumer->set_connection_ctrl_cb(&CtrlRecorder::cb, &ctrl, nullptr);
    // An event key matches a control name when it is a leading part of the name or the name
    // followed by a zero byte; any longer text matches nothing. Every case reaches the control
    // callback either way.
    const std::vector<Case> cases = {
        {"CONNECT", true}, // a leading part of the name
        {"DISCONNECTED", false},
        {"CONNECTEDX", false},                  // continues past the name: no event
        {std::string("CONNECTED\0", 10), true}, // the name and a zero byte
        {"DISC", false},
        {"RECONNECTING", false}, // only the control callback
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        RT_Message m;
        m.set_tag(0);
        // The length is given, so the zero byte is part of the key.
        m.set_key(c.key.data(), static_cast<int>(c.key.size()));
        deliver(m);
        consumer->dispatch(0);
        EXPECT_EQ(c.connected_after, consumer->is_connected());
    }
    EXPECT_EQ(cases.size(), ctrl.keys.size());
}

// An unanswered TERMINATE ends with RT_E_SHUTDOWN and traces disconnect(1). After reopening,
// connect with no targets returns RT_E_INVAL and traces disconnect(0); each is traced exactly
// once.
TEST_F(ConsumerCore, ConnectAndAnUnansweredTerminateTraceTheDisconnectTheyMake) {
    Logger::set_debug(DEB_TRACE);
    RT_ConsumerProbe::open(*consumer, true);
    {
        vorn_test::StderrCapture cap(VORN_LOG_ALL);
        deliver(event("TERMINATE"));
        EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
        EXPECT_EQ(1u, cap.count("RT_Consumer::disconnect(1)"));
    }
    RT_ConsumerProbe::open(*consumer, true);
    {
        vorn_test::StderrCapture cap(VORN_LOG_ALL);
        EXPECT_EQ(RT_E_INVAL, consumer->connect(false, kVersion, kPlatform)); // no targets
        EXPECT_EQ(1u, cap.count("RT_Consumer::disconnect(0)"));
    }
    Logger::clear_debug();
}

// The server's service names and keys are logged with an escape byte written as \x1b and a newline
// as \n, never raw. A closing message with an empty key, and one arriving after the close, are
// logged too.
TEST_F(ConsumerCore, ServerTextInItsLogLinesHasControlBytesEscaped) {
    vorn_test::StderrCapture cap(VORN_LOG_ALL);
    open_with({"ZBV1", "EV\x1b[2J"});
    deliver(event("SERVICE_DISCONNECT", {"EV\x1b[2J"}));
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    Recorder r;
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM\nforged", {{22, "1"}}, true));
    deliver(data_msg(srv_tag(t), "", {{22, "2"}}, false, true)); // closes the stream
    deliver(data_msg(srv_tag(t), "", {{22, "3"}}, false));       // arrives in a bad state
    EXPECT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_TRUE(cap.has("Service: EV\\x1b[2J connected and ready"));
    EXPECT_TRUE(cap.has("Service: EV\\x1b[2J is disconnected"));
    EXPECT_TRUE(cap.has("},key={IBM\\nforged}"));
    EXPECT_FALSE(cap.has("Service: EV\x1b"));
    EXPECT_FALSE(cap.has("key={IBM\n"));
}

// With a high-water mark of 1 and no control callback, nothing is reported. Then three queued
// updates are taken as one batch, and each of the first three callbacks delivers another update
// behind it. The second and third messages of the batch find messages waiting, which makes two
// HIGH_WATER events; the image and this batch make four calls. The next dispatch handles the three
// that arrived, for seven, and adds no event because no callback delivers more.
TEST_F(ConsumerCore, HighWaterReachesTheControlCallbackBeforeEachMessage) {
    open_with({"ZBV1"});
    Recorder r;
    CtrlRecorder ctrl;
    const int t = subscribe("IBM", r);
    deliver(data_msg(srv_tag(t), "IBM", {{22, "1"}}, true));
    consumer->set_high_water_mark(1);
    EXPECT_EQ(1u, consumer->get_high_water_mark());
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_TRUE(ctrl.keys.empty()); // no control callback: no event
    consumer->set_connection_ctrl_cb(&CtrlRecorder::cb, &ctrl, nullptr);
    // Each of three handled messages has another arrive behind it: the two
    // that follow within the batch find one message waiting.
    int more = 3;
    r.action = [&](int, const RT_Message*, const RT_Record*) {
        if (more-- > 0) deliver(data_msg(srv_tag(t), "IBM", {{22, "x"}}, false));
    };
    for (int i = 0; i < 3; ++i) deliver(data_msg(srv_tag(t), "IBM", {{22, "2"}}, false));
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(4u, r.calls.size()); // no wait: the batch taken, the rest is the next call's
    EXPECT_EQ(std::vector<std::string>(2, "HIGH_WATER"), ctrl.keys);
    ASSERT_EQ(RT_NO_ERROR, consumer->dispatch(0));
    EXPECT_EQ(7u, r.calls.size());
    EXPECT_EQ(std::vector<std::string>(2, "HIGH_WATER"), ctrl.keys);
}

} // namespace

namespace {

// Four threads each ask for the process-wide consumer and all get the same object, set up with the
// default service.
TEST(ConsumerDefault, OneProcessWideConsumerForEveryThread) {
    std::vector<RT_Consumer*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &RT_Consumer::get_default(); });
    for (std::thread& t : threads) t.join();
    for (RT_Consumer* c : seen) EXPECT_EQ(seen[0], c);
    EXPECT_EQ("ZBV1", RT_ConsumerImpl::of(*seen[0])->get_default_service());
}

} // namespace
