// The driver's device context and its pad slots: fixed records, one per device, that every
// request and framework callback works on. The control lock serialises whole pad
// operations; the state lock, taken inside it or alone by the framework's callbacks,
// guards every slot field and the stopping flag and is never held across a call that
// creates, starts or deletes a virtual HID device or hands it a report.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "driver/framework.hpp"
#include "driver/queue.hpp"
#include "driver/records.hpp"

namespace ombrafell_driver {

struct DeviceContext;

enum class SlotState : std::uint8_t { free = 0, creating = 1, running = 2, deleting = 3 };

struct PadSlot {
    DeviceContext* device = nullptr;
    framework::VhfHandle vhf = 0;
    // The file object whose request created the pad.
    framework::FileObject owner = 0;
    std::uint16_t model = 0;
    std::uint32_t index = 0;
    SlotState state = SlotState::free;
    // The latest output not yet polled.
    std::uint8_t output_pending = 0;
    OutputRecord pending_output{};
    std::uint8_t effects = 0;
    // The last accepted pad state.
    std::uint8_t has_state = 0;
    PadStateRecord last_state{};
    InputReportQueue queue;
    // What the framework is handed: the current queue entry.
    framework::TransferPacket packet{};
};

inline constexpr std::uint32_t slot_count = protocol::slot_count;

struct DeviceContext {
    explicit DeviceContext(framework::Framework& framework);
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    std::mutex control_lock;
    std::mutex state_lock;
    framework::Framework* framework = nullptr;
    // From the first remove-all until the hardware is prepared again.
    std::uint8_t stopping = 0;
    std::array<PadSlot, slot_count> slots;
};

// Whether the framework's callbacks serve the slot: its pad is being made or runs, and the
// device is not stopping. Call under the state lock.
inline bool serves_callbacks(const DeviceContext& device, const PadSlot& slot) {
    return !device.stopping && (slot.state == SlotState::creating || slot.state == SlotState::running);
}

// Makes the slot's pending output the record, replacing one not yet polled.
void publish_output(PadSlot& slot, PadOutputKind kind, std::span<const std::uint8_t> payload);

}  // namespace ombrafell_driver
