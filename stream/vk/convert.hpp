// The conversion of the shared desktop image into NV12 frames of FFmpeg's pool on the GPU:
// scaled to the stream size, BT.709 limited range, 4:2:0 chroma.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "stream/error.hpp"
#include "stream/vk/device.hpp"

struct AVFrame;

namespace ombrafell_stream::vk::convert {

// The workgroups of one conversion: one invocation per 2x2 block, 8 x 8 per group.
struct Workgroups {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
Workgroups workgroups(std::uint32_t width, std::uint32_t height);

// The image a converter reads (B8G8R8A8, in general layout, owned by the other API between
// conversions), its size, and the timeline semaphore that orders each conversion after the
// other API's writes.
struct Source {
    VkImage image = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Converter {
public:
    // A converter that reads `source` after its semaphore reaches each conversion's value, and
    // writes frames of `width` x `height`.
    static Result<std::unique_ptr<Converter>> create(const device::Vulkan& vulkan, const Source& source,
                                                     std::uint32_t width, std::uint32_t height);
    // Waits for the last conversion first.
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Records and submits the conversion of the source into `frame` once the source semaphore
    // reaches `value`; signals `value` + 1 and the frame's own semaphores when done. Does not
    // wait for the GPU.
    Status convert(const device::Vulkan& vulkan, AVFrame* frame, std::uint64_t value);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // How many pool images have views and a descriptor set.
    std::size_t cached_images() const { return views_.size(); }

private:
    struct Views {
        VkImageView luma = VK_NULL_HANDLE;
        VkImageView chroma = VK_NULL_HANDLE;
        VkDescriptorSet set = VK_NULL_HANDLE;
    };

    explicit Converter(const device::Vulkan& vulkan);
    Result<Views> views_for(AVFrame* frame);

    DeviceFunctions fn_;
    VkDevice device_ = VK_NULL_HANDLE;
    std::unordered_map<VkImage, Views> views_;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkImageView source_view_ = VK_NULL_HANDLE;
    VkImage source_ = VK_NULL_HANDLE;
    VkSemaphore source_semaphore_ = VK_NULL_HANDLE;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::optional<device::Commands> commands_;
    bool first_ = true;
};

}  // namespace ombrafell_stream::vk::convert
