/*
 * Joins the video window and a Vulkan presenter into one WindowScreen for the render loop.
 * open_screen makes the presenter on the window's handle at the window's current size, then wraps
 * both. Pumping, input, size, waiting and the title go to the window. Resizing, drawing, the
 * overlay, the end button and the present mode go to the presenter, and each drawing call passes
 * the device along. The screen holds only references to the device and the window, so both must
 * outlive it; the presenter is the one thing it owns.
 */
#include "stream/guest/screen.hpp"

#include "stream/guest/play.hpp"

#include "stream/vk/present.hpp"
#include "stream/windows/stand_in/vulkan_surface.hpp"

namespace ombrafell_stream::guest {

// Both surface extensions, which the instance needs before the presenter can make the window's
// surface.
std::vector<std::string> window_instance_extensions() {
    return {windows::stand_in::surface_extension, windows::stand_in::window_surface_extension};
}

namespace {

class PresentingWindow final : public WindowScreen {
public:
    PresentingWindow(const vk::device::Vulkan& vulkan, windows::window::Window& window,
                     std::unique_ptr<vk::present::Presenter> presenter)
        : vulkan_(vulkan), window_(window), presenter_(std::move(presenter)) {}

    bool pump() override { return window_.pump(); }
    std::vector<input::WindowInput> take_input() override { return window_.take_input(); }
    std::pair<std::uint32_t, std::uint32_t> size() override { return window_.size(); }
    void wait(const windows::window::WakeEvent& wake, std::chrono::milliseconds limit) override {
        window_.wait(wake, limit);
    }
    void set_title(std::string_view title) override { window_.set_title(title); }

    Status resize(std::uint32_t width, std::uint32_t height) override {
        return presenter_->resize(vulkan_, width, height);
    }
    Result<bool> draw(const AVFrame* picture, std::uint32_t width, std::uint32_t height,
                      const geometry::Rect& content) override {
        return presenter_->draw(vulkan_, picture, width, height, content);
    }
    void set_overlay(std::optional<std::span<const std::string>> lines) override { presenter_->set_overlay(lines); }
    void set_end_button(std::optional<paint::Canvas> image) override {
        presenter_->set_end_button(std::move(image));
    }
    std::string_view present_mode() const override { return present_mode_name(presenter_->present_mode()); }

private:
    const vk::device::Vulkan& vulkan_;
    windows::window::Window& window_;
    std::unique_ptr<vk::present::Presenter> presenter_;
};

}  // namespace

Result<std::unique_ptr<WindowScreen>> open_screen(const vk::device::Vulkan& vulkan, windows::window::Window& window,
                                                  bool vsync) {
    // The presenter starts at the client size read here; later sizes reach it only through resize.
    const auto [width, height] = window.size();
    auto presenter = OMB_TRY(vk::present::Presenter::create(vulkan, window.handle(), width, height, vsync));
    return std::unique_ptr<WindowScreen>(std::make_unique<PresentingWindow>(vulkan, window, std::move(presenter)));
}

}  // namespace ombrafell_stream::guest
