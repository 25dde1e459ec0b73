// Cutting one frame into packets, parity included, as the host does once per frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stream-proto/packetizer.hpp"

namespace {

using namespace ombrafell_stream_proto;

// range(0) is the frame size in bytes and range(1) the parity percentage.
void packetize(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const auto percent = static_cast<std::uint16_t>(state.range(1));
    std::vector<std::uint8_t> data(bytes);
    // The fixed seed gives the same frame bytes on every run.
    std::mt19937 rng(3);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    packetizer::EncodedFrame frame{data, false, 1, 0, 0, {}};
    const packetizer::Packetizer p{percent};
    std::size_t packets = 0;
    for (auto _ : state) {
        auto r = p.packetize(frame);
        if (!r) {
            // A failed packetize ends the run and reports an error rather than timing a failure
            // path.
            state.SkipWithError("packetize failed");
            return;
        }
        packets += r->size();
        benchmark::DoNotOptimize(r->data());
        // Each iteration packetizes under a new frame number.
        frame.frame_number++;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // kIsRate turns the total packet count into packets per second.
    state.counters["packets"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

}  // namespace

// 400 KB at 10 % parity: a 200 Mbit/s stream at 60 fps.
BENCHMARK(packetize)
    ->Args({400 * 1000, 10})
    ->Args({400 * 1024, 10})
    ->Args({60 * 1024, 10})
    ->Unit(benchmark::kMicrosecond);
