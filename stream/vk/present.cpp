/*
 * Shows decoded video frames in a window through a Vulkan swap chain, with two overlay layers on
 * top. Presenter::create makes the surface and picks a format and present mode. create_objects
 * then builds the size-independent objects, after which the overlays and the command recorder are
 * created, and resize builds the swap chain with a view, framebuffer and semaphore for each image.
 * Each draw locks the frame and points the one descriptor set at its luma and chroma planes. It
 * then acquires an image and records the overlay uploads, a barrier to shader-read and the render
 * pass, then submits and presents. A false result from draw means the swap chain must be rebuilt
 * with resize. set_overlay and set_end_button only queue images, which the next draw uploads.
 */
#include "stream/vk/present.hpp"

#include <algorithm>
#include <array>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

#include "stream/ffmpeg/compat.hpp"
#include "stream/overlay/render.hpp"
#include "stream/vk/frame.hpp"
#include "stream/vk/pipeline.hpp"
#include "stream/vk/shaders.hpp"
#include "stream/windows/stand_in/vulkan_surface.hpp"

// These are the embedded shaders that create_pipeline reads as shaders::present_vert_spv and
// shaders::present_frag_spv.
OMBRAFELL_SHADER(present_vert_spv)
OMBRAFELL_SHADER(present_frag_spv)

namespace ombrafell_stream::vk::present {
namespace {

using device::result_error;

// Where the statistics panel and the End button sit on the video.
constexpr overlay::Anchor statistics_anchor{false, 12};
// An anchor with right set to false sits at the top-left corner and one with true at the
// top-right. The margin is in framebuffer pixels.
constexpr overlay::Anchor end_button_anchor{true, 16};

}  // namespace

// The first wanted format found is taken, so BGRA wins over RGBA whatever order the surface lists
// them in. Only the format field is compared, and an empty list gives the error. The colour space
// is requested separately in resize.
Result<VkFormat> choose_format(std::span<const VkSurfaceFormatKHR> offered) {
    for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        const bool found = std::any_of(offered.begin(), offered.end(),
                                       [&](const VkSurfaceFormatKHR& f) { return f.format == wanted; });
        if (found) return wanted;
    }
    return Error("no 8-bit swap chain format");
}

