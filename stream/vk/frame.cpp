/*
 * Wraps FFmpeg Vulkan frames for the engine. `FrameLock::create` checks that an AVFrame carries a
 * Vulkan image and a frames context, then takes the frame's lock through the compat layer. It
 * returns an owner that releases that lock when destroyed. `plane_view` builds a 2-D view of a
 * single plane of an image.
 */
#include "stream/vk/frame.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

#include "stream/ffmpeg/compat.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::vk::frame {

Result<FrameLock> FrameLock::create(const AVFrame* frame) {
    // Software frames and frames without a pool are rejected before any cast, because `data[0]`
    // and `hw_frames_ctx` are read as Vulkan structures next.
    if (frame == nullptr || frame->format != AV_PIX_FMT_VULKAN || frame->hw_frames_ctx == nullptr ||
        frame->data[0] == nullptr) {
        return Error("not a Vulkan frame");
    }
    auto* frames = reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data);
    auto* vk_frame = reinterpret_cast<AVVkFrame*>(frame->data[0]);
    // The lock is taken before the FrameLock is built, and building it cannot fail, so each
    // successful create pairs one lock with exactly one unlock in the destructor.
    ffmpeg::compat::lock_frame(frames, vk_frame);
    return FrameLock(frames, vk_frame);
}

FrameLock::~FrameLock() {
    // A moved-from lock has null `frames_` and must not unlock.
    if (frames_ != nullptr) ffmpeg::compat::unlock_frame(frames_, frame_);
}

std::pair<std::uint32_t, std::uint32_t> FrameLock::image_size() const {
    // Negative sizes become 0 before the unsigned cast; a width of -1 would otherwise turn into
    // 4294967295.
    return {static_cast<std::uint32_t>(frames_->width < 0 ? 0 : frames_->width),
            static_cast<std::uint32_t>(frames_->height < 0 ? 0 : frames_->height)};
}

Result<VkImageView> plane_view(DeviceRef device, VkImage image, VkImageAspectFlags aspect, VkFormat format,
                               VkImageUsageFlags usage) {
    // Chained on pNext, this narrows the view's usage to a subset of the image's usage.
    VkImageViewUsageCreateInfo limited{};
    limited.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    limited.usage = usage;
    VkImageViewCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    create.pNext = &limited;
    create.image = image;
    create.viewType = VK_IMAGE_VIEW_TYPE_2D;
    create.format = format;
    create.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                         VK_COMPONENT_SWIZZLE_IDENTITY};
    // Mip level 0 and array layer 0 only, one of each.
    create.subresourceRange = {aspect, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (auto r = device.fn->vkCreateImageView(device.device, &create, nullptr, &view); r != VK_SUCCESS) {
        return device::result_error(r);
    }
    return view;
}

}  // namespace ombrafell_stream::vk::frame
