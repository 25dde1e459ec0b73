/*
 * Holds a reference to an FFmpeg Vulkan device and builds a FramePool on it on demand, sized to
 * each picture's even size. upload interleaves the two chroma planes into a reused buffer, hands
 * the luma plane and that buffer to FramePool::upload, and keeps the result as the current frame.
 */
#include "stream/ffmpeg/uploader.hpp"

#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
}

#include "stream/vk/device.hpp"

namespace ombrafell_stream::ffmpeg {

// The uploader takes its own reference, so the caller keeps theirs; release drops it.
Result<Uploader> Uploader::on_vulkan_device(AVBufferRef* device) {
    AVBufferRef* reference = av_buffer_ref(device);
    if (reference == nullptr) return Error("out of memory");
    return Uploader(reference);
}

Result<Uploader> Uploader::create(const vk::device::Vulkan& vulkan) { return on_vulkan_device(vulkan.hw_device()); }

Uploader::~Uploader() { release(); }

// Drops the current frame, then the pool, then the device reference.
void Uploader::release() {
    frame_ = Frame();
    pool_.reset();
    av_buffer_unref(&device_);
}

// Members start empty, so the assignment's release has nothing to free.
Uploader::Uploader(Uploader&& other) noexcept { *this = std::move(other); }

Uploader& Uploader::operator=(Uploader&& other) noexcept {
    if (this != &other) {
        release();
        device_ = std::exchange(other.device_, nullptr);
        pool_ = std::move(other.pool_);
        // The moved-from optional would still hold an emptied pool; resetting it makes the other
        // uploader build a new one on its next upload.
        other.pool_.reset();
        pool_width_ = std::exchange(other.pool_width_, 0);
        pool_height_ = std::exchange(other.pool_height_, 0);
        chroma_ = std::move(other.chroma_);
        frame_ = std::move(other.frame_);
    }
    return *this;
}

Status Uploader::upload(std::uint32_t width, std::uint32_t height, const Planes& planes) {
    // Odd sizes round down: 1921x1081 becomes 1920x1080, needing 1,036,800 interleaved chroma
    // bytes.
    const std::size_t w = width & ~1u;
    const std::size_t h = height & ~1u;
    // The buffer only grows, so a smaller picture reuses it.
    if (w * h / 2 > chroma_.size()) chroma_.resize(w * h / 2);

    // The luma plane goes to the GPU from where it is; only the chroma planes are interleaved.
    for (std::size_t row = 0; row < h / 2; ++row) {
        const std::uint8_t* blue = planes.blue.data + row * planes.blue.line_size;
        const std::uint8_t* red = planes.red.data + row * planes.red.line_size;
        std::uint8_t* out = chroma_.data() + row * w;
        // Each output row holds w/2 pairs, blue then red, w bytes in all.
        for (std::size_t column = 0; column < w / 2; ++column) {
            out[2 * column] = blue[column];
            out[2 * column + 1] = red[column];
        }
    }

    const auto even_width = static_cast<std::uint32_t>(w);
    const auto even_height = static_cast<std::uint32_t>(h);
    if (!pool_ || pool_width_ != even_width || pool_height_ != even_height) {
        // The current frame is dropped before the new pool is tried, so a failed pool leaves no
        // current frame.
        frame_ = Frame();
        auto pool = OMB_TRY(FramePool::on_vulkan_device(device_, even_width, even_height));
        pool_.emplace(std::move(pool));
        pool_width_ = even_width;
        pool_height_ = even_height;
    }
    // Luma is read with its own line size; chroma rows are exactly w bytes. On failure frame_
    // keeps the previous frame.
    auto frame = OMB_TRY(pool_->upload(even_width, even_height, planes.luma, Plane{chroma_.data(), w}));
    frame_ = std::move(frame);
    return {};
}

}  // namespace ombrafell_stream::ffmpeg
