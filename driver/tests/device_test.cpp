// The driver's device and pad slots on the recording framework: how the device is made,
// powered down and up, how handles' pads come and go, what each virtual HID device is made
// of, and how a failing framework call leaves the slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "driver/reports.hpp"
#include "driver/slots.hpp"
#include "driver/tests/support/device_rig.hpp"

namespace {

using namespace ombrafell_driver;
using namespace driver_test;
using framework::RecordingFramework;
using Kind = RecordingFramework::CallKind;

std::vector<Kind> kinds(const std::vector<RecordingFramework::Call>& calls) {
    std::vector<Kind> out;
    for (const auto& call : calls) out.push_back(call.kind);
    return out;
}

TEST(DriverDevice, DeviceAddMakesEveryObjectInOrder) {
    DeviceRig rig;
    const auto calls = rig.framework.calls();
    const std::vector<Kind> expected{Kind::driver_create, Kind::device_create,    Kind::timer_create,
                                     Kind::lock_create,   Kind::lock_create,      Kind::target_create,
                                     Kind::interface_create, Kind::queue_create,  Kind::target_open};
    ASSERT_EQ(kinds(calls), expected);
    EXPECT_EQ(calls[0].value, pool_tag);
    EXPECT_EQ(calls[1].value, 1u);  // a filter
    EXPECT_EQ(calls[2].value, 10u);
    EXPECT_EQ(calls[6].value, 0x27DEBBF5u);
    EXPECT_EQ(rig.device->timer, 1);
    EXPECT_NE(rig.device->file_handle, 0u);
    EXPECT_EQ(rig.device->target_open, 1);
}

// A failing step fails the add with its status, except the timer's: the device works without.
TEST(DriverDevice, AFailingStepFailsTheAddButTheTimerIsOptional) {
    const NtStatus failure = status(0xC000009A);
    for (Kind step : {Kind::device_create, Kind::lock_create, Kind::target_create, Kind::interface_create,
                      Kind::queue_create}) {
        RecordingFramework framework;
        ASSERT_EQ(driver_entry(framework), STATUS_SUCCESS);
        framework.fail(step, failure);
        EXPECT_EQ(framework.add_device(), failure) << static_cast<int>(step);
        EXPECT_EQ(framework.device_context(), nullptr);
        EXPECT_EQ(framework.calls().back().kind, step);
    }
    RecordingFramework framework;
    ASSERT_EQ(driver_entry(framework), STATUS_SUCCESS);
    framework.fail(Kind::timer_create, failure);
    ASSERT_EQ(framework.add_device(), STATUS_SUCCESS);
    auto* device = static_cast<DeviceContext*>(framework.device_context());
    EXPECT_EQ(device->timer, 0);
    EXPECT_EQ(framework.calls(Kind::queue_create).size(), 1u);
}

// Power-down unplugs every pad and closes the target; no pad can be made until power-up,
// which opens the target again.
TEST(DriverDevice, ReleaseHardwareUnplugsEverythingUntilThePrepare) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(0, 4, handle_a), STATUS_SUCCESS);
    ASSERT_EQ(rig.create(9, 6, handle_b), STATUS_SUCCESS);
    rig.framework.clear_calls();
    EXPECT_EQ(rig.framework.release_hardware(), STATUS_SUCCESS);
    const auto removes = rig.framework.calls(Kind::remove);
    ASSERT_EQ(removes.size(), 2u);
    EXPECT_EQ(removes[0].value, 1u);  // waited for
    EXPECT_TRUE(rig.live_devices().empty());
    EXPECT_EQ(rig.framework.calls(Kind::target_close).size(), 1u);
    EXPECT_EQ(rig.framework.calls(Kind::timer_stop).size(), 1u);
    EXPECT_EQ(rig.state(0), SlotState::free);
    EXPECT_EQ(rig.state(9), SlotState::free);

    EXPECT_EQ(rig.create(0, 4), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.state(0), SlotState::free);
    EXPECT_EQ(rig.framework.prepare_hardware(), STATUS_SUCCESS);
    EXPECT_EQ(rig.framework.calls(Kind::target_open).size(), 1u);
    EXPECT_EQ(rig.create(0, 4), STATUS_SUCCESS);
}

// The target's cleanup removes every pad and forgets the target: pads cannot be made again.
TEST(DriverDevice, TargetCleanupForgetsTheTarget) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(3, 5), STATUS_SUCCESS);
    rig.framework.target_cleanup();
    EXPECT_TRUE(rig.live_devices().empty());
    EXPECT_EQ(rig.device->target, 0u);
    EXPECT_EQ(rig.framework.prepare_hardware(), STATUS_SUCCESS);
    EXPECT_EQ(rig.create(3, 5), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.state(3), SlotState::free);
}

