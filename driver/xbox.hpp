// The two Xbox models' reports: the input report built from a pad state and the rumble
// output report read into actuator levels.
#pragma once

#include <array>
#include <cstdint>

#include "driver/framework.hpp"
#include "driver/records.hpp"

namespace ombrafell_driver::xbox {

inline constexpr std::uint8_t input_report_id = 0x01;
inline constexpr std::uint8_t output_report_id = 0x03;
inline constexpr std::uint32_t one_s_report_length = 16;
inline constexpr std::uint32_t series_report_length = 17;

// Writes the input report (16 bytes for the One S, 17 for the Series, whose last byte is
// the Share button) and returns its length.
std::uint32_t input_report(const PadStateRecord& state, bool series, std::uint8_t* out);

// The 8-byte actuator payload: u16 strong, weak, left trigger and right trigger motors.
using Actuators = std::array<std::uint8_t, 8>;

// Reads the rumble output report into actuator levels 0-65535; a wrong report ID or a
// short report is an invalid device request, a report whose first byte is not its ID an
// invalid parameter.
NtStatus output_report(const framework::TransferPacket& packet, Actuators& actuators);

}  // namespace ombrafell_driver::xbox
