// Records against a std::map<uint16_t, std::string> doing the same work:
// applying a 5-field update to records of 30 and 100 fields, and building a
// record from a 30-field image. The ratios (map time / record time) are
// printed when the program ends.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/rt_fields.h"

using namespace ZBV;

namespace {

const FIDS::FieldID kIds[] = {
    FIDS::SYMBOL, FIDS::EXCHANGE, FIDS::TSTAMP, FIDS::BID_1, FIDS::BID_DATE_1, FIDS::BID_TIME_1,
    FIDS::BID_VOL_1, FIDS::BID_COND_1, FIDS::BID_TICK_1, FIDS::BID_EXCH_1, FIDS::BID_CLOSE,
    FIDS::ASK_1, FIDS::ASK_DATE_1, FIDS::ASK_TIME_1, FIDS::ASK_VOL_1, FIDS::ASK_COND_1,
    FIDS::ASK_TICK_1, FIDS::ASK_EXCH_1, FIDS::ASK_CLOSE, FIDS::LAST_1, FIDS::LAST_DATE_1,
    FIDS::LAST_TIME_1, FIDS::LAST_VOL_1, FIDS::LAST_COND_1, FIDS::LAST_TICK_1, FIDS::LAST_EXCH_1,
    FIDS::CUM_VOL, FIDS::TURNOVER, FIDS::VWAP, FIDS::TRD_CNT,  // 30
    FIDS::OPEN_1, FIDS::HIGH_1, FIDS::LOW_1, FIDS::PREV_CLOSE, FIDS::PREV_CLOSE_DATE,
    FIDS::NET_CHANGE, FIDS::CLOSE_1, FIDS::CLOSE_DATE_1, FIDS::CLOSE_TIME_1, FIDS::SETTLE,
    FIDS::SETTLE_DATE, FIDS::SETTLE_TIME, FIDS::LAST_TRADED, FIDS::LAST_TRADED_DATE,
    FIDS::LAST_TRADED_TIME, FIDS::LAST_TRADED_VOL, FIDS::LAST_CHG, FIDS::LAST_PCT_CHG,
    FIDS::MID_1, FIDS::MID_DATE_1, FIDS::MID_TIME_1, FIDS::MID_HIGH_1, FIDS::MID_LOW_1,
    FIDS::ORDER_CODE, FIDS::MARKET_MAKER_ID, FIDS::OPEN_INTEREST, FIDS::HIGH_52WEEK,
    FIDS::LOW_52WEEK, FIDS::HIGH_52WEEK_DATE, FIDS::LOW_52WEEK_DATE, FIDS::ISIN, FIDS::CUSIP,
    FIDS::SEDOL, FIDS::DESCRIPTION, FIDS::EPS, FIDS::SHARES_OUTSTANDING, FIDS::PRICE_CURRENCY,
    FIDS::SECURITY_STATUS, FIDS::EXPIRATION_DATE, FIDS::GMT_OFFSET, FIDS::MARKET_SEGMENT,
    FIDS::MARKET_SECTOR, FIDS::COUNTRY_CODE, FIDS::DIVIDEND, FIDS::DIVIDEND_YIELD,
    FIDS::TRADE_LOT_SIZE, FIDS::STRIKE_PRICE, FIDS::PUT_CALL, FIDS::DELTA, FIDS::GAMMA,
    FIDS::VEGA, FIDS::THETA, FIDS::IMPL_VOL, FIDS::YTD_HIGH, FIDS::YTD_LOW, FIDS::VENDOR_TS,
    FIDS::BID_TS, FIDS::ASK_TS, FIDS::LAST_TS, FIDS::INSTRUMENT_ID, FIDS::UNDERLYING_ID,
    FIDS::PRIMARY_MARKET, FIDS::SERVICE_NAME, FIDS::HEADLINE, FIDS::STORY_DATE, FIDS::STORY_TIME,
    FIDS::BID_LOT_SIZE, FIDS::ASK_LOT_SIZE, FIDS::TICK_SIZE, FIDS::TICK_GROUP,  // 100
};
static_assert(sizeof kIds / sizeof kIds[0] == 100, "100 ids");

// Update ids: quote and trade fields that change together.
const FIDS::FieldID kUpdateIds[] = {FIDS::BID_1, FIDS::BID_VOL_1, FIDS::ASK_1, FIDS::ASK_VOL_1,
                                    FIDS::LAST_TIME_1};

RT_Message image(int nfields) {
  RT_Message m;
  m.set_key("VOD.L");
  for (int i = 0; i < nfields; ++i) {
    const std::string v = "value-" + std::to_string(kIds[i] * 13 % 100000);
    m.append(kIds[i], v.data(), static_cast<int>(v.size()));
  }
  m.set_response_flag(true);
  return m;
}

RT_Message update(int variant) {
  RT_Message m;
  m.set_key("VOD.L");
  const char* values[2][5] = {{"123.45", "1500", "123.50", "2200", "10:15:01"},
                              {"123.4", "900", "123.55", "12000", "10:15:02"}};
  for (int i = 0; i < 5; ++i) m.append(kUpdateIds[i], values[variant][i]);
  return m;
}

typedef std::map<uint16_t, std::string> RefMap;

void ref_apply(RefMap& ref, const RT_Message& m) {
  for (RT_Message::const_iterator it = m.begin(); it != m.end(); ++it)
    ref[static_cast<uint16_t>(it->fid)].assign(it->data.ptr, static_cast<size_t>(it->data.size));
}

// Nanoseconds per iteration of each benchmark's last (longest) run.
std::map<std::string, double>& timings() {
  static std::map<std::string, double> t;
  return t;
}

class Timer {
 public:
  explicit Timer(benchmark::State& s, const std::string& name)
      : state_(s), name_(name), start_(std::chrono::steady_clock::now()) {}
  ~Timer() {
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    if (state_.iterations() > 0) timings()[name_] = ns / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

struct RatioReport {
  RatioReport() { timings(); }  // built first, so destroyed after this report
  ~RatioReport() {
    const char* cases[] = {"apply/30", "apply/100", "build/30"};
    for (const char* c : cases) {
      const std::string name(c);
      auto rec = timings().find("record_" + name);
      auto ref = timings().find("map_" + name);
      if (rec == timings().end() || ref == timings().end() || rec->second <= 0) continue;
      std::printf("ratio %-10s map/record = %.2fx (record %.1f ns, map %.1f ns)\n", c,
                  ref->second / rec->second, rec->second, ref->second);
    }
  }
} g_report;

void BM_RecordApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RT_Record rec(image(n));
  const RT_Message upd[2] = {update(0), update(1)};
  int k = 0;
  Timer t(state, "record_apply/" + std::to_string(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(rec.apply(upd[k], true));
    k ^= 1;
  }
}

void BM_MapApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RefMap ref;
  ref_apply(ref, image(n));
  const RT_Message upd[2] = {update(0), update(1)};
  int k = 0;
  Timer t(state, "map_apply/" + std::to_string(n));
  for (auto _ : state) {
    ref_apply(ref, upd[k]);
    benchmark::DoNotOptimize(ref);
    k ^= 1;
  }
}

void BM_RecordBuild(benchmark::State& state) {
  const RT_Message img = image(static_cast<int>(state.range(0)));
  Timer t(state, "record_build/" + std::to_string(state.range(0)));
  for (auto _ : state) {
    RT_Record rec(img);
    benchmark::DoNotOptimize(rec);
  }
}

void BM_MapBuild(benchmark::State& state) {
  const RT_Message img = image(static_cast<int>(state.range(0)));
  Timer t(state, "map_build/" + std::to_string(state.range(0)));
  for (auto _ : state) {
    RefMap ref;
    ref_apply(ref, img);
    benchmark::DoNotOptimize(ref);
  }
}

}  // namespace

BENCHMARK(BM_RecordApply)->Arg(30)->Arg(100);
BENCHMARK(BM_MapApply)->Arg(30)->Arg(100);
BENCHMARK(BM_RecordBuild)->Arg(30);
BENCHMARK(BM_MapBuild)->Arg(30);
