/*
 * Checks how the injector turns stream input events into send-input records. It covers the exact
 * type, scan, data and flag values for keys, buttons and the wheel, and the arithmetic that maps a
 * pointer position on one screen into virtual-desktop units. It also covers how the injector picks
 * its screen rectangle, keeps it and looks it up again. A recording sink captures each send-input
 * call, and a scripted topology supplies adapters, outputs and virtual-screen metrics while
 * counting lookups, so each test can read back what the injector did. The arithmetic is tested
 * through move_record directly, and screen choice, caching and dropped moves through Injector.
 */
#include <gtest/gtest.h>

#include <memory>

#include "stream/log.hpp"
#include "stream/tests/support/input_doubles.hpp"
#include "stream/windows/inject.hpp"

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;
using inject::Injector;
using stand_in::AdapterOutputs;
using stand_in::DesktopRect;
using stand_in::Input;
using stand_in::VirtualScreen;

// Flattened view of one record, keyboard or mouse, so that a single set of expectations covers
// both kinds. Fields the record's kind does not use stay zero, which is why the loop below can
// expect vk, dx and dy to be 0 for every case.
struct Recorded {
    std::uint32_t type;
    std::uint16_t vk = 0, scan = 0;
    std::int32_t dx = 0, dy = 0;
    std::uint32_t data = 0, flags = 0;
};

// Reads the keyboard half of the union for keyboard records and the mouse half for everything
// else. On the way it requires the time and extra-info fields to be zero, so every record checked
// through here is also checked for those.
Recorded seen(const Input& in) {
    if (in.type == stand_in::INPUT_KEYBOARD) {
        EXPECT_EQ(in.ki.time, 0u);
        EXPECT_EQ(in.ki.extra_info, 0u);
        return {in.type, in.ki.vk, in.ki.scan, 0, 0, 0, in.ki.flags};
    }
    EXPECT_EQ(in.mi.time, 0u);
    EXPECT_EQ(in.mi.extra_info, 0u);
    return {in.type, 0, 0, in.mi.dx, in.mi.dy, in.mi.mouse_data, in.mi.flags};
}

TEST(InjectRecords, KeysButtonsAndWheel) {
    using input::MouseButton;
    struct Case {
        const char* what;
        input::InputEvent event;
        std::uint32_t type;
        std::uint16_t scan;
        std::uint32_t data;
        std::uint32_t flags;
    };
    // The flag values compose. A key down is 0x0008, the extended form adds 0x0001 (0x0009), a key
    // up adds 0x0002 (0x000A), and both together give 0x000B. Forward and back share their flags
    // and differ only in data (2 against 1). The wheel delta goes into data unscaled as a 32-bit
    // two's-complement value, so -120 becomes 0xFFFFFF88.
    const Case cases[] = {
        {"extended key up", input::KeyEvent{0x1D, true, false}, 1, 0x1D, 0, 0x000B},
        {"key down", input::KeyEvent{0x1E, false, true}, 1, 0x1E, 0, 0x0008},
        {"extended key down", input::KeyEvent{0x48, true, true}, 1, 0x48, 0, 0x0009},
        {"key up", input::KeyEvent{0x01, false, false}, 1, 0x01, 0, 0x000A},
        {"left down", input::MouseButtonEvent{MouseButton::left, true}, 0, 0, 0, 0x0002},
        {"left up", input::MouseButtonEvent{MouseButton::left, false}, 0, 0, 0, 0x0004},
        {"right down", input::MouseButtonEvent{MouseButton::right, true}, 0, 0, 0, 0x0008},
        {"right up", input::MouseButtonEvent{MouseButton::right, false}, 0, 0, 0, 0x0010},
        {"middle down", input::MouseButtonEvent{MouseButton::middle, true}, 0, 0, 0, 0x0020},
        {"middle up", input::MouseButtonEvent{MouseButton::middle, false}, 0, 0, 0, 0x0040},
        {"forward down", input::MouseButtonEvent{MouseButton::forward, true}, 0, 0, 2, 0x0080},
        {"forward up", input::MouseButtonEvent{MouseButton::forward, false}, 0, 0, 2, 0x0100},
        {"back down", input::MouseButtonEvent{MouseButton::back, true}, 0, 0, 1, 0x0080},
        {"back up", input::MouseButtonEvent{MouseButton::back, false}, 0, 0, 1, 0x0100},
        {"wheel towards the user", input::WheelEvent{-120, false}, 0, 0, 0xFFFFFF88u, 0x0800},
        {"wheel unscaled", input::WheelEvent{7, false}, 0, 0, 7, 0x0800},
        {"horizontal wheel", input::WheelEvent{32767, true}, 0, 0, 32767, 0x1000},
        {"horizontal wheel left", input::WheelEvent{-32768, true}, 0, 0, 0xFFFF8000u, 0x1000},
    };
    // Each case gets a fresh sink and injector, so calls() holds only that case's record. Screen
    // index 0 and an unset topology suffice because keys, buttons and the wheel never need a
    // screen.
    for (const auto& c : cases) {
        auto sink = std::make_shared<ombrafell_test::RecordingSendInput>();
        Injector injector(0, sink, std::make_shared<ombrafell_test::ScriptedTopology>());
        injector.inject(c.event);
        auto calls = sink->calls();
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].count, 1u) << c.what;
        // Every call passes exactly one record, with a record size of 40.
        EXPECT_EQ(calls[0].size, 40) << c.what;
        auto r = seen(calls[0].inputs[0]);
        EXPECT_EQ(r.type, c.type) << c.what;
        // Keys are sent by scan code alone, so the virtual-key field is always 0.
        EXPECT_EQ(r.vk, 0) << c.what;
        EXPECT_EQ(r.scan, c.scan) << c.what;
        EXPECT_EQ(r.dx, 0) << c.what;
        EXPECT_EQ(r.dy, 0) << c.what;
        EXPECT_EQ(r.data, c.data) << c.what;
        EXPECT_EQ(r.flags, c.flags) << c.what;
    }
    // Reading the unsigned data field back as signed recovers the original negative delta.
    EXPECT_EQ(static_cast<std::int32_t>(inject::record(input::WheelEvent{-120, false})->mi.mouse_data), -120);
}

