// Message hot path: field append, in-place set, get hit and miss, encode and
// decode, each beside a straightforward reference measured in the same run.
// Prints the ratios (message time / reference time) at the end.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/rt_fields.h"

using namespace ZBV;

namespace {

// Realistic update ids; the set has ids sharing their low nine bits
// (BID_1 100 and PREV_CLOSE_TIME 612, ASK_1 200 and VWAP 603...).
const std::vector<int>& realistic_ids() {
    static const std::vector<int> ids = {
        FIDS::BID_1, FIDS::ASK_1, FIDS::LAST_1, FIDS::BID_VOL_1, FIDS::ASK_VOL_1, FIDS::LAST_VOL_1,
        FIDS::BID_TIME_1, FIDS::ASK_TIME_1, FIDS::LAST_TIME_1, FIDS::CUM_VOL, FIDS::TURNOVER, FIDS::VWAP,
        FIDS::TRD_CNT, FIDS::HIGH_1, FIDS::LOW_1, FIDS::OPEN_1, FIDS::PREV_CLOSE, FIDS::PREV_CLOSE_DATE,
        FIDS::PREV_CLOSE_TIME, FIDS::NET_CHANGE, FIDS::LAST_CHG, FIDS::LAST_PCT_CHG, FIDS::BID_EXCH_1,
        FIDS::ASK_EXCH_1, FIDS::LAST_EXCH_1, FIDS::BID_DATE_1, FIDS::ASK_DATE_1, FIDS::LAST_DATE_1,
        FIDS::QUOTE_COND, FIDS::LAST_COND_1, FIDS::SEQUENCE, FIDS::MSG_TYPE, FIDS::EXCHANGE, FIDS::TSTAMP,
        FIDS::SYMBOL, FIDS::MID_1, FIDS::MID_TIME_1, FIDS::BID_TICK_1, FIDS::ASK_TICK_1, FIDS::LAST_TICK_1,
        FIDS::CLOSE_1, FIDS::CLOSE_DATE_1, FIDS::SETTLE, FIDS::OPEN_INTEREST, FIDS::BLK_CUM_VOL,
        FIDS::BLK_TRD_CNT, FIDS::HIGH_52WEEK, FIDS::LOW_52WEEK, FIDS::YTD_HIGH, FIDS::YTD_LOW,
        FIDS::BID_CLOSE, FIDS::ASK_CLOSE, FIDS::OFFICIAL_CLOSE, FIDS::PREV_SETTLE, FIDS::PREV_SETTLE_DATE,
        FIDS::BID_ORDER_COUNT, FIDS::ASK_ORDER_COUNT, FIDS::BID_INDEX_1, FIDS::ASK_INDEX_1,
        FIDS::ORDER_CODE, FIDS::MARKET_MAKER_ID, FIDS::LAST_TRADED, FIDS::LAST_TRADED_VOL,
        FIDS::LAST_TRADED_TIME, FIDS::AUTO_VWAP, FIDS::AUTO_CUM_VOL, FIDS::TOTAL_BUY_VOL,
        FIDS::TOTAL_SELL_VOL, FIDS::UNCROSSING_PRICE, FIDS::UNCROSSING_VOL, FIDS::VENUE, FIDS::BUY_ID,
        FIDS::SELL_ID, FIDS::BID_TS, FIDS::ASK_TS, FIDS::LAST_TS, FIDS::TRADED_TS, FIDS::VENDOR_TS,
        FIDS::ISIN, FIDS::CUSIP, FIDS::SEDOL, FIDS::DESCRIPTION, FIDS::PRICE_CURRENCY, FIDS::SECURITY_TYPE,
        FIDS::EPS, FIDS::DIVIDEND, FIDS::DIVIDEND_YIELD, FIDS::SHARES_OUTSTANDING, FIDS::RT_MARKET_CAP,
        FIDS::RT_PE_RATIO, FIDS::STRIKE_PRICE, FIDS::DELTA, FIDS::GAMMA, FIDS::VEGA, FIDS::THETA,
        FIDS::IMPL_VOL, FIDS::EXPIRATION_DATE, FIDS::PUT_CALL, FIDS::CONTRACT_SIZE, FIDS::TICK_SIZE,
    };
    return ids;
}

// Ids that none of the messages hold.
const std::vector<int>& absent_ids() {
    static const std::vector<int> ids = {
        FIDS::HEADLINE, FIDS::STORY_ID,    FIDS::CASH,       FIDS::SALES,      FIDS::GOODWILL,
        FIDS::RHO,      FIDS::THEO_VALUE,  FIDS::COUPON_RATE, FIDS::ASK_YIELD, FIDS::BID_YIELD,
    };
    return ids;
}

std::string value_for(int i) {
    // 2 to 12 bytes, like prices, sizes and times.
    static const char* digits = "123456789012";
    return std::string(digits, static_cast<size_t>(2 + (i * 7) % 11));
}

struct Workload {
    explicit Workload(int n) {
        for (int i = 0; i < n; ++i) {
            ids.push_back(realistic_ids()[static_cast<size_t>(i)]);
            values.push_back(value_for(i));
            same_len.push_back(std::string(values.back().size(), 'x'));
        }
    }
    std::vector<int> ids;
    std::vector<std::string> values;
    std::vector<std::string> same_len;
};

// -------- the implementations under test

struct MessageImpl {
    RT_Message m;
    void clear() { m.clear(); }
    void append(int id, const std::string& v) { m.append(id, v.data(), static_cast<int>(v.size())); }
    void set(int id, const std::string& v) { m.set(id, v.data(), static_cast<int>(v.size())); }
    const char* get(int id, int* size) const { return m.get(id, size); }
};

struct VectorImpl {
    std::vector<std::pair<uint16_t, std::string>> f;
    void clear() { f.clear(); }
    void append(int id, const std::string& v) { f.emplace_back(static_cast<uint16_t>(id), v); }
    void set(int id, const std::string& v) {
        for (auto& p : f)
            if (p.first == id) {
                p.second = v;
                return;
            }
        append(id, v);
    }
    const char* get(int id, int* size) const {
        for (const auto& p : f)
            if (p.first == id) {
                *size = static_cast<int>(p.second.size());
                return p.second.data();
            }
        *size = 0;
        return nullptr;
    }
};

struct MapImpl {
    std::unordered_map<uint16_t, std::string> f;
    void clear() { f.clear(); }
    void append(int id, const std::string& v) { f[static_cast<uint16_t>(id)] = v; }
    void set(int id, const std::string& v) { f[static_cast<uint16_t>(id)] = v; }
    const char* get(int id, int* size) const {
        const auto it = f.find(static_cast<uint16_t>(id));
        if (it == f.end()) {
            *size = 0;
            return nullptr;
        }
        *size = static_cast<int>(it->second.size());
        return it->second.data();
    }
};

template <class Impl>
void fill(Impl& impl, const Workload& w) {
    impl.clear();
    for (size_t i = 0; i < w.ids.size(); ++i) impl.append(w.ids[i], w.values[i]);
}

template <class Impl>
void bm_append(benchmark::State& st, int n) {
    const Workload w(n);
    Impl impl;
    for (auto _ : st) {
        fill(impl, w);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
}

template <class Impl>
void bm_set_in_place(benchmark::State& st, int n) {
    const Workload w(n);
    Impl impl;
    fill(impl, w);
    for (auto _ : st) {
        for (size_t i = 0; i < w.ids.size(); ++i) impl.set(w.ids[i], w.same_len[i]);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
}

template <class Impl>
void bm_get(benchmark::State& st, int n, bool hit) {
    const Workload w(n);
    Impl impl;
    fill(impl, w);
    const std::vector<int>& probe = hit ? w.ids : absent_ids();
    for (auto _ : st) {
        for (int id : probe) {
            int size = 0;
            const char* p = impl.get(id, &size);
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(size);
        }
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(probe.size()));
}

// -------- wire format

std::vector<unsigned char> encoded_update(int n) {
    const Workload w(n);
    RT_Message m;
    m.set_key("VOD.L");
    m.set_tag(1234);
    for (size_t i = 0; i < w.ids.size(); ++i) m.append(w.ids[i], w.values[i].data(), static_cast<int>(w.values[i].size()));
    std::vector<unsigned char> out(m.size());
    unsigned int written = 0;
    m.serialize(out.data(), &written);
    return out;
}

void bm_encode(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    RT_Message m;
    m.deserialize(bytes.data(), static_cast<unsigned int>(bytes.size()));
    std::vector<unsigned char> out(m.size());
    for (auto _ : st) {
        unsigned int written = 0;
        m.serialize(out.data(), &written);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

// As the connection decodes: a new message per body, decoded, then freed.
void bm_decode(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    for (auto _ : st) {
        RT_Message* m = new RT_Message;
        const rt_errno rc = m->deserialize(bytes.data(), static_cast<unsigned int>(bytes.size()));
        benchmark::DoNotOptimize(rc);
        delete m;
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

// The decode floor a message cannot go below: a new, empty message.
void bm_new_message(benchmark::State& st, int) {
    for (auto _ : st) {
        RT_Message* m = new RT_Message;
        benchmark::DoNotOptimize(m);
        delete m;
    }
}

// The wall-clock reading every successful decode stamps on the message.
void bm_clock_read(benchmark::State& st, int) {
    for (auto _ : st) {
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        benchmark::DoNotOptimize(tv);
    }
}

// The same bytes through malloc + memcpy + free.
void bm_copy_reference(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    for (auto _ : st) {
        void* p = std::malloc(bytes.size());
        std::memcpy(p, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        std::free(p);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

// -------- registration and the ratio table

const int SIZES[] = {10, 30, 100};

void register_all() {
    for (int n : SIZES) {
        const std::string sz = "/" + std::to_string(n);
        benchmark::RegisterBenchmark(("append/message" + sz).c_str(), bm_append<MessageImpl>, n);
        benchmark::RegisterBenchmark(("append/vector" + sz).c_str(), bm_append<VectorImpl>, n);
        benchmark::RegisterBenchmark(("append/map" + sz).c_str(), bm_append<MapImpl>, n);
        benchmark::RegisterBenchmark(("set_in_place/message" + sz).c_str(), bm_set_in_place<MessageImpl>, n);
        benchmark::RegisterBenchmark(("set_in_place/vector" + sz).c_str(), bm_set_in_place<VectorImpl>, n);
        benchmark::RegisterBenchmark(("set_in_place/map" + sz).c_str(), bm_set_in_place<MapImpl>, n);
        for (int hit = 1; hit >= 0; --hit) {
            const std::string what = hit ? "get_hit" : "get_miss";
            benchmark::RegisterBenchmark((what + "/message" + sz).c_str(), bm_get<MessageImpl>, n, hit != 0);
            benchmark::RegisterBenchmark((what + "/vector" + sz).c_str(), bm_get<VectorImpl>, n, hit != 0);
            benchmark::RegisterBenchmark((what + "/map" + sz).c_str(), bm_get<MapImpl>, n, hit != 0);
        }
        benchmark::RegisterBenchmark(("encode/message" + sz).c_str(), bm_encode, n);
        benchmark::RegisterBenchmark(("decode/message" + sz).c_str(), bm_decode, n);
        benchmark::RegisterBenchmark(("decode/malloc_memcpy_free" + sz).c_str(), bm_copy_reference, n);
        benchmark::RegisterBenchmark(("encode/malloc_memcpy_free" + sz).c_str(), bm_copy_reference, n);
    }
    benchmark::RegisterBenchmark("decode_floor/new_message", bm_new_message, 0);
    benchmark::RegisterBenchmark("decode_floor/clock_read", bm_clock_read, 0);
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        std::printf("\nRatios (message time / reference time; below 1 means the message is faster)\n");
        const char* ops[] = {"append", "set_in_place", "get_hit", "get_miss"};
        for (const char* op : ops)
            for (int n : SIZES)
                for (const char* ref : {"vector", "map"}) print(op, "message", ref, n);
        for (const char* op : {"encode", "decode"})
            for (int n : SIZES) print(op, "message", "malloc_memcpy_free", n);
        print_floor();
    }

    // What a decode costs before it reads a byte: a new and deleted message
    // (representation, value buffer, hint table) and the clock reading.
    void print_floor() const {
        const auto fresh = times.find("decode_floor/new_message");
        const auto clock = times.find("decode_floor/clock_read");
        if (fresh == times.end() || clock == times.end()) return;
        for (int n : SIZES) {
            const auto ref = times.find("decode/malloc_memcpy_free/" + std::to_string(n));
            if (ref == times.end() || ref->second <= 0) continue;
            std::printf("  decode floor  %3d fields  vs %-18s %6.2f  (new message %.2f + clock %.2f)\n", n,
                        "malloc_memcpy_free", (fresh->second + clock->second) / ref->second,
                        fresh->second / ref->second, clock->second / ref->second);
        }
    }

private:
    void print(const std::string& op, const std::string& mine, const std::string& ref, int n) const {
        const std::string sz = "/" + std::to_string(n);
        const auto a = times.find(op + "/" + mine + sz);
        const auto b = times.find(op + "/" + ref + sz);
        if (a == times.end() || b == times.end() || b->second <= 0) return;
        std::printf("  %-13s %3d fields  vs %-18s %6.2f\n", op.c_str(), n, ref.c_str(), a->second / b->second);
    }
};

} // namespace

int main(int argc, char** argv) { return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all); }
