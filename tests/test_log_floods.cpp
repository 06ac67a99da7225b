// Log lines a server can repeat: each site writes its first lines of an
// interval and then one line that counts the rest, so a flood of unknown
// tags, control events, unknown line-control keys or unknown message types,
// streams that each pass one of the consumer's own sites, or connects that
// keep failing while a server is down, cannot fill the disk; unknown tags
// cost the server few cancels. A message body that does not parse is dumped
// by its first kilobyte, with its length, and a server message in a log line
// is escaped and cut at a kilobyte, with its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/consumer_session.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/log_text.h"

using namespace ZBV;
using vorn_sim::SimMsg;
using vorn_sim::SimServer;
using vorn_test::MsgLog;

namespace {

// ---------------------------------------------------------------- the limiter

TEST(LogSiteLimit, WritesTheFirstLinesOfEachIntervalAndCountsTheRest) {
    set_test_log_site_limits(LogSiteLimits{1000, 3});
    struct Step {
        int at_ms;
        bool written;
        uint64_t left_out; // reported with this line
    } steps[] = {
        {0, true, 0},     {10, true, 0},   {20, true, 0},   {30, false, 0},
        {999, false, 0},  {1000, true, 2}, {1001, true, 0}, {1500, true, 0},
        {1600, false, 0}, {5000, true, 1}, {6000, true, 0}, // a quiet interval reports nothing
    };
    LogSiteLimit site;
    const auto start = LogSiteLimit::Clock::now();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_ms);
        const LogSiteAdmission a = site.admit(start + std::chrono::milliseconds(s.at_ms));
        EXPECT_EQ(s.written, a.write);
        EXPECT_EQ(s.left_out, a.left_out);
        if (a.left_out != 0) {
            EXPECT_EQ(3u, a.ended.lines);
        }
    }
    reset_test_log_site_limits();
}

TEST(LogSiteLimit, NewLimitsStartAFreshInterval) {
    set_test_log_site_limits(LogSiteLimits{60000, 1});
    LogSiteLimit site;
    const auto now = LogSiteLimit::Clock::now();
    EXPECT_TRUE(site.admit(now).write);
    EXPECT_FALSE(site.admit(now).write);
    reset_test_log_site_limits();
    const LogSiteAdmission a = site.admit(now);
    EXPECT_TRUE(a.write);
    EXPECT_EQ(1u, a.left_out);
    EXPECT_EQ(60000, a.ended.interval_ms);
}

// A test name from a case's name: its letters and digits.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
}

// ---------------------------------------------------------------- floods from the server

// One kind of flood: what the server repeats and the line its first copy
// writes.
struct Flood {
    const char* name;
    char type;
    SimMsg msg;
    size_t total;
    std::vector<std::string> first_lines; // each written at most 10 times an interval
    const char* site_file;                // where they are written
};

void PrintTo(const Flood& f, std::ostream* os) {
    *os << f.name;
}

SimMsg message(int32_t tag, const std::string& key, uint8_t flags = 0) {
    SimMsg m;
    m.tag = tag;
    m.key = key;
    m.flags = flags;
    m.fields = {{22, "101.25"}, {25, "a value the server repeats"}, {30, "1234567"}};
    return m;
}

std::vector<Flood> floods() {
    return {
        {"a million messages for a tag nobody asked for",
         'R',
         message(9000, "UNASKED"),
         1000000,
         {"NOT_POSSIBLE, investigate bad tag ASAP M:", "Sending a cancel for invalid tag: 900"},
         "vorn_RT_Consumer_dispatch.cpp"},
        {"control events of an unknown kind",
         'R',
         message(0, "NOISE"),
         200000,
         {"CTRL message: "},
         "vorn_RT_Consumer_dispatch.cpp"},
        {"line-control messages with an unknown key",
         'C',
         message(0, "NOISE"),
         200000,
         {"Unknown control message type: NOISE; Ignoring."},
         "vorn_WireReader.cpp"},
        {"messages of an unknown type",
         'X',
         message(5, "X"),
         200000,
         {"RT: Bad Protocol; Dropping Msg. mtype: X"},
         "vorn_WireReader.cpp"},
    };
}

