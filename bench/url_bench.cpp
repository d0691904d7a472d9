// URL parsing speed over a generated corpus of absolute URLs (bench/url.sh writes it and
// passes its path in NT_URL_CORPUS).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/url/url.hpp"
#include "store/url_key.hpp"

namespace {

// The file is read on the first call and the lines are kept until exit. Both benchmarks call this
// before their timed loop, so reading is never measured.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        const char* path = std::getenv("NT_URL_CORPUS");
        // A file that can't be opened yields no lines, and the benchmarks then report an empty
        // corpus.
        std::ifstream in(path ? path : "/tmp/nt_url_corpus.txt");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty())
                out.push_back(line);
        }
        return out;
    }();
    return lines;
}

void report(benchmark::State& state, std::size_t count) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    // The rate is count * 1e-9 per second of one pass, and kInvert turns it over into nanoseconds
    // per URL: 1,000 URLs in 2 ms give 1e-6 / 0.002 = 0.0005, inverted 2000 ns.
    state.counters["ns_per_url"] = benchmark::Counter(
        static_cast<double>(count) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseAndSerialize(benchmark::State& state) {
    const auto& lines = corpus();
    if (lines.empty()) {
        state.SkipWithError("empty corpus");
        return;
    }
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& line : lines) {
            auto url = nt::url::parse_url(line);
            // A line that doesn't parse adds nothing to total but still counts as a URL in the
            // report. Summing the sizes gives DoNotOptimize a value that depends on each result.
            total += url ? url->href().size() : 0;
        }
        benchmark::DoNotOptimize(total);
    }
    report(state, lines.size());
}
BENCHMARK(BM_ParseAndSerialize)->Unit(benchmark::kMillisecond);

// Runs over the same lines with the same report, so its ns_per_url can be set beside that of
// BM_ParseAndSerialize.
void BM_UrlKey(benchmark::State& state) {
    const auto& lines = corpus();
    if (lines.empty()) {
        state.SkipWithError("empty corpus");
        return;
    }
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& line : lines) {
            auto key = nt::store::compute_url_key(line);
            total += key ? key->size() : 0;
        }
        benchmark::DoNotOptimize(total);
    }
    report(state, lines.size());
}
BENCHMARK(BM_UrlKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
