// The keyed record cache against a std::unordered_map<std::string, reference
// record> under one std::mutex doing the same work, both holding 100,000
// instruments of 30 fields:
//   apply   a quote or trade update (5 fields) to a random instrument
//   lookup  a find of a random instrument and a read of its bid and ask
//           (through a view for the cache, under the mutex for the map)
// The reference record is a std::map<uint16_t, std::string>. The ratios
// (reference time / cache time; above 1 means the cache is faster) are
// printed after the run, from the medians of the repetitions.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_FidCache.h"
#include "vorn/rt_fields.h"

using namespace ZBV;

namespace {

// The cache is constructed with this count, and keys are made for indices 0 up to this count minus
// one.
const unsigned int kInstruments = 100000;
// Updates and lookup keys are built once in World and replayed in a cycle by index modulo this
// size, so no message is built inside the timed loops.
const size_t kUpdates = 8192; // a ring of pre-built updates

// The 30 fields of each starting image; image() gives odd-numbered ids a price and even-numbered
// ids a volume.
const FIDS::FieldID kImageIds[] = {
    FIDS::SYMBOL,      FIDS::EXCHANGE,    FIDS::TSTAMP,     FIDS::BID_1,       FIDS::BID_DATE_1,
    FIDS::BID_TIME_1,  FIDS::BID_VOL_1,   FIDS::BID_COND_1, FIDS::BID_TICK_1,  FIDS::BID_EXCH_1,
    FIDS::BID_CLOSE,   FIDS::ASK_1,       FIDS::ASK_DATE_1, FIDS::ASK_TIME_1,  FIDS::ASK_VOL_1,
    FIDS::ASK_COND_1,  FIDS::ASK_TICK_1,  FIDS::ASK_EXCH_1, FIDS::ASK_CLOSE,   FIDS::LAST_1,
    FIDS::LAST_DATE_1, FIDS::LAST_TIME_1, FIDS::LAST_VOL_1, FIDS::LAST_COND_1, FIDS::LAST_TICK_1,
    FIDS::LAST_EXCH_1, FIDS::CUM_VOL,     FIDS::TURNOVER,   FIDS::VWAP,        FIDS::TRD_CNT};

// update() indexes these arrays from 0 to 4, so each must hold exactly five ids.
const FIDS::FieldID kQuoteIds[] = {FIDS::BID_1, FIDS::BID_VOL_1, FIDS::ASK_1, FIDS::ASK_VOL_1,
                                   FIDS::BID_TIME_1};
const FIDS::FieldID kTradeIds[] = {FIDS::LAST_1, FIDS::LAST_VOL_1, FIDS::LAST_TIME_1, FIDS::CUM_VOL,
                                   FIDS::TRD_CNT};

// Formats the index as six zero-padded digits plus a letter picked by i % 4; for example, i = 7
// gives "SYM000007.X". A wider index adds digits but still fits the 32-byte buffer.
std::string key_of(unsigned int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "SYM%06u.%c", i, "NLOX"[i % 4]);
    return buf;
}

// Draws 100 to 99999 cents and prints them with two decimals, keeping the inner zero: 1205 gives
// "12.05" and 12345 gives "123.45".
std::string price(std::mt19937& rng) {
    const unsigned int cents = std::uniform_int_distribution<unsigned int>(100, 99999)(rng);
    return std::to_string(cents / 100) + "." + std::to_string(cents % 100 / 10) +
           std::to_string(cents % 10);
}

std::string volume(std::mt19937& rng) {
    return std::to_string(std::uniform_int_distribution<unsigned int>(1, 250000)(rng));
}

// The full starting record for instrument i; its values come from the shared generator, so the
// seed fixes their sequence.
RT_Message image(unsigned int i, std::mt19937& rng) {
    RT_Message m;
    m.set_key(key_of(i).c_str());
    for (FIDS::FieldID id : kImageIds) {
        const std::string v = (id % 2) ? price(rng) : volume(rng);
        m.append(id, v.data(), static_cast<int>(v.size()));
    }
    m.set_response_flag(true);
    m.set_complete(true);
    return m;
}

RT_Message update(unsigned int i, std::mt19937& rng) {
    RT_Message m;
    m.set_key(key_of(i).c_str());
    // One update in four is a trade and the rest are quotes.
    const bool trade = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    const FIDS::FieldID* ids = trade ? kTradeIds : kQuoteIds;
    for (int f = 0; f < 5; ++f) {
        // Odd positions get volumes and even positions get prices. The quote's fifth field,
        // BID_TIME_1, is always "10:15:04" and draws nothing from the generator.
        const std::string v =
            f == 4 && !trade ? "10:15:0" + std::to_string(f) : (f % 2 ? volume(rng) : price(rng));
        m.append(ids[f], v.data(), static_cast<int>(v.size()));
    }
    return m;
}

typedef std::map<uint16_t, std::string> RefRecord;

