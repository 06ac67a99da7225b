// The order-book filter on its own: Level 2 keys and market codes, the side
// rules, the sort file in its forms, long random streams checked against a
// plain model after every message, and the bound on a book's size.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Level2Feature.h"
#include "Level2Filter.h"
#include "support/l2_model.h"
#include "support/log_capture.h"
#include "support/temp_work_dir.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/rt_fields.h"

using namespace ZBV;
using vorn_test::L2Columns;
using vorn_test::L2RandomStream;
using vorn_test::L2Step;
using zbv::lunor::BidAsk;
using zbv::lunor::L2_ASK;
using zbv::lunor::L2_BID;
using zbv::lunor::Level2Filter;
using zbv::lunor::sort_column;
using zbv::lunor::sort_order;

namespace {

typedef std::vector<std::pair<int, std::string>> Fields;

// One key with the answer is_level2 should give for it and the text market_code should return.
struct KeyCase {
    const char* key;
    bool level2;
    const char* market;
};

// Level 2 keys end in a colon followed by L2 or TV in any case; a bare "L2" has no colon and is
// not one. The market code is the text after the first dash up to the last colon, so "A-B-C:D:L2"
// gives "B-C:D". A key with no dash, or with the dash first, comes back whole, and "A-:L2" gives
// ":L2". Keys that are not Level 2 also come back whole.
const KeyCase kKeys[] = {
    {"IBM:l2", true, "IBM:l2"},
    {"VOD-LSE:TV", true, "LSE"},
    {"ABC:L2", true, "ABC:L2"},
    {"x:tV", true, "x:tV"},
    {"L2", false, "L2"},
    {":L2", true, ":L2"},
    {"ABC:L3", false, "ABC:L3"},
    {"ABC", false, "ABC"},
    {"ABCL2", false, "ABCL2"},
    {"-LSE:L2", true, "-LSE:L2"},
    {"A-B-C:D:L2", true, "B-C:D"},
    {"A-:L2", true, ":L2"},
    {"", false, ""},
};

TEST(Level2Keys, LevelTwoKeysAndMarketCodes) {
    for (const KeyCase& c : kKeys) {
        EXPECT_EQ(c.level2, zbv::lunor::is_level2(std::string(c.key))) << c.key;
        // market_code is given the length explicitly, so the empty key reaches it with length zero
        // and must come back empty.
        EXPECT_EQ(c.market, zbv::lunor::market_code(c.key, strlen(c.key))) << c.key;
    }
}

// One message's fields and the side determine_order_side should pick for them.
struct SideCase {
    Fields fields;
    BidAsk side;
};

TEST(Level2Side, FirstRuleThatHoldsDecides) {
    namespace F = FIDS;
    // In each case the expected side shows which of the two fields outranks the other. An ask
    // volume of "0" decides nothing, and a message with none of these fields, like the empty one,
    // counts as a bid.
    const SideCase cases[] = {
        {{{F::BID_VOL_1, "1"}, {F::ASK_VOL_1, "5"}}, L2_BID},
        {{{F::ASK_VOL_1, "1"}, {F::BID_TIME_1, "9"}}, L2_ASK},
        {{{F::BID_DATE_1, "1"}, {F::ASK_TIME_1, "9"}}, L2_BID},
        {{{F::ASK_DATE_1, "1"}, {F::BID_1, "9"}}, L2_ASK},
        {{{F::BID_1, "0.5"}, {F::ASK_1, "9"}}, L2_BID},
        {{{F::ASK_1, "0.5"}}, L2_ASK},
        {{{F::ASK_VOL_1, "0"}}, L2_BID},
        {{}, L2_BID},
    };
    for (const SideCase& c : cases) {
        RT_Message m;
        // No key is set, so the side is found from the fields alone.
        for (const auto& f : c.fields) m.append(f.first, f.second.c_str());
        EXPECT_EQ(c.side, Level2Filter::determine_order_side(m)) << m;
    }
}

// A temporary working directory (the sort file is read from it) and a
// consumer for the filters to belong to.
class Level2Book : public ::testing::Test {
protected:
    // Each test runs in a fresh directory made under /tmp with this prefix, because the filter
    // reads its sort file from the working directory.
    void SetUp() override {
        ASSERT_TRUE(m_dir.enter("/tmp/vorn_l2_"));
        vorn_test::StderrCapture quiet;
        // The configuration path does not exist, so the consumer starts without a file. The
        // capture keeps anything it writes to stderr out of the test output.
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
    }
    void TearDown() override {
        // The consumer is released while the directory is still entered. leave is handed the sort
        // file's name as the one file the tests may leave behind.
        consumer.reset();
        EXPECT_TRUE(m_dir.leave({Level2Filter::SORT_FILE}));
    }
    void write_sort_file(const std::string& text) {
        // The temporary stream closes at the end of the statement, so the whole text is on disk
        // before the next make_filter reads it. Each call truncates and replaces the previous
        // file.
        std::ofstream(Level2Filter::SORT_FILE) << text;
    }
    std::unique_ptr<Level2Filter> make_filter() {
        // A filter reads the sort file once, when it is built, so tests write the file before
        // calling this. The filter is attached to the consumer's implementation object.
        return std::unique_ptr<Level2Filter>(new Level2Filter(*RT_ConsumerImpl::of(*consumer)));
    }
    static void subscribe(Level2Filter& f, int tag, const std::string& key) {
        RT_RequestRep req;
        req.key = key;
        // Only Level 2 keys are accepted, so this helper serves those alone; a plain key is tested
        // by calling on_request directly.
        EXPECT_TRUE(f.on_request(tag, req));
    }
    // As the consumer runs a filter: filter_off first; on_message's result.
    static bool feed(Level2Filter& f, int tag, RT_Message& m) {
        // A message the filter takes no part in is left unchanged, and that counts here as not
        // applied.
        if (f.filter_off(tag, m)) return false;
        // A fresh record for each message. These tests look only at the message, into which the
        // filter writes the rows.
        RT_Record rec;
        return f.on_message(tag, m, rec);
    }
    static RT_Message order(const std::string& key, const Fields& fields) {
        RT_Message m;
        m.set_key(key.c_str());
        for (const auto& f : fields) m.append(f.first, f.second.c_str());
        return m;
    }
    static int row_of(const RT_Message& m, int fid) {
        const RT_Field f = m.get(fid);
        // Rows count from 0. -1 marks a message without the field, as when an order is neither
        // kept nor placed.
        return f ? f.to_int() : -1;
    }

