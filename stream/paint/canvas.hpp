// The 2-D painter: an RGBA8 drawing surface with anti-aliased rounded rectangles, thick lines
// and text, all composited with one straight-alpha blending rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ombrafell_stream::paint {

// A colour as one u32: from the least significant byte R, G, B, A, with straight alpha.
// 0xD618110B is R 0x0B, G 0x11, B 0x18, alpha 0xD6.
using Colour = std::uint32_t;

class Font;

// Pixels of 4 bytes (R, G, B, A, straight alpha), rows from the top without padding.
// A new canvas is transparent black.
class Canvas {
public:
    Canvas(std::uint32_t width, std::uint32_t height);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }

    // Sets every pixel to the colour, without blending.
    void fill(Colour colour);

    // Composites the colour at `coverage` (0 to 1; more counts as 1) over one pixel. Pixels
    // outside the canvas and coverages of 0 or less change nothing.
    void blend(std::int64_t x, std::int64_t y, Colour colour, float coverage);

    void rounded_rect(float x, float y, float width, float height, float radius, Colour colour);

    // A line of the given thickness with round ends.
    void line(float x0, float y0, float x1, float y1, float width, Colour colour);

    // UTF-8 text in the outline font: `x` is its left end, `y` its vertical centre, `size` the
    // height from the font's descender to its ascender, in pixels.
    void text(const Font& font, std::string_view text, float x, float y, float size, Colour colour);

    // UTF-8 text in the built-in 8 x 8 bitmap font drawn at twice its size: 16 x 16 pixels a
    // character with the top-left corner at (x, y). Characters above 127 show as "?".
    void pixel_text(std::string_view text, std::int64_t x, std::int64_t y, Colour colour);

private:
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace ombrafell_stream::paint