// A consumer of the simulated server with streams of I0..I<n-1> open.
class StreamingConsumer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void open(int instruments) {
        vorn_test::populate(server, instruments);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, "2.5", "gcc9a_x86_linux64"));
        for (int i = 0; i < instruments; ++i) {
            int tag = 0;
            ASSERT_EQ(RT_NO_ERROR,
                      consumer->request(RT_Request("ZBV1", ("I" + std::to_string(i)).c_str()),
                                        &MsgLog::cb, &marks, &tag));
        }
        ASSERT_TRUE(vorn_test::pump_until(
            *consumer, [&] { return marks.all.size() == static_cast<size_t>(instruments); }));
    }
    void TearDown() override { consumer.reset(); }
    // Dispatches until pred holds for the deliveries so far.
    bool delivered(const std::function<bool(const MsgLog&)>& pred) {
        return vorn_test::pump_until(
            *consumer, [&] { return pred(marks); }, 60000);
    }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    MsgLog marks;
};

class LogFloods : public StreamingConsumer, public ::testing::WithParamInterface<Flood> {
protected:
    void SetUp() override { open(1); }

    // Sends the flood in batches, each followed by an update the consumer
    // must see: everything before it has then been handled.
    void flood(const Flood& f) {
        const size_t kBatch = 50000;
        size_t sent = 0;
        for (int batch = 0; sent < f.total; ++batch) {
            SimMsg m = f.msg;
            if (m.tag > 0 && f.type == 'R') m.tag += batch % kTags; // a few unknown tags
            const size_t n = std::min(kBatch, f.total - sent);
            server.send_repeated(f.type, m, n);
            sent += n;
            handled();
        }
    }
    // Sends an update and waits for it: what the server sent before is handled.
    void handled() {
        const size_t want = marks.all.size() + 1;
        server.send_update("ZBV1", "I0", {{22, std::to_string(want)}});
        ASSERT_TRUE(vorn_test::pump_until(
            *consumer, [&] { return marks.all.size() >= want; }, 60000));
    }

    static constexpr int kTags = 4;
};

TEST_P(LogFloods, WriteLittleLogAndFewCancels) {
    const Flood& f = GetParam();
    vorn_test::LogFileCapture log;
    const auto start = std::chrono::steady_clock::now();
    flood(f);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = log.text();
    const size_t intervals = 1 + static_cast<size_t>(seconds / 10);

    EXPECT_LT(text.size(), 1000000u) << f.name;
    for (const std::string& line : f.first_lines) {
        EXPECT_TRUE(log.has(line)) << line;
        EXPECT_LE(log.count(line), 10 * intervals) << line;
    }
    // At most one cancel per unknown tag and interval.
    EXPECT_LE(server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL), kTags * intervals);
    EXPECT_TRUE(consumer->is_connected());

    // When the interval ends (new limits end it at once), the next line of
    // the site comes after one that counts those left out.
    set_test_log_site_limits(LogSiteLimits{});
    server.send_repeated(f.type, f.msg, 1);
    handled();
    EXPECT_TRUE(log.has(std::string(" lines of ") + f.site_file + ":")) << f.name;
    EXPECT_TRUE(log.has(" after the first 10 of an interval of 10 s")) << f.name;
}

INSTANTIATE_TEST_SUITE_P(FromTheServer, LogFloods, ::testing::ValuesIn(floods()), case_name<Flood>);

// ---------------------------------------------------------------- the consumer's own sites

// A server that makes each of many streams pass the same site of the
// consumer once: the lines of the site stay within the limit of an interval.
struct StreamSite {
    const char* name;
    std::function<void(SimServer&)> provoke; // on a server with streams of I0..I29
    std::function<bool(const MsgLog&)> done; // the deliveries once every stream passed
    std::vector<std::string> lines;          // each written at most 10 times an interval
    std::string seen;                        // written at least once
};

void PrintTo(const StreamSite& s, std::ostream* os) {
    *os << s.name;
}

const int kStreams = 30;

size_t fresh_images(const MsgLog& m) {
    return m.count_if(
        [](const vorn_test::Delivery& d) { return d.image && !d.stale && !d.closed; });
}

// Every stream goes stale and is requested again: the answers to the
// second requests are what the consumer judges.
void rerequest_all(SimServer& server) {
    server.send_event("SERVICE_DISCONNECT", {"ZBV1"});
    server.send_event("SERVICE_ENABLE", {"ZBV1"});
}