    std::unique_ptr<RT_Consumer> consumer;

private:
    vorn_test::TempWorkDir m_dir;
};

// In a sort column the flag is false for descending and true for ascending. With no sort file,
// bids sort by price highest first and asks by price lowest first.
const sort_order kBidDefault = {{FIDS::BID_1, false}};
const sort_order kAskDefault = {{FIDS::ASK_1, true}};

TEST_F(Level2Book, WithoutSortFileBuiltInOrdersApplyAndTheMissingFileIsLoggedOnce) {
    vorn_test::StderrCapture log;
    std::unique_ptr<Level2Filter> f = make_filter();
    // Making the filter logs the missing file exactly once. XLON, which has no mapping, still gets
    // the built-in orders.
    EXPECT_EQ(1u, log.count("Could not load Level2Markets.xml"));
    EXPECT_EQ(kBidDefault, f->sort_order_for(L2_BID, "XLON"));
    EXPECT_EQ(kAskDefault, f->sort_order_for(L2_ASK, "XLON"));
}

// A sort file's text, the market asked about, and the bid and ask orders that market should then
// get. what labels the case in failure output.
struct SortFileCase {
    const char* what;
    const char* file;
    const char* market;
    sort_order bids;
    sort_order asks;
};

// Short names for the fields that the sort file's column names map to.
const int kBT = FIDS::BID_TIME_1, kAT = FIDS::ASK_TIME_1, kBV = FIDS::BID_VOL_1,
          kAV = FIDS::ASK_VOL_1, kMM = FIDS::MARKET_MAKER_ID, kSEQ = FIDS::SEQUENCE,
          kB = FIDS::BID_1, kA = FIDS::ASK_1;

// SIZE, TIME, MPART and SEQ map to the side's volume, the side's time, the market maker id and the
// sequence, each placed after the side's own price column. A direction of "descending" in any case
// gives false and anything else gives true. Element names match in any case, while column names
// and the attribute name do not, and PRICE adds nothing. In the first case xlon becomes XLON, and
// its bids sort by BID_1 and then BID_VOL_1, both descending.
const SortFileCase kSortFiles[] = {
    {"a Market block maps its code, upper-cased",
     "<Markets>\n<Market>\n<ISO>xlon</ISO>\n"
     "<SortColumn direction=\"descending\">SIZE</SortColumn>\n</Market>\n</Markets>\n",
     "XLON",
     {{kB, false}, {kBV, false}},
     {{kA, true}, {kAV, false}}},
    {"other markets keep the defaults",
     "<Market><ISO>xlon</ISO><SortColumn direction=\"descending\">SIZE</SortColumn></Market>",
     "XPAR", kBidDefault, kAskDefault},
    {"columns in file order; direction case-insensitive; anything but descending ascends",
     "<market><ISO>X</ISO><SortColumn direction=\"DESCENDING\">TIME</SortColumn>"
     "<SortColumn direction=\"up\">MPART</SortColumn><SortColumn direction=\"\">SEQ</SortColumn>"
     "</MARKET>",
     "x",
     {{kB, false}, {kBT, false}, {kMM, true}, {kSEQ, true}},
     {{kA, true}, {kAT, false}, {kMM, true}, {kSEQ, true}}},
    {"no direction attribute, an unknown or lower-case name add nothing",
     "<Market><ISO>X</ISO><SortColumn>SIZE</SortColumn><SortColumn direction=\"a\">size"
     "</SortColumn><SortColumn Direction=\"a\">TIME</SortColumn>"
     "<SortColumn direction=\"a\">PRICE</SortColumn></Market>",
     "X", kBidDefault, kAskDefault},
    {"several codes share a block; the first mapping of a code wins",
     "<Market><ISO>X</ISO><ISO>Y</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>"
     "<Market><ISO>Y</ISO><SortColumn direction=\"a\">SIZE</SortColumn></Market>",
     "Y",
     {{kB, false}, {kBT, true}},
     {{kA, true}, {kAT, true}}},
    {"a Market block without codes has no effect",
     "<Market><SortColumn direction=\"a\">TIME</SortColumn></Market>", "", kBidDefault,
     kAskDefault},
    {"MarketDefaults appends to the default orders",
     "<MarketDefaults><SortColumn direction=\"descending\">TIME</SortColumn></MarketDefaults>",
     "ANY",
     {{kB, false}, {kBT, false}},
     {{kA, true}, {kAT, false}}},
    {"MarketDefaults with a code puts the price in front again and maps the code",
     "<MarketDefaults><ISO>Z</ISO><SortColumn direction=\"a\">SIZE</SortColumn>"
     "</MarketDefaults>",
     "Z",
     {{kB, false}, {kB, false}, {kBV, true}},
     {{kA, true}, {kA, true}, {kAV, true}}},
    {"each MarketDefaults block with codes puts the price in front once more; Market blocks keep "
     "their own",
     "<MarketDefaults><ISO>A</ISO><SortColumn direction=\"a\">SIZE</SortColumn></MarketDefaults>\n"
     "<Market><ISO>M</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>\n"
     "<MarketDefaults><SortColumn direction=\"descending\">TIME</SortColumn></MarketDefaults>\n"
     "<MarketDefaults><ISO>B</ISO><ISO>A</ISO><SortColumn direction=\"a\">MPART</SortColumn>"
     "</MarketDefaults>",
     "B",
     {{kB, false}, {kB, false}, {kB, false}, {kBV, true}, {kBT, false}, {kMM, true}},
     {{kA, true}, {kA, true}, {kA, true}, {kAV, true}, {kAT, false}, {kMM, true}}},
    {"a Market block between MarketDefaults blocks",
     "<MarketDefaults><ISO>A</ISO><SortColumn direction=\"a\">SIZE</SortColumn></MarketDefaults>\n"
     "<Market><ISO>M</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>\n"
     "<MarketDefaults><ISO>B</ISO></MarketDefaults>",
     "M",
     {{kB, false}, {kBT, true}},
     {{kA, true}, {kAT, true}}},
    {"an unclosed last block: the blocks before it apply",
     "<Market><ISO>X</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>\n"
     "<Market><ISO>Y</ISO><SortColumn direction=\"a\">SIZE</SortColumn>\n",
     "X",
     {{kB, false}, {kBT, true}},
     {{kA, true}, {kAT, true}}},
    {"an unclosed last block maps none of its codes",
     "<Market><ISO>X</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>\n"
     "<Market><ISO>Y</ISO><SortColumn direction=\"a\">SIZE</SortColumn>\n",
     "Y", kBidDefault, kAskDefault},
    {"an unclosed MarketDefaults block still extends the defaults",
     "<MarketDefaults><SortColumn direction=\"a\">SIZE</SortColumn>",
     "Q",
     {{kB, false}, {kBV, true}},
     {{kA, true}, {kAV, true}}},
    {"texts are taken as they are, blanks included",
     "<Market><ISO> X</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>", "X",
     kBidDefault, kAskDefault},
    {"elements outside blocks and unknown elements inside are ignored",
     "<SortColumn direction=\"a\">TIME</SortColumn><ISO>X</ISO>"
     "<Market><Foo>SIZE</Foo><ISO>X</ISO></Market>",
     "X", kBidDefault, kAskDefault},
    {"binary bytes and an unterminated tag end the reading cleanly",
     "<Market><ISO>X</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>\n"
     "\x01\xff<Market <<<\"\n",
     "X",
     {{kB, false}, {kBT, true}},
     {{kA, true}, {kAT, true}}},
};

TEST_F(Level2Book, SortFileGivesTheseOrders) {
    for (const SortFileCase& c : kSortFiles) {
        // All cases share one directory. Each case writes over the sort file and then builds a new
        // filter, so no case sees an earlier case's file. Even a broken or binary file must not
        // produce the missing-file log line.
        write_sort_file(c.file);
        vorn_test::StderrCapture log;
        std::unique_ptr<Level2Filter> f = make_filter();
        EXPECT_FALSE(log.has("Could not load")) << c.what;
        EXPECT_EQ(c.bids, f->sort_order_for(L2_BID, c.market)) << c.what;
        EXPECT_EQ(c.asks, f->sort_order_for(L2_ASK, c.market)) << c.what;
    }
}

TEST_F(Level2Book, FiltersReadTheSortFileWhenTheyAreMade) {
    std::unique_ptr<Level2Filter> before;
    {
        vorn_test::StderrCapture quiet;
        // Built while there is no sort file; the capture swallows its missing-file log line.
        before = make_filter();
    }
    write_sort_file("<Market><ISO>X</ISO><SortColumn direction=\"a\">TIME</SortColumn></Market>");
    std::unique_ptr<Level2Filter> after = make_filter();
    EXPECT_EQ(kBidDefault, before->sort_order_for(L2_BID, "X"));
    // The later filter sees the new file, so X gets BID_1 followed by BID_TIME_1. The earlier
    // filter keeps the one-column default.
    EXPECT_EQ(2u, after->sort_order_for(L2_BID, "X").size());
}

TEST_F(Level2Book, OnlyLevelTwoSubscriptionsGetBooks) {
    vorn_test::StderrCapture quiet;
    std::unique_ptr<Level2Filter> f = make_filter();
    RT_RequestRep plain;
    plain.key = "IBM";
    // A key without the Level 2 suffix is declined and gets no books, and filter_off keeps later
    // messages on that tag out of the filter.
    EXPECT_FALSE(f->on_request(1, plain));
    EXPECT_FALSE(f->has_books(1));
    RT_Message m = order("IBM", {{FIDS::MSG_TYPE, "A"}, {FIDS::BID_VOL_1, "5"}});
    EXPECT_TRUE(f->filter_off(1, m));

    subscribe(*f, 2, "IBM:L2");
    RT_Message a = order("IBM:L2", {{FIDS::MSG_TYPE, "A"},
                                    {FIDS::ORDER_CODE, "a"},
                                    {FIDS::BID_1, "10"},
                                    {FIDS::BID_VOL_1, "5"}});
    // The add is applied and puts order a in the bid book.
    EXPECT_TRUE(feed(*f, 2, a));
    // A repeated request keeps the book.
    subscribe(*f, 2, "IBM:L2");
    EXPECT_EQ(std::vector<std::string>{"a"}, f->book_ids(2, L2_BID));
    // A key-less stale message takes part only where there are books.
    RT_Message stale;
    stale.set_stale(true, "Server Closed Connection");
    EXPECT_TRUE(f->filter_off(3, stale));
    EXPECT_FALSE(f->filter_off(2, stale));
    RT_Record rec;
    // The stale message is applied to tag 2. The tag keeps its books but they are emptied; only
    // on_cancel drops them.
    EXPECT_TRUE(f->on_message(2, stale, rec));
    EXPECT_TRUE(f->has_books(2));
    EXPECT_TRUE(f->book_ids(2, L2_BID).empty());
    f->on_cancel(2);
    EXPECT_FALSE(f->has_books(2));
}

TEST_F(Level2Book, MessagesThatChangeNothingAreNotApplied) {
    vorn_test::StderrCapture quiet;
    std::unique_ptr<Level2Filter> f = make_filter();
    subscribe(*f, 1, "X:L2");
    RT_Message unknown_delete = order("X:L2", {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, "z"}});
    // Deleting an order the book never held changes nothing, so the message is reported as not
    // applied.
    EXPECT_FALSE(feed(*f, 1, unknown_delete));
    RT_Message no_volume =
        order("X:L2", {{FIDS::MSG_TYPE, "S"}, {FIDS::ORDER_CODE, "z"}, {FIDS::BID_1, "10"}});
    // Without a volume field this message is not applied either.
    EXPECT_FALSE(feed(*f, 1, no_volume));
    // A zero-size removal of an unknown order: applied, message unchanged.
    RT_Message unknown_zero = order("X:L2", {{FIDS::MSG_TYPE, "C"},
                                             {FIDS::ORDER_CODE, "z"},
                                             {FIDS::BID_TIME_1, "3"},
                                             {FIDS::BID_VOL_1, "0"}});
    // Copied before feeding, so the field count can show that no row was written, since the order
    // never entered the book.
    const RT_Message copy = unknown_zero;
    EXPECT_TRUE(feed(*f, 1, unknown_zero));
    EXPECT_EQ(copy.count(), unknown_zero.count());
    EXPECT_EQ("C", unknown_zero.get(FIDS::MSG_TYPE).to_string());
    // A type beginning with "S" skips the zero-size rule; an empty one too.
    RT_Message snap = order("X:L2", {{FIDS::MSG_TYPE, "S"},
                                     {FIDS::ORDER_CODE, "s"},
                                     {FIDS::BID_1, "10"},
                                     {FIDS::BID_VOL_1, "4"}});
    EXPECT_TRUE(feed(*f, 1, snap));
    // The order is alone in an empty book, so it gets row 0.
    EXPECT_EQ(0, row_of(snap, FIDS::BID_INDEX_1));
    // No books for the tag and a key that is not Level 2 after all.
    RT_Message elsewhere = order("X", {{FIDS::BID_VOL_1, "4"}});
    RT_Record rec;
    EXPECT_FALSE(f->on_message(9, elsewhere, rec));
    // Calling on_message for such a tag does not create books for it.
    EXPECT_FALSE(f->has_books(9));
}

