// An overlay layer: one CPU-drawn RGBA image shown over the video at its natural size, inside
// the presenter's render pass. The image lives in a fixed 1024 x 512 GPU image fed through a
// persistently mapped staging buffer, and is uploaded only when a new one is pending.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "stream/error.hpp"
#include "stream/geometry.hpp"
#include "stream/paint/canvas.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::vk::overlay {

// The largest image a layer shows; larger images are cut at the right and bottom.
inline constexpr std::uint32_t image_width = 1024;
inline constexpr std::uint32_t image_height = 512;

// Where the layer sits: against the video's top-left corner or its top-right one, `margin`
// pixels inside.
struct Anchor {
    bool right = false;
    float margin = 0;
};

// The push constants of a draw: the quad's corners in clip space, then the share of the GPU
// image in use, padded to 32 bytes.
struct Placement {
    std::array<float, 4> corners{};  // x0, y0, x1, y1
    std::array<float, 2> scale{};
    std::array<float, 2> padding{};
};
static_assert(sizeof(Placement) == 32);

// The placement of a shown image of `width` x `height` over the video rectangle in a
// framebuffer of `framebuffer_width` x `framebuffer_height`.
Placement place(Anchor anchor, std::uint32_t width, std::uint32_t height, std::uint32_t framebuffer_width,
                std::uint32_t framebuffer_height, const geometry::Rect& video);

class Overlay {
public:
    // Creates the layer's GPU objects and its pipeline for subpass 0 of `render_pass`. Hidden
    // until the first image is uploaded.
    static Result<std::unique_ptr<Overlay>> create(const device::Vulkan& vulkan, VkRenderPass render_pass,
                                                   Anchor anchor);
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // The next upload shows this image, in place of any image still pending.
    void set_image(paint::Canvas image);
    // The next upload hides the layer, in place of any image still pending.
    void set_hidden();

    // Applies what is pending: records the copy of a new image into the GPU image, or hides
    // the layer. Record it before the render pass, after the previous use of this layer's
    // commands finished (the staging buffer is rewritten at once).
    void record_upload(VkCommandBuffer commands);

    // Draws the shown image, when the layer is visible, inside the render pass.
    void record_draw(VkCommandBuffer commands, std::uint32_t framebuffer_width, std::uint32_t framebuffer_height,
                     const geometry::Rect& video) const;

    bool visible() const { return visible_; }
    std::uint32_t shown_width() const { return shown_width_; }
    std::uint32_t shown_height() const { return shown_height_; }
    // How many images have been copied to the GPU so far.
    std::uint64_t uploads() const { return uploads_; }

private:
    struct Hide {};
    using Pending = std::variant<std::monostate, Hide, paint::Canvas>;

    explicit Overlay(const device::Vulkan& vulkan, Anchor anchor);

    DeviceRef device_;
    Anchor anchor_;
    Pending pending_;
    bool visible_ = false;
    std::uint32_t shown_width_ = 0;
    std::uint32_t shown_height_ = 0;
    std::uint64_t uploads_ = 0;

    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory image_memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkBuffer staging_ = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory_ = VK_NULL_HANDLE;
    std::uint8_t* mapped_ = nullptr;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace ombrafell_stream::vk::overlay
