/*
 * Tests the Switch Pro emulation at two levels. The pure functions (input report building, battery
 * and motion setters, rumble decoding, flash reads) are checked against byte-exact expectations.
 * Through a Rig with model 7 in slot 5, the fixture tests write output reports, call ready to let
 * the framework take queued reports, and compare what was submitted. Replies to subcommands and
 * USB commands queue ahead of state reports. A timer byte at offset 1 advances with every report
 * built. That is why the expected replies carry the timer values 2 to 9 in order.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/setters.hpp"
#include "driver/switch_pro.hpp"
#include "driver/tests/support/rig.hpp"

namespace {

using namespace ombrafell_driver;
using namespace ombrafell_driver::switch_pro;
using namespace driver_test;
using Kind = RecordingFramework::CallKind;

// Reads a little-endian signed 16-bit value.
int i16(const Bytes& r, std::size_t at) { return static_cast<std::int16_t>(r[at] | r[at + 1] << 8); }
// The two 12-bit values packed in three bytes.
std::pair<unsigned, unsigned> stick(const Bytes& r, std::size_t at) {
    // At rest the bytes are 00 08 80. The first value is 0x00 | (0x8 << 8) = 2048, and the second
    // is 0x0 | (0x80 << 4) = 2048.
    return {r[at] | (r[at + 1] & 0x0Fu) << 8, (r[at + 1] >> 4) | r[at + 2] << 4u};
}

Bytes full_report(const PadStateRecord& s, SwitchProState& pad) {
    // The 0xEE fill exposes any byte that input_report leaves unwritten.
    Bytes out(64, 0xEE);
    EXPECT_EQ(input_report(s, pad, out.data()), 64u);
    return out;
}

TEST(SwitchProInputReport, FreshPadAndSticks) {
    SwitchProState pad;
    auto r = full_report({}, pad);
    // Byte 0 is the report ID, byte 1 the timer (1 for a fresh pad), and byte 2 the value of a
    // fresh pad's battery.
    EXPECT_EQ(r[0], 0x30);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 0x81);
    EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 13), (Bytes{0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x0C}));
    EXPECT_EQ(Bytes(r.begin() + 13, r.end()), Bytes(51, 0)) << "no motion while the IMU is off";
    // A second report from the same pad carries the next timer value.
    EXPECT_EQ(full_report({}, pad)[1], 2);

    struct Case {
        std::int16_t axis;
        unsigned value;
    };
    // The axis maps around 2048. 32767 gives 3448, -32768 gives 648, both 0 and -1 give 2048, and
    // 100 gives 2052.
    for (auto [axis, value] : {Case{32767, 3448}, Case{-32768, 648}, Case{0, 2048}, Case{-1, 2048}, Case{100, 2052}}) {
        // ly is -axis - 1 so that it stays in range. For example, -(-32768) - 1 = 32767. Only left
        // X and right Y are checked.
        r = full_report(PadStateRecord{.lx = axis, .ly = static_cast<std::int16_t>(-axis - 1), .rx = 0, .ry = axis}, pad);
        EXPECT_EQ(stick(r, 6).first, value) << axis;
        EXPECT_EQ(stick(r, 9).second, value) << "up is larger on Y too: " << axis;
    }
}

TEST(SwitchProInputReport, Buttons) {
    using namespace button;
    struct Case {
        PadStateRecord state;
        Bytes bytes_3_to_5;
    };
    // Bytes 3, 4 and 5 hold the right-hand, shared and left-hand groups. Each shoulder case also
    // sets a nonzero trigger and expects two bits (0xC0). extra1 and extra2 land on the same bit.
    const Case cases[] = {
        {{.buttons = x}, {0x01, 0, 0}},
        {{.buttons = y}, {0x02, 0, 0}},
        {{.buttons = a}, {0x04, 0, 0}},
        {{.buttons = b}, {0x08, 0, 0}},
        {{.buttons = right_shoulder, .rt = 1}, {0xC0, 0, 0}},
        {{.buttons = back | start | right_thumb | left_thumb | guide}, {0, 0x1F, 0}},
        {{.buttons = extra1}, {0, 0x20, 0}},
        {{.buttons = extra2}, {0, 0x20, 0}},
        {{.buttons = dpad_down | dpad_up | dpad_right | dpad_left}, {0, 0, 0x0F}},
        {{.buttons = left_shoulder, .lt = 200}, {0, 0, 0xC0}},
    };
    for (const auto& c : cases) {
        SwitchProState pad;
        auto r = full_report(c.state, pad);
        EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 6), c.bytes_3_to_5) << "buttons 0x" << std::hex << c.state.buttons;
    }
}

TEST(SwitchProSetters, BatteryAndMotion) {
    struct Battery {
        std::uint8_t percent, power;
        int byte2;
    };
    // These are worked mappings to byte 2. 87% gives level nibble 0x6, and powers 3, 4 and 5 set
    // bit 0 while 0 and 2 do not. 88% already gives the top nibble 0x8. 101% gives the same byte
    // as 88%.
    for (auto [percent, power, byte2] : {Battery{87, 3, 0x61}, Battery{88, 0, 0x80}, Battery{10, 4, 0x01},
                                         Battery{100, 5, 0x81}, Battery{37, 2, 0x20}, Battery{101, 0, 0x80}}) {
        SwitchProState pad;
        EXPECT_TRUE(set_battery(pad, PadBatteryRecord{.percent = percent, .power = power}));
        EXPECT_EQ(full_report({}, pad)[2], byte2) << int(percent) << "% power " << int(power);
    }

    SwitchProState pad;
    // Sensor 1 fills the first three values of each sample and sensor 2 the last three. For
    // example, 9807 becomes 4096, 100000 is clamped to 32767, and 1000 becomes 79. Sensor 3 is
    // refused.
    EXPECT_TRUE(set_motion(pad, PadMotionRecord{.sensor = 2, .x = 1000, .y = -100000000, .z = 13}));
    EXPECT_TRUE(set_motion(pad, PadMotionRecord{.sensor = 1, .x = 9807, .y = -9807, .z = 100000}));
    EXPECT_FALSE(set_motion(pad, PadMotionRecord{.sensor = 3}));
    // Motion is written only while imu_on is set. Each of the three samples is 12 bytes starting
    // at offset 13, and bytes 49 to 63 stay zero.
    pad.imu_on = 1;
    auto r = full_report({}, pad);
    for (int sample = 0; sample < 3; ++sample) {
        std::vector<int> values;
        for (int i = 0; i < 6; ++i) values.push_back(i16(r, 13 + 12 * sample + 2 * i));
        EXPECT_EQ(values, (std::vector<int>{4096, -4096, 32767, 79, -32768, 1})) << "sample " << sample;
    }
    EXPECT_EQ(Bytes(r.begin() + 49, r.end()), Bytes(15, 0));
}

TEST(SwitchProOutput, HdRumbleDecoding) {
    struct Case {
        Bytes motor;  // b0-b3
        std::uint16_t value;
    };
    const Case cases[] = {
        {{0, 0, 0, 0xFF}, 65535},  // a = 126, limited to 100
        {{0, 0, 0, 0}, 0},
        {{0, 0x64, 0, 0x40}, 32767},   // a = max(0, 50)
        {{0, 0, 0x80, 0x40}, 655},     // a = 128 + 1 - 128
        {{0, 0xC8, 0, 0}, 65535},      // a = 100 from the low byte
    };
    for (const auto& c : cases) {
        // Report 0x10 carries motor data at bytes 2 to 5 for strong and 6 to 9 for weak. The
        // second call, with ID 0x01, checks that the weak half decodes the same way.
        Bytes report(10, 0);
        report[0] = 0x10;
        std::copy(c.motor.begin(), c.motor.end(), report.begin() + 2);
        Rumble out;
        ASSERT_TRUE(rumble(report.data(), 10, out));
        EXPECT_EQ(out.strong, c.value);
        EXPECT_EQ(out.weak, 0);
        std::copy(c.motor.begin(), c.motor.end(), report.begin() + 6);
        report[0] = 0x01;
        ASSERT_TRUE(rumble(report.data(), 10, out));
        EXPECT_EQ(out.weak, c.value);
    }
    Rumble out;
    // A report shorter than 10 bytes and an unknown first byte are both refused.
    EXPECT_FALSE(rumble(Bytes(9, 0x10).data(), 9, out));
    EXPECT_FALSE(rumble(Bytes(10, 0x80).data(), 10, out));
}

TEST(SwitchProFlash, Reads) {
    struct Case {
        std::uint32_t address;
        std::uint8_t size;
        Bytes expected;
    };
    // The expected region is built from little-endian per-axis words at fixed offsets, with
    // everything else zero.
    Bytes imu(24, 0);
    for (int i = 0; i < 3; ++i) {
        imu[6 + 2 * i] = 0x00;
        imu[7 + 2 * i] = 0x40;
        imu[18 + 2 * i] = 0x3B;
        imu[19 + 2 * i] = 0x34;
    }
    Bytes imu_long = imu;
    imu_long.resize(30, 0);
    const Bytes sticks{0x78, 0x85, 0x57, 0x00, 0x08, 0x80, 0x78, 0x85, 0x57, 0x00, 0x08, 0x80, 0x78, 0x85, 0x57, 0x78, 0x85, 0x57};
    Bytes sticks_long = sticks;
    sticks_long.resize(20, 0xFF);
    // These cases check the size rules. A read longer than the region adds 0xFF (30 after 24) or
    // zeros, depending on the region. A read shorter than 24 at 0x6020 and an unknown address give
    // all 0xFF. Size 200 at 0x6050 writes only 44 bytes.
    const Case cases[] = {
        {0x6020, 24, imu},
        {0x6020, 30, imu_long},
        {0x6020, 23, Bytes(23, 0xFF)},
        {0x603D, 18, sticks},
        {0x603D, 20, sticks_long},
        {0x6050, 6, {0x32, 0x32, 0x32, 0xE6, 0xE6, 0xE6}},
        {0x6050, 3, {0xFF, 0xFF, 0xFF}},
        {0x8010, 16, Bytes(16, 0xFF)},
        {0x6050, 200, [] { Bytes b(44, 0xFF); std::fill_n(b.begin(), 3, 0x32); std::fill_n(b.begin() + 3, 3, 0xE6); return b; }()},
    };
    for (const auto& c : cases) {
        Bytes out(64, 0xAA);
        read_flash(c.address, c.size, out.data());
        Bytes expected = c.expected;
        // Padding with the 0xAA fill catches any write beyond the expected length.
        expected.resize(64, 0xAA);
        EXPECT_EQ(out, expected) << std::hex << c.address << " size " << std::dec << int(c.size);
    }
}

// Output 0x01 and 0x80 through the framework: the answers queue as priority entries and
// reach the game one at a time.
struct SwitchProPad : ::testing::Test {
    Rig rig;
    // Slot 5 gets a started pad of model 7. Every fixture test uses this handle.
    framework::VhfHandle vhf = rig.plug(5, 7);

    // g++ 12 wrongly warns that libstdc++'s vector copies past its storage when it grows
    // (-Warray-bounds, or -Wstringop-overread once that is off; optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    static Bytes subcommand(std::uint8_t command, Bytes arguments = {}) {
        // A subcommand report is 11 bytes with the command at byte 10 and any arguments after it.
        Bytes r(11, 0);
        r[0] = 0x01;
        r[1] = 0x07;
        r[10] = command;
        r.insert(r.end(), arguments.begin(), arguments.end());
        return r;
    }
#pragma GCC diagnostic pop
    // Sends the report and returns the one answer that reaches the game.
    Bytes answer(std::uint8_t id, const Bytes& report) {
        // Clearing calls first makes the single submit checked below this request's own answer.
        rig.framework.clear_calls();
        EXPECT_EQ(rig.framework.write_report(vhf, id, report).status, STATUS_SUCCESS);
        rig.framework.ready(vhf);
        auto reports = rig.submitted();
        EXPECT_EQ(reports.size(), 1u);
        return reports.empty() ? Bytes{} : reports.front();
    }
};

TEST_F(SwitchProPad, SubcommandAnswers) {
    // The state with A is submitted first, so every reply echoes A (0x04 at byte 3) and the rest
    // sticks.
    ASSERT_EQ(rig.submit(PadStateRecord{.slot = 5, .buttons = button::a}), STATUS_SUCCESS);
    // This takes the state's report with timer 1, so the first reply carries timer 2.
    rig.framework.ready(vhf);  // takes the state's report
    auto head = [](std::uint8_t timer) {
        return Bytes{0x21, timer, 0x81, 0x04, 0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x0C};
    };
    auto reply = [&](std::uint8_t timer, Bytes tail) {
        Bytes r = head(timer);
        r.insert(r.end(), tail.begin(), tail.end());
        r.resize(64, 0);
        return r;
    };
    // This is the expected answer to the flash read below: the subcommand's ack and ID, the echoed
    // address and size, then the six bytes from read_flash at 0x6050.
    Bytes flash_reply{0x90, 0x10, 0x50, 0x60, 0x00, 0x00, 0x06, 0x32, 0x32, 0x32, 0xE6, 0xE6, 0xE6};

    struct Case {
        const char* what;
        Bytes report;
        Bytes expected;
    };
    // A flash read missing its size byte gets only an ack. Setting the lights with no argument
    // keeps the earlier 0x09. Unknown subcommands are acknowledged with 0x80 and their ID.
    const Case cases[] = {
        {"device info", subcommand(0x02),
         reply(2, {0x82, 0x02, 0x04, 0x21, 0x03, 0x02, 0x02, 0x6B, 0x1E, 0x53, 0x57, 0x33, 0x01, 0x01})},
        {"flash read", subcommand(0x10, {0x50, 0x60, 0x00, 0x00, 0x06}), reply(3, flash_reply)},
        {"flash read, short request", subcommand(0x10, {0x50, 0x60, 0x00, 0x00}), reply(4, {0x80, 0x10})},
        {"set player lights", subcommand(0x30, {0x09}), reply(5, {0x80, 0x30})},
        {"get player lights", subcommand(0x31), reply(6, {0xB0, 0x31, 0x09})},
        {"set player lights without argument", subcommand(0x30), reply(7, {0x80, 0x30})},
        {"get player lights again", subcommand(0x31), reply(8, {0xB0, 0x31, 0x09})},
        {"unknown subcommand", subcommand(0x48, {0x01}), reply(9, {0x80, 0x48})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(0x01, c.report), c.expected);
        // Every reply is submitted as report 0x21, apart from the full reports.
        EXPECT_EQ(rig.framework.calls(Kind::submit).front().report_id, 0x21);
    }
}

TEST_F(SwitchProPad, ImuAndFullModeSubcommands) {
    rig.framework.ready(vhf);
    // IMU on: the next state's report carries three motion samples.
    answer(0x01, subcommand(0x40, {0x01}));
    // With the IMU on and no motion set, each sample reads 0, 0, 4096. That is the same scale as
    // 9807 becoming 4096 in the setter test.
    ASSERT_EQ(rig.submit(PadStateRecord{.slot = 5}), STATUS_SUCCESS);
    auto r = rig.submitted().back();
    EXPECT_EQ(r[0], 0x30);
    for (int sample = 0; sample < 3; ++sample) {
        EXPECT_EQ((std::vector<int>{i16(r, 13 + 12 * sample), i16(r, 15 + 12 * sample), i16(r, 17 + 12 * sample)}),
                  (std::vector<int>{0, 0, 4096}));
    }
    // Full mode: the reply, then a fresh full report.
    rig.framework.clear_calls();
    // Two ready calls are needed: the first takes the queued 0x21 reply and the second the fresh
    // 0x30 report.
    ASSERT_EQ(rig.framework.write_report(vhf, 0x01, subcommand(0x03, {0x30})).status, STATUS_SUCCESS);
    rig.framework.ready(vhf);
    rig.framework.ready(vhf);
    const auto calls = rig.framework.calls(Kind::submit);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].report_id, 0x21);
    // Bytes 13 and 14 are the ack and the echoed subcommand 0x03.
    EXPECT_EQ(calls[0].bytes[13], 0x80);
    EXPECT_EQ(calls[0].bytes[14], 0x03);
    EXPECT_EQ(calls[1].report_id, 0x30);
    EXPECT_EQ(calls[1].bytes[1], calls[0].bytes[1] + 1) << "each report advances the timer";
    // IMU off again.
    answer(0x01, subcommand(0x40, {0x00}));
    ASSERT_EQ(rig.submit(PadStateRecord{.slot = 5}), STATUS_SUCCESS);
    rig.framework.ready(vhf);
    r = rig.submitted().back();
    ASSERT_EQ(r[0], 0x30);
    // With the IMU off, all 51 bytes after the sticks are zero again.
    EXPECT_EQ(Bytes(r.begin() + 13, r.end()), Bytes(51, 0));
}

// An accepted battery or motion value reaches the game at once as a fresh full report of
// the pad's last state, as the latest entry: a newer one replaces it while the framework is
// busy. Before the first state nothing is sent.
TEST_F(SwitchProPad, AcceptedSettersSendTheLastStateAgainAsTheLatestReport) {
    auto& slot = rig.slot(5);
    rig.framework.ready(vhf);
    // This succeeds but sends nothing, because the pad has no state yet.
    EXPECT_EQ(set_battery(rig.device, slot, PadBatteryRecord{.slot = 5, .percent = 10, .power = 0}), STATUS_SUCCESS);
    EXPECT_TRUE(rig.submitted().empty());
    answer(0x01, subcommand(0x40, {0x01}));  // IMU on, so that the report carries motion

    rig.framework.clear_calls();
    ASSERT_EQ(rig.submit(PadStateRecord{.slot = 5, .buttons = button::a}), STATUS_SUCCESS);
    ASSERT_EQ(rig.submitted().size(), 1u);
    // While that report is in flight: battery, then motion.
    EXPECT_EQ(set_battery(rig.device, slot, PadBatteryRecord{.slot = 5, .percent = 50, .power = 3}), STATUS_SUCCESS);
    EXPECT_EQ(set_motion(rig.device, slot, PadMotionRecord{.slot = 5, .sensor = 1, .x = 9807}), STATUS_SUCCESS);
    // A refused sensor builds no report, which is why the timer rises by only 2.
    EXPECT_EQ(set_motion(rig.device, slot, PadMotionRecord{.slot = 5, .sensor = 3, .x = 1}), STATUS_INVALID_PARAMETER);
    // The first ready takes the latest entry; the second finds nothing left to send.
    rig.framework.ready(vhf);
    rig.framework.ready(vhf);
    const auto calls = rig.framework.calls(Kind::submit);
    ASSERT_EQ(calls.size(), 2u) << "only the newest of the two reports";
    const Bytes& r = calls[1].bytes;
    EXPECT_EQ(calls[1].report_id, 0x30);
    EXPECT_EQ(r[0], 0x30);
    EXPECT_EQ(r[1], calls[0].bytes[1] + 2) << "both reports were built, one was sent";
    // 50% with power 3 gives level nibble 0x4 and bit 0.
    EXPECT_EQ(r[2], 0x41) << "level 4, on power";
    EXPECT_EQ(r[3], 0x04) << "the last state's A";
    EXPECT_EQ(i16(r, 13), 4096) << "accelerometer X of one g";
}

// Reading the input report gives the full report of the last state; a subcommand reply
// is not an input report one can read.
TEST_F(SwitchProPad, GetInputReportAnswersTheFullReportOnly) {
    // No ready call is made here, so nothing is submitted and the final check can show that reads
    // add nothing.
    ASSERT_EQ(rig.submit(PadStateRecord{.slot = 5, .buttons = button::a}), STATUS_SUCCESS);
    struct Case {
        const char* what;
        std::uint8_t id;
        std::uint32_t length;
        NtStatus status;
    };
    // ID 0 is answered as report 0x30 even with an 80-byte buffer, and the result is still 64
    // bytes. Report 0x21 can only be pushed, not read.
    const Case cases[] = {
        {"report 0x30", 0x30, 64, STATUS_SUCCESS},
        {"no report ID, a larger buffer", 0, 80, STATUS_SUCCESS},
        {"report 0x21", 0x21, 64, STATUS_INVALID_DEVICE_REQUEST},
        {"report 0x30, a byte short", 0x30, 63, STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = rig.framework.get_input_report(vhf, c.id, c.length);
        ASSERT_TRUE(read.completed);
        EXPECT_EQ(read.status, c.status);
        if (c.status != STATUS_SUCCESS) {
            // A refused read leaves the framework's 0xEE fill untouched.
            EXPECT_EQ(read.bytes, Bytes(c.length, 0xEE)) << "nothing written";
            continue;
        }
        ASSERT_EQ(read.bytes.size(), 64u);
        // Bytes 0, 2, 3 and 12 are the ID, battery, the A bit and the last stick byte.
        EXPECT_EQ((Bytes{read.bytes[0], read.bytes[2], read.bytes[3], read.bytes[12]}), (Bytes{0x30, 0x81, 0x04, 0x0C}));
    }
    EXPECT_TRUE(rig.submitted().empty()) << "reads send nothing";
}

TEST_F(SwitchProPad, UsbCommands) {
    rig.framework.ready(vhf);
    Bytes status(64, 0);
    status[0] = 0x81;
    status[1] = 0x01;
    status[3] = 0x03;
    const Bytes mac{0x02, 0x6B, 0x1E, 0x53, 0x57, 0x33};
    std::copy(mac.begin(), mac.end(), status.begin() + 4);
    // Command 0x01 gets a 64-byte 0x81 answer with fixed bytes at 3 to 9. Commands 0x02 to 0x04
    // get only their echo.
    EXPECT_EQ(answer(0x80, Bytes{0x80, 0x01}), status);
    EXPECT_EQ(rig.framework.calls(Kind::submit).front().report_id, 0x81);
    for (std::uint8_t command : {0x02, 0x03, 0x04}) {
        Bytes plain(64, 0);
        plain[0] = 0x81;
        plain[1] = command;
        EXPECT_EQ(answer(0x80, Bytes{0x80, command}), plain);
    }
    // No answer to other commands or malformed reports; the framework call still succeeds.
    for (const Bytes& report : {Bytes{0x80, 0x05}, Bytes{0x80}, Bytes{0x81, 0x01}}) {
        rig.framework.clear_calls();
        EXPECT_EQ(rig.framework.write_report(vhf, 0x80, report).status, STATUS_SUCCESS);
        rig.framework.ready(vhf);
        EXPECT_TRUE(rig.submitted().empty());
    }
}

TEST_F(SwitchProPad, FifthReplyWhileBusyIsLost) {
    // No ready call comes between the writes. The queue takes four replies, and the fifth is
    // dropped.
    for (std::uint8_t n = 0; n < 5; ++n) {
        ASSERT_EQ(rig.framework.write_report(vhf, 0x01, subcommand(0x31)).status, STATUS_SUCCESS);
    }
    // A sixth ready finds nothing and submits nothing.
    for (int n = 0; n < 6; ++n) rig.framework.ready(vhf);
    const auto replies = rig.submitted();
    ASSERT_EQ(replies.size(), 4u);
    // The replies carry timers 1 to 4.
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i][1], i + 1) << "replies keep their order";
}

TEST_F(SwitchProPad, RumbleAndRefusals) {
    Bytes report(64, 0);
    report[0] = 0x10;
    report[5] = 0xFF;  // strong: a = 126
    report[7] = 0x64;  // weak: a = 50
    ASSERT_EQ(rig.framework.write_report(vhf, 0x10, report).status, STATUS_SUCCESS);
    auto& slot = rig.slot(5);
    ASSERT_EQ(slot.output_pending, 1);
    // Offsets 16 to 19 hold strong 0xFFFF and weak 0x7FFF, matching the decoding cases for a = 126
    // and a = 50.
    const std::array<std::uint8_t, 48> expected{48, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 5, 0, 32, 0,
                                                0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(bytes(slot.pending_output), expected);

    // This model refuses touch input.
    EXPECT_EQ(set_touch(rig.device, slot, PadTouchRecord{.slot = 5, .action = 1}), STATUS_INVALID_PARAMETER);
    slot.state = SlotState::deleting;
    // A slot in the deleting state refuses output writes.
    EXPECT_EQ(rig.framework.write_report(vhf, 0x01, subcommand(0x02)).status, STATUS_DEVICE_NOT_READY);
    // This model's callbacks include no get-feature handler.
    EXPECT_FALSE(rig.framework.get_feature(vhf, 0x02, 64).registered);
}

}  // namespace