TEST_F(Level2Book, AnOrderChangingSidesStaysInItsOldBook) {
    vorn_test::StderrCapture quiet;
    std::unique_ptr<Level2Filter> f = make_filter();
    subscribe(*f, 1, "X:L2");
    RT_Message bid = order("X:L2", {{FIDS::MSG_TYPE, "A"},
                                    {FIDS::ORDER_CODE, "o"},
                                    {FIDS::BID_1, "10"},
                                    {FIDS::BID_VOL_1, "4"}});
    RT_Message ask = order("X:L2", {{FIDS::MSG_TYPE, "C"},
                                    {FIDS::ORDER_CODE, "o"},
                                    {FIDS::ASK_1, "11"},
                                    {FIDS::ASK_VOL_1, "4"}});
    EXPECT_TRUE(feed(*f, 1, bid));
    // The change carries ask fields for an order held as a bid. It is placed in the ask book as
    // well, and the bid book keeps it, so the id is in both.
    EXPECT_TRUE(feed(*f, 1, ask));
    EXPECT_EQ(std::vector<std::string>{"o"}, f->book_ids(1, L2_BID));
    EXPECT_EQ(std::vector<std::string>{"o"}, f->book_ids(1, L2_ASK));
    // A deletion by type takes it out of both.
    RT_Message del = order("X:L2", {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, "o"}});
    EXPECT_TRUE(feed(*f, 1, del));
    // The deletion writes the row the order had on each side, here 0 on both.
    EXPECT_EQ(0, row_of(del, FIDS::BID_INDEX_1));
    EXPECT_EQ(0, row_of(del, FIDS::ASK_INDEX_1));
    EXPECT_TRUE(f->book_ids(1, L2_BID).empty());
    EXPECT_TRUE(f->book_ids(1, L2_ASK).empty());
}