TEST(DriverDevice, ClosingAHandleUnplugsItsPadsOnly) {
    DeviceRig rig;
    constexpr framework::FileObject third = 0xC0;
    ASSERT_EQ(rig.framework.file_create(handle_a), STATUS_SUCCESS);
    ASSERT_EQ(rig.create(0, 4, handle_a), STATUS_SUCCESS);
    ASSERT_EQ(rig.create(5, 5, handle_a), STATUS_SUCCESS);
    ASSERT_EQ(rig.create(3, 6, third), STATUS_SUCCESS);
    rig.framework.file_close(handle_b);
    EXPECT_EQ(rig.live_devices().size(), 3u);
    rig.framework.file_close(handle_a);
    EXPECT_EQ(rig.state(0), SlotState::free);
    EXPECT_EQ(rig.state(5), SlotState::free);
    EXPECT_EQ(rig.state(3), SlotState::running);
    ASSERT_EQ(rig.live_devices().size(), 1u);
    EXPECT_EQ(rig.slot(3).owner, third);
}

std::u16string text(std::u16string_view view) { return std::u16string(view); }

// Each slot's device has the model's identity, the slot's own container and instance ID, and
// the feature callbacks only where the model answers features.
TEST(DriverSlots, AVirtualDeviceCarriesTheModelAndTheSlotsIdentity) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(2, 6), STATUS_SUCCESS);
    ASSERT_EQ(rig.create(15, 4), STATUS_SUCCESS);
    auto first = rig.framework.device(rig.live_devices().at(0));
    auto last = rig.framework.device(rig.live_devices().at(1));
    ASSERT_TRUE(first && last);
    const ModelProfile& dualsense = *profile(6);
    EXPECT_EQ(first->config.vendor_id, dualsense.vendor_id);
    EXPECT_EQ(first->config.product_id, dualsense.product_id);
    EXPECT_EQ(first->config.version, dualsense.version);
    EXPECT_EQ(first->descriptor, Bytes(dualsense.descriptor.begin(), dualsense.descriptor.end()));
    EXPECT_EQ(first->hardware_ids, text(dualsense.hardware_ids));
    EXPECT_EQ(first->config.file_handle, rig.device->file_handle);
    EXPECT_EQ(first->config.client_context, &rig.slot(2));
    EXPECT_EQ(first->instance_id, text(std::u16string_view(u"BrellmoorGamepad2", 18)));
    EXPECT_EQ(last->instance_id, text(std::u16string_view(u"BrellmoorGamepad15", 19)));
    const framework::Guid container{0x9A2F1C74, 0x6B83, 0x4D51, {0xA7, 0x0E, 0x35, 0x1D, 0xC6, 0x84, 0x00, 0x02}};
    EXPECT_EQ(first->config.container_id, container);
    auto container15 = container;
    container15.data4[7] = 15;
    EXPECT_EQ(last->config.container_id, container15);
    EXPECT_NE(first->config.callbacks.get_feature, nullptr);
    EXPECT_EQ(last->config.callbacks.get_feature, nullptr);
    EXPECT_EQ(last->config.callbacks.set_feature, nullptr);
    EXPECT_NE(last->config.callbacks.ready_for_next_read_report, nullptr);

    // Plugged in again, slot 2 is the same device to the system.
    ASSERT_EQ(rig.request(protocol::IOCTL_PAD_DESTROY, slot_request(2)).status, STATUS_SUCCESS);
    ASSERT_EQ(rig.create(2, 6), STATUS_SUCCESS);
    auto again = rig.framework.device(rig.live_devices().back());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->config.container_id, first->config.container_id);
    EXPECT_EQ(again->instance_id, first->instance_id);
}

TEST(DriverSlots, CreatingInARunningSlotLeavesThatPadAlone) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(4, 4, handle_a), STATUS_SUCCESS);
    ASSERT_EQ(rig.request(protocol::IOCTL_PAD_SUBMIT, state_request(4, 0x1000)).status, STATUS_SUCCESS);
    EXPECT_EQ(rig.create(4, 5, handle_b), STATUS_DEVICE_BUSY);
    EXPECT_EQ(rig.slot(4).owner, handle_a);
    EXPECT_EQ(rig.slot(4).model, 4);
    EXPECT_EQ(rig.slot(4).has_state, 1);
    EXPECT_EQ(rig.framework.calls(Kind::create).size(), 1u);
}

