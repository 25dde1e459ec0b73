// Pieces the PlayStation and Switch Pro emulations share: a motion sample in the
// controller's own units, the scaling of the client's sensor values into them, the stick
// bytes and the packing of two 12-bit values into three bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "driver/records.hpp"

namespace ombrafell_driver {

struct MotionSample {
    std::array<std::int16_t, 3> gyroscope{};
    std::array<std::int16_t, 3> accelerometer{};
};

// The controller's counts per client unit, as numerator over denominator.
struct MotionScale {
    std::int64_t accelerometer_numerator, accelerometer_denominator;
    std::int64_t gyroscope_numerator, gyroscope_denominator;
};

// value × numerator / denominator, truncated toward zero and limited to i16.
constexpr std::int16_t scale_axis(std::int32_t value, std::int64_t numerator, std::int64_t denominator) {
    const std::int64_t scaled = std::int64_t{value} * numerator / denominator;
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(scaled, -32768, 32767));
}

// Sensor 1 sets the accelerometer, sensor 2 the gyroscope; any other is refused.
bool set_motion(MotionSample& sample, const PadMotionRecord& record, const MotionScale& scale);

// Writes the six i16 of a sample, gyroscope or accelerometer first as asked.
void put_axes(std::uint8_t* out, const std::array<std::int16_t, 3>& axes);

// a bits 0-7; a bits 8-11 and b bits 0-3; b bits 4-11.
inline void pack_12bit_pair(std::uint8_t* out, std::uint16_t a, std::uint16_t b) {
    out[0] = static_cast<std::uint8_t>(a);
    out[1] = static_cast<std::uint8_t>(((a >> 8) & 0x0F) | ((b & 0x0F) << 4));
    out[2] = static_cast<std::uint8_t>(b >> 4);
}

}  // namespace ombrafell_driver
