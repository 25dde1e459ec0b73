/*
 * Renders the statistics panel with an outline font loaded from DejaVu Sans or, when the font is
 * null, with the bitmap font. It checks the images against stored references, their sizes against
 * the lines they hold, and their bounds against max_width and max_height. Each test asserts that
 * the font loaded before it renders anything.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/overlay/render.hpp"
#include "stream/paint/font.hpp"
#include "stream/tests/support/reference_image.hpp"

namespace ombrafell_stream::overlay {
namespace {

using ombrafell_test::matches_reference;

std::unique_ptr<paint::Font> dejavu() { return paint::load_font({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}); }

const std::vector<std::string> sample_lines = {
    "60 fps  libx264 1920x1080",
    "24.8 Mbit/s (auto)",
    "total 31.2 ms",
    "host 9.0 ms",
    "network 6.1 ms",
    "decode 3.4 ms",
    "display 12.7 ms",
    "lost 0",
};

TEST(StatisticsPanel, MatchesItsReferenceImages) {
    auto font = dejavu();
    ASSERT_TRUE(font);
    EXPECT_TRUE(matches_reference(render(sample_lines, font.get()), "statistics_panel"));
    EXPECT_TRUE(matches_reference(render(sample_lines, nullptr), "statistics_panel_bitmap_font"));
}

TEST(StatisticsPanel, SizeFollowsTheLines) {
    auto font = dejavu();
    ASSERT_TRUE(font);
    const std::vector<std::string> three = {"60 fps  h264_vulkan 1920x1080", "24.8 Mbit/s (auto)", "lost 12"};
    std::uint64_t widest = 0;
    for (const auto& line : three) widest = std::max(widest, paint::text_width(*font, line, 15));
    const auto panel = render(three, font.get());
    EXPECT_EQ(panel.width(), widest + 28);
    EXPECT_EQ(panel.height(), 86u);

    struct Case {
        std::vector<std::string> lines;
        std::uint32_t width, height;
    };
    // Bitmap widths count characters, not bytes: 21 characters give 21 × 16 + 16 = 352. The
    // accented string is 5 bytes but 3 characters, giving 3 × 16 + 16 = 64. No lines gives 16 by
    // 16.
    const Case without_font[] = {
        {{"twenty-one characters", "six ch"}, 352, 52},
        {{"\xC3\xA9t\xC3\xA9"}, 64, 32},  // characters, not bytes
        {{}, 16, 16},
    };
    for (const auto& c : without_font) {
        const auto image = render(c.lines, nullptr);
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
    }
    // With no lines the outline panel keeps only its margins, 28 wide and 20 high.
    const auto empty = render(std::vector<std::string>{}, font.get());
    EXPECT_EQ(empty.width(), 28u);
    EXPECT_EQ(empty.height(), 20u);
}

TEST(StatisticsPanel, StaysWithinTheOverlayImageWhateverTheHostSends) {
    auto font = dejavu();
    ASSERT_TRUE(font);
    const std::string host_name(64 * 1024, 'W');
    std::string wide_characters;
    while (wide_characters.size() < 64 * 1024) wide_characters += "\xE6\xBC\xA2\xC3";  // with a broken sequence
    const std::vector<std::string> long_lines = {"60 fps  " + host_name, wide_characters, "lost 0"};
    const std::vector<std::string> many_lines(5000, "lost 0");

    // For each font, a 64 KiB line must be cut to within 40 pixels of max_width, and 5000 lines to
    // within 25 of max_height, so the clipping stops near the limit and not far short of it.
    for (const paint::Font* f : {static_cast<const paint::Font*>(font.get()), static_cast<const paint::Font*>(nullptr)}) {
        SCOPED_TRACE(f ? "outline font" : "bitmap font");
        const auto wide = render(long_lines, f);
        EXPECT_LE(wide.width(), max_width);
        EXPECT_GT(wide.width(), max_width - 40);
        EXPECT_LE(wide.height(), max_height);
        const auto tall = render(many_lines, f);
        EXPECT_LE(tall.height(), max_height);
        EXPECT_GT(tall.height(), max_height - 25);
    }
    // The cut text still reaches the panel's right part.
    const auto wide = render(long_lines, font.get());
    // Counts pixels in rows 10 to 31, over the 20 columns starting 40 from the right edge, whose
    // first byte is above 200. The pixel data runs row by row at 4 bytes per pixel.
    int lit = 0;
    for (std::uint32_t y = 10; y < 32; ++y) {
        const auto* p = &wide.pixels()[(std::size_t{y} * wide.width() + wide.width() - 40) * 4];
        for (int x = 0; x < 20; ++x) lit += p[4 * x] > 200;
    }
    EXPECT_GT(lit, 0);
}

}  // namespace
}  // namespace ombrafell_stream::overlay
