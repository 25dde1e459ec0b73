/*
 * Turns two SPIR-V blobs into a graphics pipeline for subpass 0 of a render pass. Each blob first
 * becomes a shader module. The fixed-function state is then filled in for a triangle list drawn
 * without vertex buffers, with viewport and scissor left as dynamic state. The modules are only
 * needed while the pipeline is being created. They are destroyed straight after, whether or not
 * creation succeeded, and a failure on the second module also releases the first.
 */
#include "stream/vk/pipeline.hpp"

#include "stream/vk/device.hpp"

namespace ombrafell_stream::vk::pipeline {

Result<VkPipeline> graphics(DeviceRef device, VkPipelineLayout layout, VkRenderPass render_pass,
                            std::span<const std::uint8_t> vertex_spirv, std::span<const std::uint8_t> fragment_spirv,
                            Blend blend) {
    const auto& fn = *device.fn;
    // On failure OMB_TRY returns at once, which is fine because nothing has been created yet.
    auto vertex = OMB_TRY(device::shader_module(device, vertex_spirv));
    // This is not wrapped in OMB_TRY, because an early return here would leave the vertex module
    // alive; the branch below destroys it first.
    auto fragment = device::shader_module(device, fragment_spirv);
    if (!fragment) {
        fn.vkDestroyShaderModule(device.device, vertex, nullptr);
        return std::move(fragment).error();
    }

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = *fragment;
    stages[1].pName = "main";

    // The vertex input state is left empty, so the draws bind no vertex buffers and positions must
    // come from the vertex shader alone.
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are fixed here. The rectangles themselves are set with vkCmdSetViewport and
    // vkCmdSetScissor at draw time, so a new window size needs no new pipeline.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState attachment{};
    // With over, colour = src·a + dst·(1−a) and alpha = 0·src + 1·dst. For example, red 1.0 at
    // alpha 0.25 over a destination red of 0.4 gives 0.25 + 0.75·0.4 = 0.55, and the destination
    // alpha is kept.
    if (blend == Blend::over) {
        attachment.blendEnable = VK_TRUE;
        attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        attachment.colorBlendOp = VK_BLEND_OP_ADD;
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    // The write mask is set in both modes. With Blend::none the zero-initialised attachment leaves
    // blending off, but a zero mask would still write no channel at all.
    attachment.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &attachment;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    info.renderPass = render_pass;
    // Subpass 0 is the only subpass in the presenter's render pass, and the overlay pipelines are
    // built for the same subpass.
    info.subpass = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // No pipeline cache is used, so each call compiles from scratch.
    const VkResult r = fn.vkCreateGraphicsPipelines(device.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // Both modules are destroyed before the result is checked, so the error path below leaks
    // neither.
    fn.vkDestroyShaderModule(device.device, vertex, nullptr);
    fn.vkDestroyShaderModule(device.device, *fragment, nullptr);
    if (r != VK_SUCCESS) return device::result_error(r);
    return pipeline;
}

}  // namespace ombrafell_stream::vk::pipeline
