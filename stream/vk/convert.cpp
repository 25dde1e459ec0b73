/*
 * Converts a BGRA image shared with another graphics API into the two planes of an FFmpeg Vulkan
 * frame, using one compute dispatch. create builds the pipeline, descriptor pool, sampler and
 * source view once. views_for creates and caches plane views and a descriptor set for each pool
 * image it meets. convert records barriers and the dispatch, then submits them with
 * timeline-semaphore waits and signals. In each call the source is acquired from the external
 * queue family and released back to it, and the frame's FFmpeg state is advanced after the
 * submission.
 */
#include "stream/vk/convert.hpp"

#include <array>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

#include "stream/ffmpeg/compat.hpp"
#include "stream/vk/frame.hpp"
#include "stream/vk/shaders.hpp"

OMBRAFELL_SHADER(convert_comp_spv)

namespace ombrafell_stream::vk::convert {
namespace {

using device::result_error;

// Descriptor sets of the pool: one per pool image, at most this many images.
constexpr std::uint32_t max_sets = 64;

// Counts groups of 8 over half the size in each direction, rounded up: 1920 gives 960 and then 120
// groups, and 1080 gives 540 and then 68.
std::uint32_t groups(std::uint32_t size) { return (size / 2 + 7) / 8; }

}  // namespace

Workgroups workgroups(std::uint32_t width, std::uint32_t height) { return {groups(width), groups(height)}; }

Converter::Converter(const device::Vulkan& vulkan) : fn_(vulkan.functions()), device_(vulkan.device()) {}

Converter::~Converter() {
    // The last submission uses everything below; its command buffer goes last.
    if (commands_) (void)commands_->wait();  // an error here has nowhere to go
    // Destroying the descriptor pool below also frees every set allocated from it, so the sets are
    // not freed one by one.
    for (const auto& [image, v] : views_) {
        fn_.vkDestroyImageView(device_, v.luma, nullptr);
        fn_.vkDestroyImageView(device_, v.chroma, nullptr);
    }
    if (source_view_ != VK_NULL_HANDLE) fn_.vkDestroyImageView(device_, source_view_, nullptr);
    if (sampler_ != VK_NULL_HANDLE) fn_.vkDestroySampler(device_, sampler_, nullptr);
    if (pool_ != VK_NULL_HANDLE) fn_.vkDestroyDescriptorPool(device_, pool_, nullptr);
    if (pipeline_ != VK_NULL_HANDLE) fn_.vkDestroyPipeline(device_, pipeline_, nullptr);
    if (pipeline_layout_ != VK_NULL_HANDLE) fn_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
    if (set_layout_ != VK_NULL_HANDLE) fn_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    commands_.reset();
}

Result<std::unique_ptr<Converter>> Converter::create(const device::Vulkan& vulkan, const Source& source,
                                                     std::uint32_t width, std::uint32_t height) {
    // The converter is held in a unique_ptr from the start, so each early return below runs the
    // destructor on a partly built object, and the destructor skips handles that are still null.
    std::unique_ptr<Converter> c(new Converter(vulkan));
    const auto& fn = c->fn_;
    const VkDevice d = c->device_;

    // These follow the same order as the descriptors views_for writes: the source image, the
    // sampler, then the luma and chroma storage images.
    const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLER,
                                      VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    c->set_layout_ = OMB_TRY(device::descriptor_set_layout(vulkan.device_ref(), types, VK_SHADER_STAGE_COMPUTE_BIT));

    // Eight bytes, the two floats of the output size pushed in convert.
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &c->set_layout_;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    if (auto r = fn.vkCreatePipelineLayout(d, &layout, nullptr, &c->pipeline_layout_); r != VK_SUCCESS) {
        return result_error(r);
    }

    const VkShaderModule module = OMB_TRY(device::shader_module(vulkan.device_ref(), shaders::convert_comp_spv));
    // The shader's one constant: whether the source has the stream's size, so that it reads
    // pixels rather than filtering them.
    const VkBool32 unscaled = source.width == width && source.height == height ? VK_TRUE : VK_FALSE;
    // Constant ID 0 reads the 4-byte VkBool32 from offset 0 of pData.
    const VkSpecializationMapEntry entry{0, 0, sizeof unscaled};
    VkSpecializationInfo specialization{};
    specialization.mapEntryCount = 1;
    specialization.pMapEntries = &entry;
    specialization.dataSize = sizeof unscaled;
    specialization.pData = &unscaled;
    VkComputePipelineCreateInfo pipeline{};
    pipeline.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline.stage.module = module;
    pipeline.stage.pName = "main";
    pipeline.stage.pSpecializationInfo = &specialization;
    pipeline.layout = c->pipeline_layout_;
    const auto made = fn.vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &pipeline, nullptr, &c->pipeline_);
    // The module is needed only while the pipeline is created, so it is destroyed before the
    // result is checked, on success and on failure.
    fn.vkDestroyShaderModule(d, module, nullptr);
    if (made != VK_SUCCESS) return result_error(made).context("creating the conversion pipeline");

