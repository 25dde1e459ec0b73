#include "stream/windows/stand_in/vulkan_surface.hpp"

#include <xcb/xcb.h>

#include <vulkan/vulkan_xcb.h>

#include "stream/vk/device.hpp"

namespace ombrafell_stream::windows::stand_in {

Result<VkSurfaceKHR> create_window_surface(PFN_vkGetInstanceProcAddr get_proc_addr, VkInstance instance,
                                           xcb_connection_t* connection, std::uint32_t window) {
    auto create = reinterpret_cast<PFN_vkCreateXcbSurfaceKHR>(get_proc_addr(instance, "vkCreateXcbSurfaceKHR"));
    if (create == nullptr) return Error(std::string("the Vulkan instance lacks ") + window_surface_extension);
    VkXcbSurfaceCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
    info.connection = connection;
    info.window = window;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (auto r = create(instance, &info, nullptr, &surface); r != VK_SUCCESS) return vk::device::result_error(r);
    return surface;
}

}  // namespace ombrafell_stream::windows::stand_in
