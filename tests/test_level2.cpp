// The order-book feature end to end: the simulated server sends order events
// on ":L2" subscriptions, and the application's callbacks see each order's
// row in BID_INDEX_1 / ASK_INDEX_1, through service and server loss and
// recovery, ordered by the sort file or the built-in orders.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Level2Feature.h"
#include "Level2Filter.h"
#include "support/consumer_probe.h"
#include "support/consumer_session.h"
#include "support/l2_model.h"
#include "support/local_files.h"
#include "support/log_capture.h"
#include "support/temp_work_dir.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/file_io.h"

using namespace ZBV;
using vorn_sim::SimServer;
using vorn_test::pump_until;
using zbv::lunor::L2_ASK;
using zbv::lunor::L2_BID;
using zbv::lunor::Level2Filter;

namespace {

// Version and platform strings passed to every connect. The two ":L2" keys differ only in their
// XLON and XPAR market codes, which the sort-file cases tell apart.
const char* const kVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";
const char* const kLon = "VOD-XLON:L2";
const char* const kPar = "VOD-XPAR:L2";

// One order event as (field id, text) pairs, in the order the server sends them.
typedef std::vector<std::pair<int, std::string>> Fields;
typedef std::vector<std::string> Ids;

// What a callback saw: the annotations and the record's copy of them.
struct Seen {
    // Filled from the message's annotations. rec_bid_row stays "" when the callback gets no
    // record.
    int tag = 0;
    bool image = false;
    bool stale = false;
    std::string type, id, bid_row, ask_row, rec_bid_row;
};

// Collects every callback in arrival order. cb has the shape the consumer's request expects, with
// the L2Log itself passed as the closure.
struct L2Log {
    std::vector<Seen> all;
    static void cb(int tag, const RT_Message* m, const RT_Record* r, void* closure) {
        Seen s;
        s.tag = tag;
        s.image = m->is_response();
        s.stale = m->is_stale();
        s.type = m->get(FIDS::MSG_TYPE).to_string();
        s.id = m->get(FIDS::ORDER_CODE).to_string();
        const RT_Field bid = m->get(FIDS::BID_INDEX_1), ask = m->get(FIDS::ASK_INDEX_1);
        // "-" marks an absent annotation, distinct from any row number.
        s.bid_row = bid ? bid.to_string() : "-";
        s.ask_row = ask ? ask.to_string() : "-";
        // Reads the record's copy of the bid row, to show the annotation reached the record too.
        if (r) s.rec_bid_row = r->get(FIDS::BID_INDEX_1).to_string();
        static_cast<L2Log*>(closure)->all.push_back(s);
    }
    size_t images() const {
        size_t n = 0;
        // Only non-stale responses count as images, so a recovery is seen as the image count
        // rising.
        for (const Seen& s : all) n += s.image && !s.stale ? 1 : 0;
        return n;
    }
    size_t stale() const {
        size_t n = 0;
        for (const Seen& s : all) n += s.stale ? 1 : 0;
        return n;
    }
};

// An empty price omits BID_1 entirely, which produces an unpriced bid. The type defaults to "A".
Fields bid(const std::string& id, const std::string& price, const std::string& size,
           const std::string& type = "A") {
    Fields f = {{FIDS::MSG_TYPE, type}, {FIDS::ORDER_CODE, id}};
    if (!price.empty()) f.emplace_back(FIDS::BID_1, price);
    f.emplace_back(FIDS::BID_VOL_1, size);
    return f;
}

Fields ask(const std::string& id, const std::string& price, const std::string& size,
           const std::string& type = "A") {
    return {{FIDS::MSG_TYPE, type},
            {FIDS::ORDER_CODE, id},
            {FIDS::ASK_1, price},
            {FIDS::ASK_VOL_1, size}};
}

class Level2E2E : public ::testing::Test {
protected:
    // Shortened connection timings hold for the whole suite and are reset after it.
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        // Each test runs in its own temporary directory, where the sort file is written and read.
        ASSERT_TRUE(m_dir.enter("/tmp/vorn_l2e_"));
        vorn_test::populate(server, 2);
        server.add_instrument("ZBV1", kLon, {});
        server.add_instrument("ZBV1", kPar, {});
        server.start();
    }
    void TearDown() override {
        // The consumer is destroyed before the working directory is left.
        consumer.reset();
        EXPECT_TRUE(m_dir.leave({Level2Filter::SORT_FILE}));
    }

