// The device interface's I/O controls against the driver: every code, the checks every
// input record goes through, and what each request answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "driver/tests/support/device_rig.hpp"

namespace {

using namespace ombrafell_driver;
using namespace driver_test;
using Kind = framework::RecordingFramework::CallKind;

constexpr std::uint32_t query_code = protocol::IOCTL_PAD_QUERY;
constexpr std::uint32_t create_code = protocol::IOCTL_PAD_CREATE;
constexpr std::uint32_t destroy_code = protocol::IOCTL_PAD_DESTROY;
constexpr std::uint32_t submit_code = protocol::IOCTL_PAD_SUBMIT;
constexpr std::uint32_t poll_code = protocol::IOCTL_PAD_POLL_OUTPUT;
constexpr std::uint32_t touch_code = protocol::IOCTL_PAD_SET_TOUCH;
constexpr std::uint32_t motion_code = protocol::IOCTL_PAD_SET_MOTION;
constexpr std::uint32_t battery_code = protocol::IOCTL_PAD_SET_BATTERY;

std::string hex(NtStatus s) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
    return text;
}

// Every code with an input record refuses a buffer that is not exactly its record: shorter
// than a header (the framework's refusal), a byte short or long, a header that names another
// size, another protocol version or a non-zero reserved field.
TEST(DriverIoControl, EveryInputRecordIsCheckedBeforeItIsRead) {
    struct Code {
        std::uint32_t code;
        std::uint32_t size;
    };
    const Code codes[] = {{query_code, 8},  {create_code, 16}, {destroy_code, 12}, {submit_code, 28},
                          {poll_code, 12},  {touch_code, 22},  {motion_code, 28},  {battery_code, 16}};
    for (const auto& c : codes) {
        SCOPED_TRACE(hex(static_cast<NtStatus>(c.code)));
        DeviceRig rig;
        auto padded = [&](Bytes header, std::size_t length) {
            header.resize(length, 0);
            return header;
        };
        struct Case {
            const char* what;
            Bytes input;
            NtStatus status;
        };
        const Case cases[] = {
            {"none", {}, STATUS_BUFFER_TOO_SMALL},
            {"7 bytes", Bytes(7, 0), STATUS_BUFFER_TOO_SMALL},
            {"a byte short", padded(Record(c.size - 1), c.size - 1),
             c.size - 1 < 8 ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_BUFFER_SIZE},
            {"a byte long", padded(Record(c.size + 1), c.size + 1), STATUS_INVALID_BUFFER_SIZE},
            {"oversized, header says the record's size", padded(Record(c.size), c.size + 4), STATUS_INVALID_BUFFER_SIZE},
            {"header names another size", padded(Record(c.size + 4), c.size), STATUS_INVALID_BUFFER_SIZE},
            {"version 1", padded(Record(c.size, 1), c.size), STATUS_INVALID_BUFFER_SIZE},
            {"version 3", padded(Record(c.size, 3), c.size), STATUS_INVALID_BUFFER_SIZE},
            {"reserved header field", padded(Record(c.size, 2, 1), c.size), STATUS_INVALID_BUFFER_SIZE},
        };
        for (const auto& k : cases) {
            EXPECT_EQ(hex(rig.request(c.code, k.input, 64).status), hex(k.status)) << k.what;
        }
        EXPECT_TRUE(rig.framework.calls(Kind::create).empty());
    }
}

TEST(DriverIoControl, QueryNeedsRoomForTheWholeReply) {
    DeviceRig rig;
    auto small = rig.request(query_code, query_request(), 27);
    EXPECT_EQ(hex(small.status), hex(STATUS_BUFFER_TOO_SMALL));
    EXPECT_EQ(small.information, 0u);

    auto reply = rig.request(query_code, query_request(), 32);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 28u);
    const Bytes expected{28, 0, 0, 0, 2, 0, 0, 0, 2, 0, 2, 0, 0x7C, 0, 0, 0, 63, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,
                         0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(reply.output, expected);
}

TEST(DriverIoControl, UnknownCodesAndRequestsWithoutAFileObjectAreRefused) {
    DeviceRig rig;
    EXPECT_EQ(hex(rig.request(0x22E020, query_request(), 28).status), hex(STATUS_INVALID_DEVICE_REQUEST));
    EXPECT_EQ(hex(rig.request(0x22E001, query_request(), 28).status), hex(STATUS_INVALID_DEVICE_REQUEST));
    EXPECT_EQ(hex(rig.request(query_code, query_request(), 28, 0).status), hex(STATUS_INVALID_HANDLE));
}

