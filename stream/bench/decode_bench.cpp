// The guest's software decoding path against its parts, on the shared Vulkan device: per frame,
// FFmpeg's decoder alone (the baseline), the uploader's copy of that same decoded picture into
// a Vulkan frame, and the whole decoder (decode, then upload). The ratio upload_per_decode is
// the upload's cost as a share of the software decode of the same frame, measured in the same
// iteration so both see the same load.
//
// BM_FailedFrame: what a frame the decoder rejects costs the render loop. The decoder drops
// its codec and opens a fresh one on every failure, so the failing call holds the loop for the
// reopen, and the key frame after it is decoded by a codec that has just started. Per
// iteration: the key frame through a decoder that keeps running (the baseline), a frame it
// rejects through another decoder (failure_ms: the failing call with its reopen), then the key
// frame again through that one (recovery_ms). The rejected frame is a few bytes of noise where
// the decoder rejects them, so that the call is little more than the reopen, else the key
// frame cut short or garbled (damaged_bytes tells which). failure_per_decode and
// recovery_per_decode are those over the baseline; at 60 fps a call of 16.7 ms or more costs
// a picture. `software` 1 opens AV1 as the guest does after the graphics card refused it
// (dav1d picks its own threads); 0 as the guest opens its decoder at the start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "stream/ffmpeg/decoder.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/ffmpeg/software.hpp"
#include "stream/ffmpeg/uploader.hpp"
#include "stream/vk/device.hpp"

namespace {

using namespace ombrafell_stream;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int pictures = 16;

void moving_picture(std::uint32_t w, std::uint32_t h, int t, Bytes& luma, Bytes& chroma) {
    luma.resize(std::size_t{w} * h);
    chroma.resize(std::size_t{w} * h / 2);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            luma[std::size_t{y} * w + x] =
                static_cast<std::uint8_t>(128 + 90 * std::sin((x + 2.0 * y + 9.0 * t) / 37.0) + ((x * 7 + y * 13 + t) & 15));
        }
    }
    for (std::size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<std::uint8_t>(128 + ((i / 2 + t) % 64));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `count` moving pictures encoded in order, the first a key frame; empty when that failed.
std::vector<Bytes> encoded(const vk::device::Vulkan& vulkan, codec::Codec codec, std::uint32_t width,
                           std::uint32_t height, int count) {
    std::vector<Bytes> packets;
    auto pool = ffmpeg::FramePool::create(vulkan, width, height);
    if (!pool) return {};
    auto encoder = ffmpeg::Encoder::open(codec, *pool, width, height, 60, height >= 1080 ? 12000 : 6000);
    if (!encoder) return {};
    Bytes luma, chroma;
    for (int i = 0; i < count; ++i) {
        moving_picture(width, height, i, luma, chroma);
        auto frame = pool->upload(width, height, luma, chroma);
        if (!frame || !encoder->encode(*frame, i * 16667, i == 0, [&](std::span<const std::uint8_t> b, bool) {
                packets.emplace_back(b.begin(), b.end());
            })) {
            return {};
        }
    }
    if (packets.size() != static_cast<std::size_t>(count)) return {};
    return packets;
}

// One iteration: picture i through FFmpeg's decoder alone, that picture through the uploader,
// then the same packet through the engine's decoder.
void BM_DecodeAndUpload(benchmark::State& state) {
    const auto codec = static_cast<codec::Codec>(state.range(0));
    const auto width = static_cast<std::uint32_t>(state.range(1));
    const auto height = static_cast<std::uint32_t>(state.range(2));
    auto vulkan = vk::device::Vulkan::create(0, {}, {});
    if (!vulkan) return state.SkipWithError(vulkan.error().to_string().c_str());
    const std::vector<Bytes> packets = encoded(**vulkan, codec, width, height, pictures);
    if (packets.empty()) return state.SkipWithError("encoding the pictures failed");

    // The baseline: the same FFmpeg decoder the engine opens, with the same settings.
    const AVCodec* found = avcodec_find_decoder_by_name(std::string(*ffmpeg::software::decoder_name(codec)).c_str());
    AVCodecContext* alone = avcodec_alloc_context3(found);
    alone->flags |= AV_CODEC_FLAG_LOW_DELAY;
    alone->thread_count = codec == codec::Codec::av1 ? 0 : 1;
    if (avcodec_open2(alone, found, nullptr) < 0) return state.SkipWithError("cannot open the decoder");
    auto engine = ffmpeg::Decoder::open(codec, **vulkan, false);
    auto uploader = ffmpeg::Uploader::create(**vulkan);
    if (!engine || !uploader) return state.SkipWithError("cannot open the engine's decoder");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    double decode_s = 0, upload_s = 0, engine_s = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto& bytes = packets[static_cast<std::size_t>(n % pictures)];
        auto t0 = Clock::now();
        av_new_packet(packet, static_cast<int>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), packet->data);
        avcodec_send_packet(alone, packet);
        av_packet_unref(packet);
        const bool got = avcodec_receive_frame(alone, frame) == 0;
        auto t1 = Clock::now();
        if (!got) return state.SkipWithError("the decoder gave no picture");
        const ffmpeg::Planes planes{{frame->data[0], static_cast<std::size_t>(frame->linesize[0])},
                                    {frame->data[1], static_cast<std::size_t>(frame->linesize[1])},
                                    {frame->data[2], static_cast<std::size_t>(frame->linesize[2])}};
        if (!uploader->upload(width, height, planes)) return state.SkipWithError("upload failed");
        auto t2 = Clock::now();
        av_frame_unref(frame);
        auto decoded = engine->decode(bytes);
        auto t3 = Clock::now();
        if (!decoded || !*decoded) return state.SkipWithError("the engine's decoder gave no picture");
        decode_s += seconds(t1 - t0);
        upload_s += seconds(t2 - t1);
        engine_s += seconds(t3 - t2);
        ++n;
    }
    if (n > 0) {
        state.counters["decode_ms"] = decode_s * 1000 / double(n);
        state.counters["upload_ms"] = upload_s * 1000 / double(n);
        state.counters["decoder_front_ms"] = engine_s * 1000 / double(n);
        state.counters["upload_per_decode"] = upload_s / decode_s;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&alone);
}

