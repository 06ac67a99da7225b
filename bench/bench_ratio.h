#pragma once

// What the ratio benchmarks share: a console reporter that keeps each run's
// time (the median when there are repetitions) for the ratio lines printed
// after the run, and the main() around it.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = name_of(r);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[name] = r.GetAdjustedRealTime();
                medians[name] = true;
            } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
                times[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

protected:
    // Keyed by the registered name: the "/real_time" that UseRealTime() adds is left off.
    static std::string name_of(const Run& r) {
        std::string name = r.run_name.str();
        const std::string suffix = "/real_time";
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            name.resize(name.size() - suffix.size());
        return name;
    }

    std::map<std::string, double> times;
    std::map<std::string, bool> medians;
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

protected:
    // -1 when the benchmark has no median.
    double seconds_of(const std::string& name) const {
        const auto it = m_seconds.find(name);
        return it == m_seconds.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

// Registers the benchmarks, runs them through Reporter and prints its ratios.
template <class Reporter>
int run_and_print_ratios(int argc, char** argv, void (*register_all)()) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
