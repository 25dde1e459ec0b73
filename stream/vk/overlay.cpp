/*
 * Draws a fixed-size RGBA picture over the video. `set_image` or `set_hidden` stores a pending
 * change. `record_upload`, recorded outside any render pass, copies the picture through a
 * persistently mapped staging buffer into a device-local image. `record_draw`, inside a pass
 * compatible with the one given to `create`, draws it as a blended quad at a top corner of the
 * video rectangle. Only the latest pending change is applied; the visibility and shown size last
 * until the next applied change.
 */
#include "stream/vk/overlay.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/vk/pipeline.hpp"
#include "stream/vk/shaders.hpp"

OMBRAFELL_SHADER(overlay_vert_spv)
OMBRAFELL_SHADER(overlay_frag_spv)

namespace ombrafell_stream::vk::overlay {
namespace {

// Four bytes per RGBA8 texel of the full image; pictures are packed tightly, so a smaller one uses
// only the first bytes.
constexpr VkDeviceSize staging_size = VkDeviceSize{image_width} * image_height * 4;
// The image has one mip level and one layer, so this range covers all of it.
constexpr VkImageSubresourceRange whole_colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Unlike `device::image_barrier`, this helper also records the barrier with its stage masks; it
// never transfers queue ownership.
void image_barrier(const DeviceFunctions& fn, VkCommandBuffer commands, VkImage image,
                   VkPipelineStageFlags source_stage, VkAccessFlags source_access, VkImageLayout old_layout,
                   VkPipelineStageFlags destination_stage, VkAccessFlags destination_access,
                   VkImageLayout new_layout) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = destination_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = whole_colour;
    fn.vkCmdPipelineBarrier(commands, source_stage, destination_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

}  // namespace

Placement place(Anchor anchor, std::uint32_t width, std::uint32_t height, std::uint32_t framebuffer_width,
                std::uint32_t framebuffer_height, const geometry::Rect& video) {
    // A right anchor puts the picture's right edge `margin` pixels inside the video's right edge.
    // Example: video x 0, width 1920, margin 16, picture width 300 gives left 1920 - 16 - 300 =
    // 1604. The top is always measured from the video's top edge.
    const float left = anchor.right ? static_cast<float>(video.x) + static_cast<float>(video.width) - anchor.margin -
                                          static_cast<float>(width)
                                    : static_cast<float>(video.x) + anchor.margin;
    const float top = static_cast<float>(video.y) + anchor.margin;
    const float w = static_cast<float>(framebuffer_width), h = static_cast<float>(framebuffer_height);
    Placement p;
    // Maps framebuffer pixels to clip space, with 0 going to -1 and the full size to 1. Vulkan's y
    // axis points down, so the top stays near -1. Example: left 1604 on a 1920-wide framebuffer
    // gives 1604 / 1920 * 2 - 1 ≈ 0.671.
    p.corners = {left / w * 2 - 1, top / h * 2 - 1, (left + width) / w * 2 - 1, (top + height) / h * 2 - 1};
    // The fraction of the fixed image, on each axis, that the shown picture fills; a 300-wide
    // picture in a 600-wide image gives 0.5.
    p.scale = {static_cast<float>(width) / image_width, static_cast<float>(height) / image_height};
    return p;
}

Overlay::Overlay(const device::Vulkan& vulkan, Anchor anchor) : device_(vulkan.device_ref()), anchor_(anchor) {}

Result<std::unique_ptr<Overlay>> Overlay::create(const device::Vulkan& vulkan, VkRenderPass render_pass,
                                                 Anchor anchor) {
    // The unique_ptr destroys `o` on every early return below, and the destructor skips handles
    // that are still null, so a failure partway through frees what was made so far.
    std::unique_ptr<Overlay> o(new Overlay(vulkan, anchor));
    const auto& fn = vulkan.functions();
    const VkDevice device = vulkan.device();

    // The GPU image, in device-local memory.
    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.extent = {image_width, image_height, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    OMB_VK(fn.vkCreateImage(device, &image, nullptr, &o->image_));
    VkMemoryRequirements image_needs{};
    fn.vkGetImageMemoryRequirements(device, o->image_, &image_needs);
    // Device-local is the only requirement, because only the GPU reads the image.
    const auto image_type = vulkan.memory_type(image_needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!image_type) return Error("no suitable memory for the overlay");
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = image_needs.size;
    allocate.memoryTypeIndex = *image_type;
    OMB_VK(fn.vkAllocateMemory(device, &allocate, nullptr, &o->image_memory_));
    OMB_VK(fn.vkBindImageMemory(device, o->image_, o->image_memory_, 0));
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = o->image_;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    view.subresourceRange = whole_colour;
    OMB_VK(fn.vkCreateImageView(device, &view, nullptr, &o->view_));

    // The staging buffer, mapped for the overlay's whole life.
    VkBufferCreateInfo buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer.size = staging_size;
    buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    buffer.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    OMB_VK(fn.vkCreateBuffer(device, &buffer, nullptr, &o->staging_));
    VkMemoryRequirements buffer_needs{};
    fn.vkGetBufferMemoryRequirements(device, o->staging_, &buffer_needs);
    // Host-coherent memory lets the memcpy in `record_upload` reach the GPU without a flush.
    const auto buffer_type = vulkan.memory_type(
        buffer_needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!buffer_type) return Error("no suitable memory for the overlay");
    allocate.allocationSize = buffer_needs.size;
    allocate.memoryTypeIndex = *buffer_type;
    OMB_VK(fn.vkAllocateMemory(device, &allocate, nullptr, &o->staging_memory_));
    OMB_VK(fn.vkBindBufferMemory(device, o->staging_, o->staging_memory_, 0));
    void* mapped = nullptr;
    // VK_WHOLE_SIZE maps the whole allocation, which may be larger than `staging_size`.
    OMB_VK(fn.vkMapMemory(device, o->staging_memory_, 0, VK_WHOLE_SIZE, 0, &mapped));
    o->mapped_ = static_cast<std::uint8_t*>(mapped);

    // Sampling: nearest texels, clamped, through one descriptor set written once.
    o->sampler_ = OMB_TRY(device::clamped_sampler(o->device_, VK_FILTER_NEAREST));
    // Binding 0 is the sampled image and binding 1 the sampler, in the same order as `descriptors`
    // below.
    const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLER};
    o->set_layout_ = OMB_TRY(device::descriptor_set_layout(o->device_, types, VK_SHADER_STAGE_FRAGMENT_BIT));
    // Sized for exactly one set. The pool is never reset, so the set lives as long as the pool.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 1;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    OMB_VK(fn.vkCreateDescriptorPool(device, &pool, nullptr, &o->pool_));
    VkDescriptorSetAllocateInfo set{};
    set.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    set.descriptorPool = o->pool_;
    set.descriptorSetCount = 1;
    set.pSetLayouts = &o->set_layout_;
    OMB_VK(fn.vkAllocateDescriptorSets(device, &set, &o->set_));
    // The descriptor names the SHADER_READ_ONLY layout that the final barrier of `record_upload`
    // sets. `record_draw` draws only after an upload has set `visible_`.
    const std::pair<VkDescriptorType, VkDescriptorImageInfo> descriptors[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, {VK_NULL_HANDLE, o->view_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}},
        {VK_DESCRIPTOR_TYPE_SAMPLER, {o->sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}},
    };
    device::write_descriptors(o->device_, o->set_, descriptors);

