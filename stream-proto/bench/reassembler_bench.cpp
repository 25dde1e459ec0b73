// Receive-side cost per packet when nothing is lost, with repair, and for single packets
// whose headers a faulty or hostile host forged.
#include <benchmark/benchmark.h>

#include <chrono>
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

// What one packet costs: the kinds below, each as a frame of its own. The counter
// `vs_genuine` divides the time per packet by that of a genuine one-packet frame, measured
// in the same run.
enum SinglePacket : int {
    genuine = 0,        // one data shard, no parity
    forged = 1,         // one data shard and 65,535 parity shards: counts no sender makes
    widest_parity = 2,  // one data shard sent at the largest percentage (656 parity shards), its last parity shard alone
};

std::vector<std::uint8_t> single_packet_of(int kind) {
    if (kind == widest_parity) return frame_packets(700, 65535).back();
    auto p = frame_packets(700, 0).front();
    if (kind == forged) {
        p[6] = 0xFF, p[7] = 0xFF;  // parity count
        p[2] = 0x05, p[3] = 0x00;  // a parity shard's index
    }
    return p;
}

double seconds_per_packet(std::vector<std::uint8_t> packet, std::size_t count) {
    reassembler::Reassembler r;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i <= count; ++i) {
        set_frame_number(packet, static_cast<std::uint32_t>(i));
        auto out = r.push_at(packet, i);
        benchmark::DoNotOptimize(out);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(count);
}

void single_packet(benchmark::State& state) {
    auto packet = single_packet_of(static_cast<int>(state.range(0)));
    const double baseline = seconds_per_packet(single_packet_of(genuine), 20000);
    reassembler::Reassembler r;
    std::uint32_t frame = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        set_frame_number(packet, ++frame);
        auto out = r.push_at(packet, frame);
        benchmark::DoNotOptimize(out);
    }
    const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations());
    state.counters["vs_genuine"] = each / baseline;
}

}  // namespace

BENCHMARK(single_packet)->Arg(genuine)->Arg(forged)->Arg(widest_parity)->Unit(benchmark::kMicrosecond);

BENCHMARK(reassemble)
    ->Args({400 * 1000, 0})
    ->Args({60 * 1024, 0})
    ->Args({400 * 1000, 39})
    ->Unit(benchmark::kMicrosecond);
