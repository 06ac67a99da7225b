// Message hot path: field append, in-place set, get hit and miss, iteration,
// encode and decode, each beside a straightforward reference measured in the
// same run. References run first, before the heap has seen the message
// benchmarks' allocations. Prints the ratios (message time / reference time,
// medians of repeated runs) and the target lines at the end.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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
    // Holds exactly 100 ids, and Workload takes the first n by unchecked index, so no entry in
    // SIZES may exceed 100.
    static const std::vector<int> ids = {
        FIDS::BID_1,
        FIDS::ASK_1,
        FIDS::LAST_1,
        FIDS::BID_VOL_1,
        FIDS::ASK_VOL_1,
        FIDS::LAST_VOL_1,
        FIDS::BID_TIME_1,
        FIDS::ASK_TIME_1,
        FIDS::LAST_TIME_1,
        FIDS::CUM_VOL,
        FIDS::TURNOVER,
        FIDS::VWAP,
        FIDS::TRD_CNT,
        FIDS::HIGH_1,
        FIDS::LOW_1,
        FIDS::OPEN_1,
        FIDS::PREV_CLOSE,
        FIDS::PREV_CLOSE_DATE,
        FIDS::PREV_CLOSE_TIME,
        FIDS::NET_CHANGE,
        FIDS::LAST_CHG,
        FIDS::LAST_PCT_CHG,
        FIDS::BID_EXCH_1,
        FIDS::ASK_EXCH_1,
        FIDS::LAST_EXCH_1,
        FIDS::BID_DATE_1,
        FIDS::ASK_DATE_1,
        FIDS::LAST_DATE_1,
        FIDS::QUOTE_COND,
        FIDS::LAST_COND_1,
        FIDS::SEQUENCE,
        FIDS::MSG_TYPE,
        FIDS::EXCHANGE,
        FIDS::TSTAMP,
        FIDS::SYMBOL,
        FIDS::MID_1,
        FIDS::MID_TIME_1,
        FIDS::BID_TICK_1,
        FIDS::ASK_TICK_1,
        FIDS::LAST_TICK_1,
        FIDS::CLOSE_1,
        FIDS::CLOSE_DATE_1,
        FIDS::SETTLE,
        FIDS::OPEN_INTEREST,
        FIDS::BLK_CUM_VOL,
        FIDS::BLK_TRD_CNT,
        FIDS::HIGH_52WEEK,
        FIDS::LOW_52WEEK,
        FIDS::YTD_HIGH,
        FIDS::YTD_LOW,
        FIDS::BID_CLOSE,
        FIDS::ASK_CLOSE,
        FIDS::OFFICIAL_CLOSE,
        FIDS::PREV_SETTLE,
        FIDS::PREV_SETTLE_DATE,
        FIDS::BID_ORDER_COUNT,
        FIDS::ASK_ORDER_COUNT,
        FIDS::BID_INDEX_1,
        FIDS::ASK_INDEX_1,
        FIDS::ORDER_CODE,
        FIDS::MARKET_MAKER_ID,
        FIDS::LAST_TRADED,
        FIDS::LAST_TRADED_VOL,
        FIDS::LAST_TRADED_TIME,
        FIDS::AUTO_VWAP,
        FIDS::AUTO_CUM_VOL,
        FIDS::TOTAL_BUY_VOL,
        FIDS::TOTAL_SELL_VOL,
        FIDS::UNCROSSING_PRICE,
        FIDS::UNCROSSING_VOL,
        FIDS::VENUE,
        FIDS::BUY_ID,
        FIDS::SELL_ID,
        FIDS::BID_TS,
        FIDS::ASK_TS,
        FIDS::LAST_TS,
        FIDS::TRADED_TS,
        FIDS::VENDOR_TS,
        FIDS::ISIN,
        FIDS::CUSIP,
        FIDS::SEDOL,
        FIDS::DESCRIPTION,
        FIDS::PRICE_CURRENCY,
        FIDS::SECURITY_TYPE,
        FIDS::EPS,
        FIDS::DIVIDEND,
        FIDS::DIVIDEND_YIELD,
        FIDS::SHARES_OUTSTANDING,
        FIDS::RT_MARKET_CAP,
        FIDS::RT_PE_RATIO,
        FIDS::STRIKE_PRICE,
        FIDS::DELTA,
        FIDS::GAMMA,
        FIDS::VEGA,
        FIDS::THETA,
        FIDS::IMPL_VOL,
        FIDS::EXPIRATION_DATE,
        FIDS::PUT_CALL,
        FIDS::CONTRACT_SIZE,
        FIDS::TICK_SIZE,
    };
    return ids;
}

