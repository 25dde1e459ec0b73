/*
 * Test support that builds little-endian request records and drives one device through the
 * recording framework. Record writes the 8-byte header and then appends fields, with each setter
 * returning the record so calls chain. The request builders lay out the create, slot and state
 * records at the offsets the driver's readers use. DeviceRig's constructor runs driver entry, adds
 * the device, takes its context and prepares hardware, in that order. After that, request, create,
 * state and live_devices issue controls and inspect the results.
 */
#include "driver/tests/support/device_rig.hpp"

#include <gtest/gtest.h>

namespace driver_test {

using namespace ombrafell_driver;
using framework::RecordingFramework;

// Header: a 32-bit size, a 16-bit version and 16 reserved bits, 8 bytes in all.
Record::Record(std::uint32_t size, std::uint16_t version, std::uint16_t reserved) {
    u32(size);
    u16(version);
    u16(reserved);
}
Record& Record::u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
}
// Low byte first, so 0x1234 is appended as 34 12; u32 splits the same way, so 28 becomes 1C 00 00
// 00.
Record& Record::u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
Record& Record::u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }

Bytes query_request() { return Record(8); }
// 16 bytes: the header, a 32-bit slot, a 16-bit model and a 16-bit reserved field.
Bytes create_request(std::uint32_t slot, std::uint16_t model, std::uint16_t reserved) {
    return Record(16).u32(slot).u16(model).u16(reserved);
}
Bytes slot_request(std::uint32_t slot) { return Record(12).u32(slot); }
// 28 bytes, at the offsets read_state uses: the slot at 8, the buttons at 12 and lx and ly at 16
// and 18. rx and ry are zero, then come lt, a zero rt and reserved at 26.
Bytes state_request(std::uint32_t slot, std::uint32_t buttons, std::int16_t lx, std::int16_t ly, std::uint8_t lt,
                    std::uint16_t reserved) {
    return Record(28)
        .u32(slot)
        .u32(buttons)
        .u16(static_cast<std::uint16_t>(lx))
        .u16(static_cast<std::uint16_t>(ly))
        .u16(0)
        .u16(0)
        .u8(lt)
        .u8(0)
        .u16(reserved);
}

// EXPECT, not ASSERT, so a failed step is reported while construction still finishes. The context
// is read only after add_device has created the device.
DeviceRig::DeviceRig() {
    EXPECT_EQ(driver_entry(framework), STATUS_SUCCESS);
    EXPECT_EQ(framework.add_device(), STATUS_SUCCESS);
    device = static_cast<DeviceContext*>(framework.device_context());
    EXPECT_EQ(framework.prepare_hardware(), STATUS_SUCCESS);
}

Answer DeviceRig::request(std::uint32_t code, const Bytes& input, std::size_t output_size,
                          framework::FileObject file) {
    Answer answer;
    // Prefilling with 0xEE shows which output bytes the driver actually wrote.
    answer.output.assign(output_size, 0xEE);
    const auto done = framework.device_control(file, code, input, answer.output);
    answer.status = done.status;
    answer.information = done.information;
    return answer;
}

NtStatus DeviceRig::create(std::uint32_t slot, std::uint16_t model, framework::FileObject file) {
    return request(protocol::IOCTL_PAD_CREATE, create_request(slot, model), 0, file).status;
}

// The slot state is read under state_lock, the lock the device context holds for its slots.
SlotState DeviceRig::state(std::uint32_t index) {
    std::lock_guard lock(device->state_lock);
    return device->slots[index].state;
}

std::vector<framework::VhfHandle> DeviceRig::live_devices() const {
    std::vector<framework::VhfHandle> live;
    for (const auto& call : framework.calls(RecordingFramework::CallKind::create)) {
        auto made = framework.device(call.device);
        // Create calls that yielded handle 0, or whose device the framework no longer knows, are
        // skipped, and so are devices already removed.
        if (call.device != 0 && made && !made->removed) live.push_back(call.device);
    }
    return live;
}

}  // namespace driver_test
