/*
 * Builds the 64-byte input reports of the ds4 and dualsense emulations from a pad state and each
 * pad's own state, applies the client's battery, motion and touch records to that state, reads
 * games' output reports into a PadOutputState and answers feature reports. Counters and timestamps
 * live in Ds4State or DualSenseState and move on each input report, so the caller keeps one state
 * per pad and passes it to every call for that pad. Shared helpers write sticks, buttons and touch
 * contacts at offsets each model chooses.
 */
#include "driver/playstation.hpp"

#include <algorithm>
#include <cstring>

#include "driver/hat.hpp"

namespace ombrafell_driver::playstation {
namespace {

// Maps -32768..32767 onto 0..255: -32768 gives 0, 0 gives 128, 32767 gives 255.
constexpr std::uint8_t stick_x(std::int16_t v) { return static_cast<std::uint8_t>((v + 32768) >> 8); }
// Inverts the axis so up is low: 32767 gives 0 and 0 gives 128, while -32768 would give 256, which
// the min holds at 255.
constexpr std::uint8_t stick_y(std::int16_t v) { return static_cast<std::uint8_t>(std::min((32768 - v) >> 8, 255)); }

// 0 up ... 7 up-left, 8 centred.
constexpr std::uint8_t hat(std::uint32_t buttons) {
    const std::uint8_t direction = hat_direction(buttons);
    // A direction of 0 becomes centred 8; any other n becomes n-1, so 1 becomes 0.
    return direction == 0 ? 8 : static_cast<std::uint8_t>(direction - 1);
}

void put_sticks(std::uint8_t* out, const PadStateRecord& s) {
    out[0] = stick_x(s.lx);
    out[1] = stick_y(s.ly);
    out[2] = stick_x(s.rx);
    out[3] = stick_y(s.ry);
}

// The byte with the hat and the face buttons, and the one with L1 to R3.
void put_buttons(std::uint8_t* out, const PadStateRecord& s) {
    std::uint8_t face = hat(s.buttons);
    if (s.buttons & button::x) face |= 0x10;  // square
    if (s.buttons & button::a) face |= 0x20;  // cross
    if (s.buttons & button::b) face |= 0x40;  // circle
    if (s.buttons & button::y) face |= 0x80;  // triangle
    std::uint8_t shoulders = 0;
    if (s.buttons & button::left_shoulder) shoulders |= 0x01;
    if (s.buttons & button::right_shoulder) shoulders |= 0x02;
    if (s.lt > 0) shoulders |= 0x04;
    if (s.rt > 0) shoulders |= 0x08;
    if (s.buttons & button::back) shoulders |= 0x10;   // Share / Create
    if (s.buttons & button::start) shoulders |= 0x20;  // Options
    if (s.buttons & button::left_thumb) shoulders |= 0x40;
    if (s.buttons & button::right_thumb) shoulders |= 0x80;
    out[0] = face;
    out[1] = shoulders;
}

void put_contact(std::uint8_t* out, const TouchContacts& t, int i, std::uint32_t height) {
    // Bit 7 is set when the contact is lifted and the low seven bits carry its tracking number.
    out[0] = static_cast<std::uint8_t>((t.tracking[i] & 0x7F) | (t.active[i] ? 0 : 0x80));
    // Client coordinates 0-65535 scale to 0-1919 across and 0 to height down; x 32768 gives 32768
    // × 1919 / 65535 = 959, and the largest product fits in 32 bits.
    const auto x = static_cast<std::uint16_t>(std::uint32_t{t.x[i]} * 1919 / 65535);
    const auto y = static_cast<std::uint16_t>(std::uint32_t{t.y[i]} * height / 65535);
    pack_12bit_pair(out + 1, x, y);
}

// Power values 3 to 5 count as external power; set_battery also treats 4 as full.
bool power_on(std::uint8_t power) { return power >= 3 && power <= 5; }

// The motion calibration both models answer: biases, then plus and minus ranges at
// 16 counts per degree per second and 8192 counts per g.
void put_calibration(std::uint8_t* out) {
    constexpr std::int16_t values[] = {0,    0,     0,    8192, -8192, 8192, -8192, 8192, -8192,
                                       512,  512,   8192, -8192, 8192, -8192, 8192, -8192};
    for (std::size_t i = 0; i < std::size(values); ++i) put_u16(out + 1 + 2 * i, static_cast<std::uint16_t>(values[i]));
}

void put_pairing(std::uint8_t* out, const std::array<std::uint8_t, 6>& mac) {
    std::copy(mac.begin(), mac.end(), out + 1);
    out[7] = 0x08;
    out[8] = 0x25;
    out[9] = 0x00;
}

struct Byte {
    std::uint8_t at, value;
};
constexpr Byte ds4_a3_bytes[] = {{34, 0x01}, {36, 0x43}, {37, 0x03}, {41, 0x51}, {43, 0x05}, {46, 0x80}, {47, 0x03}};
constexpr Byte dualsense_firmware_bytes[] = {{20, 0x03}, {22, 0x44}, {24, 0x08}, {25, 0x02}, {27, 0x01},
                                             {28, 0x3E}, {31, 0x01}, {32, 0xC1}, {33, 0xC8}, {44, 0x30},
                                             {45, 0x06}, {48, 0x14}, {52, 0x0B}, {54, 0x01}, {56, 0x06}};

// Clears the buffer and checks it holds the report; then writes the ID.
bool begin_feature(std::uint8_t id, std::uint8_t* buffer, std::uint32_t length, std::uint32_t needed) {
    if (buffer == nullptr) return false;
    // The whole buffer is cleared even when it is then refused as too short, so a refused caller
    // still gets zeros rather than old bytes.
    std::memset(buffer, 0, length);
    if (length < needed) return false;
    buffer[0] = id;
    return true;
}

bool zero_from(const std::uint8_t* report, std::uint32_t from, std::uint32_t to) {
    // True when every byte in [from, to) is zero; an empty range counts as zero.
    return std::all_of(report + from, report + to, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Ds4State fresh_ds4(std::uint32_t slot) {
    Ds4State s;
    // Byte 0 holds the slot cut to eight bits, so slot 257 gets the same address as slot 1.
    s.mac = {static_cast<std::uint8_t>(slot), 0x41, 0x33, 0x1E, 0x6B, 0x02};
    return s;
}

DualSenseState fresh_dualsense(std::uint32_t slot) {
    DualSenseState s;
    s.mac = {static_cast<std::uint8_t>(slot), 0x53, 0x33, 0x1E, 0x6B, 0x02};
    return s;
}

std::uint32_t ds4_input_report(const PadStateRecord& s, Ds4State& ds4, std::uint8_t* out) {
    std::memset(out, 0, input_report_length);
    // The counter runs 0-63 and wraps, 63 going to 0, since it fills the top six bits of byte 7.
    ds4.report_counter = static_cast<std::uint8_t>((ds4.report_counter + 1) & 0x3F);
    // Advances 188 per report, wrapping at 65536 in its 16-bit field.
    ds4.timestamp = static_cast<std::uint16_t>(ds4.timestamp + 188);
    ++ds4.touch_counter;
    out[0] = input_report_id;
    put_sticks(out + 1, s);
    put_buttons(out + 5, s);
    std::uint8_t special = static_cast<std::uint8_t>(ds4.report_counter << 2);
    if (s.buttons & button::guide) special |= 0x01;
    if (s.buttons & (button::extra1 | button::extra2)) special |= 0x02;  // touchpad click
    out[7] = special;
    out[8] = s.lt;
    out[9] = s.rt;
    put_u16(out + 10, ds4.timestamp);
    out[12] = ds4.battery_level;
    put_axes(out + 13, ds4.motion.gyroscope);
    put_axes(out + 19, ds4.motion.accelerometer);
    // On power and full gives 0x1B; otherwise the level sits in the low nibble with 0x10 for
    // external power, so level 8 on battery gives 0x08 and level 5 on power 0x15.
    out[30] = ds4.on_power && ds4.full ? 0x1B
                                       : static_cast<std::uint8_t>((ds4.battery_level & 0x0F) | (ds4.on_power ? 0x10 : 0));
    out[33] = 0x01;
    out[34] = ds4.touch_counter;
    put_contact(out + 35, ds4.touch, 0, 941);
    put_contact(out + 39, ds4.touch, 1, 941);
    return input_report_length;
}

std::uint32_t dualsense_input_report(const PadStateRecord& s, DualSenseState& ds, std::uint8_t* out) {
    std::memset(out, 0, input_report_length);
    // Wraps at 256 through its byte; the timestamp below grows 1333 per report in 32 bits.
    ++ds.report_counter;
    ds.timestamp += 1333;
    out[0] = input_report_id;
    put_sticks(out + 1, s);
    out[5] = s.lt;
    out[6] = s.rt;
    out[7] = ds.report_counter;
    put_buttons(out + 8, s);
    std::uint8_t special = 0;
    if (s.buttons & button::guide) special |= 0x01;
    if (s.buttons & button::extra1) special |= 0x02;  // touchpad click
    if (s.buttons & button::extra2) special |= 0x04;  // mute
    out[10] = special;
    put_axes(out + 16, ds.motion.gyroscope);
    put_axes(out + 22, ds.motion.accelerometer);
    put_u32(out + 28, ds.timestamp);
    put_contact(out + 33, ds.touch, 0, 1079);
    put_contact(out + 37, ds.touch, 1, 1079);
    // Full wins over the level; otherwise level 7 on power gives 0x17.
    out[53] = ds.full ? 0x2A : static_cast<std::uint8_t>((ds.battery_level & 0x0F) | (ds.on_power ? 0x10 : 0));
    return input_report_length;
}

bool set_battery(Ds4State& ds4, const PadBatteryRecord& r) {
    // Power and full are taken every time; a percent over 100 keeps the old level.
    ds4.on_power = power_on(r.power) ? 1 : 0;
    ds4.full = r.power == 4 ? 1 : 0;
    // Rounds to the nearest step of 0-10 on battery or 0-11 on power: 100% gives (1000+50)/100 =
    // 10 or 1150/100 = 11, and 45% on battery gives 5.
    if (r.percent <= 100) ds4.battery_level = static_cast<std::uint8_t>(((ds4.on_power ? 11 : 10) * r.percent + 50) / 100);
    return true;
}

bool set_battery(DualSenseState& ds, const PadBatteryRecord& r) {
    ds.on_power = power_on(r.power) ? 1 : 0;
    ds.full = r.power == 4 ? 1 : 0;
    // Rounds to 0-10: 44% gives 4, 45% gives 5, 100% gives 10.
    if (r.percent <= 100) ds.battery_level = static_cast<std::uint8_t>((r.percent + 5) / 10);
    return true;
}

bool set_motion(MotionSample& motion, const PadMotionRecord& record) {
    // Accelerometer counts are value × 8192 / 9807 and gyroscope counts value × 16 / 1000, so 9807
    // gives 8192, 1000 gives 16, and 50000 on the accelerometer clamps to 32767.
    return ombrafell_driver::set_motion(motion, record, MotionScale{8192, 9807, 16, 1000});
}

bool set_touch(TouchContacts& t, std::uint8_t& next_tracking, const PadTouchRecord& r) {
    // Action 5 lifts both contacts whatever the contact number, so it is checked before the range
    // test.
    if (r.action == 5) {
        t.active = {0, 0};
        return true;
    }
    if (r.contact > 1) return false;
    const int i = r.contact;
    switch (r.action) {
        case 1:
            // A press on a lifted contact takes a new tracking number; a repeated press on a held
            // one keeps it and only moves.
            if (!t.active[i]) {
                t.tracking[i] = next_tracking;
                // Cycles 1 to 127: 5 gives 6 and 127 gives 127 % 127 + 1 = 1.
                next_tracking = static_cast<std::uint8_t>(next_tracking % 127 + 1);
            }
            t.active[i] = 1;
            t.x[i] = r.x;
            t.y[i] = r.y;
            return true;
        case 0:
        case 3:
            // A move needs a held contact; a move on a lifted one is refused and changes nothing.
            if (!t.active[i]) return false;
            t.x[i] = r.x;
            t.y[i] = r.y;
            return true;
        case 2:
        // Lifting is accepted even when the contact is already lifted.
        case 4: t.active[i] = 0; return true;
        default: return false;
    }
}

// Presses and lifts (1, 2, 4, 5) are changes; the moves 0 and 3 are not.
bool touch_is_change(std::uint8_t action) { return action == 1 || action == 2 || action == 4 || action == 5; }

bool ds4_output_report(const std::uint8_t* r, std::uint32_t length, PadOutputState& state) {
    // Only report 0x05 of at least 32 bytes is read; byte 1 holds flags choosing which parts
    // apply.
    if (r == nullptr || length < 32 || r[0] != 0x05) return false;
    if (r[1] & 0x01) {
        // Motor bytes scale to 16 bits by ×256, so 255 gives 65280; rumble sets no valid bit,
        // unlike the light bar.
        state.strong = static_cast<std::uint16_t>(r[5] * 256);
        state.weak = static_cast<std::uint16_t>(r[4] * 256);
    }
    if (r[1] & 0x02) {
        state.red = r[6];
        state.green = r[7];
        state.blue = r[8];
        state.valid |= output_valid::lightbar;
    }
    return true;
}

bool dualsense_output_report(const std::uint8_t* report, std::uint32_t length, PadOutputState& state) {
    if (report == nullptr || length == 0) return false;
    // The wireless form carries the USB report's bytes 1-47 from its byte 3 on.
    std::array<std::uint8_t, 48> r{};
    if (report[0] == 0x02 && length >= 48) {
        std::copy_n(report, 48, r.begin());
    } else if (report[0] == 0x31 && length >= 50) {
        r[0] = 0x02;
        std::copy_n(report + 3, 47, r.begin() + 1);
    } else {
        return false;
    }
    // Each part is read only when its flag is set; any part not flagged keeps its earlier value in
    // state.
    if ((r[1] & 0x01) || (r[39] & 0x04)) {
        state.strong = static_cast<std::uint16_t>(r[4] * 256);
        state.weak = static_cast<std::uint16_t>(r[3] * 256);
    }
    if (r[2] & 0x04) {
        state.red = r[45];
        state.green = r[46];
        state.blue = r[47];
        state.valid |= output_valid::lightbar;
    }
    if (r[2] & 0x10) {
        state.player_leds = r[44];
        state.valid |= output_valid::player_leds;
    }
    if (r[2] & 0x01) {
        state.mute_led = r[9];
        state.valid |= output_valid::mute_led;
    }
    if (r[1] & 0x08) {
        // Eleven bytes of effect each: left from r[22], right from r[11].
        std::copy_n(r.begin() + 22, 11, state.left_trigger.begin());
        state.valid |= output_valid::trigger_effect;
    }
    if (r[1] & 0x04) {
        std::copy_n(r.begin() + 11, 11, state.right_trigger.begin());
        state.valid |= output_valid::trigger_effect;
    }
    return true;
}

std::uint32_t ds4_get_feature(std::uint8_t id, std::uint8_t* buffer, std::uint32_t length, const Ds4State& ds4) {
    switch (id) {
        case 0x02:
            if (!begin_feature(id, buffer, length, 37)) return 0;
            put_calibration(buffer);
            return 37;
        case 0x12:
            if (!begin_feature(id, buffer, length, 16)) return 0;
            put_pairing(buffer, ds4.mac);
            return 16;
        case 0x14:
            if (!begin_feature(id, buffer, length, 17)) return 0;
            buffer[1] = ds4.feature_flag ? 2 : 0;
            return 17;
        case 0xA3:
            if (!begin_feature(id, buffer, length, 49)) return 0;
            // The fixed table bytes are written over the cleared buffer; the rest stays zero.
            for (const auto& b : ds4_a3_bytes) buffer[b.at] = b.value;
            return 49;
        default: begin_feature(id, buffer, length, length + 1); return 0;
    }
}

std::uint32_t dualsense_get_feature(std::uint8_t id, std::uint8_t* buffer, std::uint32_t length,
                                    const DualSenseState& ds) {
    switch (id) {
        case 0x05:
            if (!begin_feature(id, buffer, length, 41)) return 0;
            put_calibration(buffer);
            return 41;
        case 0x09:
            if (!begin_feature(id, buffer, length, 20)) return 0;
            put_pairing(buffer, ds.mac);
            return 20;
        case 0x20:
            if (!begin_feature(id, buffer, length, 64)) return 0;
            // Two text fields of 11 and 8 bytes are copied without terminators, filling bytes 1-11
            // and 12-19.
            std::memcpy(buffer + 1, "Jun 19 2023", 11);
            std::memcpy(buffer + 12, "14:47:34", 8);
            for (const auto& b : dualsense_firmware_bytes) buffer[b.at] = b.value;
            return 64;
        default: begin_feature(id, buffer, length, length + 1); return 0;
    }
}

bool ds4_set_feature(const framework::TransferPacket& p, Ds4State& ds4) {
    // Accepts only report 0x14 of at least 17 bytes with byte 1 equal to 2 and bytes 2-16 zero;
    // then feature report 0x14 answers 2 in byte 1.
    if (p.buffer == nullptr || p.length < 17 || p.buffer[0] != 0x14 || p.buffer[1] != 2 || !zero_from(p.buffer, 2, 17)) {
        return false;
    }
    ds4.feature_flag = 1;
    return true;
}

bool dualsense_set_feature(const framework::TransferPacket& p) {
    // Checks the shape only and keeps no state: report 0x08, at least 48 bytes, byte 1 equal to 2,
    // bytes 2-47 zero.
    return p.buffer != nullptr && p.length >= 48 && p.buffer[0] == 0x08 && p.buffer[1] == 2 && zero_from(p.buffer, 2, 48);
}

}  // namespace ombrafell_driver::playstation
