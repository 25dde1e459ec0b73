// The built-in 8 x 8 bitmap font used where no outline font can be loaded.
#pragma once

#include <array>
#include <cstdint>

namespace ombrafell_stream::paint::bitmap_font {

// Each pixel of a glyph is drawn as a 2 x 2 block.
inline constexpr int pixel_scale = 2;
inline constexpr int advance = 8 * pixel_scale;

// The 8 rows of a character's glyph, from the top; in each row the least significant bit is
// the leftmost pixel. Characters of 128 and above take the glyph of "?".
std::array<std::uint8_t, 8> glyph(char32_t character);

}  // namespace ombrafell_stream::paint::bitmap_font
