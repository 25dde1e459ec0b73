// Receive-side cost per packet when nothing is lost, and with repair.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stream-proto/packetizer.hpp"
#include "stream-proto/reassembler.hpp"

namespace {

using namespace ombrafell_stream_proto;

std::vector<std::vector<std::uint8_t>> frame_packets(std::size_t bytes, std::uint16_t percent) {
    std::vector<std::uint8_t> data(bytes);
    std::mt19937 rng(9);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    auto r = packetizer::Packetizer{percent}.packetize(
        packetizer::EncodedFrame{data, false, 0, 0, 0, {}});
    return std::move(r).value();
}

void set_frame_number(std::vector<std::uint8_t>& p, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// Feeds whole frames (data then parity packets, the sending order). `lose` data packets
// per frame are dropped, spread over the frame.
void reassemble(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const std::size_t lose = static_cast<std::size_t>(state.range(1));
    auto packets = frame_packets(bytes, 10);
    const std::size_t n = (bytes + 1023) / 1024;
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < packets.size(); ++k)
        if (k >= n || lose == 0 || k % (n / lose) != 0 || k / (n / lose) >= lose)
            order.push_back(k);

    reassembler::Reassembler r;
    std::uint32_t frame = 0;
    std::size_t fed = 0, frames = 0;
    for (auto _ : state) {
        ++frame;
        for (std::size_t k : order) {
            set_frame_number(packets[k], frame);
            auto out = r.push_at(packets[k], fed);
            if (!out) {
                state.SkipWithError("push failed");
                return;
            }
            if (out->has_value()) {
                ++frames;
                benchmark::DoNotOptimize((*out)->frame.data.data());
            }
        }
        fed += order.size();
    }
    if (frames != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("frames were not completed");
    state.SetItemsProcessed(static_cast<std::int64_t>(fed));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(reassemble)
    ->Args({400 * 1000, 0})
    ->Args({60 * 1024, 0})
    ->Args({400 * 1000, 39})
    ->Unit(benchmark::kMicrosecond);
