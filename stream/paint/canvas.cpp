/*
 * Holds an RGBA image of four bytes per pixel, row by row, starting fully transparent. Shapes
 * compute a per-pixel coverage from each pixel centre's distance to the shape and pass it to
 * blend. blend composites the colour source-over into stored, non-premultiplied channels.
 * pixel_text draws bitmap-font glyphs as solid scaled blocks.
 */
#include "stream/paint/canvas.hpp"

#include <algorithm>
#include <cmath>

#include "stream/paint/bitmap_font.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::paint {
namespace {

// Byte 0 is the least significant; blend reads byte 3 as alpha.
std::uint8_t channel(Colour colour, int index) { return static_cast<std::uint8_t>(colour >> (8 * index)); }

// Rounds halves away from zero and limits to a byte.
std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

}  // namespace

Canvas::Canvas(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(std::size_t{width} * height * 4, 0) {}

void Canvas::fill(Colour colour) {
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
        for (int c = 0; c < 4; ++c) pixels_[i + c] = channel(colour, c);
    }
}

void Canvas::blend(std::int64_t x, std::int64_t y, Colour colour, float coverage) {
    // The negated test also rejects NaN coverage.
    if (!(coverage > 0.0f)) return;
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)) * 4];
    // For example, coverage 0.5 of an opaque colour over a transparent pixel gives a = 0.5 and o =
    // 0.5. The channels become the source colour and alpha becomes 128, since 127.5 rounds up.
    const float a = std::min(coverage, 1.0f) * channel(colour, 3) / 255.0f;
    const float d = p[3] / 255.0f;
    const float o = a + (1.0f - a) * d;
    // Both source and destination are transparent here, so the pixel is left unchanged.
    if (o <= 0.0f) return;
    // Channels are stored non-premultiplied, so the premultiplied sum is divided by the resulting
    // alpha.
    for (int c = 0; c < 3; ++c) p[c] = to_byte((p[c] * d * (1.0f - a) + channel(colour, c) * a) / o);
    p[3] = to_byte(o * 255.0f);
}

void Canvas::rounded_rect(float x, float y, float width, float height, float radius, Colour colour) {
    if (width_ == 0 || height_ == 0) return;
    const float hw = width / 2, hh = height / 2;
    const float cx = x + hw, cy = y + hh;
    // Every canvas pixel is visited, not just the rectangle's bounds.
    for (std::uint32_t row = 0; row < height_; ++row) {
        const float qy = std::abs(row + 0.5f - cy) - (hh - radius);
        for (std::uint32_t column = 0; column < width_; ++column) {
            const float qx = std::abs(column + 0.5f - cx) - (hw - radius);
            const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
            // This is the signed distance from the pixel centre to the rounded box: negative
            // inside, zero on the edge.
            const float distance = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - radius;
            // A centre exactly on the edge gets coverage 0.5, and coverage reaches 1 half a pixel
            // inside.
            blend(column, row, colour, 0.5f - distance);
        }
    }
}

void Canvas::line(float x0, float y0, float x1, float y1, float width, Colour colour) {
    const auto first = [](float lo) { return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(lo))); };
    const auto end = [](float hi, std::uint32_t limit) {
        return std::min<std::int64_t>(limit, static_cast<std::int64_t>(std::ceil(hi)));
    };
    // The bounding box is widened by the full width and clamped to the canvas.
    const std::int64_t column0 = first(std::min(x0, x1) - width), column1 = end(std::max(x0, x1) + width, width_);
    const std::int64_t row0 = first(std::min(y0, y1) - width), row1 = end(std::max(y0, y1) + width, height_);
    const float dx = x1 - x0, dy = y1 - y0;
    const float length2 = dx * dx + dy * dy;
    for (std::int64_t row = row0; row < row1; ++row) {
        for (std::int64_t column = column0; column < column1; ++column) {
            const float px = column + 0.5f, py = row + 0.5f;
            // A line of no length is its round end: the distance to its one point.
            const float t = length2 > 0.0f ? std::clamp(((px - x0) * dx + (py - y0) * dy) / length2, 0.0f, 1.0f) : 0.0f;
            const float distance = std::hypot(px - (x0 + t * dx), py - (y0 + t * dy));
            // For width 2, a centre 0.5 away gets full coverage and one 1.5 away gets none.
            blend(column, row, colour, width / 2 - distance + 0.5f);
        }
    }
}

void Canvas::pixel_text(std::string_view text, std::int64_t x, std::int64_t y, Colour colour) {
    constexpr int scale = bitmap_font::pixel_scale;
    std::int64_t left = x;
    // UTF-8 is decoded here, and glyph shows any code point of 128 or more as '?'.
    for (char32_t character : utf8::code_points(text)) {
        const auto rows = bitmap_font::glyph(character);
        for (int r = 0; r < 8; ++r) {
            for (int n = 0; n < 8; ++n) {
                if (!(rows[r] >> n & 1)) continue;
                for (int by = 0; by < scale; ++by) {
                    // Each set glyph bit becomes a scale-by-scale block, with y as the top of the
                    // glyph.
                    for (int bx = 0; bx < scale; ++bx) blend(left + scale * n + bx, y + scale * r + by, colour, 1.0f);
                }
            }
        }
        // Every character, blank or not, moves the pen by the same 16 pixels.
        left += bitmap_font::advance;
    }
}

}  // namespace ombrafell_stream::paint