void cases(benchmark::internal::Benchmark* b) {
    for (auto codec : {codec::Codec::h264, codec::Codec::hevc, codec::Codec::av1}) {
        b->Args({static_cast<long>(codec), 1280, 720})->Args({static_cast<long>(codec), 1920, 1080});
    }
    b->ArgNames({"codec", "width", "height"})->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(BM_DecodeAndUpload)->Apply(cases);

void BM_FailedFrame(benchmark::State& state) {
    const auto codec = static_cast<codec::Codec>(state.range(0));
    const auto width = static_cast<std::uint32_t>(state.range(1));
    const auto height = static_cast<std::uint32_t>(state.range(2));
    const bool software = state.range(3) != 0;
    auto vulkan = vk::device::Vulkan::create(0, {}, {});
    if (!vulkan) return state.SkipWithError(vulkan.error().to_string().c_str());
    const std::vector<Bytes> packets = encoded(**vulkan, codec, width, height, 1);
    if (packets.empty()) return state.SkipWithError("encoding the key frame failed");
    const Bytes& key = packets.front();
    auto running = ffmpeg::Decoder::open(codec, **vulkan, software);
    auto failing = ffmpeg::Decoder::open(codec, **vulkan, software);
    auto probe = ffmpeg::Decoder::open(codec, **vulkan, software);
    if (!running || !failing || !probe) return state.SkipWithError("cannot open the engine's decoder");
    const int log_level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);  // each rejection is complained about

    // The first of these that the decoder rejects: a few bytes of noise, whose failing call is
    // little more than the reopen, else the key frame cut short, else its second half garbled.
    Bytes noise(64), garbled = key;
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 151 + 7);
    for (std::size_t i = key.size() / 2; i < key.size(); ++i) garbled[i] = static_cast<std::uint8_t>(i * 151 + 7);
    Bytes damaged;
    for (const Bytes& candidate :
         {noise, Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(key.size() / 2)), garbled}) {
        if (!probe->decode(candidate)) {
            damaged = candidate;
            break;
        }
    }
    if (damaged.empty()) return state.SkipWithError("the decoder rejects none of the damaged frames");
    double decode_s = 0, failure_s = 0, recovery_s = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto decoded = running->decode(key);
        auto t1 = Clock::now();
        auto failed = failing->decode(damaged);
        auto t2 = Clock::now();
        auto recovered = failing->decode(key);
        auto t3 = Clock::now();
        if (!decoded || !*decoded) return state.SkipWithError("the running decoder gave no picture");
        if (failed) return state.SkipWithError("the damaged frame was decoded");
        if (!recovered || !*recovered) return state.SkipWithError("no picture from the key frame after the failure");
        decode_s += seconds(t1 - t0);
        failure_s += seconds(t2 - t1);
        recovery_s += seconds(t3 - t2);
        ++n;
    }
    av_log_set_level(log_level);
    if (n > 0) {
        state.counters["decode_ms"] = decode_s * 1000 / double(n);
        state.counters["failure_ms"] = failure_s * 1000 / double(n);
        state.counters["recovery_ms"] = recovery_s * 1000 / double(n);
        state.counters["failure_per_decode"] = failure_s / decode_s;
        state.counters["recovery_per_decode"] = recovery_s / decode_s;
        state.counters["damaged_bytes"] = static_cast<double>(damaged.size());
    }
}

void failure_cases(benchmark::internal::Benchmark* b) {
    for (auto codec : {codec::Codec::h264, codec::Codec::hevc, codec::Codec::av1}) {
        b->Args({static_cast<long>(codec), 1280, 720, 0})->Args({static_cast<long>(codec), 1920, 1080, 0});
    }
    b->Args({static_cast<long>(codec::Codec::av1), 1280, 720, 1})->Args({static_cast<long>(codec::Codec::av1), 1920, 1080, 1});
    // The reopen runs on the decoder's threads too: iterations are counted in wall time.
    b->ArgNames({"codec", "width", "height", "software"})->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
}

BENCHMARK(BM_FailedFrame)->Apply(failure_cases);

}  // namespace
