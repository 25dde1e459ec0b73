// Resolution control: steps the stream's height down a ladder while the bitrate gives too few
// bits per pixel, and back up once the next larger size has room. Time comes in as an argument.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stream/tuning.hpp"

namespace ombrafell_stream::resolution {

class ResolutionControl {
public:
    // `width` x `height` is the stream as it was opened, `fps` its frame rate.
    ResolutionControl(const tuning::ResolutionTuning& tuning, std::uint32_t width, std::uint32_t height,
                      std::uint32_t fps);

    // The height to stream now for the encoder's bitrate `kbps`; at most one step per call.
    std::uint32_t update(std::uint32_t kbps, std::uint64_t now_ms);

    // The heights it steps through, largest first; never empty.
    const std::vector<std::uint32_t>& ladder() const { return ladder_; }
    std::uint32_t height() const { return height_; }
    std::optional<std::uint64_t> lower_since() const { return lower_since_; }
    std::optional<std::uint64_t> raise_since() const { return raise_since_; }

private:
    double bits_per_pixel(std::uint32_t kbps, std::uint32_t height) const;

    tuning::ResolutionTuning tuning_;
    std::vector<std::uint32_t> ladder_;
    double aspect_;
    double fps_;
    std::uint32_t height_;
    std::optional<std::uint64_t> lower_since_;
    std::optional<std::uint64_t> raise_since_;
};

// The ladder for a starting height: the height itself, then each scale's even height below it
// and not below `min_height`, largest first, without repeats.
std::vector<std::uint32_t> build_ladder(const tuning::ResolutionTuning& tuning, std::uint32_t height);

}  // namespace ombrafell_stream::resolution
