// The guest's video window on a private X server: what keys, the pointer and the focus
// become, the two shortcuts, full screen, closing, waking and the main screen's mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/xvfb.hpp"
#include "stream/windows/stand_in/xcb_window.hpp"
#include "stream/windows/window.hpp"

// After the engine's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace ombrafell_stream;
namespace stand_in = ombrafell_stream::windows::stand_in;
using ombrafell_stream::windows::window::CLOSED;
using ombrafell_stream::windows::window::INPUT;
using ombrafell_stream::windows::window::main_screen;
using ombrafell_stream::windows::window::RESIZED;
using ombrafell_stream::windows::window::screen_mode;
using ombrafell_stream::windows::window::ScreenMode;
using ombrafell_stream::windows::window::TOGGLE_FULLSCREEN;
using ombrafell_stream::windows::window::WakeEvent;
using VideoWindowHandle = ombrafell_stream::windows::window::Window;
using input::WindowButton;
using input::WindowFocusLost;
using input::WindowInput;
using input::WindowKey;
using input::WindowPointer;
using input::WindowWheel;

// X key codes (evdev code + 8).
constexpr unsigned KEY_A = 38, KEY_UP = 111, KEY_LEFT_ALT = 64, KEY_F4 = 70, KEY_CTRL = 37, KEY_SHIFT = 50,
                   KEY_X = 53, KEY_Q = 24;

// Each case runs a 1920×1080 Xvfb server and opens the video window on it at 1280×720. It keeps a
// second X connection, through which XTest injects keys and buttons as if they came from real
// devices.
class VideoWindow : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = ombrafell_test::Xvfb::start(1920, 1080);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        // DISPLAY must name the private server before the window is opened, so the window connects
        // to it.
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        // The window's state is process-wide: start every case from a fresh process's state.
        CLOSED = false;
        RESIZED = false;
        TOGGLE_FULLSCREEN = false;
        INPUT.records.clear();
        auto window = VideoWindowHandle::open("Ombrafell test", 1280, 720);
        ASSERT_TRUE(window) << window.error().to_string();
        window_ = std::make_unique<VideoWindowHandle>(std::move(*window));
        // Fake input and queries go through this connection of the test's own, not the window's.
        x_ = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        // The window is closed before the test's connection, and both are gone before `xvfb_` is
        // destroyed with the fixture.
        window_.reset();
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    void key(unsigned code, bool down) { XTestFakeKeyEvent(x_, code, down ? True : False, CurrentTime); }
    void tap(unsigned code) {
        key(code, true);
        key(code, false);
    }
    void button(unsigned number, bool down) { XTestFakeButtonEvent(x_, number, down ? True : False, CurrentTime); }
    // XSync flushes the queued fake events and waits until the server has handled them, so the
    // window can see them on its next pump.
    void sync() { XSync(x_, False); }

    // Pumps until `count` records have come, and returns them.
    std::vector<WindowInput> input(std::size_t count) {
        // Stops once at least `count` records have come, so it may return more than asked if one
        // pump brings several.
        std::vector<WindowInput> got;
        ombrafell_test::eventually([&] {
            window_->pump();
            for (auto& record : window_->take_input()) got.push_back(record);
            return got.size() >= count;
        });
        return got;
    }

    stand_in::Rect rect() {
        ::Window child;
        int x = 0, y = 0;
        XWindowAttributes attributes{};
        XGetWindowAttributes(x_, window_->handle().window, &attributes);
        // Returns the window's bounds in root coordinates as {left, top, right, bottom}: its
        // origin translated to the root, plus its width and height. A 1280×720 window at 50,40
        // gives {50, 40, 1330, 760}.
        XTranslateCoordinates(x_, window_->handle().window, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return {x, y, x + attributes.width, y + attributes.height};
    }

    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
    std::unique_ptr<VideoWindowHandle> window_;
    Display* x_ = nullptr;
};

