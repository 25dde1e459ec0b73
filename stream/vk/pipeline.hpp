// Graphics pipelines of the presenter's render pass: a full-screen picture and the overlay
// layers drawn over it.
#pragma once

#include <cstdint>
#include <span>

#include "stream/error.hpp"
#include "stream/vk/functions.hpp"

namespace ombrafell_stream::vk::pipeline {

enum class Blend {
    none,  // the fragment's colour replaces what is there
    over,  // colour blended by the fragment's alpha; the destination's alpha stays
};

// A pipeline for subpass 0 of `render_pass` from SPIR-V shaders (entry points "main"): no
// vertex input, a triangle list, one dynamic viewport and scissor, filled, no culling, one
// sample, one colour attachment written in full. The shader modules are destroyed afterwards
// whatever the outcome.
Result<VkPipeline> graphics(DeviceRef device, VkPipelineLayout layout, VkRenderPass render_pass,
                            std::span<const std::uint8_t> vertex, std::span<const std::uint8_t> fragment,
                            Blend blend);

}  // namespace ombrafell_stream::vk::pipeline
