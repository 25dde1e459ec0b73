// Integer size calculations of the video path: the encoded stream's size for a screen and a
// wanted height, and the letterbox rectangle that shows a picture inside an area.
#pragma once

#include <cstdint>
#include <optional>

namespace ombrafell_stream::geometry {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The size of the stream encoded from a source screen of `source_width` x `source_height` when
// `wanted_height` lines are asked for. The height is a multiple of 8 (at least 8, never above the
// source otherwise), the width a multiple of 64 (at least 64) that follows the source's aspect
// ratio. With `max_width` the height is lowered until the width fits, as far as it can go.
Size stream_size_within(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t wanted_height,
                        std::optional<std::uint32_t> max_width = std::nullopt);

// The largest rectangle of the picture's aspect ratio centred in the area; an empty picture
// counts as 1 x 1. Odd leftover pixels go to the right or bottom bar.
Rect fit(std::uint32_t picture_width, std::uint32_t picture_height, std::uint32_t area_width,
         std::uint32_t area_height);

}  // namespace ombrafell_stream::geometry
