// Parity coder throughput on 1024-byte shards, per inner-loop path.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stream-proto/rs/coder.hpp"

namespace {

using namespace ombrafell_stream_proto::rs;

constexpr std::size_t kShard = 1024;

struct Fixture {
    std::vector<std::vector<std::uint8_t>> data, recovery;
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;

    Fixture(std::size_t n, std::size_t m)
        : data(n, std::vector<std::uint8_t>(kShard)),
          recovery(m, std::vector<std::uint8_t>(kShard)) {
        std::mt19937 rng(7);
        for (auto& s : data)
            for (auto& b : s) b = static_cast<std::uint8_t>(rng());
        for (auto& s : data) in.push_back(s.data());
        for (auto& s : recovery) out.push_back(s.data());
    }
};

void encode(benchmark::State& state, Backend backend, std::size_t n, std::size_t m) {
    auto coder = Coder::with_backend(backend);
    if (!coder) {
        state.SkipWithError("path not supported by this processor");
        return;
    }
    Fixture f(n, m);
    for (auto _ : state) {
        auto r = coder->encode_into(n, m, kShard, f.in.data(), f.out.data());
        benchmark::DoNotOptimize(r.ok());
        benchmark::ClobberMemory();
    }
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
    if (!coder->encode_into(n, m, kShard, f.in.data(), f.out.data()).ok()) {
        state.SkipWithError("encode failed");
        return;
    }
    std::vector<ShardRef> have_data, have_rec;
    const std::size_t stride = n / lost;
    for (std::size_t i = 0; i < n; ++i)
        if (i % stride != 0 || i / stride >= lost) have_data.push_back({i, f.data[i]});
    for (std::size_t j = 0; j < lost; ++j) have_rec.push_back({j, f.recovery[j]});
    for (auto _ : state) {
        auto r = coder->decode(n, m, have_data, have_rec);
        if (!r || r->size() != lost) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(r->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kShard));
}

}  // namespace

BENCHMARK_CAPTURE(encode, avx2_407_41, Backend::avx2, 407, 41)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(encode, ssse3_407_41, Backend::ssse3, 407, 41)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(encode, portable_407_41, Backend::portable, 407, 41)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decode, avx2_407_41_lost41, Backend::avx2, 407, 41, 41)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decode, ssse3_407_41_lost41, Backend::ssse3, 407, 41, 41)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decode, portable_407_41_lost41, Backend::portable, 407, 41, 41)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(encode, avx2_60_6, Backend::avx2, 60, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(encode, ssse3_60_6, Backend::ssse3, 60, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(encode, portable_60_6, Backend::portable, 60, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decode, avx2_60_6_lost6, Backend::avx2, 60, 6, 6)->Unit(benchmark::kMicrosecond);