// Without vsync, immediate mode is taken when offered. Otherwise mailbox is preferred, with FIFO
// as the fallback, since every Vulkan surface must support FIFO.
VkPresentModeKHR choose_present_mode(std::span<const VkPresentModeKHR> offered, bool vsync) {
    const auto has = [&](VkPresentModeKHR mode) {
        return std::find(offered.begin(), offered.end(), mode) != offered.end();
    };
    if (!vsync && has(VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
    if (has(VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
    return VK_PRESENT_MODE_FIFO_KHR;
}

VkExtent2D swapchain_extent(const VkSurfaceCapabilitiesKHR& capabilities, std::uint32_t width,
                            std::uint32_t height) {
    // A currentExtent of 0xFFFFFFFF means the surface takes its size from the swap chain, so the
    // requested size is clamped instead. The std::max keeps clamp's upper bound no lower than its
    // lower one, as std::clamp requires. For example, width 5000 with limits 1..4096 gives 4096.
    if (capabilities.currentExtent.width != 0xFFFFFFFF) return capabilities.currentExtent;
    return {std::clamp(width, capabilities.minImageExtent.width,
                       std::max(capabilities.minImageExtent.width, capabilities.maxImageExtent.width)),
            std::clamp(height, capabilities.minImageExtent.height,
                       std::max(capabilities.minImageExtent.height, capabilities.maxImageExtent.height))};
}

std::uint32_t swapchain_image_count(const VkSurfaceCapabilitiesKHR& capabilities) {
    // One image is asked for beyond the minimum, and a maxImageCount of 0 means no upper limit.
    // For example, min 2 and max 0 gives 3, while min 3 and max 3 gives 3.
    const std::uint32_t count = capabilities.minImageCount + 1;
    return capabilities.maxImageCount != 0 ? std::min(count, capabilities.maxImageCount) : count;
}

// The viewport spans the whole texture, scaled so that the content sub-rectangle lands exactly on
// video; the scissor in record_picture cuts the rest. The max with 1 avoids a division by zero.
// For example, content {16,8,1920,1080} in a 1936×1088 texture shown at video {0,60,960,540} gives
// scale 0.5, x −8, y 56, width 968 and height 544.
VkViewport picture_viewport(const geometry::Rect& video, const geometry::Rect& content, geometry::Size texture) {
    const float scale_x = static_cast<float>(video.width) / static_cast<float>(std::max(content.width, 1u));
    const float scale_y = static_cast<float>(video.height) / static_cast<float>(std::max(content.height, 1u));
    return VkViewport{
        .x = static_cast<float>(video.x) - static_cast<float>(content.x) * scale_x,
        .y = static_cast<float>(video.y) - static_cast<float>(content.y) * scale_y,
        .width = scale_x * static_cast<float>(texture.width),
        .height = scale_y * static_cast<float>(texture.height),
        .minDepth = 0,
        .maxDepth = 1,
    };
}

// The picture is drawn first, onto the cleared attachment, so it needs no blending.
Result<VkPipeline> create_pipeline(DeviceRef device, VkPipelineLayout layout, VkRenderPass render_pass) {
    return pipeline::graphics(device, layout, render_pass, shaders::present_vert_spv, shaders::present_frag_spv,
                              pipeline::Blend::none)
        .context("creating the display pipeline");
}

Presenter::Presenter(const device::Vulkan& vulkan) : vulkan_(vulkan), device_(vulkan.device_ref()) {}

Result<std::unique_ptr<Presenter>> Presenter::create(const device::Vulkan& vulkan, windows::window::Handles window,
                                                     std::uint32_t width, std::uint32_t height, bool vsync) {
    // The destructor tests each handle before destroying it, so a presenter left half-built by an
    // early return is torn down without touching null handles.
    std::unique_ptr<Presenter> p(new Presenter(vulkan));  // releases what was made on every way out
    const auto& ifn = vulkan.instance_functions();
    const VkPhysicalDevice gpu = vulkan.physical_device();

    p->surface_ = OMB_TRY_CTX("creating the window surface",
                              windows::stand_in::create_window_surface(vulkan.get_instance_proc_addr(),
                                                                       vulkan.instance(), window.connection,
                                                                       window.window));
    // This function pointer may not have been loaded by the instance, so it is checked before the
    // call.
    if (ifn.vkGetPhysicalDeviceSurfaceSupportKHR == nullptr) {
        return Error("the Vulkan instance has no window surfaces").context("creating the window surface");
    }
    VkBool32 supported = VK_FALSE;
    OMB_VK(ifn.vkGetPhysicalDeviceSurfaceSupportKHR(gpu, vulkan.queue_family(), p->surface_, &supported));
    if (!supported) return Error("this graphics card cannot show images in this window");

    // This is the two-call enumeration: first the count, then the data. The vector is shrunk to
    // the count written by the second call.
    std::uint32_t count = 0;
    OMB_VK(ifn.vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, p->surface_, &count, nullptr));
    std::vector<VkSurfaceFormatKHR> formats(count);
    OMB_VK(ifn.vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, p->surface_, &count, formats.data()));
    formats.resize(count);
    p->format_ = OMB_TRY(choose_format(formats));
    count = 0;
    OMB_VK(ifn.vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, p->surface_, &count, nullptr));
    std::vector<VkPresentModeKHR> modes(count);
    OMB_VK(ifn.vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, p->surface_, &count, modes.data()));
    modes.resize(count);
    p->present_mode_ = choose_present_mode(modes, vsync);

    // The order is needed. The overlays build their pipelines against render_pass_ from
    // create_objects, and resize starts by waiting on commands_, so both must exist before it
    // runs.
    OMB_TRY(p->create_objects(vulkan));
    p->statistics_ = OMB_TRY(overlay::Overlay::create(vulkan, p->render_pass_, statistics_anchor));
    p->end_button_ = OMB_TRY(overlay::Overlay::create(vulkan, p->render_pass_, end_button_anchor));
    p->commands_.emplace(OMB_TRY(device::Commands::create(vulkan)));
    OMB_TRY(p->resize(vulkan, width, height));
    return p;
}

