// Reading a configuration of 8 MiB, well formed or made of lines that each
// draw a warning, with the log going to a file: a bad file should cost about
// what a good one does, and write a few lines of log, not one a line. The
// counter log_bytes is what one read wrote to the log, each read starting
// with fresh limits of the log's sites, as a new process would. Each bad
// file's median is compared with the good file's (target: at most 1.0).
//   good        definitions with a quoted value each
//   no_equals   text lines before any definition
//   two_equals  definitions with a second "=" each
//   duplicates  the same name defined again and again

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench_ratio.h"
#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"
#include "vorn/private/LogSiteLimit.h"

using namespace ZBV;

namespace {

const size_t kBytes = 8 * 1024 * 1024;

std::string repeated(const std::string& line) {
    std::string text;
    text.reserve(kBytes + line.size());
    while (text.size() < kBytes) text += line;
    return text;
}

std::string good_text() {
    std::string text;
    text.reserve(kBytes + 64);
    for (size_t i = 0; text.size() < kBytes; ++i)
        text += "NAME_" + std::to_string(i) + " = \"value\"\n";
    return text;
}

long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void read_text(benchmark::State& state, const std::string& text) {
    char path[] = "/tmp/vorn_bench_config_log_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary log file");
        return;
    }
    ::close(fd);
    const std::string old = std::string(path) + ".old"; // the log rolls at 40 MB
    long log_bytes = 0;
    for (auto _ : state) {
        std::remove(old.c_str());
        set_test_log_site_limits(LogSiteLimits{}); // every read as a fresh process's
        Logger::open(path, false);
        const long before = file_size(path);
        std::istringstream in(text);
        ConfigFile cfg;
        benchmark::DoNotOptimize(cfg.read(in, false, false));
        log_bytes = file_size(path) + std::max(0L, file_size(old)) - before;
    }
    Logger::close();
    reset_test_log_site_limits();
    std::remove(path);
    std::remove(old.c_str());
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ConfigRead_good(benchmark::State& state) {
    read_text(state, good_text());
}

void BM_ConfigRead_no_equals(benchmark::State& state) {
    read_text(state, repeated("a line without an equals sign\n"));
}

void BM_ConfigRead_two_equals(benchmark::State& state) {
    read_text(state, repeated("A = \"1\" = \"2\"\n"));
}

void BM_ConfigRead_duplicates(benchmark::State& state) {
    read_text(state, repeated("A = \"1\"\n"));
}

void register_all() {
    for (const auto& b : {std::make_pair("good", &BM_ConfigRead_good),
                          std::make_pair("no_equals", &BM_ConfigRead_no_equals),
                          std::make_pair("two_equals", &BM_ConfigRead_two_equals),
                          std::make_pair("duplicates", &BM_ConfigRead_duplicates)})
        bench::repeated(
            benchmark::RegisterBenchmark((std::string("config_read/") + b.first).c_str(), b.second)
                ->Unit(benchmark::kMillisecond));
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        const double good = time_of("config_read/good");
        for (const char* bad : {"no_equals", "two_equals", "duplicates"}) {
            const double t = time_of(std::string("config_read/") + bad);
            target(std::string("8 MiB of ") + bad + " vs 8 MiB of good definitions",
                   good > 0 && t > 0 ? t / good : -1, 1.0, true);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all);
}