TEST_F(VideoWindow, KeysComeAsScanCodes) {
    tap(KEY_A);
    tap(KEY_UP);
    sync();
    // Each WindowKey holds the extended flag, press or release, and the set-one scan code. A gives
    // 0x1E, while Up gives 0x48 marked as extended (see ScanCodes below).
    EXPECT_EQ(input(4), (std::vector<WindowInput>{WindowKey{false, true, 0x1E}, WindowKey{false, false, 0x1E},
                                                   WindowKey{true, true, 0x48}, WindowKey{true, false, 0x48}}));
}

// Alt+F4 is passed on as four ordinary key records, and the window stays open: pump still returns
// true.
TEST_F(VideoWindow, SystemKeysGoToTheHostAndLeaveTheWindowOpen) {
    key(KEY_LEFT_ALT, true);
    tap(KEY_F4);
    key(KEY_LEFT_ALT, false);
    sync();
    EXPECT_EQ(input(4), (std::vector<WindowInput>{WindowKey{false, true, 0x38}, WindowKey{false, true, 0x3E},
                                                   WindowKey{false, false, 0x3E}, WindowKey{false, false, 0x38}}));
    EXPECT_TRUE(window_->pump());
}

TEST_F(VideoWindow, PointerButtonsAndWheelComeInClientCoordinates) {
    // Screen -1 places the pointer at 300,200 on the current screen.
    XTestFakeMotionEvent(x_, -1, 300, 200, CurrentTime);
    // Left, right, middle, back, forward.
    for (unsigned number : {1u, 3u, 2u, 8u, 9u}) {
        // X buttons 1, 3, 2, 8 and 9 become window buttons 0 to 4, in that order.
        button(number, true);
        button(number, false);
    }
    // Up, down, left, right.
    for (unsigned number : {4u, 5u, 6u, 7u}) {
        // X buttons 4 and 5 become vertical wheel steps of +120 and -120, and 6 and 7 become
        // horizontal steps of -120 and +120. The first WindowWheel field marks the horizontal
        // ones.
        button(number, true);
        button(number, false);
    }
    sync();
    const std::vector<WindowInput> expected{
        WindowPointer{300, 200},       WindowButton{0, true},         WindowButton{0, false},
        WindowButton{1, true},         WindowButton{1, false},        WindowButton{2, true},
        WindowButton{2, false},        WindowButton{3, true},         WindowButton{3, false},
        WindowButton{4, true},         WindowButton{4, false},        WindowWheel{false, 120},
        WindowWheel{false, -120},      WindowWheel{true, -120},       WindowWheel{true, 120}};
    EXPECT_EQ(input(expected.size()), expected);
}

TEST_F(VideoWindow, LosingTheFocusIsRecorded) {
    // Moving the focus to the root window takes it from the video window, which records a single
    // WindowFocusLost.
    XSetInputFocus(x_, DefaultRootWindow(x_), RevertToNone, CurrentTime);
    sync();
    EXPECT_EQ(input(1), (std::vector<WindowInput>{WindowFocusLost{}}));
}

TEST_F(VideoWindow, FullScreenShortcutCoversTheScreenAndReturns) {
    // The window is moved first, so that leaving full screen can be checked to restore this exact
    // place and size.
    XMoveWindow(x_, window_->handle().window, 50, 40);
    sync();
    ASSERT_TRUE(ombrafell_test::eventually([&] { return rect() == stand_in::Rect{50, 40, 1330, 760}; }));
    // Ctrl+Alt+Shift+X, with presses and releases in nesting order.
    const auto toggle = [&] {
        key(KEY_CTRL, true);
        key(KEY_LEFT_ALT, true);
        key(KEY_SHIFT, true);
        tap(KEY_X);
        key(KEY_SHIFT, false);
        key(KEY_LEFT_ALT, false);
        key(KEY_CTRL, false);
        sync();
    };

    toggle();
    // The modifiers reach the host; the press of X does not (its release does, as every release).
    for (const auto& record : input(7)) EXPECT_NE(std::get<WindowKey>(record), (WindowKey{false, true, 0x2D}));
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        window_->pump();
        return window_->fullscreen() && rect() == stand_in::Rect{0, 0, 1920, 1080};
    }));
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        window_->pump();
        // `exchange(false)` reads and clears the flag in one step, so the loop waits for a resize
        // and leaves the flag clear afterwards.
        return RESIZED.exchange(false);
    }));
    EXPECT_EQ(window_->size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));

    toggle();
    // Toggling again must bring back the rect from before full screen.
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        window_->pump();
        return !window_->fullscreen() && rect() == stand_in::Rect{50, 40, 1330, 760};
    }));
    EXPECT_TRUE(window_->pump());
}

