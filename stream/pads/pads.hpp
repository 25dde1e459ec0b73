// The guest's own gamepads, read through SDL and sent to the host for the whole stream:
// each pad gets the lowest free pad number when it is plugged in, its state is sent when it
// changes and every 100 ms in any case, its unplugging is reported, and rumble that the
// host sends back runs its motors. Pads the user keeps for this PC ("unshared", by vendor
// and product) are never sent. Also the listing of the pads connected now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/error.hpp"
#include "stream/guest/link.hpp"
#include "stream/guest/shared.hpp"
#include "stream/input.hpp"
#include "stream/net/channel.hpp"

namespace ombrafell_stream::pads {

// One rumble request of the host for one of this guest's pads.
struct RumbleCommand {
    std::uint8_t pad = 0;
    std::uint16_t low = 0;   // low-frequency motor
    std::uint16_t high = 0;  // high-frequency motor
    bool operator==(const RumbleCommand&) const = default;
};

// From the render loop to the gamepad thread; sending never waits.
using RumbleQueue = net::channel::Channel<RumbleCommand>;

inline constexpr std::chrono::milliseconds full_refresh_interval{100};
inline constexpr std::uint32_t rumble_ms = 2000;

// "vvvv:pppp" in lower-case hexadecimal, or none unless both numbers are known (not 0).
std::optional<std::string> controller_key(std::uint16_t vendor, std::uint16_t product);

// Whether the key is one of the unshared keys, ignoring the case of ASCII letters.
bool is_unshared(std::string_view key, const std::vector<std::string>& unshared);

// Runs until the shared running flag is cleared. Fails only when SDL cannot start.
Status run(const std::vector<std::string>& unshared, guest::Link& link, guest::Shared& shared,
           RumbleQueue& rumble);

struct Listed {
    std::string name;  // "Controller" when the pad has none
    std::optional<std::string> key;
    bool operator==(const Listed&) const = default;
};

// The gamepads connected now, in SDL's order, after letting SDL settle for 300 ms.
Result<std::vector<Listed>> list();

}  // namespace ombrafell_stream::pads