// Pad and pad-removed events make no send-input call at all.
TEST(InjectRecords, PadEventsAreIgnored) {
    auto sink = std::make_shared<ombrafell_test::RecordingSendInput>();
    Injector injector(0, sink, std::make_shared<ombrafell_test::ScriptedTopology>());
    injector.inject(input::PadEvent{});
    injector.inject(input::PadRemovedEvent{});
    EXPECT_TRUE(sink->calls().empty());
}

TEST(InjectPointer, Arithmetic) {
    struct Case {
        const char* what;
        DesktopRect screen;
        VirtualScreen desktop;
        std::uint16_t x, y;
        std::int32_t dx, dy;
    };
    // DesktopRect is left, top, right, bottom, while VirtualScreen is left, top, width, height;
    // the expected numbers depend on this. The position is first scaled onto the screen's pixels
    // as px = left + (width - 1) * x / 65535, then onto the desktop as (px - desktop left) * 65535
    // / (desktop width - 1). For example, y = 32768 on 1080 rows gives py = 539 and dy = 539 *
    // 65535 / 1079 = 32737.
    const DesktopRect full_hd{0, 0, 1920, 1080};
    const VirtualScreen one_screen{0, 0, 1920, 1080};
    const DesktopRect right_screen{1920, 0, 3840, 1080};
    const VirtualScreen two_screens{0, 0, 3840, 1080};
    const Case cases[] = {
        // px = 959, dx = 959 * 65535 / 1919
        {"one screen, middle", full_hd, one_screen, 32768, 32768, 32750, 32737},
        {"one screen, bottom-right", full_hd, one_screen, 65535, 65535, 65535, 65535},
        {"one screen, top-left", full_hd, one_screen, 0, 0, 0, 0},
        // px = 1920, dx = 1920 * 65535 / 3839
        {"right screen, left column", right_screen, two_screens, 0, 0, 32776, 0},
        {"right screen, right column", right_screen, two_screens, 65535, 65535, 65535, 65535},
        // A left screen at negative coordinates: px = -1920 + 1919 * 32768 / 65535 = -961.
        {"screen left of the origin", DesktopRect{-1920, 0, 0, 1080}, VirtualScreen{-1920, 0, 3840, 1080}, 32768, 0,
         (959 * 65535) / 3839, 0},
        // Narrower than 3 pixels counts as 2: divide by 1.
        {"virtual desktop 1 pixel wide", DesktopRect{0, 0, 1, 1}, VirtualScreen{0, 0, 1, 0}, 65535, 65535, 0, 0},
        {"virtual desktop 2 pixels wide", DesktopRect{0, 0, 2, 2}, VirtualScreen{0, 0, 2, 2}, 65535, 65535, 65535,
         65535},
        {"virtual desktop of 0 pixels, screen outside it", DesktopRect{5, 7, 10, 10}, VirtualScreen{0, 0, 0, -4}, 0, 0,
         5 * 65535, 7 * 65535},
    };
    // Every move record carries flags 0xC001 and zero data, whatever the geometry. The 0-pixel
    // case shows that a screen outside the desktop can yield values above 65535.
    for (const auto& c : cases) {
        auto in = inject::move_record(c.screen, c.desktop, c.x, c.y);
        EXPECT_EQ(in.type, stand_in::INPUT_MOUSE) << c.what;
        EXPECT_EQ(in.mi.flags, 0xC001u) << c.what;
        EXPECT_EQ(in.mi.mouse_data, 0u) << c.what;
        EXPECT_EQ(in.mi.dx, c.dx) << c.what;
        EXPECT_EQ(in.mi.dy, c.dy) << c.what;
    }
}

