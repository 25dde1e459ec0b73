#include "stream/windows/stand_in/send_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>

#include "stream/log.hpp"
#include "stream/windows/stand_in/x11_display.hpp"

namespace ombrafell_stream::windows::stand_in {
namespace {

constexpr const char* target = "ombrafell_stream::windows::stand_in::send_input";

// X buttons: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right, 8 back,
// 9 forward.
constexpr unsigned int x_left = 1, x_middle = 2, x_right = 3, x_wheel_up = 4, x_wheel_down = 5, x_wheel_left = 6,
                       x_wheel_right = 7, x_back = 8, x_forward = 9;
// More notches than one record can mean are not played.
constexpr int max_wheel_clicks = 300;

void log_record(const Input& in) {
    if (in.type == INPUT_KEYBOARD) {
        logging::debug(target, "keyboard input without a display",
                       {logging::field("scan", in.ki.scan), logging::field("flags", in.ki.flags)});
    } else if (in.type == INPUT_MOUSE) {
        logging::debug(target, "mouse input without a display",
                       {logging::field("dx", in.mi.dx), logging::field("dy", in.mi.dy),
                        logging::field("data", static_cast<std::int32_t>(in.mi.mouse_data)),
                        logging::field("flags", in.mi.flags)});
    }
}

class XTestSendInput final : public SendInput {
public:
    explicit XTestSendInput(std::optional<std::string> name) : display_(std::move(name)) {}

    std::uint32_t send_input(std::uint32_t count, const Input* inputs, int size) override {
        if (size != static_cast<int>(sizeof(Input)) || inputs == nullptr) return 0;
        return display_.with([&](Display* display) -> std::uint32_t {
            if (display != nullptr && !checked_) check(display);
            std::uint32_t done = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (display == nullptr || !xtest_) {
                    log_record(inputs[i]);
                } else if (!play(display, inputs[i])) {
                    break;
                }
                ++done;
            }
            if (display != nullptr && xtest_) XFlush(display);
            return done;
        });
    }

private:
    void check(Display* display) {
        checked_ = true;
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        xtest_ = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
        if (!xtest_) logging::debug(target, "the X display has no XTest extension; input is only logged");
        XDisplayKeycodes(display, &min_keycode_, &max_keycode_);
        buttons_ = XGetPointerMapping(display, nullptr, 0);
    }

    void button(Display* display, unsigned int number, bool down) {
        if (static_cast<int>(number) <= buttons_)
            XTestFakeButtonEvent(display, number, down ? True : False, CurrentTime);
    }