// Every message of a long random stream against the model: the rows written
// into the message, its type, and both books whole.
void run_random_stream(Level2Filter& f, const std::string& key, L2RandomStream& stream,
                       int messages) {
    for (int i = 0; i < messages; ++i) {
        const L2Step step = stream.next();
        RT_Message m;
        m.set_key(key.c_str());
        for (const auto& fl : step.fields) m.append(fl.first, fl.second.c_str());
        // The description is taken before the filter runs, because on_message writes rows into the
        // message and may change its type. Failures then show the message as it was sent.
        std::ostringstream what;
        what << "message " << i << ": " << m;
        // Tag 1 is used throughout, so the caller must already have subscribed tag 1 with this
        // key.
        ASSERT_FALSE(f.filter_off(1, m));
        RT_Record rec;
        // The result is not checked; the rows, type and books checked below show what happened.
        f.on_message(1, m, rec);
        const RT_Field bid = m.get(FIDS::BID_INDEX_1), ask = m.get(FIDS::ASK_INDEX_1);
        // -1 is expected where the model says the message carries no row for that side.
        ASSERT_EQ(step.bid_row, bid ? bid.to_int() : -1) << what.str();
        ASSERT_EQ(step.ask_row, ask ? ask.to_int() : -1) << what.str();
        ASSERT_EQ(step.type, m.get(FIDS::MSG_TYPE).to_string()) << what.str();
        // Whole books are compared after every message, with the model's ids in row order.
        ASSERT_EQ(stream.bids.ids(), f.book_ids(1, L2_BID)) << what.str();
        ASSERT_EQ(stream.asks.ids(), f.book_ids(1, L2_ASK)) << what.str();
    }
}

