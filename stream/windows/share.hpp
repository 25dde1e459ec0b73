// The shared surface as Vulkan sees it: the shared texture's memory imported into an image
// of the engine's Vulkan device, and the shared fence as a timeline semaphore.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stream/error.hpp"
#include "stream/vk/convert.hpp"
#include "stream/vk/functions.hpp"
#include "stream/windows/d3d.hpp"

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::windows::share {

// The device extensions that the Vulkan device needs for the import.
std::vector<std::string> device_extensions();

class Imported {
public:
    static Result<std::unique_ptr<Imported>> create(const vk::device::Vulkan& vulkan, const d3d::SharedSurface& surface);
    // The caller makes sure no GPU work still uses the image or the semaphore.
    ~Imported();
    Imported(const Imported&) = delete;
    Imported& operator=(const Imported&) = delete;

    VkImage image() const { return image_; }
    VkSemaphore semaphore() const { return semaphore_ ? semaphore_->get() : VK_NULL_HANDLE; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t memory_type() const { return memory_type_; }
    // What the converter reads: the image, its size and the semaphore.
    vk::convert::Source source() const { return {image_, semaphore(), width_, height_}; }

private:
    explicit Imported(const vk::device::Vulkan& vulkan);

    vk::DeviceFunctions fn_;
    VkDevice device_ = VK_NULL_HANDLE;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    std::shared_ptr<const stand_in::TimelineSemaphore> semaphore_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t memory_type_ = 0;
};

// The memory type for an import: the lowest device-local one of `usable`, else the lowest of
// any kind; none when `usable` names no type of the device.
std::optional<std::uint32_t> import_memory_type(const vk::device::Vulkan& vulkan, std::uint32_t usable);

}  // namespace ombrafell_stream::windows::share
