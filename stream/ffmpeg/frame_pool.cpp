/*
 * Keeps a reference to an FFmpeg Vulkan frames context of NV12 images, hands out GPU frames from
 * it, and copies NV12 pictures between memory and those frames. on_vulkan_device builds the
 * context and looks up vkWaitSemaphores on its device, which upload then uses through wait_idle to
 * block until the GPU has finished reading the caller's planes. Frame and FramePool each own one
 * FFmpeg object, release it in their destructor and move assignment, and leave a moved-from object
 * holding null.
 */
#include "stream/ffmpeg/frame_pool.hpp"

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include "stream/ffmpeg.hpp"
#include "stream/ffmpeg/compat.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::ffmpeg {
namespace {

// Shared message for an av_frame_alloc failure in get, upload and download.
constexpr const char* no_frame = "FFmpeg could not allocate a frame";

// For example 1920 and 1080 give "1920x1080".
std::string size_text(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A picture of `width` x `height` fits in a frame of the given size.
Status fits(std::uint32_t width, std::uint32_t height, int frame_width, int frame_height) {
    // Only a picture larger than the frame in either direction is rejected; a smaller one fits,
    // since the copies move just the width x height region. A 1920x1088 frame takes a 1920x1080
    // picture but not a 1921x1080 one.
    if (width > static_cast<std::uint32_t>(frame_width) || height > static_cast<std::uint32_t>(frame_height)) {
        return Error("a " + size_text(width, height) + " picture does not fit a " +
                     size_text(static_cast<std::uint32_t>(frame_width), static_cast<std::uint32_t>(frame_height)) +
                     " frame");
    }
    return {};
}

}  // namespace

Frame::~Frame() { av_frame_free(&frame_); }

// The self check keeps a frame from being freed and then taken back as a dangling pointer.
Frame& Frame::operator=(Frame&& other) noexcept {
    if (this != &other) {
        av_frame_free(&frame_);
        frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
}

Result<FramePool> FramePool::on_vulkan_device(AVBufferRef* device, std::uint32_t width, std::uint32_t height) {
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    if (frames == nullptr) return Error("FFmpeg could not allocate a frame pool");
    // Wrapping the reference at once lets every error return below unref it through the
    // destructor.
    FramePool pool(frames);  // releases the reference on every way out
    auto* context = reinterpret_cast<AVHWFramesContext*>(frames->data);
    context->format = AV_PIX_FMT_VULKAN;
    context->sw_format = AV_PIX_FMT_NV12;
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    // The context must be initialised before device_ctx is read below.
    OMB_TRY(check(av_hwframe_ctx_init(frames), "creating the frame pool"));

    // The device context only offers an instance-level lookup: it first fetches
    // vkGetDeviceProcAddr, then asks that for vkWaitSemaphores on the active device.
    const auto* device_context = static_cast<const AVVulkanDeviceContext*>(context->device_ctx->hwctx);
    auto get_device_proc_addr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
        device_context->get_proc_addr(device_context->inst, "vkGetDeviceProcAddr"));
    if (get_device_proc_addr != nullptr) {
        pool.wait_semaphores_ = reinterpret_cast<PFN_vkWaitSemaphores>(
            get_device_proc_addr(device_context->act_dev, "vkWaitSemaphores"));
    }
    // Either lookup failing leaves the pointer null and fails creation, so wait_idle calls it
    // without a check.
    if (pool.wait_semaphores_ == nullptr) return Error("the Vulkan device has no vkWaitSemaphores").context("creating the frame pool");
    pool.device_ = device_context->act_dev;
    return pool;
}

Result<FramePool> FramePool::create(const vk::device::Vulkan& vulkan, std::uint32_t width, std::uint32_t height) {
    return on_vulkan_device(vulkan.hw_device(), width, height);
}

FramePool::~FramePool() { av_buffer_unref(&frames_); }

// Only frames_ is taken from the other pool; its device handle and function pointer are copied and
// left in place.
FramePool& FramePool::operator=(FramePool&& other) noexcept {
    if (this != &other) {
        av_buffer_unref(&frames_);
        frames_ = std::exchange(other.frames_, nullptr);
        device_ = other.device_;
        wait_semaphores_ = other.wait_semaphores_;
    }
    return *this;
}

// data[0] of a Vulkan frame holds its AVVkFrame; this waits, with no timeout, until each image's
// semaphore reaches its stored value, for as many images as compat::frame_image_count reports.
Status FramePool::wait_idle(const Frame& frame) const {
    const auto* images = reinterpret_cast<const AVVkFrame*>(frame->data[0]);
    const int n = compat::frame_image_count(*images);
    VkSemaphoreWaitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wait.semaphoreCount = static_cast<std::uint32_t>(n);
    wait.pSemaphores = images->sem;
    wait.pValues = images->sem_value;
    if (auto r = wait_semaphores_(device_, &wait, UINT64_MAX); r != VK_SUCCESS) {
        return vk::device::result_error(r).context("waiting for the GPU");
    }
    return {};
}

Result<Frame> FramePool::get() const {
    Frame frame(av_frame_alloc());
    if (!frame) return Error(no_frame);
    OMB_TRY(check(av_hwframe_get_buffer(frames_, frame.get(), 0), "getting a frame from the pool"));
    return frame;
}

Result<Frame> FramePool::upload(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> luma,
                                std::span<const std::uint8_t> chroma) const {
    // A packed 1920x1080 picture needs 2,073,600 luma bytes and 1,036,800 interleaved chroma
    // bytes.
    const std::size_t luma_size = std::size_t{width} * height;
    if (luma.size() < luma_size || chroma.size() < luma_size / 2) {
        return Error("the picture's planes are smaller than its size").context("copying the picture to the GPU");
    }
    // Packed planes have a line size equal to the width.
    return upload(width, height, Plane{luma.data(), width}, Plane{chroma.data(), width});
}

Result<Frame> FramePool::upload(std::uint32_t width, std::uint32_t height, Plane luma, Plane chroma) const {
    const auto* context = reinterpret_cast<const AVHWFramesContext*>(frames_->data);
    OMB_TRY(fits(width, height, context->width, context->height).context("copying the picture to the GPU"));
    // A line size below the width would make the rows read overlap.
    if (luma.line_size < width || chroma.line_size < width) {
        return Error("the picture's rows are shorter than its width").context("copying the picture to the GPU");
    }

    auto gpu = OMB_TRY(get());
    Frame memory(av_frame_alloc());
    if (!memory) return Error(no_frame);
    // The memory frame describes the caller's planes without owning them; its data pointers are
    // cleared before it is freed, so freeing it never touches the caller's memory.
    memory->format = AV_PIX_FMT_NV12;
    memory->width = static_cast<int>(width);
    memory->height = static_cast<int>(height);
    // The memory frame only borrows the caller's planes; FFmpeg reads them, never writes.
    memory->data[0] = const_cast<std::uint8_t*>(luma.data);
    memory->data[1] = const_cast<std::uint8_t*>(chroma.data);
    memory->linesize[0] = static_cast<int>(luma.line_size);
    memory->linesize[1] = static_cast<int>(chroma.line_size);
    int code = av_hwframe_transfer_data(gpu.get(), memory.get(), 0);
    // FFmpeg may read the caller's planes on the GPU after it returns (it maps them rather
    // than copying them): the caller may free them once this returns, so wait for the copy.
    auto waited = code < 0 ? Status() : wait_idle(gpu);
    memory->data[0] = nullptr;
    memory->data[1] = nullptr;
    // A transfer error is reported ahead of a wait error.
    OMB_TRY(check(code, "copying the picture to the GPU"));
    OMB_TRY(std::move(waited).context("copying the picture to the GPU"));
    return gpu;
}

Status FramePool::download(const Frame& frame, std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma) const {
    OMB_TRY(fits(width, height, frame->width, frame->height).context("copying the picture back"));
    Frame memory(av_frame_alloc());
    if (!memory) return Error(no_frame);
    memory->format = AV_PIX_FMT_NV12;
    // With only the format set, FFmpeg allocates the memory frame's buffers during the transfer.
    OMB_TRY(check(av_hwframe_transfer_data(memory.get(), frame.get(), 0), "copying the picture back"));

    const std::size_t w = width;
    // The buffers only grow through resize, so after the first picture of a size no allocation
    // happens.
    luma.resize(w * height);
    chroma.resize(w * height / 2);
    // Rows are copied one at a time to drop the padding past `width` in each line size.
    for (std::size_t row = 0; row < height; ++row) {
        std::memcpy(luma.data() + row * w, memory->data[0] + row * static_cast<std::size_t>(memory->linesize[0]), w);
    }
    // The chroma plane has half the rows; an odd height rounds down.
    for (std::size_t row = 0; row < height / 2; ++row) {
        std::memcpy(chroma.data() + row * w, memory->data[1] + row * static_cast<std::size_t>(memory->linesize[1]), w);
    }
    return {};
}

}  // namespace ombrafell_stream::ffmpeg
