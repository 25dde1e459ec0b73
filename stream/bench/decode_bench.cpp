// The guest's software decoding path against its parts, on the shared Vulkan device: per frame,
// FFmpeg's decoder alone (the baseline), the uploader's copy of that same decoded picture into
// a Vulkan frame, and the whole decoder (decode, then upload). The ratio upload_per_decode is
// the upload's cost as a share of the software decode of the same frame, measured in the same
// iteration so both see the same load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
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

// One iteration: picture i through FFmpeg's decoder alone, that picture through the uploader,
// then the same packet through the engine's decoder.
void BM_DecodeAndUpload(benchmark::State& state) {
    const auto codec = static_cast<codec::Codec>(state.range(0));
    const auto width = static_cast<std::uint32_t>(state.range(1));
    const auto height = static_cast<std::uint32_t>(state.range(2));
    auto vulkan = vk::device::Vulkan::create(0, {}, {});
    if (!vulkan) return state.SkipWithError(vulkan.error().to_string().c_str());
    std::vector<Bytes> packets;
    {
        auto pool = ffmpeg::FramePool::create(**vulkan, width, height);
        if (!pool) return state.SkipWithError(pool.error().to_string().c_str());
        auto encoder = ffmpeg::Encoder::open(codec, *pool, width, height, 60, height >= 1080 ? 12000 : 6000);
        if (!encoder) return state.SkipWithError(encoder.error().to_string().c_str());
        Bytes luma, chroma;
        for (int i = 0; i < pictures; ++i) {
            moving_picture(width, height, i, luma, chroma);
            auto frame = pool->upload(width, height, luma, chroma);
            if (!frame || !encoder->encode(*frame, i * 16667, i == 0, [&](std::span<const std::uint8_t> b, bool) {
                    packets.emplace_back(b.begin(), b.end());
                })) {
                return state.SkipWithError("encoding the pictures failed");
            }
        }
    }
    if (packets.size() != pictures) return state.SkipWithError("the encoder held pictures back");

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

}  // namespace