    bool play(Display* display, const Input& in) {
        if (in.type == INPUT_KEYBOARD) {
            const auto& k = in.ki;
            if ((k.flags & KEYEVENTF_SCANCODE) == 0) return true;  // only scan codes are sent
            int keycode = evdev_code(k.scan, (k.flags & KEYEVENTF_EXTENDEDKEY) != 0) + 8;
            if (keycode < min_keycode_ || keycode > max_keycode_) return true;
            XTestFakeKeyEvent(display, static_cast<unsigned int>(keycode), (k.flags & KEYEVENTF_KEYUP) ? False : True,
                              CurrentTime);
            return true;
        }
        if (in.type != INPUT_MOUSE) return false;
        const auto& m = in.mi;
        if (m.flags & MOUSEEVENTF_MOVE) {
            if (m.flags & MOUSEEVENTF_ABSOLUTE) {
                // 0..65535 over the whole desktop, which on X is the root window.
                int screen = DefaultScreen(display);
                Window root = 0;
                int x = 0, y = 0;
                unsigned int width = 0, height = 0, border = 0, depth = 0;
                XGetGeometry(display, RootWindow(display, screen), &root, &x, &y, &width, &height, &border, &depth);
                std::int64_t w = width, h = height;
                auto place = [](std::int32_t v, std::int64_t extent) {
                    std::int64_t pixel = (std::int64_t{v} * (extent - 1) + 32767) / 65535;
                    return static_cast<int>(std::clamp<std::int64_t>(pixel, 0, std::max<std::int64_t>(extent - 1, 0)));
                };
                XTestFakeMotionEvent(display, screen, place(m.dx, w), place(m.dy, h), CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(display, m.dx, m.dy, CurrentTime);
            }
        }
        if (m.flags & MOUSEEVENTF_LEFTDOWN) button(display, x_left, true);
        if (m.flags & MOUSEEVENTF_LEFTUP) button(display, x_left, false);
        if (m.flags & MOUSEEVENTF_RIGHTDOWN) button(display, x_right, true);
        if (m.flags & MOUSEEVENTF_RIGHTUP) button(display, x_right, false);
        if (m.flags & MOUSEEVENTF_MIDDLEDOWN) button(display, x_middle, true);
        if (m.flags & MOUSEEVENTF_MIDDLEUP) button(display, x_middle, false);
        if (m.flags & (MOUSEEVENTF_XDOWN | MOUSEEVENTF_XUP)) {
            unsigned int number = m.mouse_data == XBUTTON1 ? x_back : m.mouse_data == XBUTTON2 ? x_forward : 0;
            if (number != 0) {
                if (m.flags & MOUSEEVENTF_XDOWN) button(display, number, true);
                if (m.flags & MOUSEEVENTF_XUP) button(display, number, false);
            }
        }
        if (m.flags & (MOUSEEVENTF_WHEEL | MOUSEEVENTF_HWHEEL)) {
            auto delta = static_cast<std::int32_t>(m.mouse_data);
            std::int64_t clicks = std::abs(std::int64_t{delta}) / WHEEL_DELTA;
            if (clicks == 0 && delta != 0) clicks = 1;
            clicks = std::min<std::int64_t>(clicks, max_wheel_clicks);
            bool horizontal = (m.flags & MOUSEEVENTF_HWHEEL) != 0;
            unsigned int number =
                horizontal ? (delta > 0 ? x_wheel_right : x_wheel_left) : (delta > 0 ? x_wheel_up : x_wheel_down);
            for (std::int64_t i = 0; i < clicks; ++i) {
                button(display, number, true);
                button(display, number, false);
            }
        }
        return true;
    }

    X11Display display_;
    bool checked_ = false;
    bool xtest_ = false;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    int buttons_ = 0;
};

}  // namespace

std::uint16_t evdev_code(std::uint16_t scan, bool extended) {
    if (!extended) return scan;  // set-1 codes 0x01..0x58 are the evdev codes
    switch (scan) {
        case 0x10: return 165;  // previous track
        case 0x19: return 163;  // next track
        case 0x1C: return 96;   // keypad enter
        case 0x1D: return 97;   // right ctrl
        case 0x20: return 113;  // mute
        case 0x22: return 164;  // play/pause
        case 0x24: return 166;  // stop
        case 0x2E: return 114;  // volume down
        case 0x30: return 115;  // volume up
        case 0x35: return 98;   // keypad slash
        case 0x37: return 99;   // print screen
        case 0x38: return 100;  // right alt
        case 0x45: return 69;   // num lock
        case 0x47: return 102;  // home
        case 0x48: return 103;  // up
        case 0x49: return 104;  // page up
        case 0x4B: return 105;  // left
        case 0x4D: return 106;  // right
        case 0x4F: return 107;  // end
        case 0x50: return 108;  // down
        case 0x51: return 109;  // page down
        case 0x52: return 110;  // insert
        case 0x53: return 111;  // delete
        case 0x5B: return 125;  // left Windows key
        case 0x5C: return 126;  // right Windows key
        case 0x5D: return 127;  // menu
        default: return scan;
    }
}

std::shared_ptr<SendInput> system_send_input() { return x11_send_input(std::nullopt); }

std::shared_ptr<SendInput> x11_send_input(std::optional<std::string> display_name) {
    return std::make_shared<XTestSendInput>(std::move(display_name));
}

}  // namespace ombrafell_stream::windows::stand_in
