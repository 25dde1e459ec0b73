/*
 * Tests the Xbox emulation's report code in both variants. The series variant appends a Share
 * byte, making 17 bytes; the other variant is 16. decode reads a built input report at fixed
 * offsets, so each case compares whole decoded values. The output cases feed rumble reports to
 * output_report and read the actuator payload as four little-endian levels. A Rig-based case then
 * sends reports through the framework's write callback and checks the slot's pending output record
 * and when it is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/tests/support/rig.hpp"
#include "driver/xbox.hpp"

namespace {

using namespace ombrafell_driver;
using namespace driver_test;

// The input report as a game reads it, decoded at the descriptor's offsets.
struct XboxInput {
    std::uint16_t lx, ly, rx, ry, lt, rt;
    std::uint8_t hat;
    std::uint16_t buttons;
    int share;  // -1 when the report has no Share byte
    bool operator==(const XboxInput&) const = default;
};

XboxInput decode(const Bytes& r) {
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(r[at] | r[at + 1] << 8); };
    // Byte 0 is not decoded. Offsets 1 to 12 are six little-endian words, 13 is the hat, 14 and 15
    // are the buttons, and 16 is Share when present.
    return {u16(1), u16(3), u16(5), u16(7), u16(9), u16(11), r[13], u16(14), r.size() > 16 ? r[16] : -1};
}

Bytes build(const PadStateRecord& state, bool series) {
    Bytes out(64, 0xEE);
    // The vector shrinks to the length the builder reports, so the variant's length shows in
    // size().
    out.resize(xbox::input_report(state, series, out.data()));
    return out;
}

PadStateRecord with_buttons(std::uint32_t buttons) { return PadStateRecord{.buttons = buttons}; }

TEST(XboxInputReport, SticksTriggersAndExtremes) {
    struct Case {
        const char* what;
        PadStateRecord state;
        XboxInput expected;
    };
    // X maps by adding 32768, and Y is inverted: 100 gives 32667 and -100 gives 32867. Triggers 0
    // to 255 map onto 0 to 1023: 128 gives 513 and 1 gives 4, consistent with truncating v * 1023
    // / 255.
    const Case cases[] = {
        {"rest", {}, {32768, 32767, 32768, 32767, 0, 0, 0, 0, 1}},
        {"lowest", {.lx = -32768, .ly = -32768, .rx = -32768, .ry = -32768},
         {0, 65535, 0, 65535, 0, 0, 0, 0, 1}},
        {"highest", {.lx = 32767, .ly = 32767, .rx = 32767, .ry = 32767, .lt = 255, .rt = 255},
         {65535, 0, 65535, 0, 1023, 1023, 0, 0, 1}},
        {"sticks apart", {.lx = -2, .ly = 100, .rx = 1, .ry = -100, .lt = 128, .rt = 1},
         {32766, 32667, 32769, 32867, 513, 4, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both variants share every field except Share, which is 0 on the series variant and
        // absent on the other.
        auto series = c.expected;
        series.share = 0;
        EXPECT_EQ(decode(build(c.state, true)), series);
        auto one_s = c.expected;
        one_s.share = -1;
        EXPECT_EQ(decode(build(c.state, false)), one_s);
    }
}

TEST(XboxInputReport, DpadGivesTheHatValue) {
    using namespace button;
    struct Case {
        std::uint32_t buttons;
        std::uint8_t hat;
    };
    // The hat counts 1 to 8 clockwise from up. Opposing directions, alone or with a third, give 0.
    const Case cases[] = {
        {0, 0},
        {dpad_up, 1},
        {dpad_up | dpad_right, 2},
        {dpad_right, 3},
        {dpad_down | dpad_right, 4},
        {dpad_down, 5},
        {dpad_down | dpad_left, 6},
        {dpad_left, 7},
        {dpad_up | dpad_left, 8},
        {dpad_up | dpad_down, 0},
        {dpad_left | dpad_right, 0},
        {dpad_up | dpad_down | dpad_left, 0},
        {dpad_left | dpad_right | dpad_down, 0},
    };
    for (const auto& c : cases) {
        auto report = build(with_buttons(c.buttons), false);
        EXPECT_EQ(report[13], c.hat) << "buttons 0x" << std::hex << c.buttons;
        EXPECT_EQ(decode(report).buttons, 0) << "the D-pad is only the hat";
    }
}

TEST(XboxInputReport, ButtonBits) {
    using namespace button;
    struct Case {
        std::uint32_t pad;
        std::uint16_t report;
    };
    const Case cases[] = {
        {a, 0x0001},           {b, 0x0002},          {x, 0x0008},          {y, 0x0010},
        {left_shoulder, 0x0040}, {right_shoulder, 0x0080}, {back, 0x0400},  {start, 0x0800},
        {guide, 0x1000},       {left_thumb, 0x2000}, {right_thumb, 0x4000},
        {0x10000 | 0x20000 | 0x40000 | 0x80000, 0},  // accepted, no effect
        {0xFFFFFFFFu & ~(extra1 | extra2) & ~0xFu, 0x7CDB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(build(with_buttons(c.pad), true)).buttons, c.report) << "pad bits 0x" << std::hex << c.pad;
    }
}

TEST(XboxInputReport, ExtraButtonsAreShareOnTheSeriesOnly) {
    for (std::uint32_t extra : {button::extra1, button::extra2, button::extra1 | button::extra2}) {
        const auto series = build(with_buttons(extra), true);
        ASSERT_EQ(series.size(), 17u);
        EXPECT_EQ(series[16], 1);
        // On the other variant the extras leave the report exactly as with no buttons.
        EXPECT_EQ(build(with_buttons(extra), false), build(with_buttons(0), false));
        EXPECT_EQ(decode(series).buttons, 0);
    }
}

struct Actuators {
    std::uint16_t strong, weak, left_trigger, right_trigger;
    bool operator==(const Actuators&) const = default;
};

Actuators read_payload(const std::uint8_t* p) {
    auto u16 = [&](int at) { return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8); };
    return {u16(0), u16(2), u16(4), u16(6)};
}

Bytes rumble(std::uint8_t enable, std::uint8_t left_trigger, std::uint8_t right_trigger, std::uint8_t strong,
             std::uint8_t weak) {
    // The report is ID 3, an enable mask, the left and right trigger levels, strong, weak, then
    // three fixed bytes, nine in all.
    return {0x03, enable, left_trigger, right_trigger, strong, weak, 0xFF, 0x00, 0xEB};
}

TEST(XboxOutputReport, RumbleLevels) {
    struct Case {
        const char* what;
        Bytes report;
        Actuators expected;
    };
    // Bit 0x08 enables strong and 0x04 weak, while 0x03 covers the trigger motors. Levels scale
    // from 0 to 100 onto 0 to 65535, truncated: 50 gives 32767, 25 gives 16383, 1 gives 655, and
    // anything above 100 gives 65535.
    const Case cases[] = {
        {"motors enabled, one above 100", rumble(0x0C, 80, 80, 150, 50), {65535, 32767, 0, 0}},
        {"all enabled", rumble(0x0F, 100, 1, 0, 255), {0, 65535, 65535, 655}},
        {"trigger motors only", rumble(0x03, 50, 25, 100, 100), {0, 0, 32767, 16383}},
        {"nothing enabled", rumble(0x00, 100, 100, 100, 100), {0, 0, 0, 0}},
        {"longer report", [] { auto r = rumble(0x08, 0, 0, 1, 0); r.resize(20, 7); return r; }(), {655, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto report = c.report;
        xbox::Actuators out{};
        ASSERT_EQ(xbox::output_report({report.data(), static_cast<std::uint32_t>(report.size()), 3}, out),
                  STATUS_SUCCESS);
        EXPECT_EQ(read_payload(out.data()), c.expected);
    }
}

TEST(XboxOutputReport, RefusedReports) {
    struct Case {
        const char* what;
        Bytes report;
        std::uint8_t id;
        NtStatus status;
    };
    // A wrong ID and a report under nine bytes are refused as invalid requests. A first byte that
    // differs from the ID is refused as an invalid parameter.
    const Case cases[] = {
        {"another report ID", rumble(0x0C, 0, 0, 1, 1), 2, STATUS_INVALID_DEVICE_REQUEST},
        {"eight bytes", Bytes{0x03, 0x0C, 0, 0, 1, 1, 0, 0}, 3, STATUS_INVALID_DEVICE_REQUEST},
        {"first byte not the ID", Bytes{0x04, 0x0C, 0, 0, 1, 1, 0, 0, 0}, 3, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto report = c.report;
        xbox::Actuators out{};
        EXPECT_EQ(xbox::output_report({report.data(), static_cast<std::uint32_t>(report.size()), c.id}, out),
                  c.status);
    }
}

// The game's rumble through the framework's write callback becomes the pad's pending
// actuator record; a newer one replaces an unread one; refused reports leave it alone.
TEST(XboxOutputReport, WriteReportBecomesThePendingOutput) {
    Rig rig;
    // Slot 9 gets a started pad of model 4.
    const auto vhf = rig.plug(9, 4);
    auto& slot = rig.slot(9);

    auto answer = rig.framework.write_report(vhf, 3, rumble(0x0C, 0, 0, 10, 20));
    ASSERT_TRUE(answer.completed);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    // This replaces the first, unread record. The refused write after it leaves this one in place.
    answer = rig.framework.write_report(vhf, 3, rumble(0x0C, 0, 0, 150, 50));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    answer = rig.framework.write_report(vhf, 3, Bytes{0x05, 0x0C, 0, 0, 1, 1, 0, 0, 0});
    EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER);

    ASSERT_EQ(slot.output_pending, 1);
    // Offsets 16 to 19 hold strong 0xFFFF (150 clamped) and weak 0x7FFF (50%).
    const std::array<std::uint8_t, 48> expected{48, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 4, 0, 8, 0,
                                                0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
    EXPECT_EQ(bytes(slot.pending_output), expected);

    // A pad on its way out and a stopping device take no output.
    slot.output_pending = 0;
    {
        std::lock_guard lock(rig.device.state_lock);
        // stopping is set under the state lock; a stopping device refuses output.
        rig.device.stopping = 1;
    }
    EXPECT_EQ(rig.framework.write_report(vhf, 3, rumble(0x0C, 0, 0, 1, 1)).status, STATUS_DEVICE_NOT_READY);
    rig.device.stopping = 0;
    slot.state = SlotState::deleting;
    EXPECT_EQ(rig.framework.write_report(vhf, 3, rumble(0x0C, 0, 0, 1, 1)).status, STATUS_DEVICE_NOT_READY);
    // Neither refused write sets a pending output.
    EXPECT_EQ(slot.output_pending, 0);

    // Xbox pads register no feature callbacks.
    EXPECT_FALSE(rig.framework.get_feature(vhf, 1, 16).registered);
    EXPECT_FALSE(rig.framework.set_feature(vhf, 1, Bytes(16, 0)).registered);
}

}  // namespace