    // Each set holds one sampled image, one sampler and two storage images, so the pool is sized
    // for max_sets such sets.
    const std::array<VkDescriptorPoolSize, 3> sizes{{{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, max_sets},
                                                     {VK_DESCRIPTOR_TYPE_SAMPLER, max_sets},
                                                     {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2 * max_sets}}};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = max_sets;
    pool.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    pool.pPoolSizes = sizes.data();
    if (auto r = fn.vkCreateDescriptorPool(d, &pool, nullptr, &c->pool_); r != VK_SUCCESS) return result_error(r);

    // The sampler uses linear filtering, which the shader uses when the source size differs from
    // the stream's.
    c->sampler_ = OMB_TRY(device::clamped_sampler(vulkan.device_ref(), VK_FILTER_LINEAR));

    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = source.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_B8G8R8A8_UNORM;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (auto r = fn.vkCreateImageView(d, &view, nullptr, &c->source_view_); r != VK_SUCCESS) return result_error(r);

    // The command buffer is made last, so until it exists the destructor has no submission to wait
    // for.
    c->commands_.emplace(OMB_TRY(device::Commands::create(vulkan)));
    c->source_ = source.image;
    c->source_semaphore_ = source.semaphore;
    c->width_ = width;
    c->height_ = height;
    // first_ makes the first conversion take the source from an undefined layout.
    c->first_ = true;
    return c;
}

Result<Converter::Views> Converter::views_for(AVFrame* frame) {
    const auto* vk_frame = reinterpret_cast<const AVVkFrame*>(frame->data[0]);
    // Views are cached by the frame's first image handle, so each pool image gets its views and
    // set only once.
    if (auto found = views_.find(vk_frame->img[0]); found != views_.end()) return found->second;

    const DeviceRef device{&fn_, device_};
    const auto luma_plane = ffmpeg::compat::plane_image(*vk_frame, 0);
    const auto chroma_plane = ffmpeg::compat::plane_image(*vk_frame, 1);
    Views v;
    // Luma is viewed as single-channel R8 and chroma as two-channel R8G8, both for storage writes.
    v.luma = OMB_TRY(frame::plane_view(device, vk_frame->img[luma_plane.index], luma_plane.aspect, VK_FORMAT_R8_UNORM,
                                       VK_IMAGE_USAGE_STORAGE_BIT));
    auto chroma = frame::plane_view(device, vk_frame->img[chroma_plane.index], chroma_plane.aspect,
                                    VK_FORMAT_R8G8_UNORM, VK_IMAGE_USAGE_STORAGE_BIT);
    // Nothing has been cached yet, so each handle made so far is destroyed before returning the
    // error.
    if (!chroma) {
        fn_.vkDestroyImageView(device_, v.luma, nullptr);
        return std::move(chroma).error();
    }
    v.chroma = chroma.take();

    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &set_layout_;
    if (auto r = fn_.vkAllocateDescriptorSets(device_, &allocate, &v.set); r != VK_SUCCESS) {
        fn_.vkDestroyImageView(device_, v.luma, nullptr);
        fn_.vkDestroyImageView(device_, v.chroma, nullptr);
        return result_error(r);
    }

    const std::pair<VkDescriptorType, VkDescriptorImageInfo> descriptors[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, {VK_NULL_HANDLE, source_view_, VK_IMAGE_LAYOUT_GENERAL}},
        {VK_DESCRIPTOR_TYPE_SAMPLER, {sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, {VK_NULL_HANDLE, v.luma, VK_IMAGE_LAYOUT_GENERAL}},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, {VK_NULL_HANDLE, v.chroma, VK_IMAGE_LAYOUT_GENERAL}},
    };
    device::write_descriptors(device, v.set, descriptors);
    // The views are cached only after the set is written, so a failed attempt starts over on the
    // next call.
    views_.emplace(vk_frame->img[0], v);
    return v;
}

