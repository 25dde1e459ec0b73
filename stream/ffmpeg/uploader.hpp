// Copies 8-bit 4:2:0 pictures from memory into NV12 Vulkan frames: the path of pictures that
// were decoded on the processor.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stream/error.hpp"
#include "stream/ffmpeg/frame_pool.hpp"

struct AVBufferRef;

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::ffmpeg {

// The three planes of an 8-bit 4:2:0 picture: luma, blue-difference chroma, red-difference
// chroma, the chroma planes at half width and half height.
struct Planes {
    Plane luma, blue, red;
};

class Uploader {
public:
    // An uploader on the Vulkan object's device, with no pool and no frame yet.
    static Result<Uploader> create(const vk::device::Vulkan& vulkan);
    // The same on FFmpeg's Vulkan hardware device `device`.
    static Result<Uploader> on_vulkan_device(AVBufferRef* device);
    ~Uploader();
    Uploader(Uploader&& other) noexcept;
    Uploader& operator=(Uploader&& other) noexcept;
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Copies the picture, its size rounded down to even numbers, into a new GPU frame that
    // becomes the current frame. The frame pool is made at the first picture and again when
    // the rounded size changes. On failure the previous frame stays current, except when a new
    // pool was needed: then there is no current frame.
    Status upload(std::uint32_t width, std::uint32_t height, const Planes& planes);

    // The last uploaded picture; empty before the first upload.
    const Frame& frame() const { return frame_; }
    Frame& frame() { return frame_; }
    // The even size of the current pool, (0, 0) before the first.
    std::uint32_t pool_width() const { return pool_width_; }
    std::uint32_t pool_height() const { return pool_height_; }

private:
    explicit Uploader(AVBufferRef* device) : device_(device) {}
    void release();

    AVBufferRef* device_ = nullptr;
    std::optional<FramePool> pool_;
    std::uint32_t pool_width_ = 0;
    std::uint32_t pool_height_ = 0;
    std::vector<std::uint8_t> chroma_;  // the interleaved chroma plane
    Frame frame_;
};

}  // namespace ombrafell_stream::ffmpeg
