// Parity coder throughput on 1024-byte shards, per inner-loop path. The avx2 figures are
// the baseline the faster paths compare with.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "stream-proto/rs/coder.hpp"

namespace {

using namespace ombrafell_stream_proto::rs;

// Every data and recovery shard is this many bytes, and the byte counts each benchmark reports are
// computed from it.
constexpr std::size_t kShard = 1024;

// The pointer vectors point into the shard vectors' own buffers. They stay valid only because data
// and recovery are never resized after construction.
struct Fixture {
    std::vector<std::vector<std::uint8_t>> data, recovery;
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;

    Fixture(std::size_t n, std::size_t m)
        : data(n, std::vector<std::uint8_t>(kShard)),
          recovery(m, std::vector<std::uint8_t>(kShard)) {
        // A fixed seed makes the input identical in every run, so the different paths are timed on
        // the same bytes.
        std::mt19937 rng(7);
        for (auto& s : data)
            for (auto& b : s) b = static_cast<std::uint8_t>(rng());
        for (auto& s : data) in.push_back(s.data());
        for (auto& s : recovery) out.push_back(s.data());
    }
};

void encode(benchmark::State& state, Backend backend, std::size_t n, std::size_t m) {
    auto coder = Coder::with_backend(backend);
    // A path that with_backend cannot give on this processor is reported as skipped rather than
    // timed.
    if (!coder) {
        state.SkipWithError("path not supported by this processor");
        return;
    }
    Fixture f(n, m);
    for (auto _ : state) {
        auto r = coder->encode_into(n, m, kShard, f.in.data(), f.out.data());
        // Nothing reads the parity, so these calls keep the compiler from dropping the encode
        // call.
        benchmark::DoNotOptimize(r.ok());
        benchmark::ClobberMemory();
    }
    // Only input bytes count: the 407-shard shape reports 407 × 1024 = 416768 bytes per iteration,
    // and the recovery output is not counted.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kShard));
}

// Decode with `lost` data shards missing (spread over the frame), rebuilt from the
// first `lost` recovery shards.
void decode(benchmark::State& state, Backend backend, std::size_t n, std::size_t m,
            std::size_t lost) {
    auto coder = Coder::with_backend(backend);
    if (!coder) {
        state.SkipWithError("path not supported by this processor");
        return;
    }
    Fixture f(n, m);
    // One encode runs before timing starts, so the recovery shards hold real parity to decode
    // from.
    if (!coder->encode_into(n, m, kShard, f.in.data(), f.out.data()).ok()) {
        state.SkipWithError("encode failed");
        return;
    }
    std::vector<ShardRef> have_data, have_rec;
    // The dropped data shards are 0, stride, 2·stride and so on, lost of them in all; lost must be
    // between 1 and n so that stride is nonzero. For n = 1000 and lost = 600, stride is 1, so
    // shards 0..599 are dropped and 600..999 are kept.
    const std::size_t stride = n / lost;
    for (std::size_t i = 0; i < n; ++i)
        if (i % stride != 0 || i / stride >= lost) have_data.push_back({i, f.data[i]});
    for (std::size_t j = 0; j < lost; ++j) have_rec.push_back({j, f.recovery[j]});
    for (auto _ : state) {
        auto r = coder->decode(n, m, have_data, have_rec);
        // Each iteration must yield exactly lost rebuilt shards; otherwise the run stops with an
        // error.
        if (!r || r->size() != lost) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(r->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kShard));
}

// Every path on the frame shapes of a 400 KB and a 1 MB frame and a small one.
const int registered = [] {
    // The lambda runs at static initialisation, so every benchmark is registered before main runs;
    // the stored 0 is never used.
    for (Backend b : kBackends) {
        const std::string path = backend_name(b);
        const struct {
            std::size_t n, m;
        } shapes[] = {{407, 41}, {1000, 600}, {60, 6}};
        for (auto [n, m] : shapes) {
            const std::string counts = std::to_string(n) + "_" + std::to_string(m);
            // Benchmark names have the form encode/<path>_<n>_<m> and
            // decode/<path>_<n>_<m>_lost<m>.
            benchmark::RegisterBenchmark(("encode/" + path + "_" + counts).c_str(), encode, b, n, m)
                ->Unit(benchmark::kMicrosecond);
            // All recovery shards used.
            benchmark::RegisterBenchmark(
                ("decode/" + path + "_" + counts + "_lost" + std::to_string(m)).c_str(), decode, b, n,
                m, m)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return 0;
}();

}  // namespace
