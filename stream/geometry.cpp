/*
 * Integer-only sizing for the video path. Heights turns a wanted height into a multiple of 8 and a
 * height into a width that is a multiple of 64 following the source's aspect ratio.
 * stream_size_within applies both and, under a width cap, lowers the height step by step, while
 * fit centres a picture's aspect ratio in an area. Products are taken in 64 bits, so 32-bit inputs
 * cannot overflow them.
 */
#include "stream/geometry.hpp"

#include <algorithm>

namespace ombrafell_stream::geometry {
namespace {

struct Heights {
    std::uint64_t source_width;
    std::uint64_t source_height;

    // Heights below 8 become 8; otherwise the height is capped at the source height (at least 8)
    // and rounded down to a multiple of 8, e.g. 725 gives 720 and 1084 on a 1080-line source gives
    // 1080.
    std::uint32_t height_for(std::uint32_t wanted) const {
        if (wanted < 8) return 8;
        const std::uint64_t cap = std::max<std::uint64_t>(source_height, 8);
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, cap) / 8 * 8);
    }

    std::uint32_t width_for(std::uint32_t height) const {
        // Scales the source width by height / source height and rounds to the nearest multiple of
        // 64, capped at the source width rounded down to 64; e.g. 1920x1080 at height 480: raw
        // 853, (853+32)/64*64 = 832.
        const std::uint64_t raw = std::uint64_t{height} * source_width / std::max<std::uint64_t>(source_height, 1);
        const std::uint64_t rounded = (raw + 32) / 64 * 64;
        std::uint64_t w = std::min(rounded, source_width / 64 * 64);
        // Any width of 64 or less, including 0 from a source narrower than 64, becomes 64.
        if (w < 65) w = 64;
        return static_cast<std::uint32_t>(w);
    }
};

}  // namespace

Size stream_size_within(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t wanted_height,
                        std::optional<std::uint32_t> max_width) {
    const Heights calc{source_width, source_height};
    std::uint32_t t = wanted_height;
    std::uint32_t h = calc.height_for(t);
    std::uint32_t w = calc.width_for(h);
    // The loop only starts for a wanted height of at least 9, since lower ones already give the
    // 8-line floor.
    if (max_width && t >= 9 && w > *max_width) {
        const std::uint64_t m = *max_width;
        while (true) {
            // w > m >= 0 here, so the division is safe; each pass drops t by at least 8.
            const std::uint64_t scaled = std::uint64_t{t} * m / w;
            t = static_cast<std::uint32_t>(std::min<std::uint64_t>(t - 8, scaled));
            h = calc.height_for(t);
            w = calc.width_for(h);
            // Below 9 the height is already at its floor of 8, so the width may stay above the
            // cap.
            if (t < 9 || w <= m) break;
        }
    }
    return Size{w, h};
}

Rect fit(std::uint32_t picture_width, std::uint32_t picture_height, std::uint32_t area_width,
         std::uint32_t area_height) {
    const std::uint64_t a = std::max<std::uint32_t>(picture_width, 1);
    const std::uint64_t b = std::max<std::uint32_t>(picture_height, 1);
    const std::uint64_t aw = area_width;
    const std::uint64_t ah = area_height;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // Compares aspect ratios by cross-multiplication: a picture wider than the area fills its
    // width. E.g. 1920x1080 in 1000x1000 gives 1000x562 at y = 219.
    if (aw * b <= ah * a) {
        width = aw;
        height = aw * b / a;  // at most ah
    } else {
        height = ah;
        width = ah * a / b;  // below aw
    }
    return Rect{static_cast<std::uint32_t>((aw - width) / 2), static_cast<std::uint32_t>((ah - height) / 2),
                static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace ombrafell_stream::geometry