Status Converter::convert(const device::Vulkan& vulkan, AVFrame* frame, std::uint64_t value) {
    auto lock = OMB_TRY(frame::FrameLock::create(frame));  // released on every way out
    AVVkFrame* vk_frame = lock.frame();
    // views_for may allocate; if it fails, the call returns before the command buffer is begun.
    const Views v = OMB_TRY(views_for(frame));
    OMB_TRY(commands_->begin());
    const VkCommandBuffer cb = commands_->buffer();
    const auto images = ffmpeg::compat::plane_images(*vk_frame);

    // The source comes from the other API, new on the first conversion; each output image
    // comes as FFmpeg left it.
    std::vector<VkImageMemoryBarrier> acquire{device::image_barrier(
        source_, first_ ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, 0,
        VK_ACCESS_SHADER_READ_BIT, VK_QUEUE_FAMILY_EXTERNAL, vulkan.queue_family())};
    // Each plane moves from the layout and access FFmpeg recorded for it to GENERAL, for shader
    // writes.
    for (int i : images) {
        acquire.push_back(device::image_barrier(vk_frame->img[i], vk_frame->layout[i], VK_IMAGE_LAYOUT_GENERAL,
                                                static_cast<VkAccessFlags>(vk_frame->access[i]),
                                                VK_ACCESS_SHADER_WRITE_BIT));
    }
    fn_.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                             nullptr, 0, nullptr, static_cast<std::uint32_t>(acquire.size()), acquire.data());

    fn_.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
    fn_.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &v.set, 0, nullptr);
    // The output size as floats, matching the 8-byte push range.
    const std::array<float, 2> size{static_cast<float>(width_), static_cast<float>(height_)};
    fn_.vkCmdPushConstants(cb, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof size, size.data());
    const auto g = workgroups(width_, height_);
    fn_.vkCmdDispatch(cb, g.x, g.y, 1);

    // The other API writes the source again once this conversion is done with it.
    const auto release = device::image_barrier(source_, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                                               VK_ACCESS_SHADER_READ_BIT, 0, vulkan.queue_family(),
                                               VK_QUEUE_FAMILY_EXTERNAL);
    fn_.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &release);

    using device::semaphore_submit;
    // The source semaphore is waited at `value`, and this submission signals value + 1 once the
    // conversion is done with the source.
    std::vector<VkSemaphoreSubmitInfo> waits{semaphore_submit(source_semaphore_, value, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT)};
    std::vector<VkSemaphoreSubmitInfo> signals{
        semaphore_submit(source_semaphore_, value + 1, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT)};
    for (int i : images) {
        // Each plane's semaphore is waited at its current value and advanced by one, and FFmpeg's
        // next user of the frame waits for that value.
        waits.push_back(semaphore_submit(vk_frame->sem[i], vk_frame->sem_value[i], VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT));
        signals.push_back(semaphore_submit(vk_frame->sem[i], vk_frame->sem_value[i] + 1, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
    }
    OMB_TRY(commands_->submit(vulkan, waits, signals));

    // This state is updated only after a successful submit, so a failed call leaves the frame's
    // recorded state as it was.
    for (int i : images) {
        vk_frame->sem_value[i] += 1;
        vk_frame->layout[i] = VK_IMAGE_LAYOUT_GENERAL;
        vk_frame->access[i] = VK_ACCESS_SHADER_WRITE_BIT;
        ffmpeg::compat::set_frame_queue_family(*vk_frame, i, VK_QUEUE_FAMILY_IGNORED);
    }
    // Only a successful conversion clears first_, so after a failed first call the next call still
    // starts from an undefined layout.
    first_ = false;
    return {};
}

}  // namespace ombrafell_stream::vk::convert
