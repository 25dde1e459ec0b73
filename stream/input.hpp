// A guest's keyboard, mouse and gamepad actions as they cross the network, and the kind
// of virtual controller that guests' gamepads appear as on the host.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stream/error.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::input {

// What friends' gamepads appear as on the host; numbered by position.
enum class Emulation : std::uint8_t { automatic = 0, xbox = 1, dualshock4 = 2, dualsense = 3 };

inline constexpr std::array<Emulation, 4> all_emulations = {Emulation::automatic, Emulation::xbox,
                                                            Emulation::dualshock4, Emulation::dualsense};

// The command-line names "automatic", "xbox", "dualshock4", "dualsense".
std::string_view name(Emulation emulation);
// The help text of each command-line value.
std::string_view help(Emulation emulation);
// Exactly one of the names, case-sensitively.
std::optional<Emulation> from_name(std::string_view text);

enum class MouseButton : std::uint8_t { left, right, middle, back, forward };
enum class PadFamily : std::uint8_t { xbox, play_station };

std::string_view name(MouseButton button);
std::string_view name(PadFamily family);

// Bits of PadState::buttons (the XInput button word, Guide at 0x0400).
namespace buttons {
inline constexpr std::uint32_t dpad_up = 0x0001;
inline constexpr std::uint32_t dpad_down = 0x0002;
inline constexpr std::uint32_t dpad_left = 0x0004;
inline constexpr std::uint32_t dpad_right = 0x0008;
inline constexpr std::uint32_t start = 0x0010;
inline constexpr std::uint32_t back = 0x0020;
inline constexpr std::uint32_t left_stick = 0x0040;
inline constexpr std::uint32_t right_stick = 0x0080;
inline constexpr std::uint32_t left_shoulder = 0x0100;
inline constexpr std::uint32_t right_shoulder = 0x0200;
inline constexpr std::uint32_t guide = 0x0400;
inline constexpr std::uint32_t a = 0x1000;
inline constexpr std::uint32_t b = 0x2000;
inline constexpr std::uint32_t x = 0x4000;
inline constexpr std::uint32_t y = 0x8000;
}  // namespace buttons

// One gamepad's whole state. Sticks: -32768..32767, y growing upwards; triggers 0..255.
struct PadState {
    std::uint32_t buttons = 0;
    std::int16_t lx = 0;
    std::int16_t ly = 0;
    std::int16_t rx = 0;
    std::int16_t ry = 0;
    std::uint8_t lt = 0;
    std::uint8_t rt = 0;
    bool operator==(const PadState&) const = default;
};

// "key": a scan code as Windows reports it, with the extended-key flag.
struct KeyEvent {
    std::uint16_t scan = 0;
    bool extended = false;
    bool down = false;
    bool operator==(const KeyEvent&) const = default;
};
// "mouse-move": absolute position over the shown picture, 0..65535 on each axis.
struct MouseMoveEvent {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const MouseMoveEvent&) const = default;
};
// "mouse-button".
struct MouseButtonEvent {
    MouseButton button = MouseButton::left;
    bool down = false;
    bool operator==(const MouseButtonEvent&) const = default;
};
// "wheel": 120 units per notch; positive is away from the user, or to the right.
struct WheelEvent {
    std::int16_t delta = 0;
    bool horizontal = false;
    bool operator==(const WheelEvent&) const = default;
};
// "pad": the guest's gamepad number, its family and its whole state.
struct PadEvent {
    std::uint8_t pad = 0;
    PadFamily family = PadFamily::xbox;
    PadState state;
    bool operator==(const PadEvent&) const = default;
};
// "pad-removed".
struct PadRemovedEvent {
    std::uint8_t pad = 0;
    bool operator==(const PadRemovedEvent&) const = default;
};

// What the guest's video window records of the keyboard, the mouse and its focus, before
// translation into input events. The kind's number is its index in the variant.
struct WindowKey {  // 0
    bool extended = false;  // bit 24 of the key message
    bool down = false;
    std::uint16_t scan = 0;  // bits 16 to 23 of the key message
    bool operator==(const WindowKey&) const = default;
};
struct WindowPointer {  // 1: client coordinates
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const WindowPointer&) const = default;
};
struct WindowButton {  // 2: 0 left, 1 right, 2 middle, 3 back, 4 forward
    std::uint8_t button = 0;
    bool pressed = false;
    bool operator==(const WindowButton&) const = default;
};
struct WindowWheel {  // 3: 120 per notch
    bool horizontal = false;
    std::int16_t delta = 0;
    bool operator==(const WindowWheel&) const = default;
};
struct WindowFocusLost {  // 4
    bool operator==(const WindowFocusLost&) const = default;
};
using WindowInput = std::variant<WindowKey, WindowPointer, WindowButton, WindowWheel, WindowFocusLost>;

// The kind's number is its index in the variant.
using InputEvent = std::variant<KeyEvent, MouseMoveEvent, MouseButtonEvent, WheelEvent, PadEvent, PadRemovedEvent>;

// "key", "mouse-move", "mouse-button", "wheel", "pad", "pad-removed".
std::string_view kind_word(const InputEvent& event);

// Appends "kind" and the kind's fields, in order, to `object` (which may already hold an
// envelope's tag).
void write_members(const InputEvent& event, json::Ordered& object);
json::Ordered to_json(const InputEvent& event);
// Compact JSON, "kind" first.
std::string encode(const InputEvent& event);

// Reads an event from a JSON value: "kind" anywhere among the members, unknown members
// skipped, every field required.
Result<InputEvent> from_json(const json::Ordered& value);
// Parses one JSON text and reads it as an event.
Result<InputEvent> decode(std::string_view text);

// Guest-side conversions from a gamepad layer whose y axes grow downwards and whose
// triggers read 0..32767: the y axis negated with saturation (-32768 gives 32767), and
// the trigger as max(t, 0) * 255 / 32767.
std::int16_t axis_upwards(std::int16_t layer_y);
std::uint8_t trigger_level(std::int16_t layer_trigger);

// The lowest gamepad number that no connected gamepad holds, or none when all 256 are.
std::optional<std::uint8_t> lowest_free_pad(const std::bitset<256>& held);

}  // namespace ombrafell_stream::input
