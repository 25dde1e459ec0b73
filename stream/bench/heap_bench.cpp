// Large blocks (2 to 30 MiB: pictures, 8 MiB at 1920x1080, and large key frames) allocated,
// written whole and freed, over and over, under the engine's heap setting
// (memory::keep_freed_memory) against the allocator as it comes. Each setting runs in a
// process of its own (ombrafell-heap-churn), started one after the other in the same
// iteration, because a heap setting is process-wide and cannot be undone.
//
// BM_LargeBlockChurn/MIB: per cycle, the page faults and the churning thread's processor time
// under each (engine_faults, engine_ms, default_faults, default_ms) and the engine's as ratios
// of the defaults' (faults_ratio, time_ratio). A setting that hands those blocks back to the
// system at each free shows ratios in the hundreds; one that keeps them, about 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "stream/json.hpp"
#include "stream/tests/support/process.hpp"

namespace {

using namespace ombrafell_stream;

constexpr int cycles = 20;

struct Cost {
    double faults = 0;
    double ms = 0;
};

bool churn(const char* heap, int mib, Cost& cost, benchmark::State& state) {
    ombrafell_test::ProcessOptions options;
    options.timeout = std::chrono::minutes(2);  // a heap that faults its blocks in again takes seconds
    const auto run = ombrafell_test::run_process(
        OMBRAFELL_HEAP_CHURN_EXE, {heap, "--cycles", std::to_string(cycles), std::to_string(mib)}, options);
    auto parsed = json::parse(run.out);
    if (run.exit_status != 0 || !parsed) {
        state.SkipWithError(("ombrafell-heap-churn " + std::string(heap) + " failed: " + run.out + run.err).c_str());
        return false;
    }
    const auto& size = (*parsed)["sizes"][0];
    cost.faults += size["faults"].get<double>();
    cost.ms += size["cpu_ms"].get<double>();
    return true;
}

void BM_LargeBlockChurn(benchmark::State& state) {
    const int mib = static_cast<int>(state.range(0));
    Cost engine, defaults;
    bool engine_first = true;  // taking turns, so that neither is always the one after the other
    for (auto _ : state) {
        const bool ran = engine_first ? churn("engine", mib, engine, state) && churn("defaults", mib, defaults, state)
                                      : churn("defaults", mib, defaults, state) && churn("engine", mib, engine, state);
        if (!ran) return;
        engine_first = !engine_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_faults"] = engine.faults / n;
    state.counters["default_faults"] = defaults.faults / n;
    state.counters["engine_ms"] = engine.ms / n;
    state.counters["default_ms"] = defaults.ms / n;
    // Fewer than one page fault a cycle counts as one, so that a stray fault reads as no ratio.
    state.counters["faults_ratio"] = std::max(engine.faults, n) / std::max(defaults.faults, n);
    state.counters["time_ratio"] = engine.ms / defaults.ms;
}
BENCHMARK(BM_LargeBlockChurn)->Arg(2)->Arg(3)->Arg(8)->Arg(30)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