// Field ids the streams have not seen, enough that a record cannot take them.
vorn_sim::Fields many_new_fields(int first) {
    vorn_sim::Fields f;
    for (int id = first; id < first + 200; ++id) f.emplace_back(id, "v");
    return f;
}

std::vector<StreamSite> stream_sites() {
    return {
        {"images under other keys after a re-request",
         [](SimServer& server) {
             server.rename_in_replies("NEW-");
             rerequest_all(server);
         },
         [](const MsgLog& m) { return fresh_images(m) == 2 * kStreams; },
         {"Key changed on re-request from "},
         "Key changed on re-request from I0 to NEW-I0"},
        {"closing answers under other keys after a re-request",
         [](SimServer& server) {
             server.rename_in_replies("NEW-");
             for (int i = 0; i < kStreams; ++i)
                 server.remove_instrument("ZBV1", "I" + std::to_string(i));
             rerequest_all(server);
         },
         [](const MsgLog& m) {
             return m.count_if([](const vorn_test::Delivery& d) { return d.closed; }) ==
                    static_cast<size_t>(kStreams);
         },
         {"Closing stream for a once valid record: ", "reset msg key: "},
         "reset msg key: NEW-"},
        {"updates with more field ids than a record holds",
         [](SimServer& server) {
             for (int i = 0; i < kStreams; ++i) {
                 const std::string key = "I" + std::to_string(i);
                 server.send_order_event("ZBV1", key, many_new_fields(1000)); // taken
                 server.send_order_event("ZBV1", key, many_new_fields(2000)); // too many
             }
         },
         [](const MsgLog& m) { return m.all.size() == 3 * kStreams; },
         {"SchemaCache: NUM_FIDS > 255 ", "Can not expand record, field_count exceeds 255"},
         "Can not expand record, field_count exceeds 255"},
    };
}

class ConsumerSites : public StreamingConsumer, public ::testing::WithParamInterface<StreamSite> {
protected:
    void SetUp() override {
        open(kStreams);
        set_test_log_site_limits(LogSiteLimits{60000, 10}); // one interval for the whole test
    }
    void TearDown() override {
        reset_test_log_site_limits();
        StreamingConsumer::TearDown();
    }
};

TEST_P(ConsumerSites, WriteEachSiteWithinItsLimit) {
    const StreamSite& site = GetParam();
    vorn_test::LogFileCapture log;
    site.provoke(server);
    ASSERT_TRUE(delivered(site.done)) << marks.all.size() << " deliveries";
    EXPECT_TRUE(log.has(site.seen)) << site.seen;
    for (const std::string& line : site.lines) EXPECT_LE(log.count(line), 10u) << line;
}

INSTANTIATE_TEST_SUITE_P(FromTheServer, ConsumerSites, ::testing::ValuesIn(stream_sites()),
                         case_name<StreamSite>);

// ---------------------------------------------------------------- failed connects

// Connects that keep failing while the server is down: each attempt writes
// its "Connect attempt" line, the failure lines stay within the limit.
struct FailingConnects {
    const char* name;
    std::function<void(RT_Consumer&)> start; // makes attempts, or lets the library make them
    std::vector<std::string> lines;          // each written at most 10 times an interval
};

void PrintTo(const FailingConnects& f, std::ostream* os) {
    *os << f.name;
}

const size_t kAttempts = 40;

std::vector<FailingConnects> failing_connects() {
    const std::string refused = "e:" + std::to_string(ECONNREFUSED);
    return {
        {"synchronous connects one after the other",
         [](RT_Consumer& c) {
             for (size_t i = 0; i < kAttempts; ++i)
                 ASSERT_EQ(ECONNREFUSED, c.connect(false, "2.5", "gcc9a_x86_linux64"));
         },
         {"TCP Connection failed " + refused + " "}},
        {"the library's passes after an asynchronous connect",
         [](RT_Consumer& c) {
             ASSERT_EQ(RT_NO_ERROR, c.connect(true, "2.5", "gcc9a_x86_linux64"));
         },
         {"TCP Connection failed " + refused + " ",
          "RT: ServerConnect, connect failed " + refused + "\n"}},
    };
}

