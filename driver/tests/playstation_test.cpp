#include <gtest/gtest.h>

#include <string>

#include "driver/playstation.hpp"
#include "driver/setters.hpp"
#include "driver/tests/support/rig.hpp"

namespace {

using namespace ombrafell_driver;
using namespace ombrafell_driver::playstation;
using namespace driver_test;

// Fields of a PlayStation input report as a game reads them.
struct PsInput {
    std::uint8_t lx, ly, rx, ry, hat_face, shoulders, special, lt, rt;
    bool operator==(const PsInput&) const = default;
};

int i16(const Bytes& r, std::size_t at) { return static_cast<std::int16_t>(r[at] | r[at + 1] << 8); }
unsigned u16(const Bytes& r, std::size_t at) { return r[at] | r[at + 1] << 8; }
unsigned u32(const Bytes& r, std::size_t at) { return u16(r, at) | u16(r, at + 2) << 16; }

// Contact: tracking number, touching, 12-bit x and y.
struct Contact {
    int tracking;
    bool touching;
    unsigned x, y;
    bool operator==(const Contact&) const = default;
};
// Decodes a 4-byte touch contact. Byte 0 holds the tracking number in its low seven bits, and a
// set top bit means not touching. x is byte 1 plus the low nibble of byte 2; y is the high nibble
// of byte 2 plus byte 3 shifted up by four. For x 1919 (0x77F), byte 1 is 0x7F and byte 2's low
// nibble is 7.
Contact contact(const Bytes& r, std::size_t at) {
    const unsigned x = r[at + 1] | (r[at + 2] & 0x0Fu) << 8;
    const unsigned y = (r[at + 2] >> 4u) | static_cast<unsigned>(r[at + 3]) << 4;
    return {r[at] & 0x7F, (r[at] & 0x80) == 0, x, y};
}

Bytes ds4_report(const PadStateRecord& s, Ds4State& st) {
    Bytes out(64, 0xEE);
    EXPECT_EQ(ds4_input_report(s, st, out.data()), 64u);
    return out;
}
Bytes dualsense_report(const PadStateRecord& s, DualSenseState& st) {
    Bytes out(64, 0xEE);
    EXPECT_EQ(dualsense_input_report(s, st, out.data()), 64u);
    return out;
}

PsInput ds4_fields(const Bytes& r) { return {r[1], r[2], r[3], r[4], r[5], r[6], static_cast<std::uint8_t>(r[7] & 0x03), r[8], r[9]}; }
PsInput dualsense_fields(const Bytes& r) { return {r[1], r[2], r[3], r[4], r[8], r[9], r[10], r[5], r[6]}; }

TEST(PlayStationInputReport, ControlsOnBothModels) {
    using namespace button;
    struct Case {
        const char* what;
        PadStateRecord state;
        PsInput ds4;             // special: PS 0x01, touchpad click 0x02
        std::uint8_t dualsense;  // special: PS 0x01, touchpad click 0x02, mute 0x04
    };
    const Case cases[] = {
        {"rest", {}, {128, 128, 128, 128, 8, 0, 0, 0, 0}, 0},
        {"sticks at their ends", {.lx = -32768, .ly = 32767, .rx = 32767, .ry = -32768},
         {0, 0, 255, 255, 8, 0, 0, 0, 0}, 0},
        {"hat up-left, square and triangle", {.buttons = dpad_up | dpad_left | x | y}, {128, 128, 128, 128, 0x97, 0, 0, 0, 0}, 0},
        {"hat down, cross and circle", {.buttons = dpad_down | a | b}, {128, 128, 128, 128, 0x64, 0, 0, 0, 0}, 0},
        {"opposite directions", {.buttons = dpad_left | dpad_right | dpad_up}, {128, 128, 128, 128, 8, 0, 0, 0, 0}, 0},
        {"shoulders, triggers, Share, Options, sticks",
         {.buttons = left_shoulder | right_shoulder | back | start | left_thumb | right_thumb, .lt = 1, .rt = 255},
         {128, 128, 128, 128, 8, 0xFF, 0, 1, 255}, 0},
        {"PS and first extra", {.buttons = guide | extra1}, {128, 128, 128, 128, 8, 0, 0x03, 0, 0}, 0x03},
        {"second extra", {.buttons = extra2}, {128, 128, 128, 128, 8, 0, 0x02, 0, 0}, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ds4 = fresh_ds4(0);
        EXPECT_EQ(ds4_fields(ds4_report(c.state, ds4)), c.ds4);
        auto ds = fresh_dualsense(0);
        auto expected = c.ds4;
        expected.special = c.dualsense;
        EXPECT_EQ(dualsense_fields(dualsense_report(c.state, ds)), expected);
    }
}

TEST(PlayStationInputReport, CountersAndTimestampsAdvancePerReport) {
    auto ds4 = fresh_ds4(0);
    auto first = ds4_report({}, ds4);
    EXPECT_EQ(first[7] >> 2, 1);
    EXPECT_EQ(u16(first, 10), 188u);
    EXPECT_EQ(first[34], 1);
    EXPECT_EQ(first[33], 1);
    Bytes r;
    for (int n = 2; n <= 64; ++n) r = ds4_report({}, ds4);
    EXPECT_EQ(r[7] >> 2, 0) << "the counter keeps to six bits";
    EXPECT_EQ(u16(r, 10), 64u * 188);
    EXPECT_EQ(r[34], 64);

    auto ds = fresh_dualsense(0);
    r = dualsense_report({}, ds);
    EXPECT_EQ(r[7], 1);
    EXPECT_EQ(u32(r, 28), 1333u);
    for (int n = 2; n <= 256; ++n) r = dualsense_report({}, ds);
    EXPECT_EQ(r[7], 0) << "the 256th report's counter wraps";
    EXPECT_EQ(u32(r, 28), 256u * 1333);
}

TEST(PlayStationInputReport, FreshStateReadsAsAtRestOnATable) {
    auto ds4 = fresh_ds4(4);
    auto r = ds4_report({}, ds4);
    EXPECT_EQ(r[12], 8);
    EXPECT_EQ(r[30], 8);
    EXPECT_EQ((std::vector<int>{i16(r, 13), i16(r, 15), i16(r, 17), i16(r, 19), i16(r, 21), i16(r, 23)}),
              (std::vector<int>{0, 0, 0, 0, 8192, 0}));
    EXPECT_EQ(contact(r, 35), (Contact{0, false, 0, 0}));
    EXPECT_EQ(contact(r, 39), (Contact{0, false, 0, 0}));
    auto ds = fresh_dualsense(4);
    r = dualsense_report({}, ds);
    EXPECT_EQ(r[53], 5);
    EXPECT_EQ(i16(r, 24), 8192);
    EXPECT_EQ(contact(r, 33), (Contact{0, false, 0, 0}));
}

TEST(PlayStationSetters, Battery) {
    struct Case {
        std::uint8_t percent, power;
        int ds4_byte12, ds4_byte30, dualsense_byte53;
    };
    const Case cases[] = {
        {55, 3, 6, 0x16, 0x16},    // on power: (11 × 55 + 50) / 100; DualSense (55 + 5) / 10
        {55, 0, 6, 0x06, 0x06},    // on battery: (10 × 55 + 50) / 100
        {100, 4, 11, 0x1B, 0x2A},  // full
        {100, 5, 11, 0x1B, 0x1A},
        {0, 1, 0, 0x00, 0x00},
        {4, 2, 0, 0x00, 0x00},
        {5, 2, 1, 0x01, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.percent) + "% power " + std::to_string(c.power));
        auto ds4 = fresh_ds4(0);
        EXPECT_TRUE(set_battery(ds4, PadBatteryRecord{.percent = c.percent, .power = c.power}));
        auto r = ds4_report({}, ds4);
        EXPECT_EQ(r[12], c.ds4_byte12);
        EXPECT_EQ(r[30], c.ds4_byte30);
        auto ds = fresh_dualsense(0);
        EXPECT_TRUE(set_battery(ds, PadBatteryRecord{.percent = c.percent, .power = c.power}));
        EXPECT_EQ(dualsense_report({}, ds)[53], c.dualsense_byte53);
    }
    // A percent above 100 keeps the level and still takes the power state.
    auto ds4 = fresh_ds4(0);
    EXPECT_TRUE(set_battery(ds4, PadBatteryRecord{.percent = 101, .power = 3}));
    EXPECT_EQ(ds4_report({}, ds4)[30], 0x18);
}

TEST(PlayStationSetters, MotionScalesAndLimits) {
    struct Case {
        std::uint8_t sensor;
        std::int32_t value;
        int expected;
    };
    const Case cases[] = {
        {1, 9807, 8192},   {1, 100000, 32767}, {1, -100000, -32768}, {1, -9806, -8191},
        {2, -2000000, -32000}, {2, 1000, 16}, {2, -1999, -31}, {2, 2147483647, 32767},
    };
    for (const auto& c : cases) {
        auto ds4 = fresh_ds4(0);
        ASSERT_TRUE(set_motion(ds4.motion, PadMotionRecord{.sensor = c.sensor, .x = c.value, .y = 0, .z = -c.value / 2}));
        auto r = ds4_report({}, ds4);
        const std::size_t at = c.sensor == 1 ? 19 : 13;
        EXPECT_EQ(i16(r, at), c.expected) << "sensor " << int(c.sensor) << " value " << c.value;
        EXPECT_EQ(i16(r, at + 2), 0);
        auto ds = fresh_dualsense(0);
        ASSERT_TRUE(set_motion(ds.motion, PadMotionRecord{.sensor = c.sensor, .x = c.value}));
        EXPECT_EQ(i16(dualsense_report({}, ds), c.sensor == 1 ? 22 : 16), c.expected);
    }
    auto ds4 = fresh_ds4(0);
    EXPECT_FALSE(set_motion(ds4.motion, PadMotionRecord{.sensor = 3, .x = 1}));
    EXPECT_FALSE(set_motion(ds4.motion, PadMotionRecord{.sensor = 0, .x = 1}));
}

TEST(PlayStationSetters, TouchContactsAndTrackingNumbers) {
    struct Step {
        std::uint8_t contact, action;
        std::uint16_t x, y;
        bool accepted;
        Contact first, second;  // as a DualShock 4 report shows them afterwards
    };
    const Step steps[] = {
        {0, 3, 10, 10, false, {0, false, 0, 0}, {0, false, 0, 0}},      // move before any touch
        {0, 1, 65535, 65535, true, {1, true, 1919, 941}, {0, false, 0, 0}},
        {0, 1, 0, 0, true, {1, true, 0, 0}, {0, false, 0, 0}},          // down again: same number
        {1, 1, 32768, 32768, true, {1, true, 0, 0}, {2, true, 959, 470}},
        {0, 0, 100, 200, true, {1, true, 2, 2}, {2, true, 959, 470}},  // move
        {0, 2, 9, 9, true, {1, false, 2, 2}, {2, true, 959, 470}},     // lift keeps the position
        {0, 0, 9, 9, false, {1, false, 2, 2}, {2, true, 959, 470}},    // no move without a touch
        {0, 1, 0, 65535, true, {3, true, 0, 941}, {2, true, 959, 470}},  // the next number
        {2, 1, 0, 0, false, {3, true, 0, 941}, {2, true, 959, 470}},   // no third contact
        {0, 6, 0, 0, false, {3, true, 0, 941}, {2, true, 959, 470}},   // no such action
        {7, 5, 0, 0, true, {3, false, 0, 941}, {2, false, 959, 470}},  // lift both, any index
    };
    auto ds4 = fresh_ds4(0);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(set_touch(ds4.touch, ds4.next_tracking,
                            PadTouchRecord{.contact = s.contact, .action = s.action, .x = s.x, .y = s.y}),
                  s.accepted);
        auto r = ds4_report({}, ds4);
        EXPECT_EQ(contact(r, 35), s.first);
        EXPECT_EQ(contact(r, 39), s.second);
    }
    // The DualSense's pad is 1079 high; tracking numbers run 1 to 127 and start again at 1.
    auto ds = fresh_dualsense(0);
    for (int n = 1; n <= 127; ++n) {
        ASSERT_TRUE(set_touch(ds.touch, ds.next_tracking, PadTouchRecord{.contact = 0, .action = 1, .x = 65535, .y = 65535}));
        ASSERT_TRUE(set_touch(ds.touch, ds.next_tracking, PadTouchRecord{.contact = 0, .action = 4}));
    }
    ASSERT_TRUE(set_touch(ds.touch, ds.next_tracking, PadTouchRecord{.contact = 1, .action = 1, .x = 65535, .y = 65535}));
    auto r = dualsense_report({}, ds);
    EXPECT_EQ(contact(r, 33), (Contact{127, false, 1919, 1079}));
    EXPECT_EQ(contact(r, 37), (Contact{1, true, 1919, 1079}));
}