// Every failing step of a create returns its status and leaves the slot free for the next.
TEST(DriverSlots, AFailedCreateLeavesTheSlotFree) {
    const NtStatus failure = status(0xC0000001);
    struct Case {
        const char* what;
        void (*arrange)(RecordingFramework&, NtStatus);
        NtStatus expected;  // 0: the failure itself
        std::size_t deletes;
    };
    const Case cases[] = {
        {"VhfCreate", [](RecordingFramework& f, NtStatus s) { f.set_create_status(s); }, 0, 0},
        {"VhfStart", [](RecordingFramework& f, NtStatus s) { f.set_start_status(s); }, 0, 1},
        {"target open", [](RecordingFramework& f, NtStatus s) { f.fail(Kind::target_open, s); }, 0, 0},
        {"no file handle", [](RecordingFramework& f, NtStatus) { f.set_target_file_handle(0); }, STATUS_DEVICE_NOT_READY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRig rig;
        // The target is not open yet, so the create opens it.
        ASSERT_EQ(rig.framework.release_hardware(), STATUS_SUCCESS);
        {
            std::lock_guard lock(rig.device->state_lock);
            rig.device->stopping = 0;
        }
        c.arrange(rig.framework, failure);
        EXPECT_EQ(rig.create(7, 5), c.expected != 0 ? c.expected : failure);
        EXPECT_EQ(rig.state(7), SlotState::free);
        EXPECT_EQ(rig.slot(7).owner, 0u);
        EXPECT_EQ(rig.framework.calls(Kind::remove).size(), c.deletes);
        EXPECT_TRUE(rig.live_devices().empty());
    }
}

// The offset of the slot's first byte that is not 0, its back reference and index aside;
// -1 when there is none.
long first_set_byte(const PadSlot& slot) {
    std::array<unsigned char, sizeof(PadSlot)> image{};
    std::memcpy(image.data(), static_cast<const void*>(&slot), sizeof slot);
    const auto* base = reinterpret_cast<const unsigned char*>(&slot);
    auto skip = [&](const void* field, std::size_t size) {
        std::fill_n(image.begin() + (static_cast<const unsigned char*>(field) - base), size, 0);
    };
    skip(&slot.device, sizeof slot.device);
    skip(&slot.index, sizeof slot.index);
    const auto set = std::find_if(image.begin(), image.end(), [](unsigned char b) { return b != 0; });
    return set == image.end() ? -1 : static_cast<long>(set - image.begin());
}

// However a pad ends, its slot is left zeroed but for its back reference and index: no
// model's emulation state, output or queued report outlives it.
TEST(DriverSlots, AnEndedPadLeavesItsSlotZeroed) {
    struct Case {
        const char* what;
        void (*end)(DeviceRig& rig);
    };
    const Case cases[] = {
        {"destroy", [](DeviceRig& rig) { rig.request(protocol::IOCTL_PAD_DESTROY, slot_request(6)); }},
        {"handle closed", [](DeviceRig& rig) { rig.framework.file_close(handle_a); }},
        {"hardware released", [](DeviceRig& rig) { rig.framework.release_hardware(); }},
        {"target cleaned up", [](DeviceRig& rig) { rig.framework.target_cleanup(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRig rig;
        ASSERT_EQ(rig.create(6, 7), STATUS_SUCCESS);  // a Switch Pro pad
        const auto vhf = rig.live_devices().at(0);
        ASSERT_EQ(rig.request(protocol::IOCTL_PAD_SUBMIT, state_request(6, 0x1000, 100, -100, 255)).status,
                  STATUS_SUCCESS);
        Bytes rumble(64, 0);
        rumble[0] = 0x10;
        rumble[5] = 0xFF;
        ASSERT_EQ(rig.framework.write_report(vhf, 0x10, rumble).status, STATUS_SUCCESS);
        c.end(rig);
        ASSERT_EQ(rig.state(6), SlotState::free);
        std::lock_guard lock(rig.device->state_lock);
        EXPECT_EQ(rig.slot(6).device, rig.device);
        EXPECT_EQ(rig.slot(6).index, 6u);
        EXPECT_EQ(first_set_byte(rig.slot(6)), -1);
    }

    // A create whose device does not start ends the same way.
    DeviceRig rig;
    rig.framework.set_start_status(status(0xC0000001));
    ASSERT_NE(rig.create(6, 7), STATUS_SUCCESS);
    std::lock_guard lock(rig.device->state_lock);
    EXPECT_EQ(first_set_byte(rig.slot(6)), -1);
}

// The framework reads a report after the state lock is gone; by then the pad's current
// entry may hold the next report. What it reads must be the report it was handed.
TEST(DriverSlots, TheFrameworkReadsTheReportItWasHandedWhileTheNextOneIsTaken) {
    DeviceRig rig;
    ASSERT_EQ(rig.create(0, 4), STATUS_SUCCESS);
    const auto vhf = rig.live_devices().at(0);
    // Two changes wait for the framework.
    ASSERT_EQ(rig.request(protocol::IOCTL_PAD_SUBMIT, state_request(0, 0x1000)).status, STATUS_SUCCESS);
    ASSERT_EQ(rig.request(protocol::IOCTL_PAD_SUBMIT, state_request(0, 0x2000)).status, STATUS_SUCCESS);
    // While the first is on its way, the framework asks again and the second goes out.
    rig.framework.on_next_submit([&] { rig.framework.ready(vhf); });
    rig.framework.ready(vhf);
    const auto submits = rig.framework.calls(Kind::submit);
    ASSERT_EQ(submits.size(), 2u);
    // The inner hand-over is recorded first: the B press, then the A press.
    EXPECT_EQ(submits[0].bytes.at(14), 0x02) << describe(submits[0]);
    EXPECT_EQ(submits[1].bytes.at(14), 0x01) << describe(submits[1]);
}

}  // namespace