TEST_F(Level2Book, RandomStreamMatchesTheModelWithBuiltInOrders) {
    vorn_test::StderrCapture quiet;
    std::unique_ptr<Level2Filter> f = make_filter();
    subscribe(*f, 1, "VOD-XLON:L2");
    // There is no sort file, so the built-in price orders apply, and the model is given the
    // matching default columns.
    L2RandomStream stream(7, vorn_test::default_bid_columns(), vorn_test::default_ask_columns(),
                          40);
    run_random_stream(*f, "VOD-XLON:L2", stream, 4000);
}

TEST_F(Level2Book, RandomStreamMatchesTheModelWithMarketColumns) {
    write_sort_file(
        "<Market>\n <ISO>xlon</ISO>\n"
        " <SortColumn direction=\"descending\">SIZE</SortColumn>\n"
        " <SortColumn direction=\"ascending\">TIME</SortColumn>\n"
        " <SortColumn direction=\"descending\">MPART</SortColumn>\n"
        " <SortColumn direction=\"ascending\">SEQ</SortColumn>\n</Market>\n");
    std::unique_ptr<Level2Filter> f = make_filter();
    subscribe(*f, 1, "VOD-XLON:L2");
    // The code xlon is upper-cased and matches the market XLON in the key VOD-XLON:L2. The model
    // columns mirror the file after the price: SIZE descending as false, TIME ascending as true,
    // MPART descending as false.
    const L2Columns bids = {{"PRICE", false}, {"SIZE", false}, {"TIME", true}, {"MPART", false}};
    const L2Columns asks = {{"PRICE", true}, {"SIZE", false}, {"TIME", true}, {"MPART", false}};
    L2RandomStream stream(11, bids, asks, 60);
    run_random_stream(*f, "VOD-XLON:L2", stream, 4000);
}

