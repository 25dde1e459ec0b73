// Guest input events and what friends' gamepads appear as on the host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrafell_stream::input {

// What friends' gamepads appear as on the host, numbered by position.
enum class Emulation : std::uint8_t { automatic = 0, xbox = 1, dualshock4 = 2, dualsense = 3 };

inline constexpr std::array<Emulation, 4> all_emulations = {Emulation::automatic, Emulation::xbox,
                                                            Emulation::dualshock4, Emulation::dualsense};

inline std::string_view name(Emulation e) {
    switch (e) {
        case Emulation::automatic: return "automatic";
        case Emulation::xbox: return "xbox";
        case Emulation::dualshock4: return "dualshock4";
        case Emulation::dualsense: return "dualsense";
    }
    return "automatic";
}

inline std::string_view help(Emulation e) {
    switch (e) {
        case Emulation::automatic: return "A DualSense for PlayStation controllers, an Xbox Series controller otherwise";
        case Emulation::xbox: return "Xbox Series controller for everyone";
        case Emulation::dualshock4: return "DualShock 4 for everyone";
        case Emulation::dualsense: return "DualSense for everyone";
    }
    return "";
}

inline std::optional<Emulation> from_name(std::string_view text) {
    for (auto e : all_emulations) {
        if (name(e) == text) return e;
    }
    return std::nullopt;
}

}  // namespace ombrafell_stream::input
