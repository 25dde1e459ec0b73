// The presenter: shows decoded NV12 pictures letterboxed in the guest's window through a
// swap chain on the shared Vulkan device, converting them to RGB while drawing, with the
// statistics panel and the End button drawn over the video.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream/error.hpp"
#include "stream/geometry.hpp"
#include "stream/paint/canvas.hpp"
#include "stream/vk/device.hpp"
#include "stream/vk/overlay.hpp"
#include "stream/windows/window.hpp"

struct AVFrame;

namespace ombrafell_stream::vk::present {

// B8G8R8A8_UNORM when offered, else R8G8B8A8_UNORM; the colour space is not looked at.
// Neither: "no 8-bit swap chain format".
Result<VkFormat> choose_format(std::span<const VkSurfaceFormatKHR> offered);

// Without vsync IMMEDIATE, else MAILBOX; with vsync MAILBOX; the first of those the surface
// offers, and FIFO, which every surface offers, when none is.
VkPresentModeKHR choose_present_mode(std::span<const VkPresentModeKHR> offered, bool vsync);

// The swap chain's extent: the surface's own when it has one, else the window's size within
// the surface's limits. A side of 0 means the window is minimised.
VkExtent2D swapchain_extent(const VkSurfaceCapabilitiesKHR& capabilities, std::uint32_t width,
                            std::uint32_t height);

// How many images the swap chain asks for: one more than the least, within the most (0: no most).
std::uint32_t swapchain_image_count(const VkSurfaceCapabilitiesKHR& capabilities);

// The viewport that draws the whole picture so that its content rectangle lands on `video`:
// the picture is scaled like the content, and `texture` is the size the picture's texture
// coordinates span.
VkViewport picture_viewport(const geometry::Rect& video, const geometry::Rect& content, geometry::Size texture);

// The display pipeline of the presenter's render pass: NV12 planes in, RGB out, no blending.
// Errors carry the context "creating the display pipeline".
Result<VkPipeline> create_pipeline(DeviceRef device, VkPipelineLayout layout, VkRenderPass render_pass);

class Presenter {
public:
    // A presenter on the window, its swap chain already made at `width` x `height`. `vsync`
    // is false when tearing is allowed. The device needs the window-surface instance
    // extensions and VK_KHR_swapchain.
    static Result<std::unique_ptr<Presenter>> create(const device::Vulkan& vulkan,
                                                     windows::window::Handles window, std::uint32_t width,
                                                     std::uint32_t height, bool vsync);
    // Waits until the GPU is done with everything the presenter gave it.
    ~Presenter();
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // Remakes the swap chain for the window's size (`width` x `height` where the surface lets
    // the presenter choose). A minimised window keeps the old swap chain.
    Status resize(const device::Vulkan& vulkan, std::uint32_t width, std::uint32_t height);

    // Draws `picture` (an NV12 Vulkan frame of FFmpeg's) letterboxed into the window, showing
    // its `content` rectangle, with the overlays over it, and presents it. True when presented;
    // false when the swap chain no longer fits the window and must be remade first.
    Result<bool> draw(const device::Vulkan& vulkan, const AVFrame* picture, std::uint32_t picture_width,
                      std::uint32_t picture_height, const geometry::Rect& content);

    // The statistics panel shows these lines from the next picture on; none hides it.
    void set_overlay(std::optional<std::span<const std::string>> lines);
    // The End button shows this image from the next picture on; none hides it.
    void set_end_button(std::optional<paint::Canvas> image);

    VkFormat format() const { return format_; }
    VkPresentModeKHR present_mode() const { return present_mode_; }
    // The swap chain's extent; 0 x 0 before the first one.
    VkExtent2D extent() const { return extent_; }
    bool has_swapchain() const { return swapchain_ != VK_NULL_HANDLE; }

private:
    struct Target {
        VkImageView view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        VkSemaphore rendered = VK_NULL_HANDLE;
    };

    explicit Presenter(const device::Vulkan& vulkan);
    Status create_objects(const device::Vulkan& vulkan);
    void release_targets(std::vector<Target>& targets);
    void release_picture_views();
    Status wait_queue_idle(const device::Vulkan& vulkan);
    void record_picture(VkCommandBuffer commands, const geometry::Rect& video, const geometry::Rect& content,
                        geometry::Size texture, VkFramebuffer framebuffer);

    const device::Vulkan& vulkan_;
    DeviceRef device_;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
    VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;

    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    VkExtent2D extent_{0, 0};
    std::vector<Target> targets_;

    VkRenderPass render_pass_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkSemaphore acquired_ = VK_NULL_HANDLE;

    // The plane views of the picture drawn last.
    VkImageView luma_view_ = VK_NULL_HANDLE;
    VkImageView chroma_view_ = VK_NULL_HANDLE;

    std::unique_ptr<overlay::Overlay> statistics_;
    std::unique_ptr<overlay::Overlay> end_button_;
    std::optional<device::Commands> commands_;
};

}  // namespace ombrafell_stream::vk::present
