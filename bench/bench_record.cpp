// Records against a std::map<uint16_t, std::string> and a
// std::unordered_map doing the same work: applying a 5-field update to records
// of 30 and 100 fields, with several patterns of value lengths, and building a
// record from a 30-field image. The maps read the message exactly as the
// record does (the representation's arrays). Ratios (map time / record time,
// medians of repeated runs) and the target lines are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/rt_fields.h"

using namespace ZBV;

namespace {

// Measures how fast an RT_Record applies a 5-field update and builds itself from an image, against
// a std::map and a std::unordered_map given the same messages. image() and update() build the
// RT_Messages. ref_apply() feeds the maps straight from the message's representation arrays, as
// the record reads it. register_all() registers every pattern and size under names that
// RatioReporter later looks up by the same strings. The reporter prints map time / record time and
// checks it against fixed targets (5x for std::map, 2.5x for std::unordered_map).
const FIDS::FieldID kIds[] = {
    FIDS::SYMBOL,
    FIDS::EXCHANGE,
    FIDS::TSTAMP,
    FIDS::BID_1,
    FIDS::BID_DATE_1,
    FIDS::BID_TIME_1,
    FIDS::BID_VOL_1,
    FIDS::BID_COND_1,
    FIDS::BID_TICK_1,
    FIDS::BID_EXCH_1,
    FIDS::BID_CLOSE,
    FIDS::ASK_1,
    FIDS::ASK_DATE_1,
    FIDS::ASK_TIME_1,
    FIDS::ASK_VOL_1,
    FIDS::ASK_COND_1,
    FIDS::ASK_TICK_1,
    FIDS::ASK_EXCH_1,
    FIDS::ASK_CLOSE,
    FIDS::LAST_1,
    FIDS::LAST_DATE_1,
    FIDS::LAST_TIME_1,
    FIDS::LAST_VOL_1,
    FIDS::LAST_COND_1,
    FIDS::LAST_TICK_1,
    FIDS::LAST_EXCH_1,
    FIDS::CUM_VOL,
    FIDS::TURNOVER,
    FIDS::VWAP,
    FIDS::TRD_CNT, // 30
    FIDS::OPEN_1,
    FIDS::HIGH_1,
    FIDS::LOW_1,
    FIDS::PREV_CLOSE,
    FIDS::PREV_CLOSE_DATE,
    FIDS::NET_CHANGE,
    FIDS::CLOSE_1,
    FIDS::CLOSE_DATE_1,
    FIDS::CLOSE_TIME_1,
    FIDS::SETTLE,
    FIDS::SETTLE_DATE,
    FIDS::SETTLE_TIME,
    FIDS::LAST_TRADED,
    FIDS::LAST_TRADED_DATE,
    FIDS::LAST_TRADED_TIME,
    FIDS::LAST_TRADED_VOL,
    FIDS::LAST_CHG,
    FIDS::LAST_PCT_CHG,
    FIDS::MID_1,
    FIDS::MID_DATE_1,
    FIDS::MID_TIME_1,
    FIDS::MID_HIGH_1,
    FIDS::MID_LOW_1,
    FIDS::ORDER_CODE,
    FIDS::MARKET_MAKER_ID,
    FIDS::OPEN_INTEREST,
    FIDS::HIGH_52WEEK,
    FIDS::LOW_52WEEK,
    FIDS::HIGH_52WEEK_DATE,
    FIDS::LOW_52WEEK_DATE,
    FIDS::ISIN,
    FIDS::CUSIP,
    FIDS::SEDOL,
    FIDS::DESCRIPTION,
    FIDS::EPS,
    FIDS::SHARES_OUTSTANDING,
    FIDS::PRICE_CURRENCY,
    FIDS::SECURITY_STATUS,
    FIDS::EXPIRATION_DATE,
    FIDS::GMT_OFFSET,
    FIDS::MARKET_SEGMENT,
    FIDS::MARKET_SECTOR,
    FIDS::COUNTRY_CODE,
    FIDS::DIVIDEND,
    FIDS::DIVIDEND_YIELD,
    FIDS::TRADE_LOT_SIZE,
    FIDS::STRIKE_PRICE,
    FIDS::PUT_CALL,
    FIDS::DELTA,
    FIDS::GAMMA,
    FIDS::VEGA,
    FIDS::THETA,
    FIDS::IMPL_VOL,
    FIDS::YTD_HIGH,
    FIDS::YTD_LOW,
    FIDS::VENDOR_TS,
    FIDS::BID_TS,
    FIDS::ASK_TS,
    FIDS::LAST_TS,
    FIDS::INSTRUMENT_ID,
    FIDS::UNDERLYING_ID,
    FIDS::PRIMARY_MARKET,
    FIDS::SERVICE_NAME,
    FIDS::HEADLINE,
    FIDS::STORY_DATE,
    FIDS::STORY_TIME,
    FIDS::BID_LOT_SIZE,
    FIDS::ASK_LOT_SIZE,
    FIDS::TICK_SIZE,
    FIDS::TICK_GROUP, // 100
};
// image(100) reads kIds[0..99], so a shorter table would be read past its end.
static_assert(sizeof kIds / sizeof kIds[0] == 100, "100 ids");

// Update ids: quote and trade fields that change together.
const FIDS::FieldID kUpdateIds[] = {FIDS::BID_1, FIDS::BID_VOL_1, FIDS::ASK_1, FIDS::ASK_VOL_1,
                                    FIDS::LAST_TIME_1};

// Stored values: 8 and 9 characters, like prices with a few decimals.
std::string stored_value(int i) {
    // Odd i gets the 8-character value and even i the 9-character one. Traced for the update ids
    // at their kIds positions: BID_1 (3) holds 8 characters, BID_VOL_1 (6) holds 9, ASK_1 (11)
    // holds 8, ASK_VOL_1 (14) holds 9 and LAST_TIME_1 (21) holds 8.
    return i % 2 ? "1234.567" : "12345.678";
}

// Takes the first nfields ids of kIds, so nfields must not exceed 100. All five update ids sit
// within the first 30, so updates overwrite existing fields at both sizes.
RT_Message image(int nfields) {
    RT_Message m;
    m.set_key("VOD.L");
    for (int i = 0; i < nfields; ++i) {
        const std::string v = stored_value(i);
        m.append(kIds[i], v.data(), static_cast<int>(v.size()));
    }
    m.set_response_flag(true);
    return m;
}

// Patterns of update values, two updates applied in turn.
struct Pattern {
    const char* name;
    const char* values[2][5];
};
// values[variant][i] pairs with kUpdateIds[i] by position. The apply benchmarks alternate variants
// 0 and 1, so each apply sees different bytes from the one before.
const Pattern kPatterns[] = {
    // Lengths alternate between the two updates.
    {"alternating",
     {{"123.45", "1500", "123.50", "2200", "10:15:01"},
      {"123.4", "900", "123.55", "12000", "10:15:02"}}},
    // Every value of the same length, shorter than the stored ones.
    {"shorter",
     {{"123.456", "1500000", "123.500", "2200000", "1015010"},
      {"123.457", "1500100", "123.550", "2200100", "1015020"}}},
    // Every value as long as its slot holds.
    {"equal",
     {{"1234.567", "1500.000", "1235.500", "2200.000", "10:15:01"},
      {"1234.568", "1500.100", "1235.550", "2200.100", "10:15:02"}}},
    // Longer than stored: the slots grow on the first updates, then fit.
    {"longer",
     {{"1234.56789", "150000000", "1235.50001", "220000000", "10:15:01.123"},
      {"1234.56788", "150000100", "1235.55001", "220000100", "10:15:02.123"}}},
};

// Uses the same key as image(). The values are the pattern's C strings for the chosen variant.
RT_Message update(const Pattern& p, int variant) {
    RT_Message m;
    m.set_key("VOD.L");
    for (int i = 0; i < 5; ++i) m.append(kUpdateIds[i], p.values[variant][i]);
    return m;
}

// The maps read the message as the record does: straight from the
// representation's id array and value slots.
template <class Map>
void ref_apply(Map& ref, const RT_Message& m) {
    // Each value slot is one length byte followed by that many bytes, so the copy is slot + 1 for
    // slot[0] bytes. operator[] inserts any id not yet present, so this one function serves both
    // building a map and updating it.
    const RT_MessageRep* rep = m.get_rep();
    const unsigned char* values = rep->data.data();
    for (int i = 0; i < rep->num_fids; ++i) {
        const unsigned char* slot = values + rep->offsets[i];
        ref[rep->fids[i]].assign(reinterpret_cast<const char*>(slot + 1), slot[0]);
    }
}

typedef std::map<uint16_t, std::string> RefMap;
typedef std::unordered_map<uint16_t, std::string> RefHash;

// The record is built once, outside the timed loop, so only apply is measured. k ^= 1 flips
// between the two updates on every iteration.
void bm_record_apply(benchmark::State& state, int n, const Pattern* p) {
    RT_Record rec(image(n));
    const RT_Message upd[2] = {update(*p, 0), update(*p, 1)};
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rec.apply(upd[k], true));
        k ^= 1;
    }
}

