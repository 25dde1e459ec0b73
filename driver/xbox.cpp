/*
 * Converts a pad state into the Xbox input report, and an Xbox rumble output report into actuator
 * levels. Axes become unsigned 16-bit values, and the Y axes are flipped. Triggers are rescaled to
 * 0-1023, and buttons are remapped through a table. On output, each of four actuators is gated by
 * its enable bit and scaled from a 0-100 level.
 */
#include "driver/xbox.hpp"

#include <algorithm>

#include "driver/hat.hpp"

namespace ombrafell_driver::xbox {
namespace {

// Example: -32768 gives 0, 0 gives 32768, and 32767 gives 65535.
constexpr std::uint16_t centred_axis(std::int16_t v) { return static_cast<std::uint16_t>(v + 32768); }
// Example: 32767 gives 0 and -32768 gives 65535, which reverses the Y direction.
constexpr std::uint16_t inverted_axis(std::int16_t v) { return static_cast<std::uint16_t>(32767 - v); }
// Example: 255 gives 1023, and 128 gives 128*1023/255 = 513.
constexpr std::uint16_t trigger(std::uint8_t v) { return static_cast<std::uint16_t>(v * 1023 / 255); }

struct ButtonMap {
    std::uint32_t from;
    std::uint16_t to;
};
// State bits with no entry here set no button bit; the directions go to byte 13 through
// hat_direction.
constexpr ButtonMap buttons[] = {
    {button::a, 0x0001},           {button::b, 0x0002},          {button::x, 0x0008},
    {button::y, 0x0010},           {button::left_shoulder, 0x0040}, {button::right_shoulder, 0x0080},
    {button::back, 0x0400},        {button::start, 0x0800},      {button::guide, 0x1000},
    {button::left_thumb, 0x2000},  {button::right_thumb, 0x4000},
};

// Enable bit and report byte of each actuator, in payload order.
struct Actuator {
    std::uint8_t enable;
    std::size_t byte;
};
// Payload slot i takes its level from entry i. Strong uses enable 0x08 and byte 4, weak 0x04 and
// byte 5, the left trigger 0x02 and byte 2, the right trigger 0x01 and byte 3.
constexpr Actuator actuators_in_order[] = {{0x08, 4}, {0x04, 5}, {0x02, 2}, {0x01, 3}};

}  // namespace

std::uint32_t input_report(const PadStateRecord& s, bool series, std::uint8_t* out) {
    out[0] = input_report_id;
    put_u16(out + 1, centred_axis(s.lx));
    put_u16(out + 3, inverted_axis(s.ly));
    put_u16(out + 5, centred_axis(s.rx));
    put_u16(out + 7, inverted_axis(s.ry));
    put_u16(out + 9, trigger(s.lt));
    put_u16(out + 11, trigger(s.rt));
    out[13] = hat_direction(s.buttons);
    std::uint16_t bits = 0;
    for (const auto& b : buttons) {
        if (s.buttons & b.from) bits |= b.to;
    }
    put_u16(out + 14, bits);
    if (!series) return one_s_report_length;
    // The Series byte is 1 when either extra button is pressed.
    out[16] = (s.buttons & (button::extra1 | button::extra2)) ? 1 : 0;
    return series_report_length;
}

NtStatus output_report(const framework::TransferPacket& packet, Actuators& actuators) {
    if (packet.report_id != output_report_id || packet.buffer == nullptr || packet.length < 9) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const std::uint8_t* report = packet.buffer;
    if (report[0] != output_report_id) return STATUS_INVALID_PARAMETER;
    const std::uint8_t enabled = report[1];
    for (std::size_t i = 0; i < std::size(actuators_in_order); ++i) {
        const auto& a = actuators_in_order[i];
        const std::uint32_t level =
            (enabled & a.enable) ? std::min<std::uint32_t>(report[a.byte], 100) * 65535 / 100 : 0;
        put_u16(actuators.data() + 2 * i, static_cast<std::uint16_t>(level));
    }
    return STATUS_SUCCESS;
}

}  // namespace ombrafell_driver::xbox
