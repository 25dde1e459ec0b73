// DualShock 4 and DualSense pads: their input reports with touch, motion and battery, the
// client's setters for those, the games' output reports, and the feature reports they
// answer.
#pragma once

#include <array>
#include <cstdint>

#include "driver/framework.hpp"
#include "driver/motion.hpp"
#include "driver/records.hpp"

namespace ombrafell_driver::playstation {

inline constexpr std::uint8_t input_report_id = 0x01;
inline constexpr std::uint32_t input_report_length = 64;

struct TouchContacts {
    std::array<std::uint8_t, 2> active{};
    std::array<std::uint8_t, 2> tracking{};
    std::array<std::uint16_t, 2> x{};  // as the client gave them, 0-65535
    std::array<std::uint16_t, 2> y{};
};

struct Ds4State {
    std::array<std::uint8_t, 6> mac{};  // least significant first; byte 0 is the slot
    std::uint8_t feature_flag = 1;
    std::uint8_t report_counter = 0;
    std::uint16_t timestamp = 0;
    std::uint8_t touch_counter = 0;
    std::uint8_t battery_level = 8;  // 0-11
    std::uint8_t on_power = 0;
    std::uint8_t full = 0;
    MotionSample motion{{0, 0, 0}, {0, 8192, 0}};
    std::uint8_t next_tracking = 1;
    TouchContacts touch;
};

struct DualSenseState {
    std::array<std::uint8_t, 6> mac{};
    std::uint8_t report_counter = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t battery_level = 5;  // 0-10
    std::uint8_t on_power = 0;
    std::uint8_t full = 0;
    MotionSample motion{{0, 0, 0}, {0, 8192, 0}};
    std::uint8_t next_tracking = 1;
    TouchContacts touch;
};

// A fresh state for a pad in the slot.
Ds4State fresh_ds4(std::uint32_t slot);
DualSenseState fresh_dualsense(std::uint32_t slot);

// The 64-byte input reports; each call advances the counters and the timestamp.
std::uint32_t ds4_input_report(const PadStateRecord& state, Ds4State& ds4, std::uint8_t* out);
std::uint32_t dualsense_input_report(const PadStateRecord& state, DualSenseState& ds, std::uint8_t* out);

// The client's setters; false when the values are refused.
bool set_battery(Ds4State& ds4, const PadBatteryRecord& record);
bool set_battery(DualSenseState& ds, const PadBatteryRecord& record);
bool set_motion(MotionSample& motion, const PadMotionRecord& record);
bool set_touch(TouchContacts& touch, std::uint8_t& next_tracking, const PadTouchRecord& record);
// Whether an accepted touch action is a press change (sent as a change report) rather
// than a move (a continuous update).
bool touch_is_change(std::uint8_t action);

// A game's output report read on top of the pad's output state; false when it does not
// parse, leaving the state as it was.
bool ds4_output_report(const std::uint8_t* report, std::uint32_t length, PadOutputState& state);
bool dualsense_output_report(const std::uint8_t* report, std::uint32_t length, PadOutputState& state);

// Feature report answers: the whole buffer is cleared, then the report written. Returns
// the bytes written, 0 when the ID is not answered or the buffer is too short.
std::uint32_t ds4_get_feature(std::uint8_t report_id, std::uint8_t* buffer, std::uint32_t length,
                              const Ds4State& ds4);
std::uint32_t dualsense_get_feature(std::uint8_t report_id, std::uint8_t* buffer, std::uint32_t length,
                                    const DualSenseState& ds);
// Feature reports the pads accept; false for any other.
bool ds4_set_feature(const framework::TransferPacket& packet, Ds4State& ds4);
bool dualsense_set_feature(const framework::TransferPacket& packet);

}  // namespace ombrafell_driver::playstation