class ConnectFailures : public ::testing::TestWithParam<FailingConnects> {
protected:
    void SetUp() override {
        ConnectionTimings fast = vorn_test::short_timings();
        fast.connect_retry_ms = 5; // the library's passes come as fast as an impatient loop's
        set_test_connection_timings(fast);
        set_test_log_site_limits(LogSiteLimits{60000, 10}); // one interval for the whole test
        server.set_fault(vorn_sim::Fault::REFUSE);
        server.start();
        ASSERT_TRUE(SimServer::wait_for([&] { return !server.listening(); }));
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
    }
    void TearDown() override {
        consumer.reset();
        reset_test_log_site_limits();
        reset_test_connection_timings();
    }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
};

TEST_P(ConnectFailures, WriteTheirFailureLinesWithinTheLimit) {
    const FailingConnects& f = GetParam();
    vorn_test::LogFileCapture log;
    f.start(*consumer);
    ASSERT_TRUE(SimServer::wait_for([&] { return log.count("Connect attempt ") >= kAttempts; }))
        << log.count("Connect attempt ") << " attempts";
    for (const std::string& line : f.lines) {
        EXPECT_TRUE(log.has(line)) << line;
        EXPECT_LE(log.count(line), 10u) << line;
    }

    // Once the interval ends, the next failure says how many lines were left out.
    set_test_log_site_limits(LogSiteLimits{});
    consumer->connect(false, "2.5", "gcc9a_x86_linux64");
    ASSERT_TRUE(SimServer::wait_for([&] {
        return log.has(" lines of vorn_ConsumerConnection_thread.cpp:");
    })) << log.text();
}

INSTANTIATE_TEST_SUITE_P(WhileTheServerIsDown, ConnectFailures,
                         ::testing::ValuesIn(failing_connects()), case_name<FailingConnects>);

// ---------------------------------------------------------------- dumps of a bad message

// An "R" body that does not parse, of up to 16 MiB: the lines that show it
// dump its first kilobyte and give its full length.
struct BadBodyMade {
    std::string body;
    std::string line; // the decoder's line about it
};

struct BadBody {
    const char* name;
    // Made by the test: parameters are copied at start-up, 16 MiB each.
    BadBodyMade (*make)();
};

void PrintTo(const BadBody& b, std::ostream* os) {
    *os << b.name;
}

// Tag, flags and marker of a message body, then a key of key_len bytes
// claimed (not all of them need follow).
std::string body_head(uint16_t key_len) {
    std::string h("\0\0\0\x05\0\x66", 6);
    h += static_cast<char>(key_len >> 8);
    h += static_cast<char>(key_len & 0xFF);
    return h;
}

const size_t kLargestBody = 0xFFFFFF; // the most a message header can give

BadBodyMade past_the_fields() {
    SimMsg fine;
    fine.tag = 5;
    fine.key = "I0";
    fine.fields = {{22, "1"}};
    std::string body = vorn_sim::encode_msg(fine);
    const size_t consumed = body.size();
    body.resize(kLargestBody, 'p');
    return {body, "Parse underflow! " + std::to_string(consumed) + " < 16777215 Buf: "};
}

BadBodyMade with_an_empty_field_block() {
    std::string body = body_head(0) + std::string("\0\0", 2);
    body.resize(kLargestBody, 'z');
    return {body, "msg deserialzation data_len == 0 for msg: "};
}

BadBodyMade a_key_longer_than_the_body() {
    return {body_head(0xFFFF) + std::string(60000, 'k'), "Parse overflow! 65543 > 60008 Buf: "};
}

std::vector<BadBody> bad_bodies() {
    return {
        {"sixteen MiB past the fields", past_the_fields},
        {"sixteen MiB with an empty field block", with_an_empty_field_block},
        {"a key longer than the body", a_key_longer_than_the_body},
    };
}

class BadMessageDumps : public StreamingConsumer, public ::testing::WithParamInterface<BadBody> {
protected:
    // 16 MiB under a sanitizer on a loaded machine can go out slower than
    // the short idle limit: a time-out would drop the body half-way.
    static void SetUpTestSuite() {
        ConnectionTimings t = vorn_test::short_timings();
        t.max_idle_ms = 10000;
        set_test_connection_timings(t);
    }
    void SetUp() override { open(1); }
};