    // A connected consumer with the feature on (the sort file, if any, must
    // be written before).
    void start_consumer() {
        connect_consumer();
        Level2Feature feature;
        ASSERT_TRUE(consumer->enable(feature));
    }
    void connect_consumer() {
        // The old consumer is destroyed before the new one is built, so at most one exists at a
        // time.
        consumer.reset();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    }
    void write_sort_file(const std::string& text) {
        std::ofstream(Level2Filter::SORT_FILE) << text;
    }
    Level2Filter& filter() {
        // Finds the order-book filter by its feature type among the consumer's filters, and throws
        // when the feature was not enabled.
        for (RT_FilterBase* f : RT_ConsumerProbe::filters(*consumer))
            if (f->feature_type() == typeid(Level2Filter)) return dynamic_cast<Level2Filter&>(*f);
        throw std::runtime_error("no order-book filter");
    }
    bool pump(const std::function<bool()>& pred) { return pump_until(*consumer, pred, 15000); }
    // Waits for the first non-stale image, so later sends land on a live subscription.
    int subscribe(const char* key, L2Log& log) {
        int tag = 0;
        EXPECT_EQ(RT_NO_ERROR, consumer->request(RT_Request("ZBV1", key), &L2Log::cb, &log, &tag));
        EXPECT_TRUE(pump([&] { return log.images() >= 1; }));
        return tag;
    }
    // One order event; what the callback saw of it.
    Seen send(const char* key, L2Log& log, const Fields& fields) {
        // The server must deliver the event to exactly one stream. When no callback arrives, a
        // default Seen is returned so the caller's checks fail instead of reading past the log.
        const size_t before = log.all.size();
        EXPECT_EQ(1u, server.send_order_event("ZBV1", key, fields));
        EXPECT_TRUE(pump([&] { return log.all.size() > before; }));
        return log.all.size() > before ? log.all.back() : Seen();
    }
    Ids book(int clnt_tag, zbv::lunor::BidAsk side) {
        // The filter keys its books by server tag, so the client tag is translated first.
        return filter().book_ids(RT_ConsumerProbe::server_tag_of(*consumer, clnt_tag), side);
    }

    SimServer server;
    std::unique_ptr<RT_Consumer> consumer;

private:
    vorn_test::TempWorkDir m_dir;
};

TEST_F(Level2E2E, RowsForFirstBetterAndTiedBidsWithTheBuiltInOrder) {
    {
        vorn_test::StderrCapture log;
        start_consumer();
        // Without a sort file, enabling logs the missing-file line once.
        EXPECT_EQ(1u, log.count("Could not load Level2Markets.xml"));
    }
    L2Log log;
    const int tag = subscribe(kLon, log);
    Seen a = send(kLon, log, bid("A", "10", "5"));
    EXPECT_EQ("0", a.bid_row);
    EXPECT_EQ("-", a.ask_row);
    EXPECT_EQ("0", a.rec_bid_row); // the annotated message reaches the record
    EXPECT_EQ("0", send(kLon, log, bid("B", "11", "5")).bid_row);
    EXPECT_EQ("1", send(kLon, log, bid("C", "10.5", "5")).bid_row);
    // Same price as A: the later one goes above it.
    Seen d = send(kLon, log, bid("D", "10", "2"));
    EXPECT_EQ("2", d.bid_row);
    EXPECT_EQ("2", d.rec_bid_row);
    EXPECT_EQ(Ids({"B", "C", "D", "A"}), book(tag, L2_BID));
    EXPECT_TRUE(book(tag, L2_ASK).empty());
}

