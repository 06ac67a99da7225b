/*
 * Tests the field-id constants two ways: through the compiled FIDS values, and by reading the
 * header text with a regex. Reading the text catches problems a compiler would accept, such as a
 * name declared twice or a constant placed out of order. declared_constants turns each matching
 * declaration into a Decl in source order, and index_of finds a name's position in that list. The
 * tests then check the total count, strictly ascending values, unique names, the contiguous
 * TBL_ROW_ block, and sampled values against both the parsed text and the compiled constants.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn/rt_fields.h"

using namespace ZBV;

namespace {

// One parsed declaration: the constant's identifier and its decimal value as written in the
// header.
struct Decl {
    std::string name;
    long value;
};

// The constants as declared, in declaration order, read from the header.
std::vector<Decl> declared_constants() {
    // VORN_SOURCE_DIR has to be defined by the build as the source root. If the file cannot be
    // opened, EXPECT_TRUE records a failure but the function goes on and returns an empty vector,
    // so callers fail on their size or lookup assertions.
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/include/vorn/rt_fields.h");
    EXPECT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // Only declarations spelled exactly as static const FieldID with a decimal literal are
    // matched. A constant written any other way is skipped and shows up as a wrong count.
    const std::regex decl(R"(static\s+const\s+FieldID\s+(\w+)\s*=\s*(\d+)\s*;)");
    std::vector<Decl> out;
    // sregex_iterator yields non-overlapping matches from left to right, so out keeps the header's
    // declaration order.
    for (std::sregex_iterator it(s.begin(), s.end(), decl), end; it != end; ++it)
        out.push_back({(*it)[1].str(), std::stol((*it)[2].str())});
    return out;
}

// Linear search that returns the position of the first Decl with this name, or -1 when none
// matches. Callers assert the result is non-negative before indexing.
long index_of(const std::vector<Decl>& d, const std::string& name) {
    for (size_t i = 0; i < d.size(); ++i)
        if (d[i].name == name) return static_cast<long>(i);
    return -1;
}

} // namespace

// Pins FieldID to unsigned short, so every declared value must fit in 0 to 65535.
static_assert(std::is_same<FIDS::FieldID, unsigned short>::value, "field ids are unsigned 16-bit");

TEST(Fids, ThereAre866UniqueConstantsInStrictlyAscendingOrder) {
    const std::vector<Decl> d = declared_constants();
    // ASSERT ends the test here on a wrong count, so the front and back checks below never run on
    // an empty vector.
    ASSERT_EQ(d.size(), 866u);
    std::set<std::string> names;
    for (size_t i = 0; i < d.size(); ++i) {
        names.insert(d[i].name);
        if (i > 0) {
            // Strict less-than between neighbours proves ascending order and also rules out two
            // constants sharing a value. The streamed name identifies the later member of the
            // failing pair.
            EXPECT_LT(d[i - 1].value, d[i].value) << d[i].name;
        }
    }
    // The set drops repeated names, so equal sizes mean no name is declared twice.
    EXPECT_EQ(names.size(), d.size());
    EXPECT_EQ(d.front().name, "RESERVED");
    EXPECT_EQ(d.front().value, 0);
    EXPECT_EQ(d.back().name, "SUBSIDIZED_SEVEN_DAY_YIELD");
    EXPECT_EQ(d.back().value, 10052);
}

TEST(Fids, TableRowsFollowTheirRuleBetweenLastRowAndHeadline) {
    const std::vector<Decl> d = declared_constants();
    const long last_row = index_of(d, "TBL_LAST_ROW");
    ASSERT_GE(last_row, 0);
    // In declaration order, the 200 entries after TBL_LAST_ROW must be TBL_ROW_n with value
    // 3120+n. For example, n=1 gives 3121 and n=200 gives 3320. The 201st entry after TBL_LAST_ROW
    // must be HEADLINE.
    for (int n = 1; n <= 200; ++n) {
        const Decl& row = d[static_cast<size_t>(last_row + n)];
        EXPECT_EQ(row.name, "TBL_ROW_" + std::to_string(n));
        EXPECT_EQ(row.value, 3120 + n);
    }
    EXPECT_EQ(d[static_cast<size_t>(last_row + 201)].name, "HEADLINE");
    // Repeats the two block ends through the compiled constants, tying the parsed text to what the
    // code actually uses.
    EXPECT_EQ(FIDS::TBL_ROW_1, 3121);
    EXPECT_EQ(FIDS::TBL_ROW_200, 3320);
}

TEST(Fids, IdsTheLibraryGivesMeaningTo) {
    struct Case {
        const char* name;
        FIDS::FieldID compiled;
        int expected;
    };
    // Each row carries the name for lookup in the header, the compiled constant and the expected
    // number, so one row checks both sources.
    const Case cases[] = {
        {"MSG_TYPE", FIDS::MSG_TYPE, 1},
        {"SEQUENCE", FIDS::SEQUENCE, 2},
        {"UNCHANGED_FIELDS", FIDS::UNCHANGED_FIELDS, 95},
        {"BID_1", FIDS::BID_1, 100},
        {"BID_DATE_1", FIDS::BID_DATE_1, 101},
        {"BID_TIME_1", FIDS::BID_TIME_1, 102},
        {"BID_VOL_1", FIDS::BID_VOL_1, 104},
        {"BID_INDEX_1", FIDS::BID_INDEX_1, 150},
        {"ASK_1", FIDS::ASK_1, 200},
        {"ASK_DATE_1", FIDS::ASK_DATE_1, 201},
        {"ASK_TIME_1", FIDS::ASK_TIME_1, 202},
        {"ASK_VOL_1", FIDS::ASK_VOL_1, 204},
        {"ASK_INDEX_1", FIDS::ASK_INDEX_1, 250},
        {"ORDER_CODE", FIDS::ORDER_CODE, 520},
        {"MARKET_MAKER_ID", FIDS::MARKET_MAKER_ID, 523},
        {"AUTH_SERVICE", FIDS::AUTH_SERVICE, 8998},
        {"USER_HOST", FIDS::USER_HOST, 8999},
        {"SERVICE_NAME", FIDS::SERVICE_NAME, 9000},
        {"GENERATOR", FIDS::GENERATOR, 9008},
        {"SALT", FIDS::SALT, 9009},
        {"DEFAULT_SERVICE", FIDS::DEFAULT_SERVICE, 9010},
        {"RESERVED", FIDS::RESERVED, 0},
        {"SUBSIDIZED_SEVEN_DAY_YIELD", FIDS::SUBSIDIZED_SEVEN_DAY_YIELD, 10052},
    };
    const std::vector<Decl> d = declared_constants();
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the constant's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.compiled, c.expected);
        const long i = index_of(d, c.name);
        // Stops the whole test at the first name missing from the header, before it is used as an
        // index.
        ASSERT_GE(i, 0);
        EXPECT_EQ(d[static_cast<size_t>(i)].value, c.expected);
    }
}

TEST(Fids, EveryFourteenthConstantHasItsValue) {
    // A sample spread evenly over the whole table, values taken from the
    // published list: catches a shifted or mistyped stretch.
    struct Case {
        FIDS::FieldID id;
        int expected;
    };
    const Case cases[] = {
        {FIDS::RESERVED, 0},
        {FIDS::END_CHUNKED_SNAPSHOT, 85},
        {FIDS::BID_ORDER_COUNT, 128},
        {FIDS::ASK_CLOSE_DATE, 211},
        {FIDS::QUOTE_DATE, 297},
        {FIDS::CLOSE_DATE_2, 315},
        {FIDS::LAST_PCT_CHG, 391},
        {FIDS::LAST_UNOFF_EXCH, 417},
        {FIDS::MID_TIME_1, 502},
        {FIDS::VWAP, 603},
        {FIDS::PREV_CLOSE_2, 617},
        {FIDS::OPEN_DATE_1, 711},
        {FIDS::VENUE, 729},
        {FIDS::EX_DATE, 761},
        {FIDS::TRADED_YIELD, 1394},
        {FIDS::OPEN_AUCTION_VOLUME, 1480},
        {FIDS::TRANSACTION_ID_CODE, 1604},
        {FIDS::REFERENCE_VOLUME, 1639},
        {FIDS::PREMKT_TS, 1672},
        {FIDS::RT_PE_RATIO, 1747},
        {FIDS::OPTION_STYLE, 1763},
        {FIDS::SHARES_OUTSTANDING, 2031},
        {FIDS::HALT_INFO, 2045},
        {FIDS::RECEIV_NET, 2101},
        {FIDS::PAYABLE_INC_TAX, 2115},
        {FIDS::MIN_INT_ACCUM, 2129},
        {FIDS::WK_CAPITAL, 2143},
        {FIDS::DEP_EXP, 2203},
        {FIDS::INT_INC_NON_OPER, 2217},
        {FIDS::NET_INC, 2231},
        {FIDS::ASSETS_GAIN_DISP, 2245},
        {FIDS::INC_TAX_CHGS_CF, 2310},
        {FIDS::LTD_CHG_CF, 2324},
        {FIDS::TAXATION_CF, 2338},
        {FIDS::TOT_COST, 2572},
        {FIDS::MID_NET_CHANGE, 2605},
        {FIDS::IMPL_VOL_ASK, 2631},
        {FIDS::ISSUE_DATE, 2710},
        {FIDS::LONG_CAP_GAIN, 2803},
        {FIDS::UNALLOC_DISTR_PRICE, 2817},
        {FIDS::TBL_ROW_3, 3123},
        {FIDS::TBL_ROW_17, 3137},
        {FIDS::TBL_ROW_31, 3151},
        {FIDS::TBL_ROW_45, 3165},
        {FIDS::TBL_ROW_59, 3179},
        {FIDS::TBL_ROW_73, 3193},
        {FIDS::TBL_ROW_87, 3207},
        {FIDS::TBL_ROW_101, 3221},
        {FIDS::TBL_ROW_115, 3235},
        {FIDS::TBL_ROW_129, 3249},
        {FIDS::TBL_ROW_143, 3263},
        {FIDS::TBL_ROW_157, 3277},
        {FIDS::TBL_ROW_171, 3291},
        {FIDS::TBL_ROW_185, 3305},
        {FIDS::TBL_ROW_199, 3319},
        {FIDS::INDUSTRIES, 7016},
        {FIDS::DISCIPLINE, 7211},
        {FIDS::ZBV_SUBJECTS, 7226},
        {FIDS::RESEARCH_APPROACH, 7244},
        {FIDS::SERVICE_NAME, 9000},
        {FIDS::GEN_VAL_1, 9021},
        {FIDS::LOW_BID_1, 9321},
        {FIDS::SUBSIDIZED_SEVEN_DAY_YIELD, 10052},
    };
    // Changing the number of rows breaks the build instead of silently altering coverage.
    static_assert(sizeof(cases) / sizeof(cases[0]) == 63, "one row per fourteenth constant");
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // Rows carry no name, so the row index is streamed to locate a failing case.
        EXPECT_EQ(cases[i].id, cases[i].expected) << "row " << i;
    }
}

TEST(Fids, SpotChecksAcrossTheRanges) {
    // One constant from each stretch of the table, to catch a shifted or
    // mistyped transcription.
    EXPECT_EQ(FIDS::END_CHUNKED_SNAPSHOT, 85);
    EXPECT_EQ(FIDS::OFFICIAL_ASK_CLOSE_VOL, 299);
    EXPECT_EQ(FIDS::LAST_UNOFF_PCT_CHG, 491);
    EXPECT_EQ(FIDS::PREMKT_PERCENT_CHANGE, 897);
    EXPECT_EQ(FIDS::POSTMKT_PERCENT_CHANGE, 1882);
    EXPECT_EQ(FIDS::STATEMENT_DATE, 2099);
    EXPECT_EQ(FIDS::CASHFL_PS, 2407);
    EXPECT_EQ(FIDS::REDEMPTION_NAV, 2881);
    // TBL_LAST_ROW at 3111 lies below TBL_ROW_1 at 3121, which is consistent with it being
    // declared just before that block.
    EXPECT_EQ(FIDS::TBL_LAST_ROW, 3111);
    EXPECT_EQ(FIDS::NEWS_DATA, 7500);
    EXPECT_EQ(FIDS::CACCESS, 8997);
    EXPECT_EQ(FIDS::GEN_VAL_200, 9220);
    EXPECT_EQ(FIDS::ASK_LOT_SIZE, 9338);
}