TEST_P(BadMessageDumps, ShowTheFirstKilobyteAndTheLength) {
    const BadBodyMade bad = GetParam().make();
    vorn_test::LogFileCapture log;
    server.send_body('R', bad.body);
    const std::string length = std::to_string(bad.body.size());
    // The decoder's line comes first, the connection's after it.
    const std::string connection_line = "RT: Msg Deserialization e:-58 Sz: " + length + " Msg->";
    ASSERT_TRUE(vorn_test::pump_until(
        *consumer, [&] { return log.has(connection_line); }, 60000));
    EXPECT_TRUE(log.has(bad.line)) << bad.line;
    EXPECT_TRUE(log.has("... " + length + " bytes, the first 1000 shown"));
    EXPECT_LT(log.text().size(), 50000u) << "about 5 kB a dump of a kilobyte";
}

INSTANTIATE_TEST_SUITE_P(FromTheServer, BadMessageDumps, ::testing::ValuesIn(bad_bodies()),
                         case_name<BadBody>);

// ---------------------------------------------------------------- forged lines

// The message shown behind the first `line` in the log is cut at a kilobyte,
// with a full length past `longer_than`.
::testing::AssertionResult cut_at_a_kilobyte(const std::string& log, const std::string& line,
                                             size_t longer_than) {
    const size_t at = log.find(line);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no line " << line;
    const std::string shown = log.substr(at, line.size() + 1200);
    const std::regex cut("\\.\\.\\. (\\d+) bytes, the first (\\d+) shown\n");
    std::smatch m;
    if (!std::regex_search(shown, m, cut))
        return ::testing::AssertionFailure() << "not cut: " << shown;
    if (std::stoul(m[1].str()) <= longer_than || std::stoul(m[2].str()) > OUTSIDE_PRINT_BYTES)
        return ::testing::AssertionFailure() << "cut as " << m[0].str();
    return ::testing::AssertionSuccess();
}

// A message a server makes up, whose key, texts or values carry a line feed:
// the line that shows it escapes them, so the server cannot add lines of its
// own, and cuts a long message at a kilobyte, with its full length.
struct Forgery {
    const char* name;
    SimMsg msg;
    const char* line; // the line that shows it
};

void PrintTo(const Forgery& f, std::ostream* os) {
    *os << f.name;
}

std::vector<Forgery> forgeries() {
    SimMsg unknown_tag = message(9000, "K\nERROR forged by the key");
    SimMsg forged_value = message(9001, "K");
    forged_value.fields = {{22, "1\nERROR forged by a value"}};
    SimMsg control = message(0, "NOISE\nERROR forged by a control key");
    return {
        {"a key of a message for an unknown tag", unknown_tag,
         "NOT_POSSIBLE, investigate bad tag ASAP M:"},
        {"a value of a message for an unknown tag", forged_value,
         "NOT_POSSIBLE, investigate bad tag ASAP M:"},
        {"the key of a control event", control, "CTRL message: "},
    };
}

class ForgedLines : public StreamingConsumer, public ::testing::WithParamInterface<Forgery> {
protected:
    void SetUp() override { open(1); }
};

TEST_P(ForgedLines, AreEscapedAndCutInTheLineThatShowsTheMessage) {
    const Forgery& f = GetParam();
    vorn_test::LogFileCapture log;
    SimMsg long_msg = f.msg; // long by fields behind the forged ones
    for (int id = 100; id < 130; ++id) long_msg.fields.emplace_back(id, std::string(200, 'v'));
    server.send_repeated('R', long_msg, 1);
    const size_t want = marks.all.size() + 1;
    server.send_update("ZBV1", "I0", {{22, "after"}});
    ASSERT_TRUE(vorn_test::pump_until(
        *consumer, [&] { return marks.all.size() >= want; }, 60000));
    ASSERT_TRUE(log.has(f.line)) << f.line;
    EXPECT_FALSE(log.has("\nERROR forged")) << log.text();
    EXPECT_TRUE(log.has("\\nERROR forged")) << log.text();
    EXPECT_TRUE(cut_at_a_kilobyte(log.text(), f.line, 5000u));
}

INSTANTIATE_TEST_SUITE_P(FromTheServer, ForgedLines, ::testing::ValuesIn(forgeries()),
                         case_name<Forgery>);

// ---------------------------------------------------------------- login messages

