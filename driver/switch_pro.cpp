/*
 * Builds the bytes a virtual Switch Pro pad exchanges with the game. input_report turns the
 * client's last PadStateRecord and the per-pad SwitchProState into the 64-byte report 0x30, and
 * set_battery and set_motion fill that state from client records. rumble reads two motor levels
 * out of an output report, while subcommand and usb_command answer the game's output reports with
 * a Reply. subcommand starts its reply from input_report's bytes, so each answer advances the same
 * timer the input reports use. Its commands 0x30 and 0x40 change the player lights and the IMU
 * flag that later reports carry.
 */
#include "driver/switch_pro.hpp"

#include <algorithm>
#include <cstring>

namespace ombrafell_driver::switch_pro {
namespace {

// Maps a signed axis onto 12 bits around 2048 with 1400 on each side. 0 gives 2048 and 32767 gives
// 3448. -32768 gives 648, because int division of -45875200 by 32767 truncates to -1400.
constexpr std::uint16_t stick(std::int16_t axis) {
    return static_cast<std::uint16_t>(std::clamp(axis * 1400 / 32767 + 2048, 0, 4095));
}

// A subcommand reply puts flash data from byte 20, so 20 + 44 fills the 64-byte report exactly.
constexpr std::uint8_t flash_area_limit = 44;

// The factory stick calibration: centre 2048 and 1400 on each side, both sticks.
constexpr std::uint8_t stick_calibration[18] = {0x78, 0x85, 0x57, 0x00, 0x08, 0x80, 0x78, 0x85, 0x57,
                                                0x00, 0x08, 0x80, 0x78, 0x85, 0x57, 0x78, 0x85, 0x57};
// Body colour, then button colour.
constexpr std::uint8_t colours[6] = {0x32, 0x32, 0x32, 0xE6, 0xE6, 0xE6};

}  // namespace

std::uint32_t input_report(const PadStateRecord& s, SwitchProState& pad, std::uint8_t* out) {
    std::memset(out, 0, report_length);
    ++pad.timer;
    out[0] = input_report_id;
    out[1] = pad.timer;
    // The even level goes to the high nibble and the power flag to bit 0, so level 8 on power
    // gives 0x81.
    out[2] = static_cast<std::uint8_t>(((pad.battery_level & 0xFE) << 4) | (pad.on_power ? 0x01 : 0));
    const std::uint32_t b = s.buttons;
    std::uint8_t right = 0, shared = 0, left = 0;
    // The face buttons cross over: each record letter sets the bit named in the comment beside it,
    // not its own.
    if (b & button::x) right |= 0x01;  // Y
    if (b & button::y) right |= 0x02;  // X
    if (b & button::a) right |= 0x04;  // B
    if (b & button::b) right |= 0x08;  // A
    if (b & button::right_shoulder) right |= 0x40;
    if (s.rt > 0) right |= 0x80;
    if (b & button::back) shared |= 0x01;   // minus
    if (b & button::start) shared |= 0x02;  // plus
    if (b & button::right_thumb) shared |= 0x04;
    if (b & button::left_thumb) shared |= 0x08;
    if (b & button::guide) shared |= 0x10;                            // home
    if (b & (button::extra1 | button::extra2)) shared |= 0x20;        // capture
    if (b & button::dpad_down) left |= 0x01;
    if (b & button::dpad_up) left |= 0x02;
    if (b & button::dpad_right) left |= 0x04;
    if (b & button::dpad_left) left |= 0x08;
    if (b & button::left_shoulder) left |= 0x40;
    if (s.lt > 0) left |= 0x80;
    out[3] = right;
    out[4] = shared;
    out[5] = left;
    pack_12bit_pair(out + 6, stick(s.lx), stick(s.ly));
    pack_12bit_pair(out + 9, stick(s.rx), stick(s.ry));
    out[12] = 0x0C;
    // Motion is copied only once the game has set imu_on through subcommand 0x40. The same sample
    // fills all three 12-byte slots, accelerometer then gyroscope, from byte 13 through byte 48.
    if (pad.imu_on) {
        for (int sample = 0; sample < 3; ++sample) {
            put_axes(out + 13 + 12 * sample, pad.motion.accelerometer);
            put_axes(out + 19 + 12 * sample, pad.motion.gyroscope);
        }
    }
    return report_length;
}

bool set_battery(SwitchProState& pad, const PadBatteryRecord& r) {
    pad.on_power = r.power >= 3 && r.power <= 5 ? 1 : 0;
    // A percent above 100 leaves the level as it was. Otherwise the percent is rounded to a step
    // of 0 to 8 and then down to even: 50 gives 225 / 50 = 4, and 87 gives 373 / 50 = 7, then 6.
    if (r.percent <= 100) {
        const int level = r.percent > 87 ? 8 : std::min((r.percent * 4 + 25) / 50, 8) & ~1;
        pad.battery_level = static_cast<std::uint8_t>(level);
    }
    return true;
}

bool set_motion(SwitchProState& pad, const PadMotionRecord& record) {
    return ombrafell_driver::set_motion(pad.motion, record, MotionScale{4096, 9807, 79, 1000});
}

bool rumble(const std::uint8_t* r, std::uint32_t length, Rumble& out) {
    if (r == nullptr || length < 10 || (r[0] != 0x01 && r[0] != 0x10)) return false;
    auto motor = [](const std::uint8_t* m) -> std::uint16_t {
        // The level is the larger of a value built from bytes 2-3 less 128 and half of byte 1,
        // clipped to 100 and spread over 0-65535. A block with 0xFF in its fourth byte gives 254 -
        // 128 = 126, which is clipped to 100 and becomes 65535.
        const int a = std::max(((m[3] & 0x7F) * 2 + (m[2] >> 7)) - 128, m[1] >> 1);
        return a <= 0 ? 0 : static_cast<std::uint16_t>(std::min(a, 100) * 65535 / 100);
    };
    out.strong = motor(r + 2);
    out.weak = motor(r + 6);
    return true;
}

void read_flash(std::uint32_t address, std::uint8_t size, std::uint8_t* out) {
    const std::uint8_t area = std::min(size, flash_area_limit);
    // Every byte asked for, up to 44, starts as 0xFF, so unknown addresses, or known ones asked
    // for too few bytes, read as 0xFF.
    std::memset(out, 0xFF, area);
    if (address == 0x6020 && size >= 24) {
        std::memset(out, 0, area);
        // Accelerometer origin, sensitivity; gyroscope origin, sensitivity: three i16 each.
        for (int i = 0; i < 3; ++i) {
            put_u16(out + 6 + 2 * i, 0x4000);
            put_u16(out + 18 + 2 * i, 0x343B);
        }
    } else if (address == 0x603D && size >= sizeof stick_calibration) {
        std::memcpy(out, stick_calibration, sizeof stick_calibration);
    } else if (address == 0x6050 && size >= sizeof colours) {
        std::memcpy(out, colours, sizeof colours);
    }
}

bool subcommand(const std::uint8_t* r, std::uint32_t length, const PadStateRecord& state, SwitchProState& pad,
                Reply& reply) {
    if (r == nullptr || length < 11 || r[0] != 0x01) return false;
    std::uint8_t* out = reply.bytes.data();
    // Building through input_report advances the timer; bytes 13 onward, where motion would be,
    // are then cleared for the answer.
    input_report(state, pad, out);  // its bytes 1-12 lead the reply
    std::memset(out + 13, 0, report_length - 13);
    out[0] = subcommand_reply_id;
    reply.id = subcommand_reply_id;
    const std::uint8_t command = r[10];
    out[14] = command;
    std::uint8_t ack = 0x80;
    switch (command) {
        case 0x02:
            ack = 0x82;
            out[15] = 0x04;
            out[16] = 0x21;
            out[17] = 0x03;
            out[18] = 0x02;
            std::copy(mac.begin(), mac.end(), out + 19);
            out[25] = 0x01;
            out[26] = 0x01;
            break;
        case 0x10:
            if (length >= 16) {
                ack = 0x90;
                // The request's address and size are echoed and the data follows from byte 20; a
                // request shorter than 16 bytes gets only the plain 0x80 acknowledgement.
                std::memcpy(out + 15, r + 11, 5);  // address, size
                read_flash(get_u32(r + 11), r[15], out + 20);
            }
            break;
        case 0x30:
            // Without an argument byte the lights and IMU flag stay as they were, yet the command
            // is still acknowledged.
            if (length > 11) pad.player_lights = r[11];
            break;
        case 0x31:
            ack = 0xB0;
            out[15] = pad.player_lights;
            break;
        case 0x40:
            if (length > 11) pad.imu_on = r[11] != 0 ? 1 : 0;
            break;
        default: break;
    }
    out[13] = ack;
    reply.then_full_report = command == 0x03 && length >= 12 && r[11] == 0x30;
    return true;
}

bool usb_command(const std::uint8_t* r, std::uint32_t length, Reply& reply) {
    if (r == nullptr || length < 2 || r[0] != 0x80) return false;
    const std::uint8_t command = r[1];
    // Commands 0x01 to 0x04 each get an all-zero report 0x81 echoing the command; only 0x01
    // carries data, 0x00, 0x03 and the mac from byte 4.
    if (command < 0x01 || command > 0x04) return false;
    reply.bytes.fill(0);
    reply.bytes[0] = usb_reply_id;
    reply.bytes[1] = command;
    reply.id = usb_reply_id;
    reply.then_full_report = false;
    if (command == 0x01) {
        reply.bytes[2] = 0x00;
        reply.bytes[3] = 0x03;
        std::copy(mac.begin(), mac.end(), reply.bytes.begin() + 4);
    }
    return true;
}

}  // namespace ombrafell_driver::switch_pro
