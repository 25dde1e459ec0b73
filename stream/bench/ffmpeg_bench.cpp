// The frame pool's copies and the encoder front on the shared Vulkan device, against libx264
// alone on the same pictures in memory. The encode benchmark interleaves the two per
// iteration so both see the same load, and reports the front's cost as a ratio of libx264's:
// the front's figure includes its copy of the frame back from the GPU, also given apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/vk/device.hpp"

namespace {

using namespace ombrafell_stream;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The benchmarks cycle through this many distinct pictures, so the encoder sees motion rather than
// one repeated frame.
constexpr int pictures = 16;

// The chroma plane is one interleaved plane, width bytes per row and height / 2 rows, as NV12
// stores it; the encode benchmark copies it that way.
struct Picture {
    Bytes luma, chroma;
};

// Luma is a diagonal sine wave that shifts by 9 pixels per t, plus 0 to 15 of noise. Its values
// span 38 to 233, so they fit in a byte. At x = y = t = 0 the value is 128.
Picture moving_picture(std::uint32_t w, std::uint32_t h, int t) {
    Picture p{Bytes(std::size_t{w} * h), Bytes(std::size_t{w} * h / 2)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            p.luma[std::size_t{y} * w + x] = static_cast<std::uint8_t>(128 + 90 * std::sin((x + 2.0 * y + 9.0 * t) / 37.0) +
                                                                       ((x * 7 + y * 13 + t) & 15));
        }
    }
    // Because of i / 2, both bytes of each chroma pair share a value between 128 and 191, shifting
    // with t.
    for (std::size_t i = 0; i < p.chroma.size(); ++i) p.chroma[i] = static_cast<std::uint8_t>(128 + ((i / 2 + t) % 64));
    return p;
}

// What every benchmark here needs: the device, a pool at the size, and the pictures.
struct Setup {
    // The unique_ptr is moved out of the result of Vulkan::create.
    std::unique_ptr<vk::device::Vulkan> vulkan;
    std::optional<ffmpeg::FramePool> pool;
    std::vector<Picture> memory;
    std::uint32_t width, height;

    // Width and height come from range(0) and range(1). On any failure the state is marked skipped
    // and nullptr returned, and every caller then returns at once.
    static std::unique_ptr<Setup> make(benchmark::State& state) {
        auto s = std::make_unique<Setup>();
        s->width = static_cast<std::uint32_t>(state.range(0));
        s->height = static_cast<std::uint32_t>(state.range(1));
        auto v = vk::device::Vulkan::create(0, {}, {});
        if (!v) {
            state.SkipWithError(v.error().to_string().c_str());
            return nullptr;
        }
        s->vulkan = std::move(*v);
        auto p = ffmpeg::FramePool::create(*s->vulkan, s->width, s->height);
        if (!p) {
            state.SkipWithError(p.error().to_string().c_str());
            return nullptr;
        }
        s->pool.emplace(std::move(*p));
        // All pictures are built here, outside any timed loop.
        for (int i = 0; i < pictures; ++i) s->memory.push_back(moving_picture(s->width, s->height, i));
        return s;
    }
    // The pool is released before the device it was created on. Implicit destruction would follow
    // the same order, since pool is declared after vulkan.
    ~Setup() {
        pool.reset();
        vulkan.reset();
    }
};

// Bytes counted per frame are width * height * 3 / 2, for example 1,382,400 at 1280x720 and
// 3,110,400 at 1920x1080.
void BM_Upload(benchmark::State& state) {
    auto s = Setup::make(state);
    if (!s) return;
    int i = 0;
    for (auto _ : state) {
        const auto& p = s->memory[i++ % pictures];
        auto frame = s->pool->upload(s->width, s->height, p.luma, p.chroma);
        if (!frame) state.SkipWithError(frame.error().to_string().c_str());
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s->width * s->height * 3 / 2));
}

// Picture 0 is uploaded once and downloaded repeatedly into the same luma and chroma buffers,
// which keep their size between iterations.
void BM_Download(benchmark::State& state) {
    auto s = Setup::make(state);
    if (!s) return;
    auto frame = s->pool->upload(s->width, s->height, s->memory[0].luma, s->memory[0].chroma);
    Bytes luma, chroma;
    for (auto _ : state) {
        if (!s->pool->download(*frame, s->width, s->height, luma, chroma)) state.SkipWithError("download failed");
        benchmark::DoNotOptimize(luma.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s->width * s->height * 3 / 2));
}

