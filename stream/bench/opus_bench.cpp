// Opus on one 10 ms stereo frame at 48 kHz: the host's encode (libopus, low delay, 128 kbit/s)
// and the guest's decode, against copying the frame's samples once as the baseline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stream/ffmpeg/audio_decoder.hpp"
#include "stream/ffmpeg/audio_encoder.hpp"

namespace {

using namespace ombrafell_stream;

// 100 frames of a chord, so that the encoder has something to work on.
std::vector<std::vector<float>> music() {
    // A hundred frames of 960 floats each: 480 left/right pairs interleaved, which is 10 ms at 48
    // kHz.
    std::vector<std::vector<float>> frames(100, std::vector<float>(960));
    for (int f = 0; f < 100; ++f) {
        for (int i = 0; i < 480; ++i) {
            // The time counts samples across all frames, so the tones run on without a jump at
            // frame edges; frame 1 starts at 480 / 48000 = 0.01 s.
            const double t = (f * 480 + i) / 48000.0;
            // The three amplitudes add up to at most 0.6, so no sample reaches 1.
            const double v = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 554.37 * t) +
                             0.1 * std::sin(2 * M_PI * 659.25 * t);
            frames[f][2 * i] = static_cast<float>(v);
            // The right channel is 0.8 of the left, so the two channels differ.
            frames[f][2 * i + 1] = static_cast<float>(0.8 * v);
        }
    }
    return frames;
}

void BM_CopyFrameBaseline(benchmark::State& state) {
    const auto frames = music();
    std::vector<float> out(960);
    std::size_t i = 0;
    for (auto _ : state) {
        // The index cycles through all 100 frames; each copy is 960 floats, 3840 bytes, and
        // ClobberMemory keeps it from being dropped as unused.
        std::memcpy(out.data(), frames[i++ % frames.size()].data(), 960 * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyFrameBaseline);

void BM_OpusEncode10ms(benchmark::State& state) {
    const auto frames = music();
    auto encoder = ffmpeg::AudioEncoder::create(128000);
    if (!encoder) {
        state.SkipWithError(encoder.error().to_string().c_str());
        return;
    }
    std::uint32_t number = 0;
    std::size_t bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto sent = encoder->encode(frames[i++ % frames.size()], number,
                                    [&](std::span<const std::uint8_t> p) { bytes += p.size(); });
        benchmark::DoNotOptimize(sent);
    }
    // Total bytes over the count left in number, with 1 in its place if it stays 0, so the counter
    // is never a division by zero.
    state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(number ? number : 1);
}
BENCHMARK(BM_OpusEncode10ms);

void BM_OpusDecode10ms(benchmark::State& state) {
    const auto frames = music();
    auto encoder = ffmpeg::AudioEncoder::create(128000);
    auto decoder = ffmpeg::AudioDecoder::create();
    if (!encoder || !decoder) {
        state.SkipWithError("no Opus coder");
        return;
    }
    std::vector<std::vector<std::uint8_t>> packets;
    std::uint32_t number = 0;
    for (const auto& f : frames) {
        (void)encoder->encode(f, number, [&](std::span<const std::uint8_t> p) { packets.emplace_back(p.begin() + 4, p.end()); });
    }
    std::vector<float> out;
    out.reserve(960);
    std::size_t i = 0;
    for (auto _ : state) {
        // The vector is emptied each time, and its reserve of one frame's 960 floats keeps its
        // capacity across iterations.
        out.clear();
        auto decoded = decoder->decode(packets[i++ % packets.size()], out);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_OpusDecode10ms);

}  // namespace
