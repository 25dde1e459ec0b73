/*
 * Draws the statistics lines as one panel image that is never larger than max_width by max_height.
 * With an outline font, it keeps the lines that fit vertically and shortens each one to the usable
 * width. It then sizes the canvas to the widest kept line, paints a bordered rounded panel, and
 * draws the first line in the headline colour. Without a font, it uses the bitmap font on a plain
 * filled rectangle, cutting lines by code-point count.
 */
#include "stream/overlay/render.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "stream/paint/bitmap_font.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream::overlay {
namespace {

constexpr paint::Colour border = 0x1EFFFFFF;
constexpr paint::Colour panel = 0xD618110B;
constexpr paint::Colour headline = 0xFFF9F6F3;
constexpr paint::Colour other_line = 0xFFC3B6A9;
constexpr paint::Colour fallback_background = 0xAA000000;
constexpr paint::Colour fallback_text = 0xFFFFFFFF;

constexpr float text_size = 15;
constexpr std::uint32_t text_left = 14;
constexpr std::uint32_t line_pitch = 22;
constexpr std::uint32_t padding = 20;  // above the first line and below the last, together

constexpr std::uint32_t fallback_margin = 8;
constexpr std::uint32_t fallback_pitch = 20;
constexpr std::uint32_t fallback_padding = 12;

paint::Canvas with_font(std::span<const std::string> all_lines, const paint::Font& font) {
    // Integer division (512 - 20) / 22 gives 22 lines, and 22 * 22 + 20 = 504 stays within 512.
    const std::size_t fitting_lines = (max_height - padding) / line_pitch;
    const auto lines = all_lines.first(std::min(all_lines.size(), fitting_lines));
    std::vector<std::string_view> shown;
    std::uint64_t widest = 0;
    for (const auto& line : lines) {
        // Each line is cut to what fits in 1024 - 2 * 14 = 996 pixels, so adding the margins back
        // gives a width within max_width.
        shown.push_back(paint::fitting_start(font, line, text_size, max_width - 2 * text_left));
        widest = std::max(widest, paint::text_width(font, shown.back(), text_size));
    }
    const auto width = static_cast<std::uint32_t>(widest + 2 * text_left);
    // With no lines the canvas is 28 by 20, which is just the margins and the padding.
    const auto height = static_cast<std::uint32_t>(line_pitch * shown.size() + padding);
    paint::Canvas canvas(width, height);
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    canvas.rounded_rect(0, 0, w, h, 12, border);
    // The panel sits one pixel inside the border shape with a radius one smaller, so a one-pixel
    // ring of border colour stays visible around it.
    canvas.rounded_rect(1, 1, w - 2, h - 2, 11, panel);
    for (std::size_t k = 0; k < shown.size(); ++k) {
        // The first baseline is at 21 and each further one is 22 pixels lower.
        canvas.text(font, shown[k], text_left, 21.0f + line_pitch * k, text_size, k == 0 ? headline : other_line);
    }
    return canvas;
}

paint::Canvas with_bitmap_font(std::span<const std::string> all_lines) {
    // (512 - 12) / 20 gives 25 lines, and (1024 - 16) / 16 gives 63 characters, because every
    // bitmap glyph advances 16 pixels whatever its shape.
    const std::size_t fitting_lines = (max_height - fallback_padding) / fallback_pitch;
    const std::size_t fitting_characters = (max_width - 2 * fallback_margin) / paint::bitmap_font::advance;
    const auto lines = all_lines.first(std::min(all_lines.size(), fitting_lines));
    std::vector<std::u32string> shown;
    std::size_t longest = 0;
    for (const auto& line : lines) {
        auto characters = utf8::code_points(line);
        characters.resize(std::min(characters.size(), fitting_characters));
        longest = std::max(longest, characters.size());
        shown.push_back(std::move(characters));
    }
    const auto width = static_cast<std::uint32_t>(paint::bitmap_font::advance * longest + 2 * fallback_margin);
    // An empty list still gives a 16 by 16 canvas. 25 lines give 20 * 25 + 12 = 512.
    const auto height = shown.empty() ? 16u : static_cast<std::uint32_t>(fallback_pitch * shown.size() + fallback_padding);
    paint::Canvas canvas(width, height);
    canvas.fill(fallback_background);
    for (std::size_t k = 0; k < shown.size(); ++k) {
        // The text colour is opaque, so blending it sets the glyph blocks to it outright.
        std::string line;
        // The string is built one byte per code point, so only ASCII can be copied as it is;
        // anything else becomes '?', the glyph the bitmap font gives it anyway.
        for (char32_t c : shown[k]) line.push_back(c < 128 ? static_cast<char>(c) : '?');
        canvas.pixel_text(line, fallback_margin, fallback_margin + fallback_pitch * k, fallback_text);
    }
    return canvas;
}

}  // namespace

paint::Canvas render(std::span<const std::string> lines, const paint::Font* font) {
    return font ? with_font(lines, *font) : with_bitmap_font(lines);
}

// When the process has no UI font, a null font is passed on and the bitmap path is used.
paint::Canvas render(std::span<const std::string> lines) { return render(lines, paint::ui_font()); }

}  // namespace ombrafell_stream::overlay
