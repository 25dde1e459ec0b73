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

// The peak signal-to-noise ratio of `b` against `a` in dB; 99 when they are equal.
double psnr(const Bytes& a, const Bytes& b);

}  // namespace ombrafell_test