// Fixture that shares one recording sink and one scripted topology, so a test can change the
// topology between injections.
class InjectorPointer : public ::testing::Test {
protected:
    std::shared_ptr<ombrafell_test::RecordingSendInput> sink = std::make_shared<ombrafell_test::RecordingSendInput>();
    std::shared_ptr<ombrafell_test::ScriptedTopology> topology = std::make_shared<ombrafell_test::ScriptedTopology>();

    // Picks out the moves from everything sent, in order. Only the first record of each call is
    // read, since every call carries one record.
    std::vector<std::pair<std::int32_t, std::int32_t>> moves() const {
        std::vector<std::pair<std::int32_t, std::int32_t>> out;
        for (const auto& call : sink->calls()) {
            // Bit 0x0001 marks a move. move_record always sets it (0xC001), and none of the button
            // or wheel flags in the table above include it.
            if (call.inputs[0].type == stand_in::INPUT_MOUSE && (call.inputs[0].mi.flags & 0x0001)) {
                out.emplace_back(call.inputs[0].mi.dx, call.inputs[0].mi.dy);
            }
        }
        return out;
    }
};

// The screen index counts outputs within an adapter, not across the whole desktop. Index 1 skips
// the first adapter, which has only output 0, and lands on the rectangle starting at 3840. The
// corner then gives px = 3840 + 1919 = 5759, and 5759 * 65535 / 5759 = 65535.
TEST_F(InjectorPointer, ScreenIndexIsTheOutputOfTheFirstAdapterThatHasIt) {
    // The first adapter has one output; the second has two: screen 1 is the second's output 1.
    topology->set(ombrafell_test::ScriptedTopology::Adapters{AdapterOutputs{{DesktopRect{0, 0, 1920, 1080}}},
                                                             AdapterOutputs{{DesktopRect{1920, 0, 3840, 1080},
                                                                             DesktopRect{3840, 0, 5760, 1080}}}},
                  VirtualScreen{0, 0, 5760, 1080});
    Injector injector(1, sink, topology);
    injector.inject(input::MouseMoveEvent{0, 0});
    injector.inject(input::MouseMoveEvent{65535, 65535});
    EXPECT_EQ(moves(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{3840 * 65535 / 5759, 0}, {65535, 65535}}));
}

