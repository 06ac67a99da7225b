// Fast parsers of counted field values against the library conversions on a
// zero-terminated copy, and the bounded string read of the codec.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/utils/numeric.h"
#include "vorn/utils/string.h"

using namespace ZBV;

namespace {

// Six unsigned decimal fields from one to ten digits; the last, 4000000000, is above the signed
// 32-bit maximum but fits in 32 unsigned bits.
const std::vector<std::string>& integer_fields() {
    static const std::vector<std::string> v = {"0",      "42",       "1234",
                                               "987654", "12345678", "4000000000"};
    return v;
}

// Six price fields: a negative value, fractions of one to four places, a ten-digit integer and a
// bare single digit.
const std::vector<std::string>& price_fields() {
    static const std::vector<std::string> v = {"1.25",     "-0.0005",    "123.4567",
                                               "99999.99", "5000000000", "7"};
    return v;
}

// What a caller without the fast parsers does: copy, terminate, convert.
template <class F>
auto via_copy(const std::string& field, F convert) {
    // Every field must be shorter than 64 bytes, leaving room for the added terminator; the fields
    // listed above are at most ten characters.
    char buf[64];
    std::memcpy(buf, field.data(), field.size());
    buf[field.size()] = '\0';
    return convert(buf);
}

void BM_fast_atoui32(benchmark::State& state) {
    const auto& f = integer_fields();
    for (auto _ : state)
        for (const auto& s : f) benchmark::DoNotOptimize(fast_atoui32(s.data(), s.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_fast_atoui32);

// The same fields through strtoul, each first copied into a terminated buffer, so the difference
// from the fast parser includes that copy.
void BM_strtoul_copy(benchmark::State& state) {
    const auto& f = integer_fields();
    for (auto _ : state)
        for (const auto& s : f)
            benchmark::DoNotOptimize(
                via_copy(s, [](const char* b) { return std::strtoul(b, nullptr, 10); }));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_strtoul_copy);

void BM_fast_atof(benchmark::State& state) {
    const auto& f = price_fields();
    for (auto _ : state)
        for (const auto& s : f) benchmark::DoNotOptimize(fast_atof(s.data(), s.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_fast_atof);

void BM_strtod_copy(benchmark::State& state) {
    const auto& f = price_fields();
    for (auto _ : state)
        for (const auto& s : f)
            benchmark::DoNotOptimize(
                via_copy(s, [](const char* b) { return std::strtod(b, nullptr); }));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_strtod_copy);

void BM_parse_stringbe_bounded(benchmark::State& state) {
    std::vector<unsigned char> wire(4096);
    unsigned char* w = wire.data();
    int count = 0;
    // The buffer is filled while at least 22 bytes remain; each value is 18 characters,
    // "IBM.N-field-value" plus one digit, and setstringbe returns how far it advanced.
    while (w + 2 + 20 <= wire.data() + wire.size()) {
        w += setstringbe(w, "IBM.N-field-value" + std::to_string(count % 10));
        ++count;
    }
    const unsigned char* end = w;
    std::string s;
    for (auto _ : state) {
        for (const unsigned char* p = wire.data(); p < end;) {
            // A return of 0 ends the pass early, so a value the parser cannot read within end
            // stops the loop instead of looping forever.
            const int n = parse_stringbe(p, end, &s);
            if (n == 0) break;
            p += n;
        }
        benchmark::DoNotOptimize(s);
    }
    // Items are the values written once at setup, counted once for every pass over the buffer.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_parse_stringbe_bounded);

} // namespace
