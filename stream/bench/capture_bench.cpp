// Capture of an X desktop, the copy into the shared surface and the NV12 conversion, against
// libx264 encoding a picture of the same size in the same run. Each iteration encodes one
// picture with libx264 alone, then changes one pixel of the screen (not counted) and takes
// the changed desktop through capture, copy and conversion, waiting for the GPU after each
// step so that every figure includes its GPU work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext_vulkan.h>
}

#include "stream/ffmpeg/compat.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/tests/support/xvfb.hpp"
#include "stream/vk/convert.hpp"
#include "stream/vk/device.hpp"
#include "stream/windows/capture.hpp"
#include "stream/windows/d3d.hpp"
#include "stream/windows/share.hpp"
#include "stream/tests/support/x_painter.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;
namespace si = ombrafell_stream::windows::stand_in;
using Clock = std::chrono::steady_clock;

// Converts to fractional milliseconds so sub-millisecond steps still add up.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A busy desktop picture: soft waves with some noise, as 0x00RRGGBB.
std::vector<std::uint32_t> desktop_picture(int width, int height) {
    // The product is formed in size_t, not int.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each channel is a sine stripe plus a 0 to 15 pattern from x and y. Different angles
            // and phases (0.3/0, 0.6/1, 0.9/2) keep R, G and B distinct.
            const auto wave = [&](double f, double p) {
                return static_cast<std::uint32_t>(128 + 100 * std::sin((x * f + y * (1 - f)) / 41.0 + p) +
                                                  ((x * 7 + y * 13) & 15)) &
                       0xFF;
            };
            pixels[static_cast<std::size_t>(y) * width + x] = (wave(0.3, 0) << 16) | (wave(0.6, 1) << 8) | wave(0.9, 2);
        }
    }
    return pixels;
}

// The same kind of picture for libx264, in NV12.
AVFrame* encoder_picture(int width, int height, int t) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Full-resolution luma. t shifts the pattern so the eight pictures differ and the
            // encoder sees motion.
            f->data[0][y * f->linesize[0] + x] =
                static_cast<std::uint8_t>(128 + 90 * std::sin((x + 2.0 * y + 9.0 * t) / 37.0) + ((x * 7 + y * 13 + t) & 15));
        }
    }
    // NV12 chroma is one half-height plane of interleaved U and V bytes, so each row spans width
    // bytes.
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width; ++x) f->data[1][y * f->linesize[1] + x] = static_cast<std::uint8_t>(128 + ((x / 2 + y + t) % 64));
    }
    return f;
}

// Blocks with no timeout until every timeline semaphore reaches its value. Any result other than
// VK_SUCCESS gives false.
bool wait_semaphores(const vk::device::Vulkan& vulkan, const VkSemaphore* semaphores, const std::uint64_t* values,
                     std::uint32_t count) {
    VkSemaphoreWaitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wait.semaphoreCount = count;
    wait.pSemaphores = semaphores;
    wait.pValues = values;
    return vulkan.functions().vkWaitSemaphores(vulkan.device(), &wait, UINT64_MAX) == VK_SUCCESS;
}

