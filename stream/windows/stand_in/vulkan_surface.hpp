// Stands in for the Vulkan surface of a Win32 window: a Vulkan surface on the xcb window of
// the video window's stand-in.
#pragma once

#include <cstdint>

#include "stream/error.hpp"
#include "stream/vk/functions.hpp"

struct xcb_connection_t;

namespace ombrafell_stream::windows::stand_in {

// The instance extensions a Vulkan instance needs for window surfaces here.
inline constexpr const char* surface_extension = "VK_KHR_surface";
inline constexpr const char* window_surface_extension = "VK_KHR_xcb_surface";

// A surface on `window` of `connection`, made on `instance` (which has both extensions above).
// The caller destroys it with vkDestroySurfaceKHR.
Result<VkSurfaceKHR> create_window_surface(PFN_vkGetInstanceProcAddr get_proc_addr, VkInstance instance,
                                           xcb_connection_t* connection, std::uint32_t window);

}  // namespace ombrafell_stream::windows::stand_in