TEST_F(Level2E2E, DeletionByTypeAndByZeroSize) {
    start_consumer();
    L2Log log;
    const int tag = subscribe(kLon, log);
    send(kLon, log, bid("A", "10", "5"));
    send(kLon, log, bid("B", "11", "5"));
    send(kLon, log, bid("C", "10.5", "5"));
    // A deletion reports the row the order held before removal: B was at the top, so 0.
    Seen del = send(kLon, log, {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, "B"}});
    EXPECT_EQ("0", del.bid_row);
    EXPECT_EQ("0", del.rec_bid_row);
    EXPECT_EQ(Ids({"C", "A"}), book(tag, L2_BID));
    // A change to size 0 is a deletion.
    Seen zero = send(kLon, log, bid("A", "10", "0", "C"));
    EXPECT_EQ("D", zero.type);
    EXPECT_EQ("1", zero.bid_row);
    EXPECT_EQ(Ids({"C"}), book(tag, L2_BID));
    // Unknown orders: nothing to report.
    Seen unknown = send(kLon, log, {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, "nobody"}});
    EXPECT_EQ("-", unknown.bid_row);
    EXPECT_EQ("-", unknown.ask_row);
}

TEST_F(Level2E2E, AnOrderOnBothSidesEntersBothBooks) {
    start_consumer();
    L2Log log;
    const int tag = subscribe(kLon, log);
    // An order with both prices enters both books. Y's bid 10.5 beats 10 and goes to row 0, while
    // its ask 12.5 is worse than 12 and goes to row 1. Z's ask at 11 then takes row 0.
    Fields both = bid("X", "10", "5");
    both.emplace_back(FIDS::ASK_1, "12");
    both.emplace_back(FIDS::ASK_VOL_1, "3");
    Seen first = send(kLon, log, both);
    EXPECT_EQ("0", first.bid_row);
    EXPECT_EQ("0", first.ask_row);
    Fields better_bid_worse_ask = bid("Y", "10.5", "5");
    better_bid_worse_ask.emplace_back(FIDS::ASK_1, "12.5");
    better_bid_worse_ask.emplace_back(FIDS::ASK_VOL_1, "3");
    Seen second = send(kLon, log, better_bid_worse_ask);
    EXPECT_EQ("0", second.bid_row);
    EXPECT_EQ("1", second.ask_row);
    EXPECT_EQ(Ids({"Y", "X"}), book(tag, L2_BID));
    EXPECT_EQ(Ids({"X", "Y"}), book(tag, L2_ASK));
    EXPECT_EQ("0", send(kLon, log, ask("Z", "11", "1")).ask_row);
}

TEST_F(Level2E2E, AnUnpricedEntrySortsAboveThePricedOnes) {
    start_consumer();
    L2Log log;
    const int tag = subscribe(kLon, log);
    send(kLon, log, bid("A", "10", "5"));
    send(kLon, log, bid("B", "11", "5"));
    // The unpriced M goes to row 0. C@12 then lands at row 1, below M and above B.
    EXPECT_EQ("0", send(kLon, log, bid("M", "", "5")).bid_row);
    EXPECT_EQ("1", send(kLon, log, bid("C", "12", "5")).bid_row);
    EXPECT_EQ(Ids({"M", "C", "B", "A"}), book(tag, L2_BID));
}

TEST_F(Level2E2E, OtherSubscriptionsPassUnannotated) {
    start_consumer();
    L2Log log;
    subscribe("I1", log);
    const size_t before = log.all.size();
    // An update on a key without ":L2" gets no annotation and creates no book.
    server.send_update("ZBV1", "I1", bid("A", "10", "5"));
    ASSERT_TRUE(pump([&] { return log.all.size() > before; }));
    EXPECT_EQ("-", log.all.back().bid_row);
    EXPECT_EQ(0u, filter().book_count());
}

TEST_F(Level2E2E, AStaleMessageEmptiesTheBooksAndTheyFillAgain) {
    start_consumer();
    L2Log log;
    const int tag = subscribe(kLon, log);
    send(kLon, log, bid("A", "10", "5"));
    send(kLon, log, bid("B", "11", "5"));
    send(kLon, log, ask("C", "12", "5"));
    // Closing sessions makes the stream stale, and the stale message must empty both books. After
    // the second image, new orders start from row 0 again.
    server.close_sessions();
    ASSERT_TRUE(pump([&] { return log.stale() == 1; }));
    EXPECT_TRUE(book(tag, L2_BID).empty());
    EXPECT_TRUE(book(tag, L2_ASK).empty());
    ASSERT_TRUE(pump([&] { return log.images() == 2; })); // recovered
    EXPECT_EQ("0", send(kLon, log, bid("D", "9", "5")).bid_row);
    EXPECT_EQ("0", send(kLon, log, ask("E", "13", "5")).ask_row);
    EXPECT_EQ(Ids({"D"}), book(tag, L2_BID));
}