// A missing screen drops only the move records; keys, buttons and the wheel still go out.
TEST_F(InjectorPointer, NoSuchScreenDropsMovesOnlyAndLooksAgain) {
    topology->set(ombrafell_test::ScriptedTopology::Adapters{AdapterOutputs{{DesktopRect{0, 0, 800, 600}}}},
                  VirtualScreen{0, 0, 800, 600});
    Injector injector(1, sink, topology);
    injector.inject(input::MouseMoveEvent{100, 100});
    injector.inject(input::KeyEvent{0x1E, false, true});
    injector.inject(input::MouseButtonEvent{input::MouseButton::left, true});
    injector.inject(input::WheelEvent{120, false});
    EXPECT_TRUE(moves().empty());
    // Three calls here: the key, the button and the wheel.
    EXPECT_EQ(sink->calls().size(), 3u);

    // A failing description and a failing factory drop moves too; each move looks again.
    topology->set(ombrafell_test::ScriptedTopology::Adapters{AdapterOutputs{{DesktopRect{}, std::nullopt}}},
                  VirtualScreen{0, 0, 800, 600});
    // A failed output description drops the move. So does a failed adapter query on the next line,
    // and neither failure is kept, so each later move queries again.
    injector.inject(input::MouseMoveEvent{100, 100});
    topology->set(std::nullopt, VirtualScreen{0, 0, 800, 600});
    injector.inject(input::MouseMoveEvent{100, 100});
    EXPECT_TRUE(moves().empty());

    topology->set(ombrafell_test::ScriptedTopology::Adapters{AdapterOutputs{
                      {DesktopRect{0, 0, 800, 600}, DesktopRect{800, 0, 1600, 600}}}},
                  VirtualScreen{0, 0, 1600, 600});
    injector.inject(input::MouseMoveEvent{0, 0});
    EXPECT_EQ(moves(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{800 * 65535 / 1599, 0}}));
    // Four lookups, one per move. The key, button and wheel events above never caused one.
    EXPECT_EQ(topology->lookups(), 4);
}

// Once found, the rectangle is reused: two moves cost one lookup. A different topology causes a
// new lookup, after which 32768 on 1280 columns gives px = 1279 * 32768 / 65535 = 639.
TEST_F(InjectorPointer, RectangleIsKeptWhileTheMetricsStayAndLookedUpAgainWhenTheyChange) {
    topology->set(ombrafell_test::ScriptedTopology::Adapters{AdapterOutputs{{DesktopRect{0, 0, 1920, 1080}}}},
                  VirtualScreen{0, 0, 1920, 1080});
    Injector injector(0, sink, topology);
    injector.inject(input::MouseMoveEvent{65535, 65535});
    injector.inject(input::MouseMoveEvent{65535, 65535});
    EXPECT_EQ(topology->lookups(), 1);

    // A game switches the screen to 1280x720: the rectangle follows the new mode, so the
    // bottom-right corner is still the bottom-right pixel.
    topology->set(ombrafell_test::ScriptedTopology::Adapters{AdapterOutputs{{DesktopRect{0, 0, 1280, 720}}}},
                  VirtualScreen{0, 0, 1280, 720});
    injector.inject(input::MouseMoveEvent{65535, 65535});
    injector.inject(input::MouseMoveEvent{32768, 0});
    EXPECT_EQ(topology->lookups(), 2);
    EXPECT_EQ(moves(), (std::vector<std::pair<std::int32_t, std::int32_t>>{
                           {65535, 65535}, {65535, 65535}, {65535, 65535}, {639 * 65535 / 1279, 0}}));
}

// A sink that refuses input produces exactly one debug-level message, carrying the injector's log
// target, and the record is not sent a second time.
TEST_F(InjectorPointer, RefusedInputIsLoggedAtDebugLevel) {
    logging::Capture capture;
    sink->refuse(true);
    Injector injector(0, sink, topology);
    injector.inject(input::KeyEvent{0x1E, false, true});
    auto found = capture.find("Windows refused injected input (a secure desktop may be in front)");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, logging::Level::debug);
    EXPECT_EQ(found[0].target, "ombrafell_stream::windows::inject");
    EXPECT_EQ(sink->calls().size(), 1u) << "not retried";
}

// The extended flag selects a different key for the same scan code: 0x1D gives 29 plain and 97
// extended.
TEST(InjectScanCodes, ExtendedCodesBecomeTheirEvdevKeys) {
    EXPECT_EQ(stand_in::evdev_code(0x1E, false), 30);  // A
    EXPECT_EQ(stand_in::evdev_code(0x1D, false), 29);  // left ctrl
    EXPECT_EQ(stand_in::evdev_code(0x1D, true), 97);   // right ctrl
    EXPECT_EQ(stand_in::evdev_code(0x48, false), 72);  // keypad 8
    EXPECT_EQ(stand_in::evdev_code(0x48, true), 103);  // up
    EXPECT_EQ(stand_in::evdev_code(0x5B, true), 125);  // left Windows key
}

}  // namespace