// Ids that none of the messages hold.
const std::vector<int>& absent_ids() {
    // A get-miss run probes these 10 ids whatever the field count, so its items per iteration stay
    // at 10.
    static const std::vector<int> ids = {
        FIDS::HEADLINE, FIDS::STORY_ID,   FIDS::CASH,        FIDS::SALES,     FIDS::GOODWILL,
        FIDS::RHO,      FIDS::THEO_VALUE, FIDS::COUPON_RATE, FIDS::ASK_YIELD, FIDS::BID_YIELD,
    };
    return ids;
}

std::string value_for(int i) {
    // 2 to 12 bytes, like prices, sizes and times.
    static const char* digits = "123456789012";
    // Length is 2 + (i * 7) % 11, which always lies in 2..12 and never exceeds the 12-character
    // digit prefix: i = 0 gives 2 bytes, i = 1 gives 9, i = 2 gives 3 + 2 = 5.
    return std::string(digits, static_cast<size_t>(2 + (i * 7) % 11));
}

// Three parallel vectors of n entries each, built once per benchmark outside the timed loop, so
// only the operation under test is measured.
struct Workload {
    explicit Workload(int n) {
        for (int i = 0; i < n; ++i) {
            ids.push_back(realistic_ids()[static_cast<size_t>(i)]);
            values.push_back(value_for(i));
            // Same length as the value but a different content, so every set in bm_set_in_place
            // replaces a value with one of equal size.
            same_len.push_back(std::string(values.back().size(), 'x'));
        }
    }
    std::vector<int> ids;
    std::vector<std::string> values;
    std::vector<std::string> same_len;
};

// -------- the implementations under test

struct MessageImpl {
    // Adapts the message to the clear/append/set/get shape that fill, bm_append, bm_set_in_place
    // and bm_get call on all three implementations.
    RT_Message m;
    void clear() { m.clear(); }
    void append(int id, const std::string& v) {
        m.append(id, v.data(), static_cast<int>(v.size()));
    }
    void set(int id, const std::string& v) { m.set(id, v.data(), static_cast<int>(v.size())); }
    const char* get(int id, int* size) const { return m.get(id, size); }
};

// Linear-scan reference: append always pushes a new pair, set overwrites the first pair with that
// id or appends, get returns the first match.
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
        // A miss reports size 0 and a null pointer, which the get benchmarks pass to DoNotOptimize
        // rather than dereference.
        return nullptr;
    }
};

// Hash-map reference; append and set are the same operator[] assignment, so a repeated id keeps a
// single entry here, while the vector keeps both on append.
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

// Clears first so each fill starts from an empty container; in bm_append the clear is inside the
// timed loop and counts toward the append time.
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
        // Makes the compiler treat memory as read and written, so the stores into impl cannot be
        // dropped as unused.
        benchmark::ClobberMemory();
    }
    // Items are fields: iterations times n, so the reported rate is per appended field.
    st.SetItemsProcessed(st.iterations() * n);
}

template <class Impl>
void bm_set_in_place(benchmark::State& st, int n) {
    const Workload w(n);
    Impl impl;
    // Filled once before timing, so every set in the loop finds its id already present and only
    // overwrites it.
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
    // A hit run probes the workload's own n ids; a miss run probes the 10 absent ones, whatever n
    // is.
    const std::vector<int>& probe = hit ? w.ids : absent_ids();
    for (auto _ : st) {
        for (int id : probe) {
            int size = 0;
            const char* p = impl.get(id, &size);
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(size);
        }
    }
    // Items per iteration are probe.size(): n for hits, 10 for misses.
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(probe.size()));
}

// -------- wire format

std::vector<unsigned char> encoded_update(int n) {
    const Workload w(n);
    RT_Message m;
    // Key and tag make the encoded bytes carry a header beside the n fields, so the sizes compared
    // include it.
    m.set_key("VOD.L");
    m.set_tag(1234);
    for (size_t i = 0; i < w.ids.size(); ++i)
        m.append(w.ids[i], w.values[i].data(), static_cast<int>(w.values[i].size()));
    // Sized by m.size() before serializing; the returned vector always has that length, whatever
    // serialize writes into written.
    std::vector<unsigned char> out(m.size());
    unsigned int written = 0;
    m.serialize(out.data(), &written);
    return out;
}