TEST_F(Level2Book, ABookHoldsABoundedNumberOfOrders) {
    vorn_test::StderrCapture log;
    std::unique_ptr<Level2Filter> f = make_filter();
    subscribe(*f, 1, "X:L2");
    const unsigned cap = static_cast<unsigned>(Level2Filter::MAX_ORDERS_PER_SIDE);
    // Sends cap + 2 orders. The first cap get rows 0 to cap - 1; the last two are accepted but not
    // placed, so they carry no row field.
    for (unsigned i = 0; i <= cap + 1; ++i) {
        // Rising ask prices: each order goes to the end, so filling stays cheap.
        RT_Message m = order("X:L2", {{FIDS::MSG_TYPE, "A"},
                                      {FIDS::ORDER_CODE, std::to_string(i)},
                                      {FIDS::ASK_1, std::to_string(i)},
                                      {FIDS::ASK_VOL_1, "1"}});
        EXPECT_TRUE(feed(*f, 1, m));
        if (i < cap)
            ASSERT_EQ(static_cast<int>(i), row_of(m, FIDS::ASK_INDEX_1));
        else
            EXPECT_EQ(-1, row_of(m, FIDS::ASK_INDEX_1));
    }
    EXPECT_EQ(cap, f->book_ids(1, L2_ASK).size());
    // A full book logs once, not once for each refused order.
    EXPECT_EQ(1u, log.count("further orders are not kept"));
    // A known order still changes, and room made by a deletion is used again.
    RT_Message change = order("X:L2", {{FIDS::MSG_TYPE, "C"},
                                       {FIDS::ORDER_CODE, "5"},
                                       {FIDS::ASK_1, "0.5"},
                                       {FIDS::ASK_VOL_1, "1"}});
    EXPECT_TRUE(feed(*f, 1, change));
    // Order 5 moves from price 5 to 0.5, between order 0 at 0 and order 1 at 1, so it takes row 1.
    EXPECT_EQ(1, row_of(change, FIDS::ASK_INDEX_1));
    RT_Message del = order("X:L2", {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, "0"}});
    // Deleting order 0 leaves room for one more order in the full book.
    EXPECT_TRUE(feed(*f, 1, del));
    RT_Message again = order("X:L2", {{FIDS::MSG_TYPE, "A"},
                                      {FIDS::ORDER_CODE, "new"},
                                      {FIDS::ASK_1, "0.1"},
                                      {FIDS::ASK_VOL_1, "1"}});
    EXPECT_TRUE(feed(*f, 1, again));
    // At 0.1 the new order is now the lowest ask, so it gets row 0.
    EXPECT_EQ(0, row_of(again, FIDS::ASK_INDEX_1));
}

// Many MarketDefaults blocks naming codes: every one puts the price column in
// front of the default orders, and books sort by the whole of them.
TEST_F(Level2Book, ManyMarketDefaultsBlocksWithCodesGiveTheseOrders) {
    const int blocks = 100;
    std::string file;
    // Each block names its own code, M0 to M99, with one descending SIZE column.
    for (int i = 0; i < blocks; ++i)
        file += "<MarketDefaults><ISO>M" + std::to_string(i) +
                "</ISO><SortColumn direction=\"descending\">SIZE</SortColumn></MarketDefaults>\n";
    write_sort_file(file);
    std::unique_ptr<Level2Filter> f = make_filter();
    // Expected orders: 101 price columns, the built-in one plus one per block, then 100 descending
    // volume columns. Bids keep price descending and asks keep price ascending.
    sort_order bids(blocks + 1, sort_column(kB, false)), asks(blocks + 1, sort_column(kA, true));
    bids.insert(bids.end(), blocks, sort_column(kBV, false));
    asks.insert(asks.end(), blocks, sort_column(kAV, false));
    // M0 and M99 are named in blocks and ELSEWHERE in none, yet all three get the same order.
    for (const char* market : {"M0", "M99", "ELSEWHERE"}) {
        EXPECT_EQ(bids, f->sort_order_for(L2_BID, market)) << market;
        EXPECT_EQ(asks, f->sort_order_for(L2_ASK, market)) << market;
    }
    // The model is given the same layout by column name.
    L2Columns bid_columns(blocks + 1, {"PRICE", false}), ask_columns(blocks + 1, {"PRICE", true});
    bid_columns.insert(bid_columns.end(), blocks, {"SIZE", false});
    ask_columns.insert(ask_columns.end(), blocks, {"SIZE", false});
    // The market code of this key is M7.
    subscribe(*f, 1, "VOD-M7:L2");
    L2RandomStream stream(13, bid_columns, ask_columns, 40);
    run_random_stream(*f, "VOD-M7:L2", stream, 2000);
}

