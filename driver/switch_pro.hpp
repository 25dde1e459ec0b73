// Switch Pro pads: the full-mode input report, the client's battery and motion setters, the
// HD rumble in the game's output reports, and the answers to subcommands, flash reads and
// USB commands.
#pragma once

#include <array>
#include <cstdint>

#include "driver/motion.hpp"
#include "driver/records.hpp"

namespace ombrafell_driver::switch_pro {

inline constexpr std::uint8_t input_report_id = 0x30;
inline constexpr std::uint8_t subcommand_reply_id = 0x21;
inline constexpr std::uint8_t usb_reply_id = 0x81;
inline constexpr std::uint32_t report_length = 64;
inline constexpr std::array<std::uint8_t, 6> mac{0x02, 0x6B, 0x1E, 0x53, 0x57, 0x33};

struct SwitchProState {
    std::uint8_t timer = 0;
    std::uint8_t battery_level = 8;  // even values 0-8
    std::uint8_t on_power = 1;
    MotionSample motion{{0, 0, 0}, {0, 0, 4096}};
    std::uint8_t player_lights = 1;
    std::uint8_t imu_on = 0;
};

// The 64-byte report 0x30; each call advances the timer.
std::uint32_t input_report(const PadStateRecord& state, SwitchProState& pad, std::uint8_t* out);

bool set_battery(SwitchProState& pad, const PadBatteryRecord& record);
bool set_motion(SwitchProState& pad, const PadMotionRecord& record);

// The two motor levels an output report 0x01 or 0x10 of at least 10 bytes carries.
struct Rumble {
    std::uint16_t strong = 0, weak = 0;
};
bool rumble(const std::uint8_t* report, std::uint32_t length, Rumble& out);

// A reply to queue: a report of 64 bytes with its ID.
struct Reply {
    std::array<std::uint8_t, report_length> bytes{};
    std::uint8_t id = 0;
    // A fresh 0x30 report should follow the reply (the game asked for full mode).
    bool then_full_report = false;
};

// The answer to a subcommand (output 0x01); false when the report is not one. `state` is
// the pad's last state, from which the reply's leading bytes are built.
bool subcommand(const std::uint8_t* report, std::uint32_t length, const PadStateRecord& state, SwitchProState& pad,
                Reply& reply);
// The answer to a USB command (output 0x80); false when there is none.
bool usb_command(const std::uint8_t* report, std::uint32_t length, Reply& reply);

// `size` bytes of the controller's flash from `address`, at most 44, into `out`.
void read_flash(std::uint32_t address, std::uint8_t size, std::uint8_t* out);

}  // namespace ombrafell_driver::switch_pro