// Sixteen pads fill the device; a seventeenth slot does not exist and a taken one is busy.
TEST(DriverIoControl, SixteenPadsAndNoMore) {
    DeviceRig rig;
    for (std::uint32_t slot = 0; slot < 16; ++slot) {
        const std::uint16_t model = static_cast<std::uint16_t>(3 + slot % 5);
        EXPECT_EQ(hex(rig.create(slot, model, slot % 2 ? handle_a : handle_b)), hex(STATUS_SUCCESS)) << slot;
    }
    EXPECT_EQ(rig.live_devices().size(), 16u);
    EXPECT_EQ(hex(rig.create(16, 4)), hex(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(hex(rig.create(0xFFFFFFFF, 4)), hex(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(hex(rig.create(0, 4)), hex(STATUS_DEVICE_BUSY));
    EXPECT_EQ(rig.live_devices().size(), 16u);
    EXPECT_EQ(rig.framework.calls(Kind::create).size(), 16u);
}

TEST(DriverIoControl, CreateRefusesUnknownModelsAndReservedFieldsBeforeTakingALock) {
    DeviceRig rig;
    std::unique_lock held(rig.device->control_lock);
    for (auto [model, reserved, status] : {std::tuple{std::uint16_t{8}, std::uint16_t{0}, STATUS_NOT_SUPPORTED},
                                           std::tuple{std::uint16_t{2}, std::uint16_t{0}, STATUS_NOT_SUPPORTED},
                                           std::tuple{std::uint16_t{4}, std::uint16_t{1}, STATUS_INVALID_PARAMETER}}) {
        auto answer = std::async(std::launch::async, [&, model = model, reserved = reserved] {
            return rig.request(create_code, create_request(1, model, reserved)).status;
        });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << model;
        EXPECT_EQ(hex(answer.get()), hex(status)) << model;
    }
    held.unlock();
    EXPECT_EQ(rig.state(1), SlotState::free);
}

TEST(DriverIoControl, DestroyOnlyUnplugsTheCallersOwnPad) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(2, 4, handle_a), STATUS_SUCCESS);
    EXPECT_EQ(hex(rig.request(destroy_code, slot_request(2), 0, handle_b).status), hex(STATUS_ACCESS_DENIED));
    EXPECT_EQ(rig.state(2), SlotState::running);
    EXPECT_EQ(rig.live_devices().size(), 1u);
    EXPECT_EQ(hex(rig.request(destroy_code, slot_request(3)).status), hex(STATUS_NOT_FOUND));
    EXPECT_EQ(hex(rig.request(destroy_code, slot_request(16)).status), hex(STATUS_INVALID_PARAMETER));

    EXPECT_EQ(rig.request(destroy_code, slot_request(2)).status, STATUS_SUCCESS);
    EXPECT_EQ(rig.state(2), SlotState::free);
    EXPECT_TRUE(rig.live_devices().empty());
    EXPECT_EQ(hex(rig.request(destroy_code, slot_request(2)).status), hex(STATUS_NOT_FOUND));
}

TEST(DriverIoControl, SubmitFeedsOnlyTheCallersRunningPad) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(1, 4), STATUS_SUCCESS);
    const auto vhf = rig.live_devices().at(0);
    rig.framework.ready(vhf);
    EXPECT_EQ(hex(rig.request(submit_code, state_request(1, 0x1000, 0, 0, 0, 1)).status), hex(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(hex(rig.request(submit_code, state_request(16, 0x1000)).status), hex(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(hex(rig.request(submit_code, state_request(2, 0x1000)).status), hex(STATUS_DEVICE_NOT_READY));
    EXPECT_EQ(hex(rig.request(submit_code, state_request(1, 0x1000), 0, handle_b).status), hex(STATUS_DEVICE_NOT_READY));
    EXPECT_TRUE(rig.framework.calls(Kind::submit).empty());

    EXPECT_EQ(rig.request(submit_code, state_request(1, 0x1000, -32768, 32767, 255)).status, STATUS_SUCCESS);
    const auto submits = rig.framework.calls(Kind::submit);
    ASSERT_EQ(submits.size(), 1u);
    // The Series report: sticks 0 and 0xFFFF... as the report builder writes them, A pressed.
    EXPECT_EQ(submits[0].report_id, 1);
    EXPECT_EQ(submits[0].bytes.size(), 17u);
}

TEST(DriverIoControl, PollReturnsOnlyTheLatestUnreadOutput) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(0, 4), STATUS_SUCCESS);
    const auto vhf = rig.live_devices().at(0);
    EXPECT_EQ(hex(rig.request(poll_code, slot_request(0), 47).status), hex(STATUS_BUFFER_TOO_SMALL));
    EXPECT_EQ(hex(rig.request(poll_code, slot_request(16), 48).status), hex(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(hex(rig.request(poll_code, slot_request(0), 48).status), hex(STATUS_NO_MORE_ENTRIES));
    EXPECT_EQ(hex(rig.request(poll_code, slot_request(0), 48, handle_b).status), hex(STATUS_ACCESS_DENIED));
    EXPECT_EQ(hex(rig.request(poll_code, slot_request(5), 48).status), hex(STATUS_ACCESS_DENIED));

    // Two rumble reports from the game, then one poll.
    Bytes first{0x03, 0x0F, 0, 0, 10, 20, 0, 0, 0};
    Bytes second{0x03, 0x0F, 0, 0, 100, 50, 0, 0, 0};
    EXPECT_EQ(rig.framework.write_report(vhf, 0x03, first).status, STATUS_SUCCESS);
    EXPECT_EQ(rig.framework.write_report(vhf, 0x03, second).status, STATUS_SUCCESS);
    auto polled = rig.request(poll_code, slot_request(0), 50);
    EXPECT_EQ(polled.status, STATUS_SUCCESS);
    EXPECT_EQ(polled.information, 48u);
    Bytes expected{48, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 8, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    expected.resize(48, 0);
    expected.resize(50, 0xEE);
    EXPECT_EQ(polled.output, expected);
    EXPECT_EQ(hex(rig.request(poll_code, slot_request(0), 48).status), hex(STATUS_NO_MORE_ENTRIES));
}

TEST(DriverIoControl, TouchMotionAndBatteryReachOnlyTheModelsThatTakeThem) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(0, 4), STATUS_SUCCESS);  // Xbox Series
    ASSERT_EQ(rig.create(1, 5), STATUS_SUCCESS);  // DualShock 4
    ASSERT_EQ(rig.create(2, 7), STATUS_SUCCESS);  // Switch Pro
    auto touch = [](std::uint32_t slot, std::uint16_t reserved = 0) {
        return Record(22).u32(slot).u8(0).u8(1).u16(100).u16(200).u16(0).u16(reserved).bytes;
    };
    auto motion = [](std::uint32_t slot, std::uint8_t reserved = 0) {
        return Record(28).u32(slot).u8(1).u8(0).u8(reserved).u8(0).u32(0).u32(9807).u32(0).bytes;
    };
    auto battery = [](std::uint32_t slot, std::uint16_t reserved = 0) {
        return Record(16).u32(slot).u8(50).u8(0).u16(reserved).bytes;
    };
    struct Case {
        const char* what;
        std::uint32_t code;
        Bytes input;
        framework::FileObject file;
        NtStatus status;
    };
    const Case cases[] = {
        {"touch, DualShock 4", touch_code, touch(1), handle_a, STATUS_SUCCESS},
        {"touch, reserved", touch_code, touch(1, 1), handle_a, STATUS_INVALID_PARAMETER},
        {"touch, Xbox", touch_code, touch(0), handle_a, STATUS_NOT_SUPPORTED},
        {"touch, Switch Pro has no touchpad", touch_code, touch(2), handle_a, STATUS_INVALID_PARAMETER},
        {"touch, slot 16", touch_code, touch(16), handle_a, STATUS_INVALID_PARAMETER},
        {"touch, free slot", touch_code, touch(3), handle_a, STATUS_DEVICE_NOT_READY},
        {"touch, another handle's pad", touch_code, touch(1), handle_b, STATUS_DEVICE_NOT_READY},
        {"motion, Switch Pro", motion_code, motion(2), handle_a, STATUS_SUCCESS},
        {"motion, reserved", motion_code, motion(2, 1), handle_a, STATUS_INVALID_PARAMETER},
        {"motion, Xbox", motion_code, motion(0), handle_a, STATUS_NOT_SUPPORTED},
        {"battery, DualShock 4", battery_code, battery(1), handle_a, STATUS_SUCCESS},
        {"battery, reserved", battery_code, battery(1, 0x100), handle_a, STATUS_INVALID_PARAMETER},
        {"battery, Xbox", battery_code, battery(0), handle_a, STATUS_NOT_SUPPORTED},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(rig.request(c.code, c.input, 0, c.file).status), hex(c.status)) << c.what;
}

}  // namespace