    // The pipeline, with the placement as push constants of the vertex stage.
    const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(Placement)};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &o->set_layout_;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    OMB_VK(fn.vkCreatePipelineLayout(device, &layout, nullptr, &o->pipeline_layout_));
    // The pipeline is bound to `render_pass`, so draws must happen in a compatible pass.
    o->pipeline_ = OMB_TRY_CTX("creating the overlay pipeline",
                               pipeline::graphics(o->device_, o->pipeline_layout_, render_pass, shaders::overlay_vert_spv,
                                                  shaders::overlay_frag_spv, pipeline::Blend::over));
    return o;
}

// Destroys in roughly reverse creation order, unmapping before the staging memory is freed. The
// GPU must have finished with these objects before this runs.
Overlay::~Overlay() {
    const auto& fn = *device_.fn;
    const VkDevice device = device_.device;
    if (pipeline_) fn.vkDestroyPipeline(device, pipeline_, nullptr);
    if (pipeline_layout_) fn.vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
    if (pool_) fn.vkDestroyDescriptorPool(device, pool_, nullptr);
    if (set_layout_) fn.vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
    if (sampler_) fn.vkDestroySampler(device, sampler_, nullptr);
    if (mapped_) fn.vkUnmapMemory(device, staging_memory_);
    if (staging_) fn.vkDestroyBuffer(device, staging_, nullptr);
    if (staging_memory_) fn.vkFreeMemory(device, staging_memory_, nullptr);
    if (view_) fn.vkDestroyImageView(device, view_, nullptr);
    if (image_) fn.vkDestroyImage(device, image_, nullptr);
    if (image_memory_) fn.vkFreeMemory(device, image_memory_, nullptr);
}