template <class Map>
void bm_map_apply(benchmark::State& state, int n, const Pattern* p) {
    // The map is filled from the image before timing starts. Every update id is then already
    // present, so the timed loop only reassigns five existing strings and inserts nothing.
    Map ref;
    ref_apply(ref, image(n));
    const RT_Message upd[2] = {update(*p, 0), update(*p, 1)};
    int k = 0;
    for (auto _ : state) {
        ref_apply(ref, upd[k]);
        benchmark::DoNotOptimize(ref);
        k ^= 1;
    }
}

// The record is constructed and destroyed inside each iteration, so the time covers both steps.
void bm_record_build(benchmark::State& state, int n) {
    const RT_Message img = image(n);
    for (auto _ : state) {
        RT_Record rec(img);
        benchmark::DoNotOptimize(rec);
    }
}

template <class Map>
void bm_map_build(benchmark::State& state, int n) {
    const RT_Message img = image(n);
    for (auto _ : state) {
        // Declared inside the loop so that each iteration pays for an empty map, its inserts and
        // its destruction, matching the record build.
        Map ref;
        ref_apply(ref, img);
        benchmark::DoNotOptimize(ref);
    }
}

const int kSizes[] = {30, 100};

// Names follow "apply/<kind>/<pattern>/<fields>". print_ratios rebuilds the same strings, so a
// renamed benchmark simply drops out of the ratio lines.
void register_all() {
    for (const Pattern& p : kPatterns)
        for (int n : kSizes) {
            const std::string tail = std::string("/") + p.name + "/" + std::to_string(n);
            bench::repeated(benchmark::RegisterBenchmark(("apply/record" + tail).c_str(),
                                                         bm_record_apply, n, &p));
            bench::repeated(benchmark::RegisterBenchmark(("apply/map" + tail).c_str(),
                                                         bm_map_apply<RefMap>, n, &p));
            bench::repeated(benchmark::RegisterBenchmark(("apply/unordered_map" + tail).c_str(),
                                                         bm_map_apply<RefHash>, n, &p));
        }
    bench::repeated(benchmark::RegisterBenchmark("build/record/30", bm_record_build, 30));
    bench::repeated(benchmark::RegisterBenchmark("build/map/30", bm_map_build<RefMap>, 30));
    bench::repeated(
        benchmark::RegisterBenchmark("build/unordered_map/30", bm_map_build<RefHash>, 30));
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        std::printf("\nRatios (map time / record time; above 1 means the record is faster)\n");
        for (const Pattern& p : kPatterns)
            for (int n : kSizes) {
                const std::string tail = std::string("/") + p.name + "/" + std::to_string(n);
                const double rec = time_of("apply/record" + tail);
                const double map = time_of("apply/map" + tail);
                const double hash = time_of("apply/unordered_map" + tail);
                // Skips the row when the record time is missing or zero, which would otherwise
                // divide by zero.
                if (rec <= 0) continue;
                std::printf(
                    "  apply %-12s %3d fields  record %6.1f ns  map %6.2fx  unordered_map %6.2fx\n",
                    p.name, n, rec, map / rec, hash / rec);
                // For tail "/alternating/30", rfind gives "/30", so the label reads "record apply
                // alternating/30 vs std::map".
                target("record apply " + std::string(p.name) + tail.substr(tail.rfind('/')) +
                           " vs std::map",
                       map / rec, 5.0, false);
                target("record apply " + std::string(p.name) + tail.substr(tail.rfind('/')) +
                           " vs std::unordered_map",
                       hash / rec, 2.5, false);
            }
        // The build ratios are printed only, with no target line.
        const double rec = time_of("build/record/30");
        if (rec > 0)
            std::printf("  build 30 fields  record %6.1f ns  map %6.2fx  unordered_map %6.2fx\n",
                        rec, time_of("build/map/30") / rec,
                        time_of("build/unordered_map/30") / rec);
    }
};

} // namespace

int main(int argc, char** argv) {
    return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all);
}
