// The render loop's screen in a real session: the video window and the presenter that
// draws into its swap chain.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stream/error.hpp"
#include "stream/guest/render.hpp"
#include "stream/vk/device.hpp"
#include "stream/windows/window.hpp"

namespace ombrafell_stream::guest {

// The instance extensions the Vulkan device needs to show pictures in the video window.
std::vector<std::string> window_instance_extensions();

class WindowScreen : public Screen {
public:
    // The swap chain's present mode as Vulkan names it, without prefix and suffix.
    virtual std::string_view present_mode() const = 0;
};

// A presenter on `window`'s client area, with vsync unless tearing is allowed. The window and
// the device outlive the screen.
Result<std::unique_ptr<WindowScreen>> open_screen(const vk::device::Vulkan& vulkan, windows::window::Window& window,
                                                  bool vsync);

}  // namespace ombrafell_stream::guest
