/*
 * Builds a descending ladder of even heights from the opening height and the tuning's scales, then
 * moves the stream along it one rung at a time. `update` compares bits per pixel at the current
 * height against the lowering threshold, and at the next larger height against the raising
 * threshold. `lower_since_` and `raise_since_` record when each condition began, and a step
 * happens only once its condition has held for `lower_after_ms` or `raise_after_ms`.
 */
#include "stream/resolution.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace ombrafell_stream::resolution {
namespace {

std::uint32_t round_u32(double v) {
    const double r = std::round(v);  // halves away from zero
    if (!(r > 0)) return 0;          // NaN and negative values
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now >= since ? now - since : 0; }

}  // namespace

std::vector<std::uint32_t> build_ladder(const tuning::ResolutionTuning& tuning, std::uint32_t height) {
    // A height of 0 is treated as 1, so the ladder has a nonzero first rung.
    const std::uint32_t h0 = height == 0 ? 1 : height;
    std::vector<std::uint32_t> ladder{h0};
    for (double scale : tuning.scales) {
        // Scales are clamped to [0, 1]. A NaN passes through and `round_u32` turns it into 0.
        const double share = std::isnan(scale) ? scale : std::clamp(scale, 0.0, 1.0);
        // Clearing the low bit makes the height even. Example: 1080 × 0.333 = 359.64, which rounds
        // to 360; 0.3 × 1080 = 324.
        const std::uint32_t h = round_u32(share * h0) & ~std::uint32_t{1};
        if (h < h0 && h >= tuning.min_height) ladder.push_back(h);
    }
    std::sort(ladder.begin(), ladder.end(), std::greater<>());
    // `unique` needs the sort first, so that equal heights are adjacent.
    ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
    return ladder;
}

ResolutionControl::ResolutionControl(const tuning::ResolutionTuning& tuning, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t fps)
    : tuning_(tuning),
      ladder_(build_ladder(tuning, height)),
      aspect_(static_cast<double>(width == 0 ? 1 : width) / static_cast<double>(ladder_.front())),
      fps_(fps == 0 ? 1.0 : static_cast<double>(fps)),
      height_(ladder_.front()) {}

// Kbit/s × 1000 divided by width × height × fps. Example: 5000 kbit/s at 1920 × 1080 and 60 fps
// gives 5e6 / 124416000 ≈ 0.040.
double ResolutionControl::bits_per_pixel(std::uint32_t kbps, std::uint32_t height) const {
    const double h = height;
    return (kbps * 1000.0) / (h * h * aspect_ * fps_);
}

std::uint32_t ResolutionControl::update(std::uint32_t kbps, std::uint64_t now) {
    const auto it = std::find(ladder_.begin(), ladder_.end(), height_);
    // A height missing from the ladder is treated as the top rung.
    const std::size_t i = it == ladder_.end() ? 0 : static_cast<std::size_t>(it - ladder_.begin());
    const bool has_smaller = i + 1 < ladder_.size();
    const bool has_larger = i > 0;

    // With a single rung there is nowhere to go, so both timers are cleared.
    if (!has_smaller && !has_larger) {
        lower_since_.reset();
        raise_since_.reset();
        return height_;
    }

    // At the top only lowering is possible, so the raise timer is always cleared.
    if (!has_larger) {
        if (tuning_.lower_below_bits_per_pixel > bits_per_pixel(kbps, height_)) {
            if (!lower_since_) lower_since_ = now;
            raise_since_.reset();
            if (elapsed(now, *lower_since_) >= tuning_.lower_after_ms) {
                height_ = ladder_[i + 1];
                lower_since_.reset();
            }
        } else {
            lower_since_.reset();
            raise_since_.reset();
        }
        return height_;
    }

    const bool lowering = has_smaller && tuning_.lower_below_bits_per_pixel > bits_per_pixel(kbps, height_);
    if (lowering) {
        if (!lower_since_) lower_since_ = now;
    } else {
        lower_since_.reset();
    }
    // Judged at the larger height, so the stream rises only when that size would still have enough
    // bits.
    const bool raising = bits_per_pixel(kbps, ladder_[i - 1]) >= tuning_.raise_above_bits_per_pixel;
    if (raising) {
        if (!raise_since_) raise_since_ = now;
    } else {
        raise_since_.reset();
    }
    // When both conditions have matured, lowering wins.
    if (lowering && elapsed(now, *lower_since_) >= tuning_.lower_after_ms) {
        height_ = ladder_[i + 1];
        lower_since_.reset();
    } else if (raising && elapsed(now, *raise_since_) >= tuning_.raise_after_ms) {
        height_ = ladder_[i - 1];
        raise_since_.reset();
    }
    return height_;
}

}  // namespace ombrafell_stream::resolution
