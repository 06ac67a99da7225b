#pragma once

// What the ratio benchmarks share: a console reporter that keeps each
// benchmark's median over repeated runs for the ratio lines printed after the
// run, the main() around it, and the target lines every program ends with.
// Benchmarks never fail: a missed target is printed, not returned.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Repetitions behind every median.
const int REPETITIONS = 7;

// Every ratio benchmark runs repeatedly and reports its median.
inline benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b) {
    return b->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
}

class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Only medians stand for a benchmark; a single run (repetitions
        // turned off on the command line) counts as its own median.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = name_of(r);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[name] = r.GetAdjustedRealTime();
                medians[name] = true;
            } else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1 &&
                       !medians.count(name)) {
                times[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

protected:
    // Keyed by the registered name: the "/repeats:N" and "/real_time" that
    // Repetitions() and UseRealTime() add are left off.
    static std::string name_of(const Run& r) {
        std::string name = r.run_name.str();
        for (const std::string part : {"/repeats:", "/real_time"}) {
            const size_t at = name.find(part);
            if (at == std::string::npos) continue;
            const size_t end = name.find('/', at + 1);
            name.erase(at, end == std::string::npos ? std::string::npos : end - at);
        }
        return name;
    }

    // Median time of a benchmark, or a negative value when it did not run.
    double time_of(const std::string& name) const {
        const auto it = times.find(name);
        return it == times.end() ? -1.0 : it->second;
    }

    // Queues one target line: "ratio <value> target <op><target> <met|NOT met>  label".
    // at_most: the ratio must not exceed the target (a slowdown factor);
    // otherwise it must reach it (a share of the reference's speed).
    void target(const std::string& label, double ratio, double goal, bool at_most) const {
        char line[256];
        if (ratio <= 0) {
            std::snprintf(line, sizeof line, "ratio    n/a  target %s%-6.2f not measured  %s",
                          at_most ? "<=" : ">=", goal, label.c_str());
        } else {
            const bool met = at_most ? ratio <= goal : ratio >= goal;
            std::snprintf(line, sizeof line, "ratio %6.2f  target %s%-6.2f %-12s %s", ratio,
                          at_most ? "<=" : ">=", goal, met ? "met" : "NOT met", label.c_str());
        }
        target_lines.push_back(line);
    }

public:
    // The target lines, last thing the program prints.
    void print_targets() const {
        if (target_lines.empty()) return;
        std::printf("\nTargets (medians of %d runs):\n", REPETITIONS);
        for (const std::string& l : target_lines) std::printf("  %s\n", l.c_str());
        std::fflush(stdout);
    }

protected:
    std::map<std::string, double> times;
    std::map<std::string, bool> medians;
    mutable std::vector<std::string> target_lines;
};

// Keeps the median of each benchmark in seconds, by the name it was
// registered under (without the iteration and repetition suffixes); for
// benchmarks that always run with repetitions and the default time unit.
class MedianSecondsReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate &&
                r.aggregate_name == "median")
                m_seconds[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e-9;
        ConsoleReporter::ReportRuns(runs);
    }

    // Its subclasses print their ratio lines in print_ratios.
    void print_targets() const {}

protected:
    // -1 when the benchmark has no median.
    double seconds_of(const std::string& name) const {
        const auto it = m_seconds.find(name);
        return it == m_seconds.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

// Registers the benchmarks, runs them through Reporter and prints its ratios,
// then its target lines.
template <class Reporter>
int run_and_print_ratios(int argc, char** argv, void (*register_all)()) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    reporter.print_targets();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