void bm_encode(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    RT_Message m;
    // Serializes a message rebuilt from the wire bytes, the same one each iteration, into a buffer
    // allocated once outside the loop.
    m.deserialize(bytes.data(), static_cast<unsigned int>(bytes.size()));
    std::vector<unsigned char> out(m.size());
    for (auto _ : st) {
        unsigned int written = 0;
        m.serialize(out.data(), &written);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    // Bytes per iteration are the encoded length, the same count the memcpy reference reports, so
    // the throughputs compare directly.
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

// The encode reference: the same bytes into the same preallocated buffer.
void bm_encode_reference(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    std::vector<unsigned char> out(bytes.size());
    for (auto _ : st) {
        // Copies the already-encoded bytes, so this times the memory traffic a serialize into the
        // same buffer cannot avoid.
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

// Iteration over every field of a decoded message, reading id and value.
void bm_iterate(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    RT_Message m;
    m.deserialize(bytes.data(), static_cast<unsigned int>(bytes.size()));
    for (auto _ : st) {
        // Marks the message as possibly changed each iteration, so the compiler cannot compute the
        // sum once and hoist it out of the timed loop.
        benchmark::DoNotOptimize(&m);
        size_t sum = 0;
        // Reads ptr[0] of each value, which needs every value non-empty; value_for gives at least
        // 2 bytes, so this holds.
        for (RT_Message::const_iterator it = m.begin(); it != m.end(); ++it)
            sum += static_cast<size_t>(it->fid) + static_cast<size_t>(it->data.size) +
                   static_cast<unsigned char>(it->data.ptr[0]);
        benchmark::DoNotOptimize(sum);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// The iteration reference: a vector of (id, view) pairs over the same values.
void bm_iterate_reference(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    RT_Message m;
    m.deserialize(bytes.data(), static_cast<unsigned int>(bytes.size()));
    // The views point into m's storage, so m must stay alive and unchanged while fields is read;
    // both live to the end of this function.
    std::vector<std::pair<uint16_t, std::string_view>> fields;
    for (int i = 0; i < m.count(); ++i) {
        const RT_FidField f = m.get_by_idx(i);
        fields.emplace_back(static_cast<uint16_t>(f.fid),
                            std::string_view(f.data.ptr, static_cast<size_t>(f.data.size)));
    }
    for (auto _ : st) {
        benchmark::DoNotOptimize(fields.data());
        size_t sum = 0;
        for (const auto& f : fields)
            sum += static_cast<size_t>(f.first) + f.second.size() +
                   static_cast<unsigned char>(f.second[0]);
        benchmark::DoNotOptimize(sum);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// As the connection decodes: a new message per body, decoded, then freed.
void bm_decode(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    for (auto _ : st) {
        // Allocation and deletion are inside the timed loop, so decode time includes a heap round
        // trip per message, which bm_new_message measures alone.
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
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

// The same bytes through malloc + memcpy + free.
void bm_copy_reference(benchmark::State& st, int n) {
    const std::vector<unsigned char> bytes = encoded_update(n);
    for (auto _ : st) {
        // Same size and the same three steps as a decode's allocate, fill and free, without
        // parsing.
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
// The iterate target line reads the size-5 pair, so 5 must stay in this list.
const int ITERATE_SIZES[] = {5, 30};

void reg(const std::string& name, void (*fn)(benchmark::State&, int), int n) {
    // Every registered benchmark gets the repeated runs and median-only reporting that
    // TimesReporter reads its times from.
    bench::repeated(benchmark::RegisterBenchmark(name.c_str(), fn, n));
}

void register_all() {
    // The floors and references first, on a heap nothing has fragmented yet.
    for (int n : SIZES) {
        const std::string sz = "/" + std::to_string(n);
        reg("decode/malloc_memcpy_free" + sz, bm_copy_reference, n);
        reg("encode/memcpy_into_buffer" + sz, bm_encode_reference, n);
    }
    for (int n : ITERATE_SIZES)
        reg("iterate/vector_of_views/" + std::to_string(n), bm_iterate_reference, n);
    reg("decode_floor/new_message", bm_new_message, 0);
    reg("decode_floor/clock_read", bm_clock_read, 0);
    for (int n : SIZES) {
        const std::string sz = "/" + std::to_string(n);
        reg("append/vector" + sz, bm_append<VectorImpl>, n);
        reg("append/map" + sz, bm_append<MapImpl>, n);
        reg("set_in_place/vector" + sz, bm_set_in_place<VectorImpl>, n);
        reg("set_in_place/map" + sz, bm_set_in_place<MapImpl>, n);
        // Counts down so each size registers its hit benchmarks before its misses; hit != 0
        // becomes bm_get's bool argument.
        for (int hit = 1; hit >= 0; --hit) {
            const std::string what = hit ? "get_hit" : "get_miss";
            // Names take the form op/impl/n, e.g. "get_hit/vector/30", which is exactly what
            // RatioReporter::print rebuilds to look them up.
            bench::repeated(benchmark::RegisterBenchmark((what + "/vector" + sz).c_str(),
                                                         bm_get<VectorImpl>, n, hit != 0));
            bench::repeated(benchmark::RegisterBenchmark((what + "/map" + sz).c_str(),
                                                         bm_get<MapImpl>, n, hit != 0));
        }
    }
    for (int n : SIZES) {
        const std::string sz = "/" + std::to_string(n);
        // Message benchmarks come after every reference and floor, since Google Benchmark runs
        // benchmarks in registration order by default.
        reg("append/message" + sz, bm_append<MessageImpl>, n);
        reg("set_in_place/message" + sz, bm_set_in_place<MessageImpl>, n);
        for (int hit = 1; hit >= 0; --hit) {
            const std::string what = hit ? "get_hit" : "get_miss";
            bench::repeated(benchmark::RegisterBenchmark((what + "/message" + sz).c_str(),
                                                         bm_get<MessageImpl>, n, hit != 0));
        }
        reg("encode/message" + sz, bm_encode, n);
        reg("decode/message" + sz, bm_decode, n);
    }
    for (int n : ITERATE_SIZES) reg("iterate/message/" + std::to_string(n), bm_iterate, n);
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        std::printf(
            "\nRatios (message time / reference time; below 1 means the message is faster)\n");
        // Each op, size and reference gives one line: at most 4 x 3 x 2 = 24, fewer when a
        // benchmark was filtered out.
        const char* ops[] = {"append", "set_in_place", "get_hit", "get_miss"};
        for (const char* op : ops)
            for (int n : SIZES)
                for (const char* ref : {"vector", "map"}) print(op, "message", ref, n);
        for (int n : SIZES) print("encode", "message", "memcpy_into_buffer", n);
        for (int n : SIZES) print("decode", "message", "malloc_memcpy_free", n);
        for (int n : ITERATE_SIZES) print("iterate", "message", "vector_of_views", n);
        print_floor();
        // A slowdown bound: 400 ns for the message decode against 100 ns for the copy gives 4.00,
        // which just meets the 4.0 limit.
        target("decode of 30 fields (new + deserialize + delete) vs malloc + memcpy + free",
               ratio("decode/message/30", "decode/malloc_memcpy_free/30"), 4.0, true);
        target("iterating 5 fields vs a vector of (id, view) pairs",
               ratio("iterate/message/5", "iterate/vector_of_views/5"), 2.0, true);
    }

    // What a decode costs before it reads a byte: a new and deleted message
    // and the clock reading.
    void print_floor() const {
        // Both floor benchmarks are needed; a missing one has time -1 and the whole floor block is
        // skipped.
        const double fresh = time_of("decode_floor/new_message");
        const double clock = time_of("decode_floor/clock_read");
        if (fresh <= 0 || clock <= 0) return;
        for (int n : SIZES) {
            const double ref = time_of("decode/malloc_memcpy_free/" + std::to_string(n));
            if (ref <= 0) continue;
            // Prints the summed floor and its two parts against the copy, e.g. new 20 ns, clock 10
            // ns, copy 60 ns gives 0.50 (0.33 + 0.17).
            std::printf(
                "  decode floor  %3d fields  vs %-18s %6.2f  (new message %.2f + clock %.2f)\n", n,
                "malloc_memcpy_free", (fresh + clock) / ref, fresh / ref, clock / ref);
        }
    }

private:
    // Returns -1 when either time is missing, so print skips the line and target prints it as not
    // measured.
    double ratio(const std::string& mine, const std::string& ref) const {
        const double a = time_of(mine), b = time_of(ref);
        return a > 0 && b > 0 ? a / b : -1.0;
    }
    void print(const std::string& op, const std::string& mine, const std::string& ref,
               int n) const {
        const std::string sz = "/" + std::to_string(n);
        // Builds both names from the same op and size, e.g. "append/message/30" against
        // "append/map/30".
        const double r = ratio(op + "/" + mine + sz, op + "/" + ref + sz);
        if (r > 0)
            std::printf("  %-13s %3d fields  vs %-18s %6.2f\n", op.c_str(), n, ref.c_str(), r);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Registers before Initialize parses the flags, runs everything through RatioReporter, then
    // prints the ratios and finally the target lines.
    return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all);
}