void BM_CaptureCopyConvertVsLibx264(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    std::unique_ptr<ombrafell_test::Xvfb> xvfb;
    // Xvfb::start can throw or return null; either way the benchmark is skipped instead of
    // failing.
    try {
        xvfb = ombrafell_test::Xvfb::start(width, height);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (!xvfb) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    ombrafell_test::XPainter painter(xvfb->display());
    const auto picture = desktop_picture(width, height);
    // Paints the whole desktop once, so the capture reads a full, busy screen.
    painter.put(picture, 0, 0, width, height);

    auto vulkan = vk::device::Vulkan::create(0, {}, share::device_extensions());
    if (!vulkan) {
        state.SkipWithError(vulkan.error().to_string().c_str());
        return;
    }
    const auto& gpu = **vulkan;
    d3d::CaptureDevice device;
    (void)si::d3d11_create_device(device.device, device.context);
    device.adapter = si::x11_adapter(xvfb->display());
    auto capture = capture::Capture::create(device, 0);
    if (!capture) {
        state.SkipWithError(capture.error().to_string().c_str());
        return;
    }
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    auto surface = d3d::SharedSurface::create(device, gpu, w, h).take();
    auto imported = share::Imported::create(gpu, *surface).take();
    auto converter = vk::convert::Converter::create(gpu, imported->source(), w, h).take();
    auto pool = ffmpeg::FramePool::create(gpu, w, h).take();
    // A higher bitrate is used from 1080 lines up.
    const std::uint32_t kbps = height >= 1080 ? 12000 : 6000;
    auto x264 = ffmpeg::open_software_encoder(codec::Codec::h264, w, h, 60, kbps);
    if (!x264) {
        state.SkipWithError(x264.error().to_string().c_str());
        return;
    }
    std::vector<AVFrame*> pictures;
    for (int t = 0; t < 8; ++t) pictures.push_back(encoder_picture(width, height, t));
    AVPacket* packet = av_packet_alloc();
    // The first capture gives the desktop as it is; the loop takes changes from there.
    (void)(*capture)->next(100);
    (*capture)->release();

    double x264_ms = 0, capture_ms = 0, copy_ms = 0, convert_ms = 0;
    std::int64_t n = 0;
    // The first rounds build the shader and the encoder's state; they are not counted.
    constexpr std::int64_t warm_up = 3;
    for (auto _ : state) {
        // Sums restart after three rounds, matching the n - warm_up divisor below.
        if (n == warm_up) x264_ms = capture_ms = copy_ms = convert_ms = 0;
        auto t0 = Clock::now();
        // Cycles through the eight pictures with increasing pts.
        AVFrame* p = pictures[static_cast<std::size_t>(n % 8)];
        p->pts = n;
        avcodec_send_frame(x264->context, p);
        while (avcodec_receive_packet(x264->context, packet) == 0) av_packet_unref(packet);
        auto t1 = Clock::now();
        // One pixel changes: the capture still reads the whole screen.
        painter.fill(static_cast<int>(n % 64), 0, 1, 1, static_cast<std::uint32_t>(n * 2654435761u) & 0xFFFFFF);

        auto t2 = Clock::now();
        auto texture = (*capture)->next(1000);
        // A null texture is treated as no new image, like an error.
        if (!texture || *texture == nullptr) {
            state.SkipWithError("no new desktop image");
            break;
        }
        auto t3 = Clock::now();
        // The capture is released as soon as the copy is recorded. The timeline value returned is
        // then awaited, so copy time includes the GPU work.
        auto value = surface->copy_in(*texture);
        (*capture)->release();
        const VkSemaphore fence = imported->semaphore();
        if (!value || !wait_semaphores(gpu, &fence, &*value, 1)) {
            state.SkipWithError("copying failed");
            break;
        }
        auto t4 = Clock::now();
        auto frame = pool.get().take();
        if (!converter->convert(gpu, frame.get(), *value)) {
            state.SkipWithError("converting failed");
            break;
        }
        const auto* vk_frame = reinterpret_cast<const AVVkFrame*>(frame->data[0]);
        // One wait covers each image of the frame, with the count taken from compat.
        const auto images = static_cast<std::uint32_t>(ffmpeg::compat::frame_image_count(*vk_frame));
        if (!wait_semaphores(gpu, vk_frame->sem, vk_frame->sem_value, images)) {
            state.SkipWithError("waiting for the conversion failed");
            break;
        }
        auto t5 = Clock::now();
        x264_ms += ms(t1 - t0);
        capture_ms += ms(t3 - t2);
        copy_ms += ms(t4 - t3);
        convert_ms += ms(t5 - t4);
        ++n;
    }
    // Averages cover only counted rounds. three_per_libx264 compares the three stages with
    // encoding, e.g. 2 ms against 8 ms gives 0.25.
    if (n > warm_up) {
        const double d = double(n - warm_up);
        state.counters["libx264_ms"] = x264_ms / d;
        state.counters["capture_ms"] = capture_ms / d;
        state.counters["copy_in_ms"] = copy_ms / d;
        state.counters["convert_ms"] = convert_ms / d;
        state.counters["three_per_libx264"] = (capture_ms + copy_ms + convert_ms) / x264_ms;
    }
    av_packet_free(&packet);
    for (auto* f : pictures) av_frame_free(&f);
    avcodec_free_context(&x264->context);
    // Released in reverse order of creation, each before the object it was created from.
    converter.reset();
    imported.reset();
    surface.reset();
}

// Real time is used because the GPU waits and Xvfb work do not show up as this thread's CPU time.
BENCHMARK(BM_CaptureCopyConvertVsLibx264)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

}  // namespace