// One iteration: one picture through libx264 alone, then one through the encoder front.
void BM_EncodeFrontVsLibx264(benchmark::State& state) {
    auto s = Setup::make(state);
    if (!s) return;
    // The bitrate is 12000 kbps from 1080 rows up and 6000 below; both encoders get the same
    // value.
    const std::uint32_t kbps = s->height >= 1080 ? 12000 : 6000;
    auto front = ffmpeg::Encoder::open(codec::Codec::h264, *s->pool, s->width, s->height, 60, kbps);
    auto alone = ffmpeg::open_software_encoder(codec::Codec::h264, s->width, s->height, 60, kbps);
    if (!front || !alone) {
        state.SkipWithError("cannot open the encoders");
        return;
    }
    // GPU frames and CPU AVFrames are all prepared before the loop, so neither encoder's timing
    // includes loading its input.
    std::vector<ffmpeg::Frame> gpu;
    std::vector<AVFrame*> cpu;
    for (const auto& p : s->memory) {
        gpu.push_back(s->pool->upload(s->width, s->height, p.luma, p.chroma).take());
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_NV12;
        f->width = static_cast<int>(s->width);
        f->height = static_cast<int>(s->height);
        // With align 0, av_frame_get_buffer may pad rows beyond width. The planes are therefore
        // copied row by row at linesize rather than as one block.
        av_frame_get_buffer(f, 0);
        for (std::uint32_t y = 0; y < s->height; ++y) {
            std::copy_n(p.luma.data() + y * s->width, s->width, f->data[0] + y * f->linesize[0]);
        }
        for (std::uint32_t y = 0; y < s->height / 2; ++y) {
            std::copy_n(p.chroma.data() + y * s->width, s->width, f->data[1] + y * f->linesize[1]);
        }
        cpu.push_back(f);
    }
    AVPacket* packet = av_packet_alloc();
    std::size_t bytes = 0;
    auto sink = [&](std::span<const std::uint8_t> b, bool) { bytes += b.size(); };
    Bytes luma, chroma;
    double alone_s = 0, front_s = 0, download_s = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const int i = static_cast<int>(n % pictures);
        auto t0 = Clock::now();
        // The pts advances by 16667 per picture, one sixtieth of 1,000,000 rounded, matching the
        // 60 frames a second both encoders were opened with.
        cpu[i]->pts = n * 16667;
        // Resetting pict_type lets libx264 choose each frame's type itself, just as the front is
        // called with no forced key frame.
        cpu[i]->pict_type = AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(alone->context, cpu[i]);
        // Drains every packet that is ready. While the lookahead fills there may be none, and the
        // byte count keeps the output in use.
        while (avcodec_receive_packet(alone->context, packet) == 0) {
            bytes += static_cast<std::size_t>(packet->size);
            av_packet_unref(packet);
        }
        auto t1 = Clock::now();
        if (!front->encode(gpu[i], n * 16667, false, sink)) state.SkipWithError("encoding failed");
        auto t2 = Clock::now();
        (void)s->pool->download(gpu[i], s->width, s->height, luma, chroma);
        auto t3 = Clock::now();
        alone_s += std::chrono::duration<double>(t1 - t0).count();
        front_s += std::chrono::duration<double>(t2 - t1).count();
        download_s += std::chrono::duration<double>(t3 - t2).count();
        ++n;
    }
    benchmark::DoNotOptimize(bytes);
    if (n > 0) {
        state.counters["libx264_ms"] = alone_s * 1000 / double(n);
        state.counters["front_ms"] = front_s * 1000 / double(n);
        state.counters["download_ms"] = download_s * 1000 / double(n);
        // Above 1 the front is slower than libx264 alone on the same picture under the same load.
        state.counters["front_per_libx264"] = front_s / alone_s;
    }
    av_packet_free(&packet);
    for (auto* f : cpu) av_frame_free(&f);
    avcodec_free_context(&alone->context);
}

void sizes(benchmark::internal::Benchmark* b) { b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond); }

BENCHMARK(BM_Upload)->Apply(sizes);
BENCHMARK(BM_Download)->Apply(sizes);
// The encode benchmark runs longer because each iteration encodes two pictures, one per encoder.
BENCHMARK(BM_EncodeFrontVsLibx264)->Apply(sizes)->MinTime(3.0);

}  // namespace