// Creates the objects that do not depend on the window size. These are the render pass, the set
// and pipeline layouts, the pipeline, the descriptor pool, the sampler, the acquire semaphore, and
// the one descriptor set that draw rewrites for each frame.
Status Presenter::create_objects(const device::Vulkan& vulkan) {
    const auto& fn = vulkan.functions();
    const VkDevice device = vulkan.device();

    VkAttachmentDescription colour{};
    colour.format = format_;
    colour.samples = VK_SAMPLE_COUNT_1_BIT;
    // The clear at load paints black wherever the video does not cover the window. The undefined
    // initial layout discards the old contents, and the final layout leaves the image ready to
    // present.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    colour.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // The image arrives through the acquire semaphore, waited on at this same stage.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass.attachmentCount = 1;
    pass.pAttachments = &colour;
    pass.subpassCount = 1;
    pass.pSubpasses = &subpass;
    pass.dependencyCount = 1;
    pass.pDependencies = &dependency;
    OMB_VK(fn.vkCreateRenderPass(device, &pass, nullptr, &render_pass_));

    // The binding order must match the descriptors written in draw: the luma plane, the chroma
    // plane, then the sampler.
    const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                      VK_DESCRIPTOR_TYPE_SAMPLER};
    set_layout_ = OMB_TRY(device::descriptor_set_layout(device_, types, VK_SHADER_STAGE_FRAGMENT_BIT));

    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &set_layout_;
    OMB_VK(fn.vkCreatePipelineLayout(device, &layout, nullptr, &pipeline_layout_));
    pipeline_ = OMB_TRY(create_pipeline(device_, pipeline_layout_, render_pass_));

    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 128}, {VK_DESCRIPTOR_TYPE_SAMPLER, 64}};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 64;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    OMB_VK(fn.vkCreateDescriptorPool(device, &pool, nullptr, &pool_));

    // Linear filtering is used because the picture is scaled to the window size.
    sampler_ = OMB_TRY(device::clamped_sampler(device_, VK_FILTER_LINEAR));

    VkSemaphoreCreateInfo semaphore{};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // One acquire semaphore serves every frame, unlike the rendered semaphores, of which each swap
    // chain image has its own.
    OMB_VK(fn.vkCreateSemaphore(device, &semaphore, nullptr, &acquired_));

    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &set_layout_;
    // The set is allocated once and is never freed on its own; destroying pool_ releases it.
    OMB_VK(fn.vkAllocateDescriptorSets(device, &allocate, &set_));
    return {};
}

// Waiting on the recorder and then on the whole queue ensures that no submitted work still uses
// what is destroyed next. Views and framebuffers go before the swap chain that owns their images,
// and the surface goes last, after the swap chain built on it.
Presenter::~Presenter() {
    const auto& fn = *device_.fn;
    const VkDevice device = device_.device;
    if (commands_) (void)commands_->wait();  // nowhere to report a failure
    (void)wait_queue_idle(vulkan_);
    release_targets(targets_);
    if (swapchain_) fn.vkDestroySwapchainKHR(device, swapchain_, nullptr);
    release_picture_views();
    if (acquired_) fn.vkDestroySemaphore(device, acquired_, nullptr);
    if (sampler_) fn.vkDestroySampler(device, sampler_, nullptr);
    if (pool_) fn.vkDestroyDescriptorPool(device, pool_, nullptr);
    if (pipeline_) fn.vkDestroyPipeline(device, pipeline_, nullptr);
    if (pipeline_layout_) fn.vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
    if (set_layout_) fn.vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
    if (render_pass_) fn.vkDestroyRenderPass(device, render_pass_, nullptr);
    if (surface_) vulkan_.instance_functions().vkDestroySurfaceKHR(vulkan_.instance(), surface_, nullptr);
    // The overlays and the recorder release their own objects after this.
}

// The queue lock is needed because vkQueueWaitIdle requires the queue to be externally
// synchronised, and the queue is shared through vulkan.
Status Presenter::wait_queue_idle(const device::Vulkan& vulkan) {
    auto lock = vulkan.lock_queue();
    OMB_VK(vulkan.functions().vkQueueWaitIdle(vulkan.queue()));
    return {};
}

// The vector is cleared as well, so a later call, such as the destructor's after a failed resize,
// finds nothing to destroy twice.
void Presenter::release_targets(std::vector<Target>& targets) {
    const auto& fn = *device_.fn;
    for (const Target& t : targets) {
        if (t.framebuffer) fn.vkDestroyFramebuffer(device_.device, t.framebuffer, nullptr);
        if (t.view) fn.vkDestroyImageView(device_.device, t.view, nullptr);
        if (t.rendered) fn.vkDestroySemaphore(device_.device, t.rendered, nullptr);
    }
    targets.clear();
}