// A server whose login messages carry a forged log line, terminal controls
// and long texts, on every reconnect: the line that shows each message
// escapes it, cuts it at a kilobyte with its full length, and keeps within
// its site's limit.
struct LoginSite {
    const char* name;
    void (*make_hostile)(SimServer&, const std::string& text);
    bool accepted;    // the login succeeds, and the test drops each session
    const char* line; // the line that shows the message
};

void PrintTo(const LoginSite& s, std::ostream* os) {
    *os << s.name;
}

const char kForgedLine[] = "\nERROR[12/14 00:00:00] forged.cpp:1 forged line";

std::string hostile_login_text() {
    return std::string("K") + kForgedLine + "\x1b[2J\x9b\xc2\x9b" + std::string(3000, 'L');
}

std::vector<LoginSite> login_sites() {
    return {
        {"an init message without a usable group",
         [](SimServer& s, const std::string& text) { s.set_hostile_init(text); }, false,
         "Invalid params in init_msg ->"},
        {"a refused login",
         [](SimServer& s, const std::string& text) {
             s.refuse_logins(-64, text);
             s.set_hostile_login_texts(text);
         },
         false, "RT: authentication failure "},
        {"an accepted login",
         [](SimServer& s, const std::string& text) { s.set_hostile_login_texts(text); }, true,
         "RT: connected to server "},
    };
}

// Bytes below 0x20 other than line feeds, DEL and the 8-bit introducer.
size_t raw_controls(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\n') || u == 0x7F || u == 0x9B;
    }));
}

class LoginMessages : public ::testing::TestWithParam<LoginSite> {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }
    void SetUp() override { set_test_log_site_limits(LogSiteLimits{60000, kLines}); }
    void TearDown() override {
        consumer.reset();
        reset_test_log_site_limits();
    }

    static void count_connected(bool, const RT_Message* msg, void* closure) {
        const char* key = msg->get_key(nullptr);
        if (key && std::string(key) == "CONNECTED") ++*static_cast<size_t*>(closure);
    }

    // Connects in the background and waits until kSessions logins have
    // ended: refused ones, or accepted ones that the server drops once the
    // consumer has seen them.
    void sessions(const LoginSite& site) {
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        ASSERT_EQ(RT_NO_ERROR,
                  consumer->set_connection_ctrl_cb(&count_connected, &connected, nullptr));
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, "2.5", "gcc9a_x86_linux64"));
        if (!site.accepted) {
            // The attempt after the last one has begun: the last one ended.
            ASSERT_TRUE(SimServer::wait_for(
                [&] { return static_cast<size_t>(server.accepted()) > kSessions; }, 60000));
            return;
        }
        for (size_t i = 1; i <= kSessions; ++i) {
            ASSERT_TRUE(vorn_test::pump_until(
                *consumer, [&] { return connected >= i; }, 60000))
                << i;
            server.close_sessions();
        }
    }

    static constexpr unsigned kLines = 3;
    static constexpr size_t kSessions = 8;
    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    size_t connected = 0;
};

TEST_P(LoginMessages, ShowEachMessageEscapedAndCutWithinTheSiteLimit) {
    const LoginSite& site = GetParam();
    vorn_test::populate(server, 1);
    site.make_hostile(server, hostile_login_text());
    server.start();
    vorn_test::LogFileCapture log;
    sessions(site);
    if (HasFatalFailure()) return;
    consumer.reset(); // nothing more is written
    const std::string text = log.text();

    ASSERT_TRUE(log.has(site.line)) << text.substr(0, 5000);
    EXPECT_LE(log.count(site.line), kLines);
    EXPECT_EQ(std::string::npos, text.find(kForgedLine)) << "a forged line";
    EXPECT_NE(std::string::npos, text.find("\\nERROR[12/14 00:00:00] forged.cpp:1"));
    EXPECT_EQ(0u, raw_controls(text));
    EXPECT_NE(std::string::npos, text.find("\\x1b[2J\\x9b\\xc2\\x9b"));

    EXPECT_TRUE(cut_at_a_kilobyte(text, site.line, 3000u));
    EXPECT_LT(text.size(), 40000u) << "a few lines of a kilobyte";
}

INSTANTIATE_TEST_SUITE_P(FromTheServer, LoginMessages, ::testing::ValuesIn(login_sites()),
                         case_name<LoginSite>);

} // namespace
