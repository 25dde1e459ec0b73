// Every difference between the FFmpeg versions the engine builds with lives here.
//
// FFmpeg 5.1 (libavutil 57, libavcodec 59): the Vulkan device context names its queue families
// in separate fields (graphics, transfer, compute, encode, decode), has no queue lock callbacks,
// and makes an NV12 frame of two images (R8 luma, R8G8 chroma), each with its own timeline
// semaphore. It has no Vulkan video encoders, so the encoder front falls back to the software
// encoders. Later versions list the families in one table with per-queue lock callbacks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
#include <libavutil/version.h>
}

// The queue-family table and queue lock callbacks of the Vulkan device context.
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(59, 34, 100)
#define OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE 1
#else
#define OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE 0
#endif

namespace ombrafell_stream::ffmpeg::compat {

// One entry of FFmpeg's queue-family table: a family index and how many queues of it
// FFmpeg enabled.
struct QueueFamily {
    int index = -1;
    int count = 0;
};

// The most entries that the device context's table can hold.
inline constexpr int max_queue_families = 64;

// FFmpeg's queue families in table order, at most 64 entries.
inline std::vector<QueueFamily> queue_families(const AVVulkanDeviceContext& context) {
    std::vector<QueueFamily> table;
#if OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE
    int n = context.nb_qf < 0 ? 0 : context.nb_qf;
    if (n > max_queue_families) n = max_queue_families;
    for (int i = 0; i < n; ++i) table.push_back({context.qf[i].idx, context.qf[i].num});
#else
    const QueueFamily fields[] = {
        {context.queue_family_index, context.nb_graphics_queues},
        {context.queue_family_comp_index, context.nb_comp_queues},
        {context.queue_family_tx_index, context.nb_tx_queues},
        {context.queue_family_encode_index, context.nb_encode_queues},
        {context.queue_family_decode_index, context.nb_decode_queues},
    };
    for (const auto& f : fields) {
        if (f.index >= 0) table.push_back(f);
    }
#endif
    return table;
}

// Whether FFmpeg offers queue lock callbacks that the engine must take around its own
// submissions to a queue FFmpeg also uses.
inline bool has_queue_lock(const AVVulkanDeviceContext& context) {
#if OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE
    return context.lock_queue != nullptr;
#else
    (void)context;
    return false;
#endif
}

inline void lock_queue(AVHWDeviceContext* device, std::uint32_t family, std::uint32_t index) {
#if OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE
    auto* context = static_cast<AVVulkanDeviceContext*>(device->hwctx);
    if (context->lock_queue != nullptr) context->lock_queue(device, family, index);
#else
    (void)device, (void)family, (void)index;
#endif
}

inline void unlock_queue(AVHWDeviceContext* device, std::uint32_t family, std::uint32_t index) {
#if OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE
    auto* context = static_cast<AVVulkanDeviceContext*>(device->hwctx);
    if (context->unlock_queue != nullptr) context->unlock_queue(device, family, index);
#else
    (void)device, (void)family, (void)index;
#endif
}

// The frame lock callbacks of the Vulkan frames context, and the queue family an AVVkFrame
// records, came with the queue table.
inline void lock_frame(AVHWFramesContext* frames, AVVkFrame* frame) {
#if OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE
    auto* context = static_cast<AVVulkanFramesContext*>(frames->hwctx);
    if (context->lock_frame != nullptr) context->lock_frame(frames, frame);
#else
    (void)frames, (void)frame;
#endif
}

inline void unlock_frame(AVHWFramesContext* frames, AVVkFrame* frame) {
#if OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE
    auto* context = static_cast<AVVulkanFramesContext*>(frames->hwctx);
    if (context->unlock_frame != nullptr) context->unlock_frame(frames, frame);
#else
    (void)frames, (void)frame;
#endif
}

// Records the queue family that now owns image `index` of the frame, where FFmpeg keeps one.
inline void set_frame_queue_family(AVVkFrame& frame, int index, std::uint32_t family) {
#if OMBRAFELL_FFMPEG_VULKAN_QUEUE_TABLE
    frame.queue_family[index] = family;
#else
    (void)frame, (void)index, (void)family;
#endif
}

// How many Vulkan images hold the planes of a frame: two for NV12 on FFmpeg 5.1 (one per
// plane), one where FFmpeg uses a multi-planar image. Read from the frame itself.
inline int frame_image_count(const AVVkFrame& frame) {
    int n = 0;
    while (n < AV_NUM_DATA_POINTERS && frame.img[n] != VK_NULL_HANDLE) ++n;
    return n;
}

// Where plane `plane` of a two-plane frame lives: its own image (colour aspect) when each
// plane has one, else a plane aspect of the one multi-planar image.
struct PlaneImage {
    int index = 0;  // into img, sem, layout and access
    VkImageAspectFlagBits aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};
inline PlaneImage plane_image(const AVVkFrame& frame, int plane) {
    if (frame_image_count(frame) > plane) return {plane, VK_IMAGE_ASPECT_COLOR_BIT};
    return {0, plane == 0 ? VK_IMAGE_ASPECT_PLANE_0_BIT : VK_IMAGE_ASPECT_PLANE_1_BIT};
}

// The images that hold the two planes of a frame (one or two), by index, in order.
inline std::vector<int> plane_images(const AVVkFrame& frame) {
    const int luma = plane_image(frame, 0).index, chroma = plane_image(frame, 1).index;
    if (luma == chroma) return {luma};
    return {std::min(luma, chroma), std::max(luma, chroma)};
}

}  // namespace ombrafell_stream::ffmpeg::compat
