// A driver whose device was added and prepared on the recording framework, and the request
// records a client sends, byte for byte, for the tests of the device interface.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "driver/device.hpp"
#include "driver/recording/recording_framework.hpp"

namespace driver_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr ombrafell_driver::framework::FileObject handle_a = 0xA0;
inline constexpr ombrafell_driver::framework::FileObject handle_b = 0xB0;

// Little-endian fields appended to a record.
struct Record {
    Bytes bytes;
    // A header {size, version, reserved}.
    Record(std::uint32_t size, std::uint16_t version = 2, std::uint16_t reserved = 0);
    Record& u8(std::uint8_t v);
    Record& u16(std::uint16_t v);
    Record& u32(std::uint32_t v);
    operator Bytes() const { return bytes; }
};

Bytes query_request();
Bytes create_request(std::uint32_t slot, std::uint16_t model, std::uint16_t reserved = 0);
Bytes slot_request(std::uint32_t slot);
Bytes state_request(std::uint32_t slot, std::uint32_t buttons, std::int16_t lx = 0, std::int16_t ly = 0,
                    std::uint8_t lt = 0, std::uint16_t reserved = 0);

struct Answer {
    ombrafell_driver::NtStatus status = 0;
    std::uint32_t information = 0;
    Bytes output;
};

struct DeviceRig {
    ombrafell_driver::framework::RecordingFramework framework;
    ombrafell_driver::DeviceContext* device = nullptr;

    // Driver entry, device add and hardware prepare, each expected to succeed.
    DeviceRig();

    Answer request(std::uint32_t code, const Bytes& input, std::size_t output_size = 0,
                   ombrafell_driver::framework::FileObject file = handle_a);
    ombrafell_driver::NtStatus create(std::uint32_t slot, std::uint16_t model,
                                      ombrafell_driver::framework::FileObject file = handle_a);
    ombrafell_driver::PadSlot& slot(std::uint32_t index) { return device->slots[index]; }
    // The slot's state, read under the state lock.
    ombrafell_driver::SlotState state(std::uint32_t index);
    // Virtual devices created and not deleted, in creation order.
    std::vector<ombrafell_driver::framework::VhfHandle> live_devices() const;
};

}  // namespace driver_test
