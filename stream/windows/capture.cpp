/*
 * Captures one screen of a graphics card through desktop duplication, preferring a duplication
 * that delivers 8-bit BGRA and otherwise using the older kind. `next` releases the previous frame
 * and then acquires a new one. A lost or wrongly formatted duplication is dropped and remade on
 * the following call, with pauses so that repeated failures do not spin. A run of failures is
 * warned about once and logged as recovered when a frame or timeout arrives.
 */
#include "stream/windows/capture.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "stream/log.hpp"

namespace ombrafell_stream::windows::capture {
namespace {

namespace si = stand_in;

// The longest pause between two attempts while the screen cannot be duplicated.
constexpr std::uint32_t retry_pause_ms = 10;

}  // namespace

Result<std::unique_ptr<si::OutputDuplication>> duplicate_8bit(si::D3D11Device& device, si::Output& output) {
    (void)si::set_per_monitor_dpi_awareness();  // a failure changes nothing here
    // Any failure returns the error, and `create` then falls back to the older duplication.
    if (auto r = output.query_output5(); si::failed(r)) return d3d::com_error(r);
    static constexpr std::array<si::DxgiFormat, 1> formats{si::DXGI_FORMAT_B8G8R8A8_UNORM};
    std::unique_ptr<si::OutputDuplication> duplication;
    if (auto r = output.duplicate_output1(device, 0, formats, duplication); si::failed(r)) return d3d::com_error(r);
    if (!duplication) return d3d::com_error(si::E_POINTER);
    return duplication;
}

Result<std::unique_ptr<Capture>> Capture::create(const d3d::CaptureDevice& device, std::uint32_t index) {
    std::shared_ptr<si::Output> output;
    if (auto r = device.adapter->enum_outputs(index, output); si::failed(r) || !output) {
        return d3d::com_error(si::failed(r) ? r : si::E_POINTER)
            .context("screen " + std::to_string(index) + " is not connected to this graphics card");
    }

    std::unique_ptr<Capture> capture(new Capture());
    // `eight_bit_` records which kind worked so that `duplicate_again` remakes the same kind.
    if (auto eight_bit = duplicate_8bit(*device.device, *output)) {
        capture->duplication_ = eight_bit.take();
        capture->eight_bit_ = true;
    } else {
        std::unique_ptr<si::OutputDuplication> older;
        auto r = output->duplicate_output(*device.device, older);
        if (si::failed(r) || !older) {
            return d3d::com_error(si::failed(r) ? r : si::E_POINTER)
                .context("starting Desktop Duplication (is this the graphics card the screen is plugged into?)");
        }
        capture->duplication_ = std::move(older);
    }
    const auto mode = capture->duplication_->get_desc();
    capture->width_ = mode.width;
    capture->height_ = mode.height;
    capture->device_ = device;
    capture->output_ = std::move(output);
    // Marks the duplication as new, so a loss before its first frame is paced by `back_off`.
    capture->fresh_ = true;
    return capture;
}

Capture::~Capture() { release(); }

void Capture::release() {
    // A held frame must be released before the next acquire; the texture is dropped with it.
    if (holding_ && duplication_) (void)duplication_->release_frame();  // a failure changes nothing
    holding_ = false;
    texture_.reset();
}

bool Capture::duplicate_again() {
    if (eight_bit_) {
        auto made = duplicate_8bit(*device_.device, *output_);
        if (made) duplication_ = made.take();
    } else {
        std::unique_ptr<si::OutputDuplication> older;
        if (!si::failed(output_->duplicate_output(*device_.device, older))) duplication_ = std::move(older);
    }
    // Only reached with no duplication, so a failed attempt leaves it empty and returns false.
    fresh_ = duplication_ != nullptr;
    return duplication_ != nullptr;
}

void Capture::back_off(std::uint32_t timeout_ms) {
    // For example, a 16 ms timeout waits 10 ms, while a 0 ms timeout does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, retry_pause_ms)));
}

void Capture::failing(const char* what) {
    // Warns only once per streak of failures; a timeout or a delivered frame clears the streak.
    if (std::exchange(streak_reported_, true)) return;
    logging::warn(log_target, "the screen's duplication failed; making it again", {logging::field("reason", what)});
}

// Returns null when there is nothing new: a timeout, a pointer-only update or a recoverable loss.
// The pointer stays valid until the next call or `release`.
Result<const si::DesktopTexture*> Capture::next(std::uint32_t timeout_ms) {
    release();

    if (!duplication_ && !duplicate_again()) {
        failing("the screen cannot be duplicated now");
        back_off(timeout_ms);
        return nullptr;
    }

    // A duplication lost again before it gave anything is waited out like one that cannot
    // be made, so a screen that keeps failing costs one attempt per pause, not a busy loop.
    const bool fresh = std::exchange(fresh_, false);
    si::FrameInfo info;
    std::shared_ptr<const si::DesktopTexture> resource;
    const auto r = duplication_->acquire_next_frame(timeout_ms, info, resource);
    if (r == si::DXGI_ERROR_ACCESS_LOST) {
        // Dropped here, so the next call remakes it through `duplicate_again`.
        duplication_.reset();
        failing("the duplication was lost");
        if (fresh) back_off(timeout_ms);
        return nullptr;
    }
    // A timeout shows the duplication works, so any failure streak ends here.
    if (r == si::DXGI_ERROR_WAIT_TIMEOUT) {
        if (std::exchange(streak_reported_, false)) logging::info(log_target, "capturing the screen again");
        return nullptr;
    }
    if (si::failed(r)) return d3d::com_error(r).context("capturing the screen");
    holding_ = true;
    if (std::exchange(streak_reported_, false)) logging::info(log_target, "capturing the screen again");

    if (info.last_present_time == 0) {
        release();  // only the pointer moved
        return nullptr;
    }
    if (!resource) return Error("no desktop image returned");
    if (resource->format == si::DXGI_FORMAT_B8G8R8A8_UNORM) {
        texture_ = std::move(resource);
        return texture_.get();
    }
    // An 8-bit duplication that still delivers another format is remade; the older kind cannot be
    // asked for one, so it fails outright.
    if (eight_bit_) {
        release();
        duplication_.reset();
        failing("the desktop image is not in 8-bit colour");
        if (fresh) back_off(timeout_ms);
        return nullptr;
    }
    return Error("the desktop image is in format " + std::to_string(resource->format) +
                 " (HDR?); this test needs 8-bit colour");
}

}  // namespace ombrafell_stream::windows::capture