// The handles are reset to null so that a repeated call, from draw or the destructor, skips them.
void Presenter::release_picture_views() {
    const auto& fn = *device_.fn;
    if (luma_view_) fn.vkDestroyImageView(device_.device, luma_view_, nullptr);
    if (chroma_view_) fn.vkDestroyImageView(device_.device, chroma_view_, nullptr);
    luma_view_ = VK_NULL_HANDLE;
    chroma_view_ = VK_NULL_HANDLE;
}

Status Presenter::resize(const device::Vulkan& vulkan, std::uint32_t width, std::uint32_t height) {
    const auto& fn = vulkan.functions();
    const VkDevice device = vulkan.device();
    // The recorder's last submission may still use the current targets, so this waits before
    // replacing them.
    OMB_TRY(commands_->wait());

    VkSurfaceCapabilitiesKHR capabilities{};
    OMB_VK(vulkan.instance_functions().vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vulkan.physical_device(), surface_,
                                                                                &capabilities));
    const VkExtent2D extent = swapchain_extent(capabilities, width, height);
    if (extent.width == 0 || extent.height == 0) return {};  // minimised: keep what there is

    VkSwapchainCreateInfoKHR create{};
    create.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    create.surface = surface_;
    create.minImageCount = swapchain_image_count(capabilities);
    create.imageFormat = format_;
    create.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    create.imageExtent = extent;
    create.imageArrayLayers = 1;
    create.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    create.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    create.preTransform = capabilities.currentTransform;
    create.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    create.presentMode = present_mode_;
    create.clipped = VK_TRUE;
    // The old chain is handed over as oldSwapchain, but it still has to be destroyed below once
    // the queue is idle.
    create.oldSwapchain = swapchain_;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    OMB_VK(fn.vkCreateSwapchainKHR(device, &create, nullptr, &swapchain));

    // The GPU may still be drawing into the old images or presenting them, waiting on their
    // semaphores: let the queue run dry before they go.
    const Status idle = wait_queue_idle(vulkan);
    // If the queue cannot be idled, the new chain is discarded and the old chain and targets stay
    // as they were.
    if (!idle) {
        fn.vkDestroySwapchainKHR(device, swapchain, nullptr);
        return idle;
    }
    release_targets(targets_);
    if (swapchain_) fn.vkDestroySwapchainKHR(device, swapchain_, nullptr);
    swapchain_ = swapchain;
    extent_ = extent;

    // Without all its targets the swap chain is of no use: drop it, so that drawing shows
    // nothing until a resize succeeds.
    auto drop = [&](Error error) {
        release_targets(targets_);
        fn.vkDestroySwapchainKHR(device, swapchain_, nullptr);
        swapchain_ = VK_NULL_HANDLE;
        extent_ = {0, 0};
        return error;
    };
    std::uint32_t count = 0;
    if (auto r = fn.vkGetSwapchainImagesKHR(device, swapchain_, &count, nullptr); r != VK_SUCCESS) {
        return drop(result_error(r));
    }
    std::vector<VkImage> images(count);
    if (auto r = fn.vkGetSwapchainImagesKHR(device, swapchain_, &count, images.data()); r != VK_SUCCESS) {
        return drop(result_error(r));
    }
    images.resize(count);
    // Each swap chain image gets its own view, a framebuffer of the new extent, and a rendered
    // semaphore, in the same order as the indices that acquire returns.
    for (VkImage image : images) {
        Target& t = targets_.emplace_back();
        auto view = frame::plane_view(device_, image, VK_IMAGE_ASPECT_COLOR_BIT, format_,
                                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        if (!view) return drop(std::move(view).error());
        t.view = *view;
        VkFramebufferCreateInfo framebuffer{};
        framebuffer.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        framebuffer.renderPass = render_pass_;
        framebuffer.attachmentCount = 1;
        framebuffer.pAttachments = &t.view;
        framebuffer.width = extent.width;
        framebuffer.height = extent.height;
        framebuffer.layers = 1;
        if (auto r = fn.vkCreateFramebuffer(device, &framebuffer, nullptr, &t.framebuffer); r != VK_SUCCESS) {
            return drop(result_error(r));
        }
        VkSemaphoreCreateInfo semaphore{};
        semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        // Presentation of this image waits on this semaphore, so it must not be signalled again
        // for a different image while that present may still be waiting.
        if (auto r = fn.vkCreateSemaphore(device, &semaphore, nullptr, &t.rendered); r != VK_SUCCESS) {
            return drop(result_error(r));
        }
    }
    return {};
}

