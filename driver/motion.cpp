/*
 * Scales one client motion record into a sample, choosing the accelerometer or gyroscope and its
 * ratio by sensor number and replacing all three axes together, and lays an axis triple out as
 * 16-bit fields.
 */
#include "driver/motion.hpp"

namespace ombrafell_driver {

bool set_motion(MotionSample& sample, const PadMotionRecord& r, const MotionScale& scale) {
    std::array<std::int16_t, 3>* axes = nullptr;
    std::int64_t numerator = 0, denominator = 1;
    switch (r.sensor) {
        case 1:
            axes = &sample.accelerometer;
            numerator = scale.accelerometer_numerator;
            denominator = scale.accelerometer_denominator;
            break;
        case 2:
            axes = &sample.gyroscope;
            numerator = scale.gyroscope_numerator;
            denominator = scale.gyroscope_denominator;
            break;
        // Refused before any write, so the sample keeps both triples.
        default: return false;
    }
    *axes = {scale_axis(r.x, numerator, denominator), scale_axis(r.y, numerator, denominator),
             scale_axis(r.z, numerator, denominator)};
    return true;
}

void put_axes(std::uint8_t* out, const std::array<std::int16_t, 3>& axes) {
    // Axis i lands at out + 2i, six bytes in all.
    for (std::size_t i = 0; i < axes.size(); ++i) put_u16(out + 2 * i, static_cast<std::uint16_t>(axes[i]));
}

}  // namespace ombrafell_driver
