// Bulk subscription of 10,000 and 100,000 instruments against the simulated
// market-data server: time until every image has been delivered, the wire
// requests it took, and the consumer's memory per subscription; beside a
// std::unordered_map of the same keys, the floor for the registry's own cost.
//
//   bulk_subscribe/N   request() of the whole key list until the last image
//                      reached its callback (connect and teardown not timed)
//   registry/N         the request() call alone: subscriptions, tags, chunked
//                      requests queued
//   unordered_map/N    the same keys inserted into an unordered_map<string,int>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "support/consumer_session.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Request.h"

using namespace ZBV;

namespace {

const int kSizes[] = {10000, 100000};

// Builds "I0,I1,...,I(n-1)" as one comma-separated string; seven bytes per key is only a
// reservation estimate, and the string grows past it if needed.
std::string key_list(int n) {
    std::string key;
    key.reserve(static_cast<size_t>(n) * 7);
    for (int i = 0; i < n; ++i) {
        if (i) key += ',';
        key += 'I';
        key += std::to_string(i);
    }
    return key;
}

// The same key names as key_list, one per element, for the map baseline.
std::vector<std::string> keys(int n) {
    std::vector<std::string> k;
    k.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) k.push_back("I" + std::to_string(i));
    return k;
}

// One server for every run, with all instruments of the largest size.
vorn_sim::SimServer& server() {
    // Created once on first use, filled with the largest size and never deleted, so every run and
    // the memory measurement share its state.
    static vorn_sim::SimServer* s = [] {
        auto* srv = new vorn_sim::SimServer();
        vorn_test::populate(*srv, 100000);
        srv->start();
        return srv;
    }();
    return *s;
}

struct Counter {
    size_t n = 0;
    // Only response messages are counted, so got.n reaching n means one image per requested key.
    static void cb(int, const RT_Message* m, const RT_Record*, void* c) {
        if (m->is_response()) ++static_cast<Counter*>(c)->n;
    }
};

// Returns nullptr when connect does not report RT_NO_ERROR; callers skip the benchmark in that
// case.
std::unique_ptr<RT_Consumer> connected_consumer() {
    std::unique_ptr<RT_Consumer> c(new RT_Consumer("/nonexistent/zbvrt.cfg"));
    c->set_connection_info(vorn_test::target_of(server()).c_str());
    if (c->connect(false, "2.5", "gcc9a_x86_linux64") != RT_NO_ERROR) return nullptr;
    return c;
}

std::map<int, double> g_wire_requests; // per size, from the last run

void BM_BulkSubscribe(benchmark::State& state, int n) {
    const RT_Request req("ZBV1", key_list(n).c_str());
    for (auto _ : state) {
        std::unique_ptr<RT_Consumer> c = connected_consumer();
        if (!c) {
            state.SkipWithError("connect failed");
            return;
        }
        // The server is shared and keeps counting, so the wire requests of this run are the 'V'
        // plus 'Q' count after the images arrived minus this count taken before.
        const size_t before = server().count_received('V') + server().count_received('Q');
        Counter got;
        std::vector<int> tags;
        const auto start = std::chrono::steady_clock::now();
        c->request(req, &Counter::cb, &got, tags);
        const bool all = vorn_test::pump_until(
            *c, [&] { return got.n == static_cast<size_t>(n); }, 120000);
        const auto end = std::chrono::steady_clock::now();
        if (!all) {
            state.SkipWithError("not every image arrived");
            return;
        }
        // With manual time only request() up to the last image counts, and the connect and
        // disconnect stay untimed.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        g_wire_requests[n] = static_cast<double>(server().count_received('V') +
                                                 server().count_received('Q') - before);
        c->disconnect(false);
    }
    state.counters["wire_requests"] = g_wire_requests[n];
}

// One consumer serves every iteration; after each timed request() its subscription is cancelled
// through tags[0] and dispatch(0) runs, so the next request again starts from an empty registry.
void BM_Registry(benchmark::State& state, int n) {
    const RT_Request req("ZBV1", key_list(n).c_str());
    std::unique_ptr<RT_Consumer> c = connected_consumer();
    if (!c) {
        state.SkipWithError("connect failed");
        return;
    }
    Counter got;
    for (auto _ : state) {
        std::vector<int> tags;
        const auto start = std::chrono::steady_clock::now();
        c->request(req, &Counter::cb, &got, tags);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        c->cancel(tags[0], nullptr);
        c->dispatch(0);
    }
}