Bytes ds4_output(std::uint8_t flags) {
    Bytes r(32, 0);
    r[0] = 0x05;
    r[1] = flags;
    r[4] = 0x40;  // weak
    r[5] = 0xFF;  // strong
    r[6] = 1;
    r[7] = 2;
    r[8] = 3;
    return r;
}

TEST(PlayStationOutputReport, DualShock4) {
    PadOutputState state;
    ASSERT_TRUE(ds4_output_report(ds4_output(0x02).data(), 32, state));
    EXPECT_EQ(state, (PadOutputState{.red = 1, .green = 2, .blue = 3, .valid = 0x01}));
    ASSERT_TRUE(ds4_output_report(ds4_output(0x01).data(), 32, state));
    EXPECT_EQ(state, (PadOutputState{.strong = 0xFF00, .weak = 0x4000, .red = 1, .green = 2, .blue = 3, .valid = 0x01}));
    const auto before = state;
    EXPECT_FALSE(ds4_output_report(ds4_output(0x03).data(), 31, state));
    auto wrong = ds4_output(0x03);
    wrong[0] = 0x11;
    EXPECT_FALSE(ds4_output_report(wrong.data(), 32, state));
    EXPECT_EQ(state, before);
}

TEST(PlayStationOutputReport, DualSenseUsbAndWirelessForms) {
    Bytes usb(48, 0);
    usb[0] = 0x02;
    usb[1] = 0x01;
    usb[3] = 0x40;
    usb[4] = 0x80;
    PadOutputState state{.red = 9, .valid = 0x01};
    ASSERT_TRUE(dualsense_output_report(usb.data(), 48, state));
    EXPECT_EQ(state, (PadOutputState{.strong = 32768, .weak = 16384, .red = 9, .valid = 0x01}));

    // Every other field, in the wireless form (bytes shifted by two).
    Bytes full(48, 0);
    full[0] = 0x02;
    full[1] = 0x08 | 0x04;
    full[2] = 0x04 | 0x10 | 0x01;
    full[9] = 1;
    for (int i = 0; i < 11; ++i) {
        full[11 + i] = static_cast<std::uint8_t>(0xA0 + i);
        full[22 + i] = static_cast<std::uint8_t>(0xB0 + i);
    }
    full[39] = 0x04;  // motors through the second flag byte
    full[3] = 0x01;
    full[4] = 0x02;
    full[44] = 0x15;
    full[45] = 10;
    full[46] = 20;
    full[47] = 30;
    Bytes wireless(50, 0);
    wireless[0] = 0x31;
    wireless[1] = 0x5A;
    std::copy(full.begin() + 1, full.end(), wireless.begin() + 3);
    PadOutputState from_wireless;
    ASSERT_TRUE(dualsense_output_report(wireless.data(), 50, from_wireless));
    PadOutputState expected{.strong = 512, .weak = 256, .red = 10, .green = 20, .blue = 30, .valid = 0x0F,
                            .player_leds = 0x15, .mute_led = 1};
    for (int i = 0; i < 11; ++i) {
        expected.left_trigger[i] = static_cast<std::uint8_t>(0xB0 + i);
        expected.right_trigger[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    EXPECT_EQ(from_wireless, expected);
    PadOutputState from_usb;
    ASSERT_TRUE(dualsense_output_report(full.data(), 48, from_usb));
    EXPECT_EQ(from_usb, expected);

    for (auto [report, length] : {std::pair{full, 47u}, std::pair{wireless, 49u}, std::pair{Bytes(64, 0x05), 64u}}) {
        PadOutputState untouched = expected;
        EXPECT_FALSE(dualsense_output_report(report.data(), length, untouched));
        EXPECT_EQ(untouched, expected);
    }
}

// Output reports through the framework become kind-5 records of the whole output state.
TEST(PlayStationOutputReport, WriteReportPublishesTheOutputState) {
    Rig rig;
    const auto vhf = rig.plug(1, 5);
    ASSERT_EQ(rig.framework.write_report(vhf, 5, ds4_output(0x02)).status, STATUS_SUCCESS);
    ASSERT_EQ(rig.framework.write_report(vhf, 5, ds4_output(0x01)).status, STATUS_SUCCESS);
    EXPECT_EQ(rig.framework.write_report(vhf, 5, Bytes(31, 0x05)).status, STATUS_INVALID_PARAMETER);
    auto& slot = rig.slot(1);
    ASSERT_EQ(slot.output_pending, 1);
    const std::array<std::uint8_t, 48> expected{48, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 5, 0, 32, 0,
                                                0x00, 0xFF, 0x00, 0x40, 1, 2, 3, 0x01};
    EXPECT_EQ(bytes(slot.pending_output), expected);
}

TEST(PlayStationFeatures, AnswersByteForByte) {
    Rig rig;
    const auto ds4 = rig.plug(3, 5);
    const auto ds = rig.plug(3 + 1, 6);
    Bytes calibration(35, 0);
    const int values[] = {0, 0, 0, 8192, -8192, 8192, -8192, 8192, -8192, 512, 512, 8192, -8192, 8192, -8192, 8192, -8192};
    for (int i = 0; i < 17; ++i) {
        calibration[1 + 2 * i] = static_cast<std::uint8_t>(values[i]);
        calibration[2 + 2 * i] = static_cast<std::uint8_t>(values[i] >> 8);
    }
    auto with = [](Bytes head, std::size_t size, std::initializer_list<std::pair<int, int>> bytes = {}) {
        head.resize(size, 0);
        for (auto [at, v] : bytes) head[at] = static_cast<std::uint8_t>(v);
        return head;
    };
    auto calibration_of = [&](std::uint8_t id, std::size_t size) {
        auto b = calibration;
        b[0] = id;
        return with(b, size);
    };
    Bytes firmware = with({0x20}, 64, {{20, 0x03}, {22, 0x44}, {24, 0x08}, {25, 0x02}, {27, 0x01}, {28, 0x3E},
                                       {31, 0x01}, {32, 0xC1}, {33, 0xC8}, {44, 0x30}, {45, 0x06}, {48, 0x14},
                                       {52, 0x0B}, {54, 0x01}, {56, 0x06}});
    const std::string date = "Jun 19 202314:47:34";
    std::copy(date.begin(), date.end(), firmware.begin() + 1);

    struct Case {
        const char* what;
        framework::VhfHandle pad;
        std::uint8_t id;
        std::uint32_t buffer;
        NtStatus status;
        Bytes answer;  // the report, in its own length, or the whole buffer when refused
    };
    const Case cases[] = {
        {"DS4 calibration", ds4, 0x02, 37, STATUS_SUCCESS, calibration_of(0x02, 37)},
        {"DS4 pairing", ds4, 0x12, 16, STATUS_SUCCESS, Bytes{0x12, 3, 0x41, 0x33, 0x1E, 0x6B, 0x02, 0x08, 0x25, 0, 0, 0, 0, 0, 0, 0}},
        {"DS4 pairing, larger buffer", ds4, 0x12, 20, STATUS_SUCCESS,
         Bytes{0x12, 3, 0x41, 0x33, 0x1E, 0x6B, 0x02, 0x08, 0x25, 0, 0, 0, 0, 0, 0, 0}},
        {"DS4 pairing, short buffer", ds4, 0x12, 15, STATUS_INVALID_DEVICE_REQUEST, Bytes(15, 0)},
        {"DS4 feature flag", ds4, 0x14, 17, STATUS_SUCCESS, with({0x14, 2}, 17)},
        {"DS4 0xA3", ds4, 0xA3, 49, STATUS_SUCCESS,
         with({0xA3}, 49, {{34, 0x01}, {36, 0x43}, {37, 0x03}, {41, 0x51}, {43, 0x05}, {46, 0x80}, {47, 0x03}})},
        {"DS4 unanswered ID", ds4, 0x05, 41, STATUS_INVALID_DEVICE_REQUEST, Bytes(41, 0)},
        {"DualSense calibration", ds, 0x05, 41, STATUS_SUCCESS, calibration_of(0x05, 41)},
        {"DualSense pairing", ds, 0x09, 20, STATUS_SUCCESS, with({0x09, 4, 0x53, 0x33, 0x1E, 0x6B, 0x02, 0x08, 0x25}, 20)},
        {"DualSense firmware", ds, 0x20, 64, STATUS_SUCCESS, firmware},
        {"DualSense firmware, short buffer", ds, 0x20, 63, STATUS_INVALID_DEVICE_REQUEST, Bytes(63, 0)},
        {"DualSense unanswered ID", ds, 0x02, 37, STATUS_INVALID_DEVICE_REQUEST, Bytes(37, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = rig.framework.get_feature(c.pad, c.id, c.buffer);
        ASSERT_TRUE(answer.registered);
        ASSERT_TRUE(answer.completed);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.bytes, c.answer);
    }
    rig.device.stopping = 1;
    EXPECT_EQ(rig.framework.get_feature(ds4, 0x12, 16).status, STATUS_DEVICE_NOT_READY);
}

TEST(PlayStationFeatures, SetFeatureAcceptsOnlyTheKnownReports) {
    Rig rig;
    const auto ds4 = rig.plug(0, 5);
    const auto ds = rig.plug(1, 6);
    auto report = [](std::uint8_t id, std::size_t size, std::uint8_t second, int dirty_at = -1) {
        Bytes r(size, 0);
        r[0] = id;
        r[1] = second;
        if (dirty_at >= 0) r[dirty_at] = 1;
        return r;
    };
    struct Case {
        const char* what;
        framework::VhfHandle pad;
        Bytes report;
        NtStatus status;
    };
    const Case cases[] = {
        {"DS4 0x14", ds4, report(0x14, 17, 2), STATUS_SUCCESS},
        {"DS4 0x14, short", ds4, report(0x14, 16, 2), STATUS_INVALID_DEVICE_REQUEST},
        {"DS4 0x14, byte 1 not 2", ds4, report(0x14, 17, 1), STATUS_INVALID_DEVICE_REQUEST},
        {"DS4 0x14, a byte set", ds4, report(0x14, 17, 2, 16), STATUS_INVALID_DEVICE_REQUEST},
        {"DS4 another report", ds4, report(0x08, 48, 2), STATUS_INVALID_DEVICE_REQUEST},
        {"DualSense 0x08", ds, report(0x08, 48, 2), STATUS_SUCCESS},
        {"DualSense 0x08, a byte set", ds, report(0x08, 48, 2, 47), STATUS_INVALID_DEVICE_REQUEST},
        {"DualSense 0x08, short", ds, report(0x08, 47, 2), STATUS_INVALID_DEVICE_REQUEST},
        {"DualSense another report", ds, report(0x14, 17, 2), STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = rig.framework.set_feature(c.pad, c.report[0], c.report);
        ASSERT_TRUE(answer.completed);
        EXPECT_EQ(answer.status, c.status);
    }
}

// The client's setters reach the game at once as a fresh report of the last state:
// presses and lifts as changes, moves, motion and battery as the latest update.
TEST(PlayStationSetters, AcceptedValuesAreReportedAgain) {
    Rig rig;
    const auto vhf = rig.plug(6, 6);
    auto& slot = rig.slot(6);
    // Without a state yet, nothing is sent.
    EXPECT_EQ(set_battery(rig.device, slot, PadBatteryRecord{.slot = 6, .percent = 100, .power = 4}), STATUS_SUCCESS);
    rig.framework.ready(vhf);
    EXPECT_TRUE(rig.submitted().empty());

    ASSERT_EQ(rig.submit(PadStateRecord{.slot = 6, .buttons = button::a}), STATUS_SUCCESS);
    EXPECT_EQ(rig.submitted().size(), 1u);
    EXPECT_EQ(set_touch(rig.device, slot, PadTouchRecord{.slot = 6, .action = 0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set_motion(rig.device, slot, PadMotionRecord{.slot = 6, .sensor = 9}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set_touch(rig.device, slot, PadTouchRecord{.slot = 6, .action = 1, .x = 65535}), STATUS_SUCCESS);
    EXPECT_EQ(set_touch(rig.device, slot, PadTouchRecord{.slot = 6, .action = 3, .x = 0}), STATUS_SUCCESS);
    EXPECT_EQ(set_motion(rig.device, slot, PadMotionRecord{.slot = 6, .sensor = 2, .x = 1000}), STATUS_SUCCESS);
    rig.framework.ready(vhf);
    rig.framework.ready(vhf);
    rig.framework.ready(vhf);
    const auto reports = rig.submitted();
    ASSERT_EQ(reports.size(), 3u) << "the touch-down as a change, then only the newest update";
    EXPECT_EQ(contact(reports[1], 33), (Contact{1, true, 1919, 0}));
    EXPECT_EQ(i16(reports[1], 16), 0);
    EXPECT_EQ(contact(reports[2], 33), (Contact{1, true, 0, 0}));
    EXPECT_EQ(i16(reports[2], 16), 16);
    EXPECT_EQ(reports[2][53], 0x2A);
    EXPECT_EQ(reports[2][9] & 0x20, 0);  // cross is A: byte 8
    EXPECT_EQ(reports[2][8] & 0x20, 0x20);

    const auto xbox = rig.plug(7, 4);
    (void)xbox;
    EXPECT_EQ(set_battery(rig.device, rig.slot(7), PadBatteryRecord{.slot = 7, .percent = 5}), STATUS_NOT_SUPPORTED);
}

}  // namespace
