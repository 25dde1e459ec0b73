/*
 * Checks the software canvas and its text drawing: per-pixel blending with straight
 * (non-premultiplied) alpha and clipping, antialiased rounded rectangles, round-capped thick
 * lines, a doubled 8 x 8 bitmap font with a fixed advance, and TrueType text measured and drawn
 * through a loaded Font. Pixels are read back from the RGBA byte buffer the canvas exposes, so
 * every expectation is on red, green, blue and alpha bytes. The font tests need the DejaVu files
 * at their usual Linux paths. The loading tests also cover the order in which candidate files are
 * tried, the WINDIR environment variable, and the single process-wide font shared by all threads.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream/paint/canvas.hpp"
#include "stream/paint/font.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream::paint {
namespace {

namespace fs = std::filesystem;

// Both fonts are read from the machine itself; the monospaced one lets a test tell which file was
// loaded, since its letters all have one width.
constexpr const char* dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* dejavu_mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

using Pixel = std::array<int, 4>;

// Reads pixel (x, y) as four bytes in red, green, blue, alpha order from the row-major buffer. y
// is widened to std::size_t first so that y * width cannot wrap in 32 bits. There is no bounds
// check: callers pass coordinates inside the canvas.
Pixel at(const Canvas& canvas, std::uint32_t x, std::uint32_t y) {
    const auto* p = &canvas.pixels()[(std::size_t{y} * canvas.width() + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// True when every byte, alpha included, is zero, which is the state the off-canvas tests expect a
// canvas to keep when nothing lands on it.
bool blank(const Canvas& canvas) {
    for (auto byte : canvas.pixels()) {
        if (byte != 0) return false;
    }
    return true;
}

TEST(PaintBlend, CompositesWithStraightAlpha) {
    struct Case {
        const char* what;
        Colour under;  // the pixel's colour before, set with full coverage (0: left transparent)
        Colour colour;
        float coverage;
        Pixel expected;
    };
    // Colours hold alpha in the top byte and red in the lowest, so 0xFF0000FF is opaque red and
    // 0xFF00FF00 opaque green. Worked case, translucent over translucent: both alphas are 128/255
    // ≈ 0.502, so out alpha ≈ 0.502 + 0.502 × 0.498 ≈ 0.752, giving 192. Red is 255 × 0.502 /
    // 0.752 ≈ 170 and blue is 255 × 0.502 × 0.498 / 0.752 ≈ 85. Half coverage scales only alpha:
    // 255 × 0.5 rounds to 128 while red stays 255.
    const Case cases[] = {
        {"half-covered opaque red on transparent", 0, 0xFF0000FF, 0.5f, {255, 0, 0, 128}},
        {"full cover replaces", 0xFF00FF00, 0xFF0000FF, 1.0f, {255, 0, 0, 255}},
        {"coverage above 1 counts as 1", 0, 0xFF0000FF, 7.0f, {255, 0, 0, 255}},
        {"half-transparent white on opaque black", 0xFF000000, 0x80FFFFFF, 1.0f, {128, 128, 128, 255}},
        {"translucent over translucent", 0x80FF0000, 0x800000FF, 1.0f, {170, 0, 85, 192}},
        {"no coverage", 0xFF00FF00, 0xFF0000FF, 0.0f, {0, 255, 0, 255}},
        {"negative coverage", 0xFF00FF00, 0xFF0000FF, -1.0f, {0, 255, 0, 255}},
        {"transparent colour on transparent", 0, 0x00FFFFFF, 1.0f, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh canvas per case keeps earlier blends out of the result, and (1,1) is an inner
        // pixel, so no clipping is involved.
        Canvas canvas(2, 2);
        // Zero means no underlay: the pixel keeps its all-zero start, which the last case relies
        // on.
        if (c.under != 0) canvas.blend(1, 1, c.under, 1.0f);
        canvas.blend(1, 1, c.colour, c.coverage);
        EXPECT_EQ(at(canvas, 1, 1), c.expected);
    }
}

TEST(PaintBlend, OutsideTheCanvasChangesNothing) {
    Canvas canvas(3, 2);
    // Each point lies just past one edge, or far right at 2^20; the signed 64-bit coordinates
    // allow negatives.
    for (auto [x, y] : std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 0}, {0, -1}, {3, 0}, {0, 2}, {1 << 20, 1}}) {
        canvas.blend(x, y, 0xFFFFFFFF, 1.0f);
    }
    EXPECT_TRUE(blank(canvas));
    // A 0 x 0 canvas has no buffer at all, so the blend has nothing it may write to.
    Canvas empty(0, 0);
    empty.blend(0, 0, 0xFFFFFFFF, 1.0f);
    EXPECT_TRUE(empty.pixels().empty());
}

TEST(PaintShapes, RoundedRectangleCoversInsideAndRoundsCorners) {
    Canvas canvas(10, 10);
    canvas.rounded_rect(0, 0, 10, 10, 3, 0xFF0000FF);
    // Measured from pixel centres, (0,0) at (0.5,0.5) is about 3.54 from the arc's centre (3,3),
    // past radius 3. (0,1) at (0.5,1.5) is about 2.92 away, less than a pixel inside the arc.
    EXPECT_EQ(at(canvas, 0, 0), (Pixel{0, 0, 0, 0}));  // the corner's coverage is below 0
    EXPECT_EQ(at(canvas, 5, 5), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(at(canvas, 5, 0), (Pixel{255, 0, 0, 255}));  // a straight edge is covered whole
    EXPECT_EQ(at(canvas, 0, 5), (Pixel{255, 0, 0, 255}));
    const Pixel rim = at(canvas, 0, 1);  // on the corner's arc: partly covered
    EXPECT_GT(rim[3], 0);
    EXPECT_LT(rim[3], 255);

    // Zero width with nonzero height still gives an empty buffer, even though the rectangle asked
    // for is 4 x 4.
    Canvas none(0, 4);
    none.rounded_rect(0, 0, 4, 4, 1, 0xFFFFFFFF);
    EXPECT_TRUE(none.pixels().empty());
}

TEST(PaintShapes, ThickLinesHaveRoundEndsAndClipAtTheEdges) {
    Canvas canvas(20, 20);
    // Width 4 along y 10 gives a half-width of 2. From pixel centres, row 8 (8.5) is 1.5 away and
    // covered, and row 13 (13.5) is 3.5 away and not.
    canvas.line(4, 10, 16, 10, 4, 0xFFFFFFFF);
    EXPECT_EQ(at(canvas, 10, 10)[3], 255);  // on the line
    EXPECT_EQ(at(canvas, 10, 8)[3], 255);   // within half the width
    EXPECT_EQ(at(canvas, 10, 13)[3], 0);    // beyond it
    // The round end reaches past the end point, less far off the axis than on it.
    EXPECT_GT(at(canvas, 2, 10)[3], 200);
    // (2,8)'s centre (2.5,8.5) is about 2.12 from the end point (4,10), just past the cap's radius
    // 2, so it is only partly covered. (2,10) is 1.5 away and (1,7) about 3.54.
    EXPECT_GT(at(canvas, 2, 8)[3], 0);
    EXPECT_LT(at(canvas, 2, 8)[3], at(canvas, 2, 10)[3] - 100);
    EXPECT_EQ(at(canvas, 1, 7)[3], 0);
    // The far cap reaches only about two pixels past x 16, so column 19 stays untouched.
    EXPECT_EQ(at(canvas, 19, 10)[3], 0);

    Canvas clipped(8, 8);
    // Both ends lie far outside and only the diagonal's crossing is drawn. (7,0)'s centre is about
    // 4.95 from that diagonal, well beyond half-width 1.5.
    clipped.line(-30, -30, 40, 40, 3, 0xFFFFFFFF);
    EXPECT_EQ(at(clipped, 0, 0)[3], 255);
    EXPECT_EQ(at(clipped, 7, 7)[3], 255);
    EXPECT_EQ(at(clipped, 7, 0)[3], 0);

    // A line of no length is a dot of its width.
    Canvas dot(8, 8);
    // (3,3)'s centre (3.5,3.5) is about 0.71 from (4,4), inside radius 2; (0,0)'s centre is about
    // 4.95 away.
    dot.line(4, 4, 4, 4, 4, 0xFFFFFFFF);
    EXPECT_EQ(at(dot, 4, 4)[3], 255);
    EXPECT_EQ(at(dot, 3, 3)[3], 255);
    EXPECT_EQ(at(dot, 0, 0)[3], 0);
}

TEST(PaintBitmapText, DrawsDoubledGlyphsWithAFixedAdvance) {
    // "A" is rows 0x0C 0x1E 0x33 0x33 0x3F 0x33 0x33 0x00, least significant bit leftmost.
    Canvas a(16, 16);
    // Each glyph bit becomes a 2 x 2 block, so one glyph covers 16 x 16 pixels and bit 2 of row 0
    // fills x 4-5, y 0-1.
    a.pixel_text("A", 0, 0, 0xFFFFFFFF);
    EXPECT_EQ(at(a, 4, 0)[3], 255);  // bit 2 of row 0, as a 2 x 2 block
    EXPECT_EQ(at(a, 5, 1)[3], 255);
    EXPECT_EQ(at(a, 3, 0)[3], 0);
    EXPECT_EQ(at(a, 0, 4)[3], 255);  // row 2: 0x33
    EXPECT_EQ(at(a, 0, 14)[3], 0);   // row 7 is empty

    // Two letters at x 40: the second one's blocks start at x 56.
    Canvas two(80, 16), second(80, 16);
    // The advance is 16, the doubled glyph width. Matching a lone B drawn at 56 from x 56 onward
    // shows where B lands, and that A, filling 40 to 55, does not spill into it.
    two.pixel_text("AB", 40, 0, 0xFFFFFFFF);
    second.pixel_text("B", 56, 0, 0xFFFFFFFF);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 56; x < 80; ++x) ASSERT_EQ(at(two, x, y), at(second, x, y)) << x << "," << y;
    }

    // A character above 127 draws the glyph of "?"; control characters draw nothing.
    Canvas accented(32, 16), question(32, 16), control(32, 16);
    accented.pixel_text("\xC3\xA9" "\xE2\x82\xAC", 0, 0, 0xFFFFFFFF);
    question.pixel_text("??", 0, 0, 0xFFFFFFFF);
    EXPECT_EQ(accented.pixels(), question.pixels());
    control.pixel_text("\t\n", 0, 0, 0xFFFFFFFF);
    EXPECT_TRUE(blank(control));

    // Pixels off the canvas are skipped.
    Canvas edge(8, 8);
    // From x -20 the letters start at -20, -4, 12 and 28; the one at -4 overlaps the canvas, so
    // something must show. 1 << 30 only checks that a huge position is skipped.
    edge.pixel_text("AAAA", -20, -6, 0xFFFFFFFF);
    edge.pixel_text("A", 1 << 30, 0, 0xFFFFFFFF);
    EXPECT_FALSE(blank(edge));
}

// Loads the proportional face before each test. A fatal ASSERT in SetUp stops gtest from running
// the test body, so the tests may dereference font freely.
class PaintFont : public testing::Test {
protected:
    void SetUp() override {
        font = load_font({dejavu_sans});
        ASSERT_TRUE(font) << "the packaged UI font is missing: " << dejavu_sans;
    }
    std::unique_ptr<Font> font;
};

TEST_F(PaintFont, MeasuresAdvancesAndKerning) {
    EXPECT_EQ(text_width(*font, "", 17), 0u);
    const auto one = text_width(*font, "x", 100);
    EXPECT_GT(one, 40u);
    // Four x's may come in a few pixels under four single widths, but never over.
    EXPECT_LE(text_width(*font, "xxxx", 100), 4 * one);
    EXPECT_GE(text_width(*font, "xxxx", 100), 4 * one - 4);
    EXPECT_LT(text_width(*font, "AV", 100), text_width(*font, "A", 100) + text_width(*font, "V", 100) - 2)
        << "kerning pulls A and V together";
    // Size 0 measures as zero even for nonempty text.
    EXPECT_EQ(text_width(*font, "ab", 0), 0u);
}

TEST_F(PaintFont, FittingStartStopsBeforeTheFirstCharacterThatDoesNotFit) {
    // Mixes ASCII with two-byte UTF-8 characters, so a cut could fall inside one.
    const std::string text = "statistics \xC3\xA9t\xC3\xA9 overlay";
    for (std::uint64_t limit : {0ull, 5ull, 40ull, 100ull, 1000ull}) {
        SCOPED_TRACE(limit);
        // The result must be a prefix that fits, and adding the next whole character must make it
        // overflow; limits 0 and 5 probe the near-empty end.
        const auto start = fitting_start(*font, text, 15, limit);
        ASSERT_EQ(text.compare(0, start.size(), start), 0);
        EXPECT_LE(text_width(*font, start, 15), limit);
        if (start.size() < text.size()) {
            // Skips continuation bytes (10xxxxxx) so the one-longer prefix ends on a whole
            // character.
            std::size_t longer = start.size() + 1;
            while (longer < text.size() && (static_cast<unsigned char>(text[longer]) & 0xC0) == 0x80) ++longer;
            EXPECT_GT(text_width(*font, text.substr(0, longer), 15), limit);
        }
    }
    EXPECT_EQ(fitting_start(*font, text, 15, 1000), text);
}

TEST_F(PaintFont, TextIsCentredOnItsLineAndStartsAtItsLeftEnd) {
    Canvas canvas(100, 60);
    // Draws "HH" from x 10, with its line centred on y 30, at size 40.
    canvas.text(*font, "HH", 10, 30, 40, 0xFFFFFFFF);
    std::uint32_t top = 60, bottom = 0, left = 100;
    for (std::uint32_t y = 0; y < 60; ++y) {
        for (std::uint32_t x = 0; x < 100; ++x) {
            // Only pixels at least half covered count, so faint antialiased edges do not widen the
            // box.
            if (at(canvas, x, y)[3] < 128) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            left = std::min(left, x);
        }
    }
    // Capitals are centred on y 30 within a pixel or two.
    EXPECT_NEAR((top + bottom + 1) / 2.0, 30.0, 2.0);
    EXPECT_GT(bottom - top, 15u);
    // The allowance up to x 14 leaves room for blank space a glyph may have before its ink.
    EXPECT_GE(left, 10u);
    EXPECT_LE(left, 14u);

    // Text partly or wholly off the canvas draws only what is on it.
    Canvas off(20, 20);
    // These calls carry no expectations; they only have to complete, including empty text and a 0
    // x 0 canvas.
    off.text(*font, "off the edge", -30, 10, 16, 0xFFFFFFFF);
    off.text(*font, "far away", 5000, -4000, 16, 0xFFFFFFFF);
    off.text(*font, "", 0, 10, 16, 0xFFFFFFFF);
    Canvas none(0, 0);
    none.text(*font, "nothing", 0, 0, 16, 0xFFFFFFFF);
}

TEST(PaintFontLoading, TakesTheFirstFileThatParses) {
    ombrafell_test::TempDir dir;
    const fs::path not_a_font = fs::path(dir.path()) / "notes.ttf";
    ombrafell_test::write_file(not_a_font, "this is not a font");
    const fs::path missing = fs::path(dir.path()) / "missing.ttf";

    // An empty list yields null, and so does a list of a missing file, a non-font file and a
    // directory.
    EXPECT_EQ(load_font({}), nullptr);
    EXPECT_EQ(load_font({missing, not_a_font, dir.path()}), nullptr);
    // The first entry that parses wins, so the monospaced face is taken although a usable
    // proportional one follows it.
    auto mono = load_font({missing, not_a_font, dejavu_mono, dejavu_sans});
    ASSERT_NE(mono, nullptr);
    // Equal widths for narrow and wide letters identify the monospaced file.
    EXPECT_EQ(text_width(*mono, "iii", 30), text_width(*mono, "WWW", 30)) << "the monospaced file was taken";
}

TEST(PaintFontLoading, LooksInTheSystemFontsFolderFirstThenTheLinuxPlaces) {
    // nullptr stands for WINDIR being unset, which leaves only the Linux paths.
    const auto linux_only = ui_font_files(nullptr);
    ASSERT_FALSE(linux_only.empty());
    EXPECT_EQ(linux_only.front(), "/usr/share/fonts/noto/NotoSans-SemiBold.ttf");
    EXPECT_EQ(linux_only.back(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");

    // A Windows folder puts its two Fonts files ahead of the Linux list, semibold first.
    const auto with_windir = ui_font_files("/win");
    ASSERT_EQ(with_windir.size(), linux_only.size() + 2);
    EXPECT_EQ(with_windir[0], "/win/Fonts/segoeuisb.ttf");
    EXPECT_EQ(with_windir[1], "/win/Fonts/segoeui.ttf");

    // A font in the folder that WINDIR names comes before the Linux ones.
    ombrafell_test::TempDir dir;
    fs::create_directories(fs::path(dir.path()) / "Fonts");
    fs::copy_file(dejavu_mono, fs::path(dir.path()) / "Fonts" / "segoeui.ttf");
    // setenv and unsetenv are POSIX; the old value is kept so other tests see WINDIR as it was.
    const char* old = std::getenv("WINDIR");
    const std::string saved = old ? old : "";
    setenv("WINDIR", dir.path().c_str(), 1);
    auto font = load_ui_font();
    // Restored before any ASSERT, since a failing ASSERT returns from the test and would skip the
    // restore.
    if (old) {
        setenv("WINDIR", saved.c_str(), 1);
    } else {
        unsetenv("WINDIR");
    }
    ASSERT_NE(font, nullptr);
    // Equal widths show that the monospaced copy stored under the Windows name was loaded ahead of
    // the Linux fonts.
    EXPECT_EQ(text_width(*font, "iii", 30), text_width(*font, "WWW", 30));
}

TEST(PaintFontLoading, TheProcessFontIsLoadedOnceForAllThreads) {
    std::vector<const Font*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads ask at once; each writes only its own slot, so no lock is needed.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = ui_font(); });
    for (auto& t : threads) t.join();
    // A single distinct pointer means one font object was handed to all threads.
    EXPECT_EQ(std::set<const Font*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen.front(), nullptr) << "the packaged font is on this machine";
    // A later call from the main thread returns that same object.
    EXPECT_EQ(ui_font(), seen.front());
}

}  // namespace
}  // namespace ombrafell_stream::paint
