// Packed NV12 test pictures and their comparison.
#pragma once

#include <cstdint>
#include <vector>

namespace ombrafell_test {

using Bytes = std::vector<std::uint8_t>;

// A packed NV12 picture: luma width x height bytes, interleaved chroma width x height / 2.
struct Picture {
    Bytes luma, chroma;
};

// Smooth diagonal bands and a bright square that move with `t`.
Picture moving_picture(std::uint32_t width, std::uint32_t height, int t);

// A desktop picture as 0x00RRGGBB pixels: soft waves and a bright square that move with `t`,
// with some fine texture so that an encoder has work to do.
std::vector<std::uint32_t> moving_desktop(std::uint32_t width, std::uint32_t height, int t);

// The NV12 picture the host makes of a desktop image (0x..RRGGBB, `width` x `height`): scaled
// to `out_width` x `out_height` by bilinear sampling, BT.709 limited range, each chroma sample
// the average of its 2x2 block.
Picture nv12_of_desktop(const std::vector<std::uint32_t>& pixels, std::uint32_t width, std::uint32_t height,
                        std::uint32_t out_width, std::uint32_t out_height);

// The peak signal-to-noise ratio of `b` against `a` in dB; 99 when they are equal.
double psnr(const Bytes& a, const Bytes& b);

}  // namespace ombrafell_test
