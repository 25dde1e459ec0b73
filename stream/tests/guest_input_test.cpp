// Translation of the video window's records into input events, the release of everything
// held, and the host-clock stamp of events.
#include <gtest/gtest.h>

#include <algorithm>

#include "stream/guest/input.hpp"

namespace ombrafell_stream::guest {
namespace {

using input::InputEvent;
using input::KeyEvent;
using input::MouseButton;
using input::MouseButtonEvent;
using input::MouseMoveEvent;
using input::WindowInput;

// An End button whose hover the test decides.
struct FakeEndButton final : EndButtonView {
    // Records every pointer position handed to the button, so that tests can check what reached
    // it.
    bool over = false;
    std::vector<std::pair<std::int32_t, std::int32_t>> moves;
    void pointer_moved(std::int32_t x, std::int32_t y) override { moves.emplace_back(x, y); }
    bool hovered(const geometry::Rect&) const override { return over; }
};

// The picture sits 219 pixels down, 1000 wide and 562 high. For example, window y 600 maps to (600
// − 219)·65535/562 ≈ 44428.5, which truncates to 44428.
constexpr geometry::Rect letterbox{0, 219, 1000, 562};

TEST(InputTranslation, RecordsBecomeEvents) {
    struct Case {
        const char* name;
        WindowInput record;
        std::vector<InputEvent> events;
    };
    // Key fields swap places on the way through, from extended/down/scan to scan/extended/down,
    // and the wheel's fields are swapped too. Window button indices 0, 1 and 4 map to left, right
    // and forward, and index 9 maps to nothing. Positions outside the picture clamp to the 0 to
    // 65535 range.
    const Case cases[] = {
        {"key down", input::WindowKey{false, true, 30}, {KeyEvent{30, false, true}}},
        {"extended key up never pressed", input::WindowKey{true, false, 0x48}, {KeyEvent{0x48, true, false}}},
        {"pointer at the picture's far corner", input::WindowPointer{1000, 600}, {MouseMoveEvent{65535, 44428}}},
        {"pointer in the top bar", input::WindowPointer{500, 100}, {MouseMoveEvent{32767, 0}}},
        {"pointer outside the window", input::WindowPointer{-40, 5000}, {MouseMoveEvent{0, 65535}}},
        {"right button", input::WindowButton{1, true}, {MouseButtonEvent{MouseButton::right, true}}},
        {"forward released", input::WindowButton{4, false}, {MouseButtonEvent{MouseButton::forward, false}}},
        {"a button the window does not know", input::WindowButton{9, true}, {}},
        {"wheel", input::WindowWheel{true, -240}, {input::WheelEvent{-240, true}}},
        {"focus lost with nothing held", input::WindowFocusLost{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputTranslator translator;
        FakeEndButton end;
        EXPECT_EQ(translator.translate(c.record, letterbox, end), c.events);
    }
}

TEST(InputTranslation, EmptyPictureDoesNotDivideByZero) {
    InputTranslator translator;
    FakeEndButton end;
    const std::vector<InputEvent> corner = {MouseMoveEvent{65535, 65535}};
    // With an empty picture rectangle, any pointer position maps to the far corner.
    EXPECT_EQ(translator.translate(input::WindowPointer{3, 3}, geometry::Rect{0, 0, 0, 0}, end), corner);
}

TEST(InputTranslation, PointerMovesReachTheEndButton) {
    InputTranslator translator;
    FakeEndButton end;
    translator.translate(input::WindowPointer{12, -3}, letterbox, end);
    EXPECT_EQ(end.moves, (std::vector<std::pair<std::int32_t, std::int32_t>>{{12, -3}}));
}

TEST(InputTranslation, FocusLossReleasesEverythingHeld) {
    InputTranslator translator;
    FakeEndButton end;
    const WindowInput presses[] = {
        input::WindowKey{false, true, 42},  // Shift
        input::WindowKey{false, true, 30},  // A
        input::WindowKey{false, true, 30},  // auto-repeat
        input::WindowKey{true, true, 29},   // right Ctrl
        input::WindowKey{true, false, 29},
        input::WindowButton{4, true},
        input::WindowButton{0, true},
        input::WindowButton{2, true},
        input::WindowButton{2, false},
    };
    // An auto-repeat still yields its own event.
    for (const auto& p : presses) EXPECT_EQ(translator.translate(p, letterbox, end).size(), 1u);

    // Still held at this point are Shift, A, left and forward. Right Ctrl and button 2 were
    // already released, and the repeated A does not count twice.
    auto released = translator.translate(input::WindowFocusLost{}, letterbox, end);
    ASSERT_EQ(released.size(), 4u);
    // Keys first, in any order; then buttons from left to forward.
    std::vector<InputEvent> keys(released.begin(), released.begin() + 2);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return std::get<KeyEvent>(a).scan < std::get<KeyEvent>(b).scan;
    });
    EXPECT_EQ(keys, (std::vector<InputEvent>{KeyEvent{30, false, false}, KeyEvent{42, false, false}}));
    const InputEvent left_up = MouseButtonEvent{MouseButton::left, false};
    const InputEvent forward_up = MouseButtonEvent{MouseButton::forward, false};
    EXPECT_EQ(released[2], left_up);
    EXPECT_EQ(released[3], forward_up);

    // Nothing is held any more.
    EXPECT_TRUE(translator.release_all().empty());
    // A second focus loss has nothing left to release.
    EXPECT_TRUE(translator.translate(input::WindowFocusLost{}, letterbox, end).empty());
}

TEST(InputTranslation, PressesOverTheEndButtonAreNotTheHosts) {
    InputTranslator translator;
    FakeEndButton end;
    end.over = true;
    // A press swallowed over the End button is not recorded as held, so `release_all` has nothing
    // to let go.
    EXPECT_TRUE(translator.translate(input::WindowButton{0, true}, letterbox, end).empty());
    EXPECT_TRUE(translator.release_all().empty());
    // A release always goes, so that a press made elsewhere is let go.
    const std::vector<InputEvent> left_up = {MouseButtonEvent{MouseButton::left, false}};
    EXPECT_EQ(translator.translate(input::WindowButton{0, false}, letterbox, end), left_up);
    end.over = false;
    translator.translate(input::WindowButton{1, true}, letterbox, end);
    end.over = true;
    const std::vector<InputEvent> right_up = {MouseButtonEvent{MouseButton::right, false}};
    // A press made away from the button is still released while the pointer hovers over it.
    EXPECT_EQ(translator.release_all(), right_up);
}

TEST(TimedInput, StampsWithTheHostClockOnceThereIsASample) {
    using net::control::GuestEvent;
    Shared shared(windows::window::WakeEvent::create().take(), std::nullopt);
    const InputEvent key = KeyEvent{30, false, true};
    // Before any clock sample exists, the event goes out unstamped.
    EXPECT_EQ(timed_input(shared, key), GuestEvent{GuestEvent::Input{key}});

    // Offset −5 s a moment after the start: the estimate is not positive.
    shared.clock.add(5'000'000, 0, 5'000'200);
    auto stamped = timed_input(shared, key);
    ASSERT_TRUE(std::holds_alternative<GuestEvent::TimedInput>(stamped.value));
    EXPECT_EQ(std::get<GuestEvent::TimedInput>(stamped.value).sent_us, 0u);

    // The sample with the smallest round trip wins: offset +10 s.
    shared.clock.add(0, 10'000'000 + 50, 100);
    shared.clock.add(0, 99'000'000, 400);
    // Reading the local clock before and after the call brackets the stamp, which should equal
    // local time plus the chosen offset.
    const auto before = shared.local_us();
    stamped = timed_input(shared, key);
    const auto after = shared.local_us();
    const auto& timed = std::get<GuestEvent::TimedInput>(stamped.value);
    EXPECT_EQ(timed.event, key);
    EXPECT_GE(timed.sent_us, before + 10'000'000);
    EXPECT_LE(timed.sent_us, after + 10'000'000);
}

}  // namespace
}  // namespace ombrafell_stream::guest