struct SnapCase {
    const char* key;
    Fields image;
    const char* bid_row; // "-": no such annotation
    const char* ask_row;
};

// A snapshot closes its stream on the image: the record keeps that very
// message, and the filter annotates it in place.
TEST_F(Level2E2E, SnapshotsOfOrderBookKeysReachTheCallbackAnnotated) {
    const SnapCase cases[] = {
        {"VOD-XLON:L2", bid("A", "10", "5"), "0", "-"},
        {"VOD-XPAR:TV", ask("B", "12", "3"), "-", "0"},
        {"vod-xlon:tv", bid("C", "", "7", ""), "0", "-"},
    };
    for (const SnapCase& c : cases) server.add_instrument("ZBV1", c.key, c.image);
    start_consumer();
    for (const SnapCase& c : cases) {
        L2Log log;
        int tag = 0;
        // The third argument requests a snapshot, which ends after its single image.
        ASSERT_EQ(RT_NO_ERROR,
                  consumer->request(RT_Request("ZBV1", c.key, true), &L2Log::cb, &log, &tag))
            << c.key;
        ASSERT_TRUE(pump([&] { return log.all.size() == 1; })) << c.key;
        const Seen& seen = log.all.front();
        EXPECT_TRUE(seen.image) << c.key;
        EXPECT_EQ(c.bid_row, seen.bid_row) << c.key;
        EXPECT_EQ(c.ask_row, seen.ask_row) << c.key;
        // Without a bid annotation, the record's BID_INDEX_1 reads as "".
        EXPECT_EQ(c.bid_row == std::string("-") ? "" : c.bid_row, seen.rec_bid_row) << c.key;
        // The kept record carries the annotations after the callback too.
        RT_Record kept;
        ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tag, kept, nullptr)) << c.key;
        const RT_Field row =
            kept.get(c.bid_row == std::string("-") ? FIDS::ASK_INDEX_1 : FIDS::BID_INDEX_1);
        EXPECT_EQ("0", row.to_string()) << c.key;
        // The kept record keeps the key in the spelling requested.
        EXPECT_EQ(std::string(c.key), kept.get_key().to_string()) << c.key;
    }
}

// Two clients share one Level 2 stream; after the loss and the recovery the
// lower client tag streams under a new server tag, which the filter was never
// shown a request for, and the merge keeps that stream. Both clients keep
// being annotated.
class Level2Recovery : public Level2E2E {
protected:
    size_t cancels() const { return server.count_received('Q', RT_Request::REQUEST_TYPE_CANCEL); }
    // Two subscriptions on one key merge into a single server stream, seen as one cancel. a
    // reaching 2 callbacks, its image plus the order, shows the merged stream feeds both clients.
    // Afterwards, C@11 takes row 0 and D@10 row 1.
    void run(const std::function<void()>& lose, const std::function<void()>& restore) {
        start_consumer();
        L2Log a, b;
        const int ta = subscribe(kLon, a);
        const int tb = subscribe(kLon, b);
        // Merged on one stream; the server has dropped the other.
        ASSERT_TRUE(SimServer::wait_for([&] { return cancels() == 1; }));
        ASSERT_TRUE(pump([&] { return filter().book_count() == 1; }));
        send(kLon, b, bid("A", "10", "5"));
        ASSERT_TRUE(pump([&] { return a.all.size() == 2; }));
        const int old_tag = RT_ConsumerProbe::server_tag_of(*consumer, tb);

        lose();
        ASSERT_TRUE(pump([&] { return a.stale() == 1 && b.stale() == 1; }));
        restore();
        ASSERT_TRUE(pump([&] { return a.images() == 2 && b.images() == 2; }));
        // The two recovered streams merge again: one of them is cancelled.
        ASSERT_TRUE(pump([&] {
            return cancels() == 2 && RT_ConsumerProbe::server_tag_of(*consumer, ta) ==
                                         RT_ConsumerProbe::server_tag_of(*consumer, tb);
        }));
        // The stream kept by the clients is the one the filter never saw a request for.
        EXPECT_NE(old_tag, RT_ConsumerProbe::server_tag_of(*consumer, ta));

        Seen c = send(kLon, b, bid("C", "11", "5"));
        ASSERT_TRUE(pump([&] { return a.all.back().id == "C"; }));
        EXPECT_EQ("0", c.bid_row);
        EXPECT_EQ("0", a.all.back().bid_row);
        EXPECT_EQ("1", send(kLon, b, bid("D", "10", "5")).bid_row);
        EXPECT_EQ(Ids({"C", "D"}), book(ta, L2_BID));
        // Only one book set remains after the second merge, since the cancelled stream's books are
        // dropped.
        EXPECT_EQ(1u, filter().book_count()); // the cancelled stream's books are gone
    }
};

