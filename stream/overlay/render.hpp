// The statistics panel: the statistics lines as a rounded, dark, translucent image that the
// presenter shows over the video's top-left corner.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "stream/paint/canvas.hpp"
#include "stream/paint/font.hpp"

namespace ombrafell_stream::overlay {

// The largest image the presenter's overlay layer can show; the panel never grows past it,
// and text that does not fit is cut.
inline constexpr std::uint32_t max_width = 1024;
inline constexpr std::uint32_t max_height = 512;

// One text line per entry, the first being the headline; drawn in the process's UI font, or
// in the bitmap font when there is none.
paint::Canvas render(std::span<const std::string> lines);

// The same with the given font (none: the bitmap font).
paint::Canvas render(std::span<const std::string> lines, const paint::Font* font);

}  // namespace ombrafell_stream::overlay