// A later call replaces any change not yet uploaded; the canvas is moved in.
void Overlay::set_image(paint::Canvas image) { pending_ = std::move(image); }

void Overlay::set_hidden() { pending_ = Hide{}; }

void Overlay::record_upload(VkCommandBuffer commands) {
    // Clearing `pending_` makes each change apply once; monostate means nothing new, and the
    // current state stays.
    Pending pending = std::exchange(pending_, std::monostate{});
    if (std::holds_alternative<std::monostate>(pending)) return;
    const auto* image = std::get_if<paint::Canvas>(&pending);
    // A hide request or an empty canvas hides the overlay without touching the image.
    if (!image || image->width() == 0 || image->height() == 0) {
        visible_ = false;
        return;
    }
    // Only the part that fits is copied, row by row, packed tightly.
    const std::uint32_t width = std::min(image->width(), image_width);
    const std::uint32_t height = std::min(image->height(), image_height);
    // Rows are read at the canvas's full pitch but written at the cropped width. A 700-wide canvas
    // in a narrower image reads row r at r * 2800 bytes and writes it at r * width * 4.
    const std::size_t source_pitch = std::size_t{image->width()} * 4, row_bytes = std::size_t{width} * 4;
    for (std::uint32_t row = 0; row < height; ++row) {
        // This host write happens at once, before the copy recorded below runs, so any earlier
        // copy from the staging buffer must already be finished on the GPU.
        std::memcpy(mapped_ + row * row_bytes, image->pixels().data() + row * source_pitch, row_bytes);
    }

    const auto& fn = *device_.fn;
    // The old contents are discarded.
    image_barrier(fn, commands, image_, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // A zero bufferRowLength means rows packed at imageExtent width, which matches the packing
    // above.
    VkBufferImageCopy copy{};
    copy.bufferOffset = 0;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    fn.vkCmdCopyBufferToImage(commands, staging_, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Makes the transfer writes visible to fragment-shader reads and returns the image to the
    // layout the descriptor names.
    image_barrier(fn, commands, image_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    visible_ = true;
    shown_width_ = width;
    shown_height_ = height;
    // Counts applied pictures; hides do not count.
    ++uploads_;
}

void Overlay::record_draw(VkCommandBuffer commands, std::uint32_t framebuffer_width,
                          std::uint32_t framebuffer_height, const geometry::Rect& video) const {
    // A zero framebuffer size would divide by zero in `place`.
    if (!visible_ || framebuffer_width == 0 || framebuffer_height == 0) return;
    const auto& fn = *device_.fn;
    const Placement placement =
        place(anchor_, shown_width_, shown_height_, framebuffer_width, framebuffer_height, video);
    fn.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    // The viewport spans the whole framebuffer, so the clip coordinates from `place` land on its
    // pixels. Viewport and scissor are set here on each draw.
    const VkViewport viewport{
        0, 0, static_cast<float>(framebuffer_width), static_cast<float>(framebuffer_height), 0, 1};
    fn.vkCmdSetViewport(commands, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {framebuffer_width, framebuffer_height}};
    fn.vkCmdSetScissor(commands, 0, 1, &scissor);
    fn.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &set_, 0, nullptr);
    fn.vkCmdPushConstants(commands, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(Placement), &placement);
    // No vertex buffer is bound; six vertices form the quad's two triangles.
    fn.vkCmdDraw(commands, 6, 1, 0, 0);
}

}  // namespace ombrafell_stream::vk::overlay