// Every new order sorts to the front; older ones are deleted and changed deep
// in the book, so rows far from the front are counted too.
TEST_F(Level2Book, OrdersThatAllSortToTheFrontGetTheModelsRows) {
    vorn_test::StderrCapture quiet;
    std::unique_ptr<Level2Filter> f = make_filter();
    subscribe(*f, 1, "X:L2");
    // Model sides for bids and then asks, built with the default columns; the flag marks the bid
    // side.
    vorn_test::L2ModelSide sides[2] = {{true, vorn_test::default_bid_columns()},
                                       {false, vorn_test::default_ask_columns()}};
    std::mt19937 rng(3);
    for (int i = 0; i < 6000; ++i) {
        // Bids go on even i and asks on odd i. Size cycles from 1 to 7 and time is the same for
        // all orders, so only price and ties decide the order of the book.
        const bool bid = i % 2 == 0;
        vorn_test::L2ModelSide& side = sides[bid ? 0 : 1];
        vorn_test::L2Order o;
        o.bid = bid;
        o.size = 1 + i % 7;
        o.time = 1;
        std::string type = "A";
        // Every fifth message, when the side already holds orders, touches an older order instead
        // of adding a new one.
        if (i % 5 == 4 && !side.rows.empty()) {
            // An older order deleted, or changed to a price further down.
            const vorn_test::L2Order old = side.rows[rng() % side.rows.size()];
            // i % 3 == 0 chooses a deletion. For example, i = 9 deletes and i = 4 changes.
            if (i % 3 == 0) {
                RT_Message del = order("X:L2", {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, old.id}});
                // The model gives the expected row before the filter sees the message.
                const int expected = side.remove(old.id);
                EXPECT_TRUE(feed(*f, 1, del));
                ASSERT_EQ(expected, row_of(del, bid ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1)) << i;
                // A deletion adds no order, so this step ends here.
                continue;
            }
            o.id = old.id;
            // Half a point worse, lower for a bid and higher for an ask, which moves the order
            // away from the front.
            o.price = old.price + (bid ? -0.5 : 0.5);
            type = "C";
        } else {
            o.id = (bid ? "b" : "a") + std::to_string(i);
            // Ties every other order: the newest of equals goes first too.
            o.price = bid ? 100 + i / 4 : 100000 - i / 4;
        }
        RT_Message m = order("X:L2", o.fields(type));
        // The model's row is taken first; the filter's row must then match it.
        const int expected = side.add(o);
        EXPECT_TRUE(feed(*f, 1, m));
        ASSERT_EQ(expected, row_of(m, bid ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1)) << i;
        // Whole books are compared only every 1000 messages, because each comparison walks both
        // books.
        if (i % 1000 == 999) {
            ASSERT_EQ(sides[0].ids(), f->book_ids(1, L2_BID)) << i;
            ASSERT_EQ(sides[1].ids(), f->book_ids(1, L2_ASK)) << i;
        }
    }
}

// A price that is not a number ties with every price, so a book holding one
// is not in order: rows are still those a halving search over the rows gives.
TEST_F(Level2Book, PricesThatAreNotNumbersPlaceOrdersAsHalvingTheRowsDoes) {
    // XLON sorts by price and then by size, both descending, which are the same columns the model
    // is given.
    write_sort_file(
        "<Market><ISO>XLON</ISO>"
        "<SortColumn direction=\"descending\">SIZE</SortColumn></Market>");
    std::unique_ptr<Level2Filter> f = make_filter();
    subscribe(*f, 1, "VOD-XLON:L2");
    vorn_test::L2ModelSide bids(true, {{"PRICE", false}, {"SIZE", false}});
    std::mt19937 rng(5);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int i = 0; i < 4000; ++i) {
        // Only 300 ids, so the same order is hit many times, either as an add or as a change.
        const std::string id = "B" + std::to_string(pick(300));
        RT_Message m;
        int expected = -1;
        // One message in four is a deletion, possibly of an id the book does not hold; the model
        // gives the row to expect.
        if (pick(4) == 0) {
            m = order("VOD-XLON:L2", {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, id}});
            expected = bids.remove(id);
        } else {
            vorn_test::L2Order o;
            o.id = id;
            // One price in eight is NaN. The rest run from 9.5 to 11.5 in steps of 0.5.
            o.price = pick(8) == 0 ? std::numeric_limits<double>::quiet_NaN() : 9.5 + 0.5 * pick(5);
            o.size = 1 + pick(9);
            o.time = 1;
            // Every order is sent with type C, whether or not its id is already held.
            m = order("VOD-XLON:L2", o.fields("C"));
            // add_by_halving places the order where the filter's search over rows would, which
            // need not be sorted order once a NaN is in the book.
            expected = bids.add_by_halving(o);
        }
        // The result is ignored because deletions of unknown ids are not applied; rows and books
        // are checked instead.
        feed(*f, 1, m);
        ASSERT_EQ(expected, row_of(m, FIDS::BID_INDEX_1)) << i << ": " << m;
        ASSERT_EQ(bids.ids(), f->book_ids(1, L2_BID)) << i;
    }
}

