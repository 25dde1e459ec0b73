// Injection into a real X server: what an X client sees of injected keys, buttons and
// pointer moves.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>

#include "stream/tests/support/xvfb.hpp"
#include "stream/windows/inject.hpp"

// After the engine's headers: Xlib defines Status as a macro.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace ombrafell_stream;
using namespace ombrafell_stream::windows;

// Owns one Xlib connection for the test's window. display_ is null when the display cannot be
// opened, which the test asserts against before using it.
class XClient {
public:
    explicit XClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~XClient() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Display* get() const { return display_; }

    // Waits up to 10 s for an event of `type` on the window.
    std::optional<XEvent> wait_for(int type) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Drains every queued event. Events of other types are consumed and lost, so a later
            // wait only sees events that arrive after this one returns.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == type) return event;
            }
            // With nothing queued, waits up to 50 ms for data on the connection before checking
            // the queue and the deadline again.
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, 50);
        }
        return std::nullopt;
    }

    // Returns the pointer's position relative to the root window, which is what the injector's
    // moves set.
    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int rx = -1, ry = -1, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

private:
    Display* display_;
};

// Polls until `check` holds, for up to 10 s.
bool eventually(const std::function<bool()>& check) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A 10 ms sleep between checks, with no file descriptors to watch.
        poll(nullptr, 0, 10);
    }
    return true;
}

// Skips rather than fails when no X server can be started, so the test only runs where Xvfb is
// installed.
TEST(InjectXTest, AnXClientSeesInjectedKeysButtonsAndPointer) {
    auto server = ombrafell_test::Xvfb::start(1280, 720);
    if (!server) GTEST_SKIP() << "Xvfb is not installed";

    XClient client(server->display());
    ASSERT_NE(client.get(), nullptr);
    Display* d = client.get();
    Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 720, 0, 0, 0);
    // The window covers the whole 1280x720 screen. Button releases are not selected, so a wait for
    // ButtonPress skips past any release.
    XSelectInput(d, window, KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask);
    XMapWindow(d, window);
    // Focus is set only after the map has been confirmed, because focus cannot go to a window that
    // is not yet viewable.
    ASSERT_TRUE(client.wait_for(MapNotify));
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);

    // Screen 0 with a sink and a topology both on the server's own display, so the injector's
    // records and screen rectangle come from the same X server.
    inject::Injector injector(0, stand_in::x11_send_input(server->display()),
                              stand_in::x11_desktop_topology(server->display()));

    // The A key (scan 0x1E) is X key code 38, "a".
    injector.inject(input::KeyEvent{0x1E, false, true});
    auto press = client.wait_for(KeyPress);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->xkey.keycode, 38u);
    EXPECT_EQ(XkbKeycodeToKeysym(d, static_cast<KeyCode>(press->xkey.keycode), 0, 0), static_cast<KeySym>(XK_a));
    injector.inject(input::KeyEvent{0x1E, false, false});
    ASSERT_TRUE(client.wait_for(KeyRelease));

    // Right ctrl is the extended form of scan 0x1D.
    injector.inject(input::KeyEvent{0x1D, true, true});
    press = client.wait_for(KeyPress);
    ASSERT_TRUE(press);
    EXPECT_EQ(XkbKeycodeToKeysym(d, static_cast<KeyCode>(press->xkey.keycode), 0, 0),
              static_cast<KeySym>(XK_Control_R));
    injector.inject(input::KeyEvent{0x1D, true, false});

    // Pointer positions land on the screen's pixels, corners included.
    injector.inject(input::MouseMoveEvent{65535, 65535});
    EXPECT_TRUE(eventually([&] {
        return client.pointer() == std::pair{1279, 719};
    })) << client.pointer().first
        << "," << client.pointer().second;
    // 1279 * 32768 / 65535 = 639 and 719 * 16384 / 65535 = 179.75, truncated to 179.
    injector.inject(input::MouseMoveEvent{32768, 16384});  // pixel (639, 179)
    EXPECT_TRUE(eventually([&] {
        return client.pointer() == std::pair{639, 179};
    })) << client.pointer().first
        << "," << client.pointer().second;
    injector.inject(input::MouseMoveEvent{0, 0});
    EXPECT_TRUE(eventually([&] { return client.pointer() == std::pair{0, 0}; }));

    // The pointer is moved to the middle first, so the button press is reported at x_root 639.
    injector.inject(input::MouseMoveEvent{32768, 32768});
    injector.inject(input::MouseButtonEvent{input::MouseButton::right, true});
    auto button = client.wait_for(ButtonPress);
    ASSERT_TRUE(button);
    // The right button is X button 3.
    EXPECT_EQ(button->xbutton.button, 3u);
    EXPECT_EQ(button->xbutton.x_root, 639);
    injector.inject(input::MouseButtonEvent{input::MouseButton::right, false});
    injector.inject(input::WheelEvent{-240, false});
    // The right button's release is not reported to the window, so the next press comes from the
    // wheel: -240 scrolls towards the user, which is X button 5.
    button = client.wait_for(ButtonPress);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->xbutton.button, 5u) << "towards the user scrolls down";
}

// With no display to reach, the sink still accepts correctly sized records, and the topology
// reports an empty adapter list and an empty virtual screen instead of failing, so every move
// finds no screen and is dropped.
TEST(InjectXTest, WithoutADisplayRecordsAreAcceptedAndMovesDropped) {
    auto sink = stand_in::x11_send_input(std::string(":65000"));
    stand_in::Input in;
    in.type = stand_in::INPUT_KEYBOARD;
    in.ki.scan = 0x1E;
    in.ki.flags = stand_in::KEYEVENTF_SCANCODE;
    // The sink returns the number of records accepted: 1 for a 40-byte record and 0 for any other
    // size.
    EXPECT_EQ(sink->send_input(1, &in, 40), 1u);
    EXPECT_EQ(sink->send_input(1, &in, 28), 0u) << "a wrong record size is refused";
    auto topology = stand_in::x11_desktop_topology(std::string(":65000"));
    auto adapters = topology->adapters();
    ASSERT_TRUE(adapters);
    EXPECT_TRUE(adapters->empty());
    EXPECT_EQ(topology->virtual_screen(), stand_in::VirtualScreen{});
}

}  // namespace
