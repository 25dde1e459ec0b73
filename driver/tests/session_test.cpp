/*
 * Plays one scripted pad session for each of models 5, 6 and 7 through Session::run, then compares
 * the framework's complete call list with an exact expected list. The list covers creation, start,
 * each submitted input report with its bytes and ID, each completed request, and removal. The
 * report and Call helpers keep those lists short. On a mismatch, describe prints the calls that
 * were actually made.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "driver/tests/support/rig.hpp"

namespace {

using namespace ombrafell_driver;
using namespace driver_test;
using Kind = RecordingFramework::CallKind;
using Call = RecordingFramework::Call;

// A 64-byte report: zeros but for the given bytes.
Bytes report(std::initializer_list<std::pair<int, int>> bytes) {
    // Bytes not named stay zero. Each value is cast to 8 bits, so 16-bit numbers are written as
    // two entries, low byte first.
    Bytes r(64, 0);
    for (auto [at, v] : bytes) r[at] = static_cast<std::uint8_t>(v);
    return r;
}

// The submitted report's bytes and its report ID.
Call submit(framework::VhfHandle vhf, Bytes bytes, std::uint8_t id) { return Call{Kind::submit, vhf, std::move(bytes), id}; }
// A completion carries no device handle and no bytes, only its status.
Call completed(NtStatus status) { return Call{Kind::complete, 0, {}, 0, status}; }

// A pad's short life with a game: plugged in, asked for reports, two states (a press, then
// a stick move while the first report is in flight), a rumble from the game and a feature
// read, unplugged.
struct Session {
    Rig rig;
    // Zero until run plugs in a pad.
    framework::VhfHandle vhf = 0;

    void run(std::uint32_t slot, std::uint16_t model, const Bytes& rumble_report, std::uint8_t rumble_id,
             std::uint8_t feature_id, std::uint32_t feature_length) {
        vhf = rig.plug(slot, model);
        // Asking before any state is sent lets the first state's report go out at once.
        rig.framework.ready(vhf);
        EXPECT_EQ(rig.submit(PadStateRecord{.slot = slot, .buttons = button::a}), STATUS_SUCCESS);
        // The first report is still in flight, so this one waits for the ask at 523.
        EXPECT_EQ(rig.submit(PadStateRecord{.slot = slot, .buttons = button::a, .ly = 32767}), STATUS_SUCCESS);
        rig.framework.ready(vhf);
        // The game's output report. Each test passes its own ID and bytes, and the write must
        // complete with success.
        EXPECT_EQ(rig.framework.write_report(vhf, rumble_id, rumble_report).status, STATUS_SUCCESS);
        // A further ask, so that anything queued in answer to the output report can go out before
        // removal.
        rig.framework.ready(vhf);
        // An ID of 0 skips the feature read; then only the write is completed.
        if (feature_id != 0) {
            auto answer = rig.framework.get_feature(vhf, feature_id, feature_length);
            EXPECT_TRUE(answer.completed);
        }
        rig.unplug(slot);
        // An ask after unplugging must produce no call, since the expected lists end at the
        // removal.
        rig.framework.ready(vhf);
    }
};

TEST(ScriptedSession, DualShock4) {
    Session s;
    Bytes rumble(32, 0);
    rumble[0] = 0x05;
    rumble[1] = 0x03;
    rumble[4] = 0x10;
    rumble[5] = 0x20;
    rumble[6] = 0xFF;
    // Slot 2, model 5, feature 0x12 read with a 16-byte buffer, the size the profile table gives
    // that feature. Between the two reports, byte 2 goes from 0x80 to 0x00 for ly 32767. Byte 7
    // goes from 1<<2 to 2<<2, and bytes 10 and 11 go from 188 to 376.
    s.run(2, 5, rumble, 0x05, 0x12, 16);
    const auto vhf = s.vhf;
    const Calls expected{
        Call{Kind::create, vhf},
        Call{Kind::start, vhf},
        submit(vhf, report({{0, 1}, {1, 0x80}, {2, 0x80}, {3, 0x80}, {4, 0x80}, {5, 0x28}, {7, 1 << 2}, {10, 188},
                            {12, 8}, {22, 0x20}, {30, 8}, {33, 1}, {34, 1}, {35, 0x80}, {39, 0x80}}),
               1),
        submit(vhf, report({{0, 1}, {1, 0x80}, {2, 0x00}, {3, 0x80}, {4, 0x80}, {5, 0x28}, {7, 2 << 2}, {10, 376 & 0xFF},
                            {11, 376 >> 8}, {12, 8}, {22, 0x20}, {30, 8}, {33, 1}, {34, 2}, {35, 0x80}, {39, 0x80}}),
               1),
        completed(STATUS_SUCCESS),
        completed(STATUS_SUCCESS),
        Call{Kind::remove, vhf, {}, 0, STATUS_SUCCESS, 1},
    };
    const auto calls = s.rig.framework.calls();
    EXPECT_EQ(calls, expected) << describe(calls);
}

TEST(ScriptedSession, DualSense) {
    Session s;
    Bytes rumble(48, 0);
    rumble[0] = 0x02;
    rumble[1] = 0x01;
    rumble[3] = 0x40;
    rumble[4] = 0x80;
    // Slot 3, model 6, feature 0x09 read with 20 bytes, as in the profile table. Between the
    // reports, byte 7 goes from 1 to 2 and bytes 28 and 29 from 1333 to 2666.
    s.run(3, 6, rumble, 0x02, 0x09, 20);
    const auto vhf = s.vhf;
    const Calls expected{
        Call{Kind::create, vhf},
        Call{Kind::start, vhf},
        submit(vhf, report({{0, 1}, {1, 0x80}, {2, 0x80}, {3, 0x80}, {4, 0x80}, {7, 1}, {8, 0x28}, {25, 0x20},
                            {28, 1333 & 0xFF}, {29, 1333 >> 8}, {33, 0x80}, {37, 0x80}, {53, 5}}),
               1),
        submit(vhf, report({{0, 1}, {1, 0x80}, {2, 0x00}, {3, 0x80}, {4, 0x80}, {7, 2}, {8, 0x28}, {25, 0x20},
                            {28, 2666 & 0xFF}, {29, 2666 >> 8}, {33, 0x80}, {37, 0x80}, {53, 5}}),
               1),
        completed(STATUS_SUCCESS),
        completed(STATUS_SUCCESS),
        Call{Kind::remove, vhf, {}, 0, STATUS_SUCCESS, 1},
    };
    const auto calls = s.rig.framework.calls();
    EXPECT_EQ(calls, expected) << describe(calls);
}

TEST(ScriptedSession, SwitchPro) {
    Session s;
    // HD rumble on both motors (a = 50 each), then a device-info subcommand in the same report.
    Bytes rumble(64, 0);
    rumble[0] = 0x01;
    rumble[3] = 0x64;
    rumble[7] = 0x64;
    rumble[10] = 0x02;
    // No feature read, so only one completion appears. Byte 1 counts the reports 1, 2 and 3, and
    // the 0x21 reply is sent at the ask after the write.
    s.run(4, 7, rumble, 0x01, 0, 0);
    const auto vhf = s.vhf;
    const Calls expected{
        Call{Kind::create, vhf},
        Call{Kind::start, vhf},
        submit(vhf, report({{0, 0x30}, {1, 1}, {2, 0x81}, {3, 0x04}, {7, 0x08}, {8, 0x80}, {10, 0x08}, {11, 0x80}, {12, 0x0C}}),
               0x30),
        submit(vhf, report({{0, 0x30}, {1, 2}, {2, 0x81}, {3, 0x04}, {7, 0x88}, {8, 0xD7}, {10, 0x08}, {11, 0x80}, {12, 0x0C}}),
               0x30),
        completed(STATUS_SUCCESS),
        // The reply waits for the framework's next ask.
        submit(vhf, report({{0, 0x21}, {1, 3}, {2, 0x81}, {3, 0x04}, {7, 0x88}, {8, 0xD7}, {10, 0x08}, {11, 0x80},
                            {12, 0x0C}, {13, 0x82}, {14, 0x02}, {15, 0x04}, {16, 0x21}, {17, 0x03}, {18, 0x02},
                            {19, 0x02}, {20, 0x6B}, {21, 0x1E}, {22, 0x53}, {23, 0x57}, {24, 0x33}, {25, 1}, {26, 1}}),
               0x21),
        Call{Kind::remove, vhf, {}, 0, STATUS_SUCCESS, 1},
    };
    const auto calls = s.rig.framework.calls();
    EXPECT_EQ(calls, expected) << describe(calls);
}

}  // namespace