// Orders keep only what their book sorts by; the bytes they take in all books
// of a filter are bounded, past which orders are not kept.
TEST_F(Level2Book, TheBooksOfAFilterHoldABoundedNumberOfBytes) {
    vorn_test::StderrCapture log;
    const size_t bound = 64 * 1024;
    std::unique_ptr<Level2Filter> f(
        new Level2Filter(*RT_ConsumerImpl::of(*consumer), Level2Filter::SORT_FILE, bound));
    subscribe(*f, 1, "X:L2");
    subscribe(*f, 2, "Y:L2");
    // Builds an add on the ask side, with size 1 and any extra fields appended.
    auto ask = [](const std::string& key, const std::string& id, int price, const Fields& extra) {
        Fields fields = {{FIDS::MSG_TYPE, "A"},
                         {FIDS::ORDER_CODE, id},
                         {FIDS::ASK_1, std::to_string(price)},
                         {FIDS::ASK_VOL_1, "1"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return order(key, fields);
    };
    // Large fields no book sorts by cost the books nothing.
    Fields bulky;
    // 100 fields of 250 bytes make about 25000 bytes a message. If kept, 100 such messages would
    // pass the bound many times over, yet held_bytes stays below half of it.
    for (int fid = 3000; fid < 3100; ++fid) bulky.emplace_back(fid, std::string(250, 'x'));
    for (int i = 0; i < 100; ++i) {
        RT_Message m = ask("X:L2", "s" + std::to_string(i), i, bulky);
        EXPECT_TRUE(feed(*f, 1, m));
        ASSERT_EQ(i, row_of(m, FIDS::ASK_INDEX_1));
    }
    EXPECT_LT(f->held_bytes(), bound / 2);
    EXPECT_FALSE(log.has("further orders are not kept"));

    // Long identifiers fill the bound, which both subscriptions share.
    const std::string long_id(240, 'k');
    int kept = 0;
    for (int i = 0; i < 400; ++i) {
        // Odd i go to Y on tag 2 and even i to X on tag 1, so the two books take turns filling the
        // one shared bound. Ids of over 240 bytes reach the bound well before 400 orders.
        RT_Message m = ask(i % 2 ? "Y:L2" : "X:L2", long_id + std::to_string(i), 1000 + i, {});
        EXPECT_TRUE(feed(*f, i % 2 ? 2 : 1, m));
        if (row_of(m, FIDS::ASK_INDEX_1) >= 0) ++kept;
        ASSERT_LE(f->held_bytes(), bound);
    }
    EXPECT_GT(kept, 10);
    EXPECT_LT(kept, 200);
    EXPECT_EQ(2u, log.count("further orders are not kept")); // once per side
    // Each of the two log lines names the 65536-byte bound.
    EXPECT_EQ(2u, log.count("a side and 65536 bytes in all books"));
    // X holds the 100 short orders plus the long ones with even i. Orders are kept only until the
    // bound is reached, so X gets the larger half of an odd count; for example, kept = 51 gives
    // 100 + 26.
    EXPECT_EQ(100u + kept / 2 + kept % 2, f->book_ids(1, L2_ASK).size());

    // A known order still changes; a deletion makes room that is used again.
    RT_Message change = ask("X:L2", "s5", -1, {});
    EXPECT_TRUE(feed(*f, 1, change));
    // s5 moves to price -1, below every other ask, so it takes row 0.
    EXPECT_EQ(0, row_of(change, FIDS::ASK_INDEX_1));
    // long_id + "0" is the first long order that was sent to X.
    RT_Message del = order("X:L2", {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, long_id + "0"}});
    EXPECT_TRUE(feed(*f, 1, del));
    RT_Message again = ask("X:L2", long_id + "again", -2, {});
    EXPECT_TRUE(feed(*f, 1, again));
    // The freed bytes let a new long order in, and price -2 puts it at row 0.
    EXPECT_EQ(0, row_of(again, FIDS::ASK_INDEX_1));

    // Emptied books give their bytes back.
    RT_Message stale;
    stale.set_stale(true, "Server Closed Connection");
    RT_Record rec;
    EXPECT_TRUE(f->on_message(2, stale, rec));
    f->on_cancel(1);
    // The stale message empties Y's book and on_cancel drops X's books, so held bytes fall back to
    // 0 and no further log line appears.
    EXPECT_EQ(0u, f->held_bytes());
    EXPECT_EQ(2u, log.count("further orders are not kept"));
}

TEST_F(Level2Book, TheFeatureMakesOneFilterPerConsumer) {
    vorn_test::StderrCapture quiet;
    Level2Feature a, b;
    EXPECT_FALSE(a.is_active(*consumer));
    EXPECT_TRUE(a.enable(*consumer));
    // Two feature objects enabled on one consumer share its filter. The second enable makes no new
    // filter, as the single missing-file log line shows, and disabling through a turns it off for
    // b as well.
    EXPECT_TRUE(b.enable(*consumer));
    EXPECT_TRUE(b.is_active(*consumer));
    EXPECT_EQ(1u, quiet.count("Could not load"));
    EXPECT_TRUE(a.disable(*consumer));
    EXPECT_FALSE(b.is_active(*consumer));
    EXPECT_EQ(typeid(Level2Filter), a.feature_type());
}

} // namespace