TEST_F(Level2Recovery, AfterServiceLossAndReturnEveryClientIsAnnotated) {
    // Loss comes from a service disconnect event and recovery from re-enabling the service.
    run([&] { server.send_event("SERVICE_DISCONNECT", {"ZBV1"}); },
        [&] { server.send_event("SERVICE_ENABLE", {"ZBV1"}); });
}

TEST_F(Level2Recovery, AfterServerLossAndReconnectEveryClientIsAnnotated) {
    // Closing the sessions is enough; the consumer reconnects by itself, so nothing needs
    // restoring.
    run([&] { server.close_sessions(); }, [] {});
}

struct SortCase {
    const char* what;
    const char* file; // null: no sort file
    Ids lon;          // bid rows of sizes 5, 7, 3 at one price, XLON
    Ids par;          // the same on XPAR
};

TEST_F(Level2E2E, SortFileOrdersTheBooks) {
    // Traced for sizes 5, 7, 3 at one price: by size descending, 5 goes to row 0, 7 above it to 0,
    // and 3 below both to 2. Built-in order puts each newest at 0. The lower-case "xlon" still
    // sorts XLON, and MarketDefaults sorts both markets.
    const char* const size_desc = "<SortColumn direction=\"descending\">SIZE</SortColumn>";
    const std::string market_lon = std::string("<Market><ISO>xlon</ISO>") + size_desc + "</Market>";
    const std::string defaults = std::string("<MarketDefaults>") + size_desc + "</MarketDefaults>";
    // The XLON block is never closed, so XLON keeps the built-in order while the closed XPAR block
    // applies.
    const std::string unclosed = std::string("<Market><ISO>XPAR</ISO>") + size_desc +
                                 "</Market>\n<Market><ISO>XLON</ISO>" + size_desc + "\n";
    const SortCase cases[] = {
        {"no sort file: newest first among equal prices",
         nullptr,
         {"0", "0", "0"},
         {"0", "0", "0"}},
        {"a Market block for XLON", market_lon.c_str(), {"0", "0", "2"}, {"0", "0", "0"}},
        {"MarketDefaults", defaults.c_str(), {"0", "0", "2"}, {"0", "0", "2"}},
        {"an unclosed last block", unclosed.c_str(), {"0", "0", "0"}, {"0", "0", "2"}},
    };
    for (const SortCase& c : cases) {
        // The previous case's file is removed first, and each case enables a fresh consumer so the
        // file is read anew.
        std::remove(Level2Filter::SORT_FILE);
        if (c.file) write_sort_file(c.file);
        {
            vorn_test::StderrCapture quiet;
            start_consumer();
        }
        L2Log lon, par;
        subscribe(kLon, lon);
        subscribe(kPar, par);
        Ids lon_rows, par_rows;
        for (const char* size : {"5", "7", "3"}) {
            lon_rows.push_back(send(kLon, lon, bid(std::string("L") + size, "10", size)).bid_row);
            par_rows.push_back(send(kPar, par, bid(std::string("P") + size, "10", size)).bid_row);
        }
        EXPECT_EQ(c.lon, lon_rows) << c.what;
        EXPECT_EQ(c.par, par_rows) << c.what;
        // Asks: price ascending first, then the market's columns.
        EXPECT_EQ("0", send(kLon, lon, ask("a1", "12", "1")).ask_row) << c.what;
        // Asks sort price ascending first: a2@11 goes above a1@12 and takes row 0.
        EXPECT_EQ("0", send(kLon, lon, ask("a2", "11", "1")).ask_row) << c.what;
    }
}