TEST_F(VideoWindow, QuitShortcutClosesWithoutRecordingQ) {
    // The modifiers are never released: the window closes on the press of Q, and pump returning
    // false is the closed state.
    key(KEY_CTRL, true);
    key(KEY_LEFT_ALT, true);
    key(KEY_SHIFT, true);
    tap(KEY_Q);
    sync();
    ASSERT_TRUE(ombrafell_test::eventually([&] { return !window_->pump(); }));
    for (const auto& record : window_->take_input()) EXPECT_NE(std::get<WindowKey>(record), (WindowKey{false, true, 0x10}));
}

// The shortcuts are the keys that give Q and X in the keyboard's layout. On a French layout Q
// sits where a QWERTY keyboard has A, and the key where QWERTY has Q gives A: that one goes to
// the host like any key.
TEST_F(VideoWindow, ShortcutsFollowTheKeyboardLayout) {
    // setxkbmap switches the private server's layout; without it the test is skipped.
    if (!std::filesystem::exists("/usr/bin/setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
    auto french = ombrafell_test::run_process("/usr/bin/setxkbmap", {"-display", xvfb_->display(), "fr"});
    ASSERT_EQ(french.exit_status, 0) << french.err;
    const auto chord = [&](unsigned code) {
        key(KEY_CTRL, true);
        key(KEY_LEFT_ALT, true);
        key(KEY_SHIFT, true);
        tap(code);
        key(KEY_SHIFT, false);
        key(KEY_LEFT_ALT, false);
        key(KEY_CTRL, false);
        sync();
    };

    chord(KEY_Q);  // A here
    // Eight records: three modifier presses, the key's press and release, and three modifier
    // releases. Scan codes follow the key's position, so the press arrives as 0x10 even though the
    // key types A.
    const auto records = input(8);
    EXPECT_NE(std::find(records.begin(), records.end(), WindowInput{WindowKey{false, true, 0x10}}), records.end())
        << "the key's press reaches the host";
    EXPECT_TRUE(window_->pump());
    // Neither shortcut fired: the window is still open and no full-screen toggle was requested.
    EXPECT_FALSE(TOGGLE_FULLSCREEN);

    chord(KEY_A);  // Q here
    // The key that types Q on this layout closes the window, and its press, scan code 0x1E, is not
    // recorded.
    ASSERT_TRUE(ombrafell_test::eventually([&] { return !window_->pump(); }));
    for (const auto& record : window_->take_input()) EXPECT_NE(std::get<WindowKey>(record), (WindowKey{false, true, 0x1E}));
}

TEST_F(VideoWindow, CloseButtonClosesTheWindow) {
    XEvent event{};
    // Builds the message a window manager sends for the close button: WM_PROTOCOLS, carrying
    // WM_DELETE_WINDOW as its first 32-bit value.
    event.xclient.type = ClientMessage;
    event.xclient.window = window_->handle().window;
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    XSendEvent(x_, window_->handle().window, False, NoEventMask, &event);
    sync();
    ASSERT_TRUE(ombrafell_test::eventually([&] { return !window_->pump(); }));
    // Closed stays closed.
    EXPECT_FALSE(window_->pump());
}

TEST_F(VideoWindow, CarriesItsClassName) {
    XClassHint hint{};
    // XGetClassHint returns zero on failure. On success both strings are allocated by Xlib and are
    // freed with XFree after the checks.
    ASSERT_NE(XGetClassHint(x_, window_->handle().window, &hint), 0);
    EXPECT_STREQ(hint.res_name, "OmbrafellGlassloom");
    EXPECT_STREQ(hint.res_class, "OmbrafellGlassloom");
    XFree(hint.res_name);
    XFree(hint.res_class);
}

TEST_F(VideoWindow, WaitEndsWhenAnotherThreadWakesIt) {
    auto wake = WakeEvent::create();
    ASSERT_TRUE(wake);
    window_->pump();  // nothing left from opening
    std::thread setter([&] {
        // The 50 ms sleep makes the set arrive while wait is already blocking.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)wake->set();
    });
    auto start = std::chrono::steady_clock::now();
    window_->wait(*wake, std::chrono::seconds(60));
    setter.join();
    // The 30-second bound only has to tell a wake apart from the 60-second timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // One wait takes however many sets came before it.
    ASSERT_TRUE(wake->set());
    ASSERT_TRUE(wake->set());
    start = std::chrono::steady_clock::now();
    window_->wait(*wake, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(wake->take());
}

// Setting an event that is no longer there gives the platform's error as it is.
TEST(WakeEventFailures, SettingAClosedEventGivesThePlatformsError) {
    auto wake = WakeEvent::create();
    ASSERT_TRUE(wake) << wake.error().to_string();
    const WakeEvent taken = std::move(*wake);
    // `wake` was moved from, so setting it must fail with the platform's bad-descriptor error,
    // while the moved-to event still sets.
    auto set = wake->set();
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().chain(), (std::vector<std::string>{"Bad file descriptor (os error 9)"}));
    EXPECT_TRUE(taken.set());
}

TEST_F(VideoWindow, WaitEndsWhenInputArrives) {
    auto wake = WakeEvent::create();
    ASSERT_TRUE(wake);
    // Pending events are drained first, so the wait can end only because of the new key tap.
    window_->pump();
    tap(KEY_A);
    sync();
    const auto start = std::chrono::steady_clock::now();
    window_->wait(*wake, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(VideoWindow, MainScreenIsTheServersMode) {
    // The virtual server reports no refresh rate: 60 Hz stands in.
    EXPECT_EQ(main_screen(), (ScreenMode{1920, 1080, 60}));
}

// `screen_mode` checks the size and the refresh rate separately. 7680×4320 and 1280×720 are kept,
// while 319×239 and 15361×8641 become 1920×1080 with their rates of 24 and 500 kept. Rates of 4
// and 1000 become 60, and no mode read at all gives 1920×1080 at 60.
TEST(MainScreenMode, ImplausibleValuesAreReplaced) {
    struct Case {
        std::optional<stand_in::DisplayMode> read;
        ScreenMode expected;
    };
    const Case cases[] = {
        {stand_in::DisplayMode{7680, 4320, 60}, {7680, 4320, 60}},
        {stand_in::DisplayMode{2560, 1440, 4}, {2560, 1440, 60}},
        {stand_in::DisplayMode{2560, 1440, 1000}, {2560, 1440, 60}},
        {stand_in::DisplayMode{1280, 720, 144}, {1280, 720, 144}},
        {stand_in::DisplayMode{319, 239, 24}, {1920, 1080, 24}},
        {stand_in::DisplayMode{15361, 8641, 500}, {1920, 1080, 500}},
        {std::nullopt, {1920, 1080, 60}},
    };
    for (const auto& c : cases) EXPECT_EQ(screen_mode(c.read), c.expected);
}

// `scan_of_keycode` maps an X key code to its set-one scan code and extended flag. Right Alt gives
// 0x38 as left Alt does (see the Alt+F4 case) and is told apart by the flag. Num lock's 0x45 is
// not extended.
TEST(ScanCodes, ExtendedKeysTakeTheirSetOneCodes) {
    struct Case {
        std::uint8_t keycode;
        std::pair<std::uint16_t, bool> expected;
    };
    const Case cases[] = {
        {KEY_A, {0x1E, false}},       {KEY_UP, {0x48, true}},  {105, {0x1D, true}} /* right ctrl */,
        {108, {0x38, true}} /* right alt */, {77, {0x45, false}} /* num lock */,
    };
    for (const auto& c : cases) EXPECT_EQ(stand_in::scan_of_keycode(c.keycode), c.expected) << int(c.keycode);
}

}  // namespace
