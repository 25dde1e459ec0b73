/*
 * Tests the end-stream button's hit testing, its hidden, shown and hovered states over time, and
 * its rendered images. Each test builds a Fixture whose clock returns a time point that the test
 * moves by hand. pointer_moved records a position. update works out the state against the video
 * rectangle and returns it only when it changed. hovered tests the pointer against the button
 * placed in that rectangle's top-right corner.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "stream/end_button/end_button.hpp"
#include "stream/paint/font.hpp"
#include "stream/tests/support/reference_image.hpp"

namespace ombrafell_stream::end_button {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::matches_reference;

// A button with a clock that the test moves by hand.
struct Fixture {
    // The clock lambda reads now through this, so every later change to now is what the button
    // sees; now is declared before button, so it is set before the button is built.
    explicit Fixture(const paint::Font* font = nullptr) : button(font, [this] { return now; }) {}
    EndButton::Clock::time_point now{std::chrono::seconds(1000)};
    EndButton button;
};

constexpr geometry::Rect full_hd{0, 0, 1920, 1080};

TEST(EndButton, HoveredOnlyOverItsRectangle) {
    Fixture f;
    // Without a font the button is 218 wide, so against full_hd it starts at x 1920 - 16 - 218 =
    // 1686 and is 44 high from y 16.
    ASSERT_EQ(f.button.width(), 218u);
    EXPECT_FALSE(f.button.hovered(full_hd)) << "before the first move";
    struct Case {
        int x, y;
        bool hovered;
    };
    // The button covers x 1686 to 1903 and y 16 to 59.
    const Case cases[] = {
        {1700, 30, true}, {1686, 16, true}, {1903, 59, true}, {1685, 30, false},
        {1904, 30, false}, {1700, 15, false}, {1700, 60, false}, {-1700, 30, false},
    };
    for (const auto& c : cases) {
        f.button.pointer_moved(c.x, c.y);
        EXPECT_EQ(f.button.hovered(full_hd), c.hovered) << c.x << "," << c.y;
    }
    // Against a letterboxed video: right edge 320 + 1920, top 152.
    f.button.pointer_moved(320 + 1920 - 16 - 1, 152 + 16);
    // Inside the letterboxed rectangle the pointer is on the button's last column and first row
    // (2240 - 16 - 1 = 2223, 152 + 16 = 168); against full_hd, x 2223 is past the button.
    EXPECT_TRUE(f.button.hovered({320, 152, 1920, 720}));
    EXPECT_FALSE(f.button.hovered(full_hd));
}

TEST(EndButton, ShowsNearTheCornerWhileThePointerMoves) {
    struct Case {
        int x, y;
        State state;
    };
    // Each case takes a fresh button and updates it 100 ms after one move. Over the button it is
    // hovered; from x 1660 with y 0 to 139 it is shown; elsewhere it stays hidden, and update
    // reports no change.
    const Case cases[] = {
        {1700, 30, State::hovered},
        {1680, 30, State::shown},
        {1660, 139, State::shown},
        {1659, 30, State::hidden},  // outside the 260-pixel corner
        {1600, 30, State::hidden},
        {1700, 140, State::hidden},
        {1700, 150, State::hidden},
        {1700, -1, State::hidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        Fixture f;
        f.button.pointer_moved(c.x, c.y);
        f.now += 100ms;
        const auto changed = f.button.update(full_hd);
        EXPECT_EQ(f.button.state(), c.state);
        EXPECT_EQ(changed, c.state == State::hidden ? std::nullopt : std::optional(c.state));
    }
}

TEST(EndButton, HidesHalfASecondAfterThePointerStopsInTheCorner) {
    Fixture f;
    EXPECT_EQ(f.button.update(full_hd), std::nullopt) << "no pointer yet: hidden, as it started";
    f.button.pointer_moved(1680, 30);
    EXPECT_EQ(f.button.update(full_hd), State::shown);
    // 499 ms after the move it stays shown; at 500 ms it hides, and a further update with nothing
    // new returns nullopt.
    f.now += 499ms;
    EXPECT_EQ(f.button.update(full_hd), std::nullopt) << "the same situation reports no change";
    f.now += 1ms;
    EXPECT_EQ(f.button.update(full_hd), State::hidden);
    EXPECT_EQ(f.button.update(full_hd), std::nullopt);

    // Moving onto the button lights it however long the pointer then rests there.
    f.button.pointer_moved(1750, 40);
    EXPECT_EQ(f.button.update(full_hd), State::hovered);
    f.now += 10s;
    EXPECT_EQ(f.button.update(full_hd), std::nullopt);
    // Leaving it for the corner shows it again; a move restarts the half second.
    f.button.pointer_moved(1680, 100);
    EXPECT_EQ(f.button.update(full_hd), State::shown);
    f.now += 400ms;
    // This move restarts the half second, so 800 ms after the earlier move the button is still
    // shown, and it hides 500 ms after this one.
    f.button.pointer_moved(1681, 100);
    f.now += 400ms;
    EXPECT_EQ(f.button.update(full_hd), std::nullopt);
    f.now += 100ms;
    EXPECT_EQ(f.button.update(full_hd), State::hidden);
}

TEST(EndButton, MatchesItsReferenceImages) {
    auto font = paint::load_font({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
    ASSERT_TRUE(font);
    Fixture with_font(font.get());
    // With a font the width follows the label: its text width at size 17 plus 58.
    EXPECT_EQ(with_font.button.width(), paint::text_width(*font, "End stream", 17) + 58);
    const auto shown = with_font.button.image(false);
    EXPECT_EQ(shown.width(), with_font.button.width());
    EXPECT_EQ(shown.height(), 44u);
    EXPECT_TRUE(matches_reference(shown, "end_button"));
    EXPECT_TRUE(matches_reference(with_font.button.image(true), "end_button_hovered"));

    Fixture without_font;
    EXPECT_TRUE(matches_reference(without_font.button.image(false), "end_button_bitmap_font"));
    EXPECT_TRUE(matches_reference(without_font.button.image(true), "end_button_bitmap_font_hovered"));
}

}  // namespace
}  // namespace ombrafell_stream::end_button
