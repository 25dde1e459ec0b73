// NV12 GPU frames of an FFmpeg hardware frame pool on the shared Vulkan device, and the
// copies between them and packed NV12 pictures in memory.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "stream/error.hpp"
#include "stream/vk/functions.hpp"

struct AVBufferRef;
struct AVFrame;

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::ffmpeg {

// One plane of a picture in memory: where its first row starts and how many bytes apart
// its rows are.
struct Plane {
    const std::uint8_t* data = nullptr;
    std::size_t line_size = 0;
};

// One owned FFmpeg frame, on the GPU or in memory; a GPU frame returns to its pool when freed.
class Frame {
public:
    Frame() = default;
    explicit Frame(AVFrame* frame) : frame_(frame) {}
    ~Frame();
    Frame(Frame&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
    Frame& operator=(Frame&& other) noexcept;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    AVFrame* get() const { return frame_; }
    AVFrame* operator->() const { return frame_; }
    explicit operator bool() const { return frame_ != nullptr; }

private:
    AVFrame* frame_ = nullptr;
};

// A reference to a frames context of NV12 Vulkan frames at the stream size. Frames are
// allocated on demand and recycled when freed; frames still alive keep the context alive.
class FramePool {
public:
    // A pool on FFmpeg's Vulkan hardware device `device`.
    static Result<FramePool> on_vulkan_device(AVBufferRef* device, std::uint32_t width, std::uint32_t height);
    static Result<FramePool> create(const vk::device::Vulkan& vulkan, std::uint32_t width, std::uint32_t height);
    ~FramePool();
    FramePool(FramePool&& other) noexcept
        : frames_(std::exchange(other.frames_, nullptr)), device_(other.device_), wait_semaphores_(other.wait_semaphores_) {}
    FramePool& operator=(FramePool&& other) noexcept;
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // The frames context (`AVHWFramesContext` in its data); take a new reference to keep it.
    AVBufferRef* frames() const { return frames_; }

    // A fresh GPU frame of the pool.
    Result<Frame> get() const;
    // A new GPU frame holding the packed NV12 picture (luma width x height bytes, interleaved
    // chroma width x height / 2 bytes, rows of exactly `width` bytes).
    Result<Frame> upload(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> luma,
                         std::span<const std::uint8_t> chroma) const;
    // The same from an NV12 picture whose planes have rows of their own length: `width` bytes
    // of each row are read.
    Result<Frame> upload(std::uint32_t width, std::uint32_t height, Plane luma, Plane chroma) const;
    // Copies a GPU frame into packed NV12 buffers, resized to fit (kept between calls, so no
    // allocation after the first picture).
    Status download(const Frame& frame, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& luma,
                    std::vector<std::uint8_t>& chroma) const;

private:
    explicit FramePool(AVBufferRef* frames) : frames_(frames) {}
    // Blocks until the GPU is done with what was last submitted on the frame's images.
    Status wait_idle(const Frame& frame) const;

    AVBufferRef* frames_ = nullptr;
    VkDevice device_ = VK_NULL_HANDLE;
    PFN_vkWaitSemaphores wait_semaphores_ = nullptr;
};

}  // namespace ombrafell_stream::ffmpeg