void BM_UnorderedMap(benchmark::State& state, int n) {
    const std::vector<std::string> k = keys(n);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::unordered_map<std::string, int> m;
        int tag = 1;
        for (const std::string& s : k) m.emplace(s, tag++);
        benchmark::DoNotOptimize(m);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// The main arena's bytes in use: the consumer's subscriptions and records are
// made on this thread.
size_t heap_in_use() {
    // mallinfo2 reports only the main arena, so the measurement below holds only for allocations
    // made on this thread.
    return mallinfo2().uordblks;
}

// Adds each allocation's byte size to a shared counter and subtracts it on release, giving the
// map's exact heap use.
template <class T>
struct CountingAlloc {
    typedef T value_type;
    explicit CountingAlloc(size_t* b) : bytes(b) {}
    template <class U>
    CountingAlloc(const CountingAlloc<U>& o) : bytes(o.bytes) {}
    T* allocate(size_t n) {
        *bytes += n * sizeof(T);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        *bytes -= n * sizeof(T);
        std::allocator<T>().deallocate(p, n);
    }
    // Two allocators compare equal when they share a counter, so the same instance can free memory
    // from a rebound copy.
    template <class U>
    bool operator==(const CountingAlloc<U>& o) const {
        return bytes == o.bytes;
    }
    template <class U>
    bool operator!=(const CountingAlloc<U>& o) const {
        return bytes != o.bytes;
    }
    size_t* bytes;
};

typedef std::unordered_map<std::string, int, std::hash<std::string>, std::equal_to<std::string>,
                           CountingAlloc<std::pair<const std::string, int>>>
    CountingMap;

// Bytes per subscription: held (registry only) and streaming (records built).
struct Memory {
    double held = 0, streaming = 0, map = 0;
};

// Takes three measures per key: a consumer that never connects, so its request only fills the
// registry; a connected one after every image arrived; and the map floor.
Memory measure_memory(int n) {
    Memory mem;
    const RT_Request req("ZBV1", key_list(n).c_str());
    {
        RT_Consumer held("/nonexistent/zbvrt.cfg");
        Counter got;
        std::vector<int> tags;
        const size_t before = heap_in_use();
        held.request(req, &Counter::cb, &got, tags);
        // For example, 2,000,000 bytes of growth over 10,000 keys gives 200 bytes held per
        // subscription.
        mem.held = static_cast<double>(heap_in_use() - before) / n;
    }
    {
        // If connect fails, streaming stays 0.
        std::unique_ptr<RT_Consumer> c = connected_consumer();
        if (c) {
            Counter got;
            std::vector<int> tags;
            const size_t before = heap_in_use();
            c->request(req, &Counter::cb, &got, tags);
            vorn_test::pump_until(
                *c, [&] { return got.n == static_cast<size_t>(n); }, 120000);
            mem.streaming = static_cast<double>(heap_in_use() - before) / n;
        }
    }
    {
        // Counted exactly: the map's nodes and buckets, and key text too long
        // for the string's own room.
        const std::vector<std::string> k = keys(n);
        size_t bytes = 0;
        CountingMap m(0, std::hash<std::string>(), std::equal_to<std::string>(),
                      CountingAlloc<std::pair<const std::string, int>>(&bytes));
        int tag = 1;
        for (const std::string& s : k) m.emplace(s, tag++);
        // Keys here are at most six characters ("I99999"), so this branch adds nothing for these
        // sizes.
        for (const std::string& s : k)
            if (s.size() > 15) bytes += s.size() + 1;
        mem.map = static_cast<double>(bytes) / n;
    }
    return mem;
}

class BulkReporter : public bench::MedianSecondsReporter {
public:
    void print_ratios() const {
        std::printf("\nBulk subscribe against the simulated server (medians):\n");
        for (int n : kSizes) {
            const std::string sz = "/" + std::to_string(n);
            const double all = seconds_of("bulk_subscribe" + sz);
            const double reg = seconds_of("registry" + sz);
            const double map = seconds_of("unordered_map" + sz);
            // A size with any result missing, such as a skipped run, is left out of the report.
            if (all <= 0 || reg <= 0 || map <= 0) continue;
            const auto wire = g_wire_requests.find(n);
            std::printf(
                "  %6d instruments: every image in %.3f s (%.0f images/s), %.0f wire "
                "requests\n",
                n, all, n / all, wire == g_wire_requests.end() ? 0.0 : wire->second);
            std::printf(
                "  %6d instruments: registry %.2f us per subscription, unordered_map "
                "%.3f us per key; registry / floor = %.1fx\n",
                n, reg * 1e6 / n, map * 1e6 / n, reg / map);
            // Memory is measured while printing, after all timed runs, so it does not disturb the
            // timings.
            const Memory mem = measure_memory(n);
            std::printf(
                "  %6d instruments: memory per subscription %.0f bytes held, %.0f bytes "
                "with images; unordered_map %.0f bytes per key; held / floor = %.1fx\n",
                n, mem.held, mem.streaming, mem.map, mem.map > 0 ? mem.held / mem.map : 0.0);
        }
    }
};

void register_all() {
    for (int n : kSizes) {
        // One iteration per repetition, because each iteration connects, subscribes to every key
        // and waits for all images.
        benchmark::RegisterBenchmark(("bulk_subscribe/" + std::to_string(n)).c_str(),
                                     BM_BulkSubscribe, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("registry/" + std::to_string(n)).c_str(), BM_Registry, n)
            ->UseManualTime()
            ->Iterations(2)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("unordered_map/" + std::to_string(n)).c_str(),
                                     BM_UnorderedMap, n)
            ->UseManualTime()
            ->Iterations(2)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Only errors are logged, so log output does not add to the times.
    Logger::log_level(VORN_LOG_ERROR);
    return bench::run_and_print_ratios<BulkReporter>(argc, argv, register_all);
}
