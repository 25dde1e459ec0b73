// AV1 helpers: the OBU types at the start of a packet, for diagnostics, and the check that the
// AV1 encoder makes a stream the software decoder takes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stream/error.hpp"

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::ffmpeg {

class FramePool;

namespace av1 {

// The types of the first OBUs of a packet (at most 16), read until the data ends, an OBU
// without a size field, or a size that runs past the end.
std::vector<std::uint8_t> obu_types(std::span<const std::uint8_t> packet);

// The 640 x 360 NV12 picture of the self-test: a horizontal ramp with noise from a xorshift32
// generator started at `seed`.
struct TestPicture {
    std::vector<std::uint8_t> luma, chroma;
};
TestPicture test_picture(std::uint32_t seed);

}  // namespace av1

// Encodes one picture three times with the AV1 encoder on `pool` and answers whether the
// software AV1 decoder takes every packet. Failing to upload, open or encode is an error.
Result<bool> av1_encodes_correctly(const FramePool& pool, const vk::device::Vulkan& vulkan);

}  // namespace ombrafell_stream::ffmpeg
