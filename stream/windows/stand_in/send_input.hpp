// Stands in for SendInput and its INPUT records. On this system the records are played
// into the X display named by DISPLAY through the XTest extension; where no display can be
// opened they are only logged (debug level).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ombrafell_stream::windows::stand_in {

// INPUT::type.
inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;

// KEYBDINPUT::dwFlags.
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x0008;

// MOUSEINPUT::dwFlags.
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr std::uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

// MOUSEINPUT::mouseData of the X buttons.
inline constexpr std::uint32_t XBUTTON1 = 1;
inline constexpr std::uint32_t XBUTTON2 = 2;

// One wheel notch.
inline constexpr int WHEEL_DELTA = 120;

// KEYBDINPUT, laid out as on 64-bit Windows.
struct KeyboardInput {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra_info = 0;
};

// MOUSEINPUT, laid out as on 64-bit Windows.
struct MouseInput {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouse_data = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra_info = 0;
};

// HARDWAREINPUT.
struct HardwareInput {
    std::uint32_t msg = 0;
    std::uint16_t param_l = 0;
    std::uint16_t param_h = 0;
};

// INPUT: the type and the record it selects.
struct Input {
    std::uint32_t type = INPUT_MOUSE;
    union {
        MouseInput mi;
        KeyboardInput ki;
        HardwareInput hi;
    };
    Input() : mi{} {}
};
static_assert(sizeof(Input) == 40, "INPUT is 40 bytes on 64-bit Windows");

class SendInput {
public:
    virtual ~SendInput() = default;
    // SendInput(count, inputs, size): the number of records injected; 0 when input was refused.
    virtual std::uint32_t send_input(std::uint32_t count, const Input* inputs, int size) = 0;
};

// XTest injection into the display named by DISPLAY, opened at the first record; where it
// cannot be opened, a sink that logs each record at debug level and accepts it.
std::shared_ptr<SendInput> system_send_input();
// The same on an explicitly named display.
std::shared_ptr<SendInput> x11_send_input(std::optional<std::string> display_name);

// The evdev key code that a set-1 scan code stands for, with the extended (E0) flag.
std::uint16_t evdev_code(std::uint16_t scan, bool extended);

}  // namespace ombrafell_stream::windows::stand_in