// Returns true when nothing needs rebuilding, including when there is no swap chain to draw to.
// Returns false when the swap chain is out of date or suboptimal and needs resize. Returns an
// error otherwise.
Result<bool> Presenter::draw(const device::Vulkan& vulkan, const AVFrame* picture, std::uint32_t picture_width,
                             std::uint32_t picture_height, const geometry::Rect& content) {
    // With no swap chain, for example after a failed resize dropped it, nothing is drawn and the
    // frame is not touched.
    if (swapchain_ == VK_NULL_HANDLE || extent_.width == 0) return true;
    const auto& fn = vulkan.functions();
    const VkDevice device = vulkan.device();

    // Held until the work on the frame is submitted.
    std::optional<frame::FrameLock> lock(OMB_TRY(frame::FrameLock::create(picture)));
    AVVkFrame* vk_frame = lock->frame();
    OMB_TRY(commands_->begin());
    const VkCommandBuffer cb = commands_->buffer();

    // Views of this picture's planes, in place of the last picture's.
    release_picture_views();
    // For plane 0 (luma) and plane 1 (chroma), this gives which of the frame's images holds the
    // plane and which aspect selects it within that image.
    const auto luma = ffmpeg::compat::plane_image(*vk_frame, 0);
    const auto chroma = ffmpeg::compat::plane_image(*vk_frame, 1);
    // Luma is read as one 8-bit channel and chroma as two, matching the two sampled-image
    // bindings.
    luma_view_ = OMB_TRY(frame::plane_view(device_, vk_frame->img[luma.index], luma.aspect, VK_FORMAT_R8_UNORM,
                                           VK_IMAGE_USAGE_SAMPLED_BIT));
    chroma_view_ = OMB_TRY(frame::plane_view(device_, vk_frame->img[chroma.index], chroma.aspect,
                                             VK_FORMAT_R8G8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT));
    // The order matches the set layout's bindings: luma, chroma, then the sampler.
    const std::pair<VkDescriptorType, VkDescriptorImageInfo> descriptors[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, {VK_NULL_HANDLE, luma_view_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, {VK_NULL_HANDLE, chroma_view_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}},
        {VK_DESCRIPTOR_TYPE_SAMPLER, {sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}},
    };
    device::write_descriptors(device_, set_, descriptors);

    std::uint32_t index = 0;
    // UINT64_MAX waits with no timeout. The acquire semaphore is signalled when the image is ready
    // to be drawn to.
    const VkResult acquired = fn.vkAcquireNextImageKHR(device, swapchain_, UINT64_MAX, acquired_, VK_NULL_HANDLE,
                                                       &index);
    // The recording is dropped: the next begin starts afresh.
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) return false;
    // A suboptimal image is still drawn and presented; the present result then reports the need to
    // resize.
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) {
        return result_error(acquired).context("acquiring a swap chain image");
    }
    // This guards the index into targets_ before it is used.
    if (index >= targets_.size()) return Error("the swap chain gave an image it does not have");
    const Target& target = targets_[index];

    const geometry::Rect video = geometry::fit(content.width, content.height, extent_.width, extent_.height);
    // The uploads must be recorded before vkCmdBeginRenderPass, because copy commands are not
    // allowed inside a render pass.
    statistics_->record_upload(cb);
    end_button_->record_upload(cb);

    // The picture comes as its last user left it; the shader reads it.
    const std::vector<int> images = ffmpeg::compat::plane_images(*vk_frame);
    // Each image of the frame moves from the layout and access recorded on the AVVkFrame to
    // shader-read. ALL_COMMANDS as the source stage covers whatever work last used it.
    std::vector<VkImageMemoryBarrier> barriers;
    for (int i : images) {
        barriers.push_back(device::image_barrier(vk_frame->img[i], vk_frame->layout[i],
                                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                 static_cast<VkAccessFlags>(vk_frame->access[i]),
                                                 VK_ACCESS_SHADER_READ_BIT));
    }
    fn.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                            nullptr, 0, nullptr, static_cast<std::uint32_t>(barriers.size()), barriers.data());

    // The texture is at least the picture's size. A larger allocated image, with padding, is used
    // whole, so the viewport scales the full texture and the scissor trims the padding.
    const auto [image_width, image_height] = lock->image_size();
    const geometry::Size texture{std::max(image_width, picture_width), std::max(image_height, picture_height)};
    record_picture(cb, video, content, texture, target.framebuffer);

    // The acquire wait is at colour output, where the attachment is first written. Each plane's
    // timeline semaphore is waited on at its current value and signalled at value + 1.
    std::vector<VkSemaphoreSubmitInfo> waits{
        device::semaphore_submit(acquired_, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT)};
    std::vector<VkSemaphoreSubmitInfo> signals{
        device::semaphore_submit(target.rendered, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT)};
    for (int i : images) {
        waits.push_back(device::semaphore_submit(vk_frame->sem[i], vk_frame->sem_value[i], VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT));
        signals.push_back(device::semaphore_submit(vk_frame->sem[i], vk_frame->sem_value[i] + 1, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
    }
    OMB_TRY(commands_->submit(vulkan, waits, signals));
    // The new semaphore value, layout and access are written back to the frame only after a
    // successful submit, so the frame's next user syncs with and starts from this submission. A
    // failed submit returns before these lines run.
    for (int i : images) {
        vk_frame->sem_value[i] += 1;
        vk_frame->layout[i] = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        vk_frame->access[i] = VK_ACCESS_SHADER_READ_BIT;
        ffmpeg::compat::set_frame_queue_family(*vk_frame, i, VK_QUEUE_FAMILY_IGNORED);
    }
    // The frame lock is released once the work is submitted, before the present, which does not
    // touch the frame.
    lock.reset();

    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    // The present waits on the semaphore that this submission signals when rendering is done.
    present.pWaitSemaphores = &target.rendered;
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain_;
    present.pImageIndices = &index;
    VkResult presented;
    {
        // The present takes the shared queue lock too, since vkQueuePresentKHR also needs the
        // queue externally synchronised.
        auto queue = vulkan.lock_queue();
        presented = fn.vkQueuePresentKHR(vulkan.queue(), &present);
    }
    if (presented == VK_SUCCESS) return true;
    // On SUBOPTIMAL the image was shown, and on OUT_OF_DATE it was not. Either way the caller is
    // told to resize.
    if (presented == VK_SUBOPTIMAL_KHR || presented == VK_ERROR_OUT_OF_DATE_KHR) return false;
    return result_error(presented).context("presenting");
}

// Records the whole render pass. The clear to black comes first, then the picture, then the
// statistics panel and the End button on top, both placed against the video rectangle.
void Presenter::record_picture(VkCommandBuffer cb, const geometry::Rect& video, const geometry::Rect& content,
                               geometry::Size texture, VkFramebuffer framebuffer) {
    const auto& fn = *device_.fn;
    VkClearValue black{};
    black.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = render_pass_;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, extent_};
    begin.clearValueCount = 1;
    begin.pClearValues = &black;
    fn.vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // A window too small for even one row or column of the video shows only black: a viewport
    // of no height or width is not allowed.
    if (video.width != 0 && video.height != 0) {
        const VkViewport viewport = picture_viewport(video, content, texture);
        fn.vkCmdSetViewport(cb, 0, 1, &viewport);
        // The scissor keeps the picture inside video. It trims texture padding and anything
        // outside content, which the viewport otherwise spreads beyond.
        const VkRect2D scissor{{static_cast<std::int32_t>(video.x), static_cast<std::int32_t>(video.y)},
                               {video.width, video.height}};
        fn.vkCmdSetScissor(cb, 0, 1, &scissor);
        fn.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
        fn.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &set_, 0, nullptr);
        // Three vertices with no bound buffers are drawn, so the vertex shader alone must make the
        // picture's triangle.
        fn.vkCmdDraw(cb, 3, 1, 0, 0);
    }
    // The overlays are recorded even when the video is empty. Each one draws only when it is
    // visible.
    statistics_->record_draw(cb, extent_.width, extent_.height, video);
    end_button_->record_draw(cb, extent_.width, extent_.height, video);
    fn.vkCmdEndRenderPass(cb);
}

// The lines are rendered to a canvas at once, but the canvas reaches the GPU only at the next
// draw's upload. Passing nullopt hides the panel at that point.
void Presenter::set_overlay(std::optional<std::span<const std::string>> lines) {
    if (lines) {
        statistics_->set_image(ombrafell_stream::overlay::render(*lines));
    } else {
        statistics_->set_hidden();
    }
}

// The canvas is moved into the layer and replaces any image still pending. nullopt hides the
// button at the next draw.
void Presenter::set_end_button(std::optional<paint::Canvas> image) {
    if (image) {
        end_button_->set_image(std::move(*image));
    } else {
        end_button_->set_hidden();
    }
}

}  // namespace ombrafell_stream::vk::present
