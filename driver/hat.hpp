// The D-pad as a hat switch, the rule every model shares: opposite directions pressed
// together leave it centred, otherwise the pressed directions give one of eight.
#pragma once

#include <cstdint>

#include "driver/records.hpp"

namespace ombrafell_driver {

// 0 centred, 1 up, 2 up-right, 3 right, 4 down-right, 5 down, 6 down-left, 7 left, 8 up-left.
constexpr std::uint8_t hat_direction(std::uint32_t buttons) {
    const bool up = buttons & button::dpad_up, down = buttons & button::dpad_down;
    const bool left = buttons & button::dpad_left, right = buttons & button::dpad_right;
    if ((up && down) || (left && right)) return 0;
    if (up) return left ? 8 : right ? 2 : 1;
    if (down) return left ? 6 : right ? 4 : 5;
    if (right) return 3;
    if (left) return 7;
    return 0;
}

}  // namespace ombrafell_driver
