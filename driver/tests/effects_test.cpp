/*
 * Drives the force-feedback effects of one pad in slot 11 through the recording framework. The
 * game creates blocks with feature report 0x1B and reads their numbers back from 0x1C, fills them
 * with output reports and starts them. Each call of effects::timer_step then advances play by one
 * 10 ms tick. Results are read from the slot's pending effect-mix record, whose first two 16-bit
 * values are the strong and weak motors, and from the framework's recorded timer calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/effects.hpp"
#include "driver/tests/support/rig.hpp"

namespace {

using namespace ombrafell_driver;
using namespace driver_test;
using Kind = RecordingFramework::CallKind;

// No shipped profile takes effects; this one does, for a model without a built-in profile.
constexpr std::uint8_t effects_descriptor[] = {0x05, 0x0F, 0x09, 0x21, 0xA1, 0x02, 0xC0};
const ModelProfile effects_profile{2, effects_descriptor, 0x1234, 0x5678, 0x0100, 1, std::u16string_view()};

constexpr std::uint32_t slot_index = 11;

struct EffectsPad : ::testing::Test {
    Rig rig;
    framework::VhfHandle vhf = rig.plug(slot_index, effects_profile);
    PadSlot& slot = rig.slot(slot_index);

    NtStatus write(Bytes report) {
        const std::uint8_t id = report[0];
        return rig.framework.write_report(vhf, id, std::move(report)).status;
    }
    // A new block of the type; returns its number.
    std::uint8_t create(std::uint8_t type) {
        // The feature write succeeds even when the block cannot be made; the outcome shows only in
        // the block-load report, whose byte 1 is the new block number.
        EXPECT_EQ(rig.framework.set_feature(vhf, 0x1B, Bytes{0x1B, type, 0, 0}).status, STATUS_SUCCESS);
        return block_load()[1];
    }
    Bytes block_load() { return rig.framework.get_feature(vhf, 0x1C, 5).bytes; }
    // Report 0x11 holds the block, the type, the duration in ms at bytes 3-4, the gain at byte 9
    // and the start delay at bytes 14-15; every other field is zero.
    static Bytes set_effect(std::uint8_t block, std::uint8_t type, std::uint16_t duration, std::uint8_t gain,
                            std::uint16_t start_delay) {
        Bytes r(16, 0);
        r[0] = 0x11;
        r[1] = block;
        r[2] = type;
        put_u16(&r[3], duration);
        r[9] = gain;
        put_u16(&r[14], start_delay);
        return r;
    }
    static Bytes operation(std::uint8_t block, std::uint8_t op, std::uint8_t loops = 0) {
        return {0x17, block, op, loops};
    }
    static Bytes constant(std::uint8_t block, std::int16_t magnitude) {
        Bytes r{0x15, block, 0, 0};
        put_u16(&r[2], static_cast<std::uint16_t>(magnitude));
        return r;
    }
    // The motors of the pending kind-3 record.
    std::pair<int, int> motors() {
        EXPECT_EQ(slot.pending_output.kind, PadOutputKind::effect_mix);
        EXPECT_EQ(slot.pending_output.payload_length, 8);
        return {get_u16(&slot.pending_output.payload[0]), get_u16(&slot.pending_output.payload[2])};
    }
    // Runs the timer's step directly; each call is 10 ms of play.
    void tick() { effects::timer_step(rig.device); }
};

TEST_F(EffectsPad, ConstantEffectWithDeviceGain) {
    const auto block = create(1);
    ASSERT_EQ(block, 1);
    ASSERT_EQ(write(set_effect(block, 1, 0, 255, 0)), STATUS_SUCCESS);
    ASSERT_EQ(write(constant(block, -5000)), STATUS_SUCCESS);
    // Device gain 128 of 255 scales the 5000 magnitude to 2509, which maps at 65535 per 10000 to
    // 16442 on the strong motor; the magnitude's sign does not carry over.
    ASSERT_EQ(write(Bytes{0x1A, 128}), STATUS_SUCCESS);
    ASSERT_EQ(write(operation(block, 1)), STATUS_SUCCESS);
    EXPECT_EQ(motors(), std::pair(16442, 0));
    EXPECT_EQ(rig.framework.calls(Kind::timer_start).size(), 1u);
    EXPECT_EQ(rig.framework.calls(Kind::timer_start).front().value, 10u);

    // An unchanged mix is not published again.
    slot.output_pending = 0;
    // With the flag cleared by hand, a tick that set it again would have published.
    tick();
    EXPECT_EQ(slot.output_pending, 0);
    // Pausing silences it, continuing brings it back.
    ASSERT_EQ(write(Bytes{0x19, 5}), STATUS_SUCCESS);
    // The paused mix publishes as zero, control 6 brings it back, and control 2 stops it.
    EXPECT_EQ(motors(), std::pair(0, 0));
    ASSERT_EQ(write(Bytes{0x19, 6}), STATUS_SUCCESS);
    EXPECT_EQ(motors(), std::pair(16442, 0));
    ASSERT_EQ(write(Bytes{0x19, 2}), STATUS_SUCCESS);
    EXPECT_EQ(motors(), std::pair(0, 0));
}

TEST_F(EffectsPad, LoopsPlayAgainWithoutTheStartDelay) {
    struct Case {
        std::uint16_t start_delay;
        int steps_until_stopped;
    };
    // With duration 100 and one loop, the effect plays twice for 10 ticks each. That gives 20
    // steps with no delay and 3 + 10 + 10 = 23 with a 30 ms delay, since only the first run waits.
    for (auto [delay, expected_steps] : {Case{0, 20}, Case{30, 23}}) {
        SCOPED_TRACE("start delay " + std::to_string(delay));
        const auto block = create(1);
        ASSERT_EQ(write(set_effect(block, 1, 100, 255, delay)), STATUS_SUCCESS);
        ASSERT_EQ(write(constant(block, 10000)), STATUS_SUCCESS);
        ASSERT_EQ(write(operation(block, 1, 1)), STATUS_SUCCESS);
        int steps = 0;
        std::vector<int> strong;
        while (effects::any_playing(slot.effects_engine) && steps < 100) {
            tick();
            ++steps;
            strong.push_back(motors().first);
        }
        EXPECT_EQ(steps, expected_steps);
        EXPECT_EQ(strong.back(), 0);
        if (delay > 0) {
            EXPECT_EQ(strong[0], 0) << "silent during the start delay";
            EXPECT_EQ(strong[3], 65535);
            // Index 13 comes after 3 delay ticks and the 10 ticks of the first run, so the second
            // run is already at full strength.
            EXPECT_EQ(strong[13], 65535) << "the loop restarts after the delay";
        }
        // Freeing the block lets the next case's create reuse number 1.
        ASSERT_EQ(write(Bytes{0x18, block}), STATUS_SUCCESS);
    }
    // Nothing plays: the timer stops itself.
    EXPECT_FALSE(rig.framework.calls(Kind::timer_stop).empty());
}

TEST_F(EffectsPad, RampPeriodicAndEnvelope) {
    const auto ramp = create(2);
    ASSERT_EQ(write(set_effect(ramp, 2, 100, 255, 0)), STATUS_SUCCESS);
    ASSERT_EQ(write(Bytes{0x16, ramp, 0x10, 0x27, 0x00, 0x00}), STATUS_SUCCESS);  // 10000 down to 0
    const auto wave = create(4);
    ASSERT_EQ(write(set_effect(wave, 4, 0, 255, 0)), STATUS_SUCCESS);
    ASSERT_EQ(write(Bytes{0x14, wave, 0x88, 0x13, 0, 0, 0, 0, 0, 0}), STATUS_SUCCESS);  // 5000
    // The wave rises from 0 over 40 ms.
    ASSERT_EQ(write(Bytes{0x12, wave, 0, 0, 0, 0, 40, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_EQ(write(operation(ramp, 1)), STATUS_SUCCESS);
    ASSERT_EQ(write(operation(wave, 1)), STATUS_SUCCESS);
    // The ramp's 10000 shows on the strong motor as 65535, while the wave starts at 0 under its
    // envelope on the weak one.
    EXPECT_EQ(motors(), std::pair(65535, 0));
    tick();
    EXPECT_EQ(motors(), std::pair(58981, 8191));  // ramp 9000; wave 0 + 5000 × 10 / 40 = 1250
    tick();
    tick();
    tick();
    EXPECT_EQ(motors(), std::pair(39321, 32767));  // ramp 6000; wave at its level
    // Start alone stops every other block.
    ASSERT_EQ(write(operation(wave, 2)), STATUS_SUCCESS);
    EXPECT_EQ(motors(), std::pair(0, 0)) << "the restarted wave rises again from 0";
    EXPECT_EQ(rig.framework.get_feature(vhf, 0x03, 3).bytes, (Bytes{0x03, 0x12, 5}));
}

TEST_F(EffectsPad, FadeLimitsTheEnd) {
    const auto block = create(1);
    ASSERT_EQ(write(set_effect(block, 1, 100, 255, 0)), STATUS_SUCCESS);
    ASSERT_EQ(write(constant(block, 10000)), STATUS_SUCCESS);
    // Bytes 8-9 of report 0x12 hold the fade time, as bytes 6-7 hold the rise time above.
    ASSERT_EQ(write(Bytes{0x12, block, 0, 0, 0, 0, 0, 0, 50, 0}), STATUS_SUCCESS);  // fade to 0 over the last 50 ms
    ASSERT_EQ(write(operation(block, 1)), STATUS_SUCCESS);
    std::vector<int> strong;
    for (int i = 0; i < 9; ++i) {
        tick();
        strong.push_back(motors().first);
    }
    // With duration 100, the fade begins at 50 ms: ticks 1-5 are full, then 40, 30, 20 and 10 ms
    // remain. That gives 8000 down to 2000 of 10000, which is 52428 down to 13107.
    EXPECT_EQ(strong, (std::vector<int>{65535, 65535, 65535, 65535, 65535, 52428, 39321, 26214, 13107}));
}

TEST_F(EffectsPad, BlockPoolAndFeatureReports) {
    EXPECT_EQ(rig.framework.get_feature(vhf, 0x1D, 5).bytes, (Bytes{0x1D, 0x00, 0x04, 0x10, 0x01}));
    EXPECT_EQ(rig.framework.get_feature(vhf, 0x03, 3).bytes, (Bytes{0x03, 0x12, 0}));
    EXPECT_EQ(rig.framework.get_feature(vhf, 0x03, 64).bytes, (Bytes{0x03, 0x12, 0})) << "the report's own length";
    // Byte 2 of the block-load report is its status: 1 here, 2 once the pool of 16 is full, and 3
    // for the refused type 13.
    EXPECT_EQ(block_load(), (Bytes{0x1C, 0, 1, 0x00, 0x04}));
    for (int n = 1; n <= 16; ++n) ASSERT_EQ(create(1), n);
    EXPECT_EQ(block_load(), (Bytes{0x1C, 16, 1, 0, 0}));
    EXPECT_EQ(rig.framework.set_feature(vhf, 0x1B, Bytes{0x1B, 1, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(block_load(), (Bytes{0x1C, 16, 2, 0, 0})) << "a seventeenth block does not fit";
    ASSERT_EQ(write(Bytes{0x18, 5}), STATUS_SUCCESS);
    EXPECT_EQ(rig.framework.set_feature(vhf, 0x1B, Bytes{0x1B, 13, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(block_load(), (Bytes{0x1C, 16, 3, 0x40, 0})) << "type 13 is an error";
    ASSERT_EQ(create(3), 5) << "the first free block is reused";

    struct Case {
        const char* what;
        std::uint8_t id;
        std::uint32_t length;
        NtStatus status;
    };
    for (const Case& c : {Case{"short block load", 0x1C, 4, STATUS_INVALID_DEVICE_REQUEST},
                          Case{"unknown feature", 0x1E, 8, STATUS_INVALID_DEVICE_REQUEST}}) {
        EXPECT_EQ(rig.framework.get_feature(vhf, c.id, c.length).status, c.status) << c.what;
    }
    // A block request needs four bytes; 0x1C can only be read, so writing it is refused as a
    // request rather than as a parameter.
    EXPECT_EQ(rig.framework.set_feature(vhf, 0x1B, Bytes{0x1B, 1, 0}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rig.framework.set_feature(vhf, 0x1C, Bytes{0x1C, 1, 0, 0}).status, STATUS_INVALID_DEVICE_REQUEST);

    // Reset frees every block.
    ASSERT_EQ(write(Bytes{0x19, 4}), STATUS_SUCCESS);
    EXPECT_EQ(block_load(), (Bytes{0x1C, 0, 1, 0x00, 0x04}));
}

TEST_F(EffectsPad, RefusedOutputReports) {
    const auto block = create(1);
    struct Case {
        const char* what;
        std::uint8_t id;
        Bytes report;
        NtStatus status;
    };
    // Each case is refused for its ID, its first byte, its length, a block outside 1-16 or an
    // unallocated block, an operation or a control value. The accepted condition report starts
    // nothing, so no timer starts.
    const Case cases[] = {
        {"unknown report", 0x1F, {0x1F, block}, STATUS_INVALID_DEVICE_REQUEST},
        {"report 2", 0x02, {0x02, block}, STATUS_INVALID_DEVICE_REQUEST},
        {"short set effect", 0x11, Bytes(15, 0x11), STATUS_INVALID_PARAMETER},
        {"first byte not the ID", 0x15, {0x14, block, 0, 0}, STATUS_INVALID_PARAMETER},
        {"block 0", 0x15, {0x15, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {"block 17", 0x15, {0x15, 17, 0, 0}, STATUS_INVALID_PARAMETER},
        {"free block", 0x17, {0x17, 2, 1, 0}, STATUS_INVALID_PARAMETER},
        {"unknown operation", 0x17, {0x17, block, 4, 0}, STATUS_INVALID_PARAMETER},
        {"unknown device control", 0x19, {0x19, 7}, STATUS_INVALID_PARAMETER},
        {"condition on an allocated block", 0x13, Bytes{0x13, block, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.framework.write_report(vhf, c.id, c.report).status, c.status) << c.what;
    }
    EXPECT_TRUE(rig.framework.calls(Kind::timer_start).empty());

    // Nothing reaches a pad that is going away.
    slot.state = SlotState::deleting;
    EXPECT_EQ(write(operation(block, 1)), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.framework.get_feature(vhf, 0x1D, 5).status, STATUS_DEVICE_NOT_READY);
}

// The block never gets a set_effect, so it keeps playing, and only the device's stopping flag
// makes the step stop the timer.
TEST_F(EffectsPad, TimerStopsWhenTheDeviceStops) {
    const auto block = create(1);
    ASSERT_EQ(write(constant(block, 100)), STATUS_SUCCESS);
    ASSERT_EQ(write(operation(block, 1)), STATUS_SUCCESS);
    tick();
    EXPECT_TRUE(rig.framework.calls(Kind::timer_stop).empty()) << "an endless effect keeps the timer";
    rig.device.stopping = 1;
    tick();
    EXPECT_EQ(rig.framework.calls(Kind::timer_stop).size(), 1u);
    EXPECT_EQ(rig.framework.calls(Kind::timer_stop).front().value, 0u) << "the timer's own step cannot wait for itself";
}

}  // namespace
