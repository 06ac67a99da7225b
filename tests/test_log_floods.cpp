// Log lines a server can repeat: each site writes its first lines of an
// interval and then one line that counts the rest, so a flood of unknown
// tags, control events, unknown line-control keys or unknown message types
// cannot fill the disk; unknown tags cost the server few cancels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/consumer_session.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogSiteLimit.h"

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

class LogFloods : public ::testing::TestWithParam<Flood> {
protected:
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        vorn_test::populate(server, 1);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, "2.5", "gcc9a_x86_linux64"));
        int tag = 0;
        ASSERT_EQ(RT_NO_ERROR,
                  consumer->request(RT_Request("ZBV1", "I0"), &MsgLog::cb, &marks, &tag));
        ASSERT_TRUE(vorn_test::pump_until(*consumer, [&] { return marks.all.size() == 1; }));
    }
    void TearDown() override { consumer.reset(); }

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
    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    MsgLog marks;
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

INSTANTIATE_TEST_SUITE_P(FromTheServer, LogFloods, ::testing::ValuesIn(floods()),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

} // namespace