// The reference: one mutex around a standard map of standard records.
class RefCache {
public:
    void apply(const RT_Message& m) {
        int n = 0;
        // The key is read before the lock is taken, since reading it only touches the message.
        const char* k = m.get_key(&n);
        std::lock_guard<std::mutex> guard(mutex);
        // operator[] inserts an empty record for an unknown key, so an update for a new instrument
        // creates that instrument.
        RefRecord& rec = table[std::string(k, static_cast<size_t>(n))];
        // Each field overwrites its stored string in place, and fields absent from the message
        // keep their old values.
        for (const RT_FidField& f : m)
            rec[static_cast<uint16_t>(f.fid)].assign(f.data.ptr, static_cast<size_t>(f.data.size));
    }
    // Returns the combined length of the bid and ask strings, counting a missing instrument or
    // field as 0; the sum gives the timed loop a result to keep.
    size_t read_quote(const std::string& key) {
        std::lock_guard<std::mutex> guard(mutex);
        const auto it = table.find(key);
        if (it == table.end()) return 0;
        const auto bid = it->second.find(FIDS::BID_1);
        const auto ask = it->second.find(FIDS::ASK_1);
        return (bid == it->second.end() ? 0 : bid->second.size()) +
               (ask == it->second.end() ? 0 : ask->second.size());
    }

private:
    std::mutex mutex;
    std::unordered_map<std::string, RefRecord> table;
};

struct World {
    World() : cache("bench", kInstruments) {
        // The seed is fixed, so both structures and every run see the same images, updates and
        // keys.
        std::mt19937 rng(42);
        for (unsigned int i = 0; i < kInstruments; ++i) {
            const RT_Message img = image(i, rng);
            // Each image goes to both structures, so the timed runs start from equal content.
            cache.apply(img, true, true);
            ref.apply(img);
        }
        std::uniform_int_distribution<unsigned int> any(0, kInstruments - 1);
        for (size_t u = 0; u < kUpdates; ++u) {
            updates.push_back(update(any(rng), rng));
            // Lookup keys are drawn from the same index range as the images, so every lookup finds
            // its instrument.
            lookups.push_back(key_of(any(rng)));
        }
    }
    RT_FidCache cache;
    RefCache ref;
    std::vector<RT_Message> updates;
    std::vector<std::string> lookups;
};

World& world() {
    // Built on the first call and shared by all four benchmarks, so updates applied in one run
    // stay in place for later runs.
    static World w;
    return w;
}

void bm_cache_apply(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    for (auto _ : state) {
        // Each update rewrites fields of an instrument that is already present, so the record
        // count stays at kInstruments.
        benchmark::DoNotOptimize(w.cache.apply(w.updates[i], false, true));
        i = (i + 1) % kUpdates;
    }
}

void bm_ref_apply(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    for (auto _ : state) {
        w.ref.apply(w.updates[i]);
        i = (i + 1) % kUpdates;
    }
}

void bm_cache_lookup(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = w.lookups[i];
        // find returns an owning view, which is null when the key is absent; the bid and ask sizes
        // are read through that view.
        std::unique_ptr<RT_Record> view = w.cache.find(k.data(), static_cast<int>(k.size()));
        size_t n = 0;
        if (view)
            n = static_cast<size_t>(view->get(FIDS::BID_1).size + view->get(FIDS::ASK_1).size);
        benchmark::DoNotOptimize(n);
        i = (i + 1) % kUpdates;
    }
}

void bm_ref_lookup(benchmark::State& state) {
    World& w = world();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.ref.read_quote(w.lookups[i]));
        i = (i + 1) % kUpdates;
    }
}

void register_all() {
    // Calling it here builds the 100,000 records during registration, so that cost falls outside
    // every benchmark's time.
    world(); // built before any timing
    // Each benchmark runs five times and reports only its aggregates.
    const int reps = 5;
    benchmark::RegisterBenchmark("apply/cache", bm_cache_apply)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("apply/reference", bm_ref_apply)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("lookup/cache", bm_cache_lookup)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("lookup/reference", bm_ref_lookup)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        std::printf(
            "\nRecord cache of %u instruments vs unordered_map<string, map record> + mutex\n",
            kInstruments);
        // Both operations are judged against a target of 1.0, so the cache must be at least as
        // fast as the reference.
        ratio("apply", 1.0);
        ratio("lookup", 1.0);
    }

private:
    // The run of that name, with or without the "/repeats:N" that repetitions add.
    std::map<std::string, double>::const_iterator named(const std::string& name) const {
        // The 9 is the length of "/repeats:", so the prefix test matches names such as
        // "apply/cache/repeats:5" and anything beginning with that prefix. The first match in the
        // map's key order is returned.
        for (auto it = times.begin(); it != times.end(); ++it)
            if (it->first == name || it->first.compare(0, name.size() + 9, name + "/repeats:") == 0)
                return it;
        return times.end();
    }

    // Reference time / cache time: above 1 means the cache is faster.
    void ratio(const std::string& op, double target) const {
        const auto mine = named(op + "/cache");
        const auto ref = named(op + "/reference");
        // A missing run or a non-positive cache time skips the line instead of dividing by zero.
        if (mine == times.end() || ref == times.end() || mine->second <= 0) return;
        // For example, a 300 ns reference time over a 120 ns cache time gives 2.50, which is
        // reported as "met".
        const double r = ref->second / mine->second;
        std::printf(
            "  %-7s cache %7.1f ns  reference %7.1f ns  ratio %5.2f  (target >= %.2f: %s)\n",
            op.c_str(), mine->second, ref->second, r, target, r >= target ? "met" : "MISSED");
    }
};

} // namespace

int main(int argc, char** argv) {
    // The helper receives the reporter type and register_all as its registration step.
    return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all);
}
