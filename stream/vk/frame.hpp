// Access to FFmpeg Vulkan frames: the frame's lock, held while the engine records work on it,
// and views of single planes.
#pragma once

#include <cstdint>
#include <utility>

#include "stream/error.hpp"
#include "stream/vk/functions.hpp"

struct AVFrame;
struct AVHWFramesContext;
typedef struct AVVkFrame AVVkFrame;

namespace ombrafell_stream::vk::frame {

// Holds an FFmpeg Vulkan frame locked against FFmpeg's own use of it.
class FrameLock {
public:
    // "not a Vulkan frame" unless `frame` is a Vulkan frame with a frames context.
    static Result<FrameLock> create(const AVFrame* frame);
    ~FrameLock();
    FrameLock(FrameLock&& other) noexcept
        : frames_(std::exchange(other.frames_, nullptr)), frame_(std::exchange(other.frame_, nullptr)) {}
    FrameLock& operator=(FrameLock&&) = delete;
    FrameLock(const FrameLock&) = delete;
    FrameLock& operator=(const FrameLock&) = delete;

    // The size the pool's images were made at (0 for a negative one), which can exceed the
    // frame's visible size.
    std::pair<std::uint32_t, std::uint32_t> image_size() const;
    AVVkFrame* frame() const { return frame_; }
    AVHWFramesContext* frames() const { return frames_; }

private:
    FrameLock(AVHWFramesContext* frames, AVVkFrame* frame) : frames_(frames), frame_(frame) {}
    AVHWFramesContext* frames_;
    AVVkFrame* frame_;
};

// A 2-D view of one plane (`aspect`) of `image` as `format`, its usage limited to `usage`.
Result<VkImageView> plane_view(DeviceRef device, VkImage image, VkImageAspectFlags aspect, VkFormat format,
                               VkImageUsageFlags usage);

}  // namespace ombrafell_stream::vk::frame
