// One callback's cancellation window (a CancellationWindow inside a
// DeferredCancellation, as on the message path), from a shared object
// compiled like the shared library and from a static archive compiled the
// same way (probe_cancellation_window.cpp). Each also runs with the two
// pthread_setcancelstate calls alone, for what the window adds to them, and
// the saved state's read alone.
// Prints ns per window (medians) and the shared / static ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_ratio.h"

extern "C" {
void vorn_window_probe_shared_windows(int n, void (*cb)(int));
void vorn_window_probe_shared_bare(int n, void (*cb)(int));
void vorn_window_probe_static_windows(int n, void (*cb)(int));
void vorn_window_probe_static_bare(int n, void (*cb)(int));
void vorn_window_probe_shared_reads(int n);
void vorn_window_probe_static_reads(int n);
}

namespace {

// Windows per iteration: the hold's own cost spreads thin.
const int kBatch = 1000;

// The application's callback: does nothing, out of line.
__attribute__((noinline)) void on_message(int i) {
    benchmark::DoNotOptimize(i);
}

void bm_probe(benchmark::State& state, void (*probe)(int, void (*)(int))) {
    for (auto _ : state) probe(kBatch, on_message);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void bm_reads(benchmark::State& state, void (*probe)(int)) {
    for (auto _ : state) probe(kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void register_all() {
    const struct {
        const char* name;
        void (*probe)(int, void (*)(int));
    } runs[] = {
        {"bare/static", vorn_window_probe_static_bare},
        {"window/static", vorn_window_probe_static_windows},
        {"bare/shared", vorn_window_probe_shared_bare},
        {"window/shared", vorn_window_probe_shared_windows},
    };
    for (const auto& r : runs)
        bench::repeated(benchmark::RegisterBenchmark(r.name, bm_probe, r.probe));
    bench::repeated(
        benchmark::RegisterBenchmark("read/static", bm_reads, vorn_window_probe_static_reads));
    bench::repeated(
        benchmark::RegisterBenchmark("read/shared", bm_reads, vorn_window_probe_shared_reads));
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        std::printf("\nns per callback window (medians of %d runs, %d windows per run)\n",
                    bench::REPETITIONS, kBatch);
        for (const char* kind : {"static", "shared"}) {
            const double window = per_window(std::string("window/") + kind);
            const double bare = per_window(std::string("bare/") + kind);
            const double read = per_window(std::string("read/") + kind);
            if (window <= 0 || bare <= 0 || read <= 0) continue;
            std::printf(
                "  %-6s  window %6.2f  setcancelstate pair alone %6.2f  window adds %6.2f  "
                "state read alone %5.2f\n",
                kind, window, bare, window - bare, read);
        }
        const double shared = per_window("window/shared");
        const double fixed = per_window("window/static");
        target("a callback window in the shared library vs statically linked",
               shared > 0 && fixed > 0 ? shared / fixed : -1.0, 1.1, true);
    }

private:
    double per_window(const std::string& name) const {
        const double t = time_of(name);
        return t > 0 ? t / kBatch : -1.0;
    }
};

} // namespace

int main(int argc, char** argv) {
    return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all);
}