// A sort file that is no regular file within the bound is not read: a FIFO
// would hold enable() for good, a device or a huge file take memory. The
// feature starts on the built-in orders with the ERROR line of a missing file.
TEST_F(Level2E2E, UnusableSortFileLeavesTheBuiltInOrders) {
    using vorn_test::UnusableFile;
    for (UnusableFile::Kind kind :
         {UnusableFile::FIFO, UnusableFile::DEVICE, UnusableFile::OVERSIZE}) {
        SCOPED_TRACE(UnusableFile::name(kind));
        // The oversize file is one byte past the read bound.
        UnusableFile odd(kind, Level2Filter::SORT_FILE, file_io::MAX_SOURCE_FILE_BYTES + 1);
        ASSERT_TRUE(odd.made());
        connect_consumer();
        vorn_test::StderrCapture log;
        bool enabled = false;
        // enable runs under a time bound. The second callable unblocks an open left waiting on the
        // FIFO.
        EXPECT_TRUE(vorn_test::returns_within(
            [&] {
                Level2Feature feature;
                enabled = consumer->enable(feature);
            },
            [&] { odd.release_blocked_open(); }));
        EXPECT_TRUE(enabled);
        EXPECT_EQ(1u, log.count("Could not load Level2Markets.xml")) << log.text();
        L2Log lon;
        subscribe(kLon, lon);
        EXPECT_EQ("0", send(kLon, lon, bid("A", "10", "5")).bid_row);
        EXPECT_EQ("0", send(kLon, lon, bid("B", "10", "7")).bid_row) << "newest first";
        // Rows show the built-in order is in force: B ties A and goes above it, and C@9 falls
        // below both to row 2.
        EXPECT_EQ("2", send(kLon, lon, bid("C", "9", "9")).bid_row) << "price descending";
    }
}

TEST_F(Level2E2E, RandomStreamMatchesTheModelAfterEveryMessage) {
    // The XLON market sorts by size descending, then time ascending.
    write_sort_file(
        "<Market><ISO>XLON</ISO>"
        "<SortColumn direction=\"descending\">SIZE</SortColumn>"
        "<SortColumn direction=\"ascending\">TIME</SortColumn></Market>");
    start_consumer();
    L2Log log;
    const int tag = subscribe(kLon, log);
    // The model is seeded, so the 400 steps are the same on every run. Its column lists mirror the
    // sort file for bids and asks, with price descending for bids and ascending for asks.
    vorn_test::L2RandomStream stream(23, {{"PRICE", false}, {"SIZE", false}, {"TIME", true}},
                                     {{"PRICE", true}, {"SIZE", false}, {"TIME", true}}, 25);
    for (int i = 0; i < 400; ++i) {
        const vorn_test::L2Step step = stream.next();
        const Seen seen = send(kLon, log, step.fields);
        std::ostringstream what;
        what << "message " << i;
        // ASSERT stops at the first message where rows, type or either whole book differ from the
        // model.
        ASSERT_EQ(step.bid_row < 0 ? "-" : std::to_string(step.bid_row), seen.bid_row)
            << what.str();
        ASSERT_EQ(step.ask_row < 0 ? "-" : std::to_string(step.ask_row), seen.ask_row)
            << what.str();
        ASSERT_EQ(step.type, seen.type) << what.str();
        ASSERT_EQ(stream.bids.ids(), book(tag, L2_BID)) << what.str();
        ASSERT_EQ(stream.asks.ids(), book(tag, L2_ASK)) << what.str();
    }
}

} // namespace
