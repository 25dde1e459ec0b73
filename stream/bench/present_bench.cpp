// Presenting decoded pictures in the guest's window on a private X server, per frame at 720p
// and 1080p (window and picture of the same size, tearing allowed, both overlay layers shown):
// the presenter's draw until the GPU and the present are done with it, against the upload of
// that same picture into a Vulkan frame as the baseline, measured in the same iteration so
// both see the same load. The ratio present_per_upload is the present's cost in uploads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/end_button/end_button.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/xvfb.hpp"
#include "stream/vk/device.hpp"
#include "stream/vk/present.hpp"
#include "stream/windows/stand_in/vulkan_surface.hpp"
#include "stream/windows/window.hpp"

namespace {

using namespace ombrafell_stream;
using Clock = std::chrono::steady_clock;

constexpr int pictures = 8;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Present(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    auto xvfb = ombrafell_test::Xvfb::start(1920, 1080);
    if (!xvfb) return state.SkipWithError("Xvfb is not installed");
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    auto window = windows::window::Window::open("Ombrafell present benchmark", width, height);
    if (!window) return state.SkipWithError(window.error().to_string().c_str());
    auto vulkan = vk::device::Vulkan::create(
        0, {windows::stand_in::surface_extension, windows::stand_in::window_surface_extension}, {"VK_KHR_swapchain"});
    if (!vulkan) return state.SkipWithError(vulkan.error().to_string().c_str());
    const auto& gpu = **vulkan;
    auto pool = ffmpeg::FramePool::create(gpu, width, height);
    if (!pool) return state.SkipWithError(pool.error().to_string().c_str());
    std::vector<ombrafell_test::Picture> sources;
    for (int i = 0; i < pictures; ++i) sources.push_back(ombrafell_test::moving_picture(width, height, i));

    {
        auto presenter = vk::present::Presenter::create(gpu, window->handle(), width, height, false);
        if (!presenter) return state.SkipWithError(presenter.error().to_string().c_str());
        const std::vector<std::string> lines{"60 fps  h264 1920x1080", "total 31.2 ms", "lost 0"};
        (*presenter)->set_overlay(std::span<const std::string>(lines));
        (*presenter)->set_end_button(end_button::EndButton().image(true));

        double upload_s = 0, present_s = 0, draw_s = 0;
        std::int64_t n = 0;
        for (auto _ : state) {
            const auto& source = sources[static_cast<std::size_t>(n % pictures)];
            const auto t0 = Clock::now();
            auto frame = pool->upload(width, height, source.luma, source.chroma);
            const auto t1 = Clock::now();
            if (!frame) return state.SkipWithError(frame.error().to_string().c_str());
            auto drawn = (*presenter)->draw(gpu, frame->get(), width, height, {0, 0, width, height});
            if (drawn && !*drawn) {
                const auto [w, h] = window->size();
                if (!(*presenter)->resize(gpu, w, h)) return state.SkipWithError("resizing failed");
            }
            const auto drawn_at = Clock::now();
            {
                auto queue = gpu.lock_queue();
                gpu.functions().vkQueueWaitIdle(gpu.queue());
            }
            const auto t2 = Clock::now();
            draw_s += seconds(drawn_at - t1);
            if (!drawn) return state.SkipWithError(drawn.error().to_string().c_str());
            upload_s += seconds(t1 - t0);
            present_s += seconds(t2 - t1);
            ++n;
        }
        if (n > 0) {
            state.counters["upload_ms"] = upload_s * 1000 / double(n);
            state.counters["present_ms"] = present_s * 1000 / double(n);
            state.counters["draw_call_ms"] = draw_s * 1000 / double(n);
            state.counters["present_per_upload"] = present_s / upload_s;
        }
    }
}

BENCHMARK(BM_Present)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
