// The driver's device context and its pad slots: fixed records, one per device, that every
// request and framework callback works on. The control lock serialises whole pad
// operations; the state lock, taken inside it or alone by the framework's callbacks,
// guards every slot field and the stopping flag and is never held across a call that
// creates, starts or deletes a virtual HID device or hands it a report.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "driver/effects.hpp"
#include "driver/framework.hpp"
#include "driver/playstation.hpp"
#include "driver/profiles.hpp"
#include "driver/queue.hpp"
#include "driver/records.hpp"
#include "driver/switch_pro.hpp"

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
    PadOutputRecord pending_output{};
    // What the game's output reports have set so far.
    PadOutputState output_state{};
    std::uint8_t effects = 0;
    // The last effect mix published, once there is one.
    std::uint8_t mix_known = 0;
    std::uint16_t mix_strong = 0, mix_weak = 0;
    // The last accepted pad state.
    std::uint8_t has_state = 0;
    PadStateRecord last_state{};
    // Every model's emulation state, whatever the pad's model.
    playstation::Ds4State ds4;
    playstation::DualSenseState dualsense;
    switch_pro::SwitchProState switch_pro;
    InputReportQueue queue;
    // What the framework is handed: the current queue entry.
    framework::TransferPacket packet{};
    // The virtual device's identity: its own container across plug-ins, and
    // "BrellmoorGamepad" with the slot number, zero-terminated.
    framework::Guid container_id{};
    std::array<char16_t, 32> instance_id{};
    effects::ForceFeedbackEngine effects_engine;
};

inline constexpr std::uint32_t slot_count = protocol::slot_count;

struct DeviceContext final : framework::DeviceObject {
    explicit DeviceContext(framework::Framework& framework);
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    std::mutex control_lock;
    std::mutex state_lock;
    framework::Framework* framework = nullptr;
    // The local I/O target (0 once forgotten) and the HID framework's file handle it gives
    // while open (0 when none).
    framework::IoTarget target = 0;
    framework::FileHandle file_handle = 0;
    std::uint8_t target_open = 0;
    // From the first remove-all until the hardware is prepared again.
    std::uint8_t stopping = 0;
    // Whether the periodic timer exists; the device works without it.
    std::uint8_t timer = 0;
    std::array<PadSlot, slot_count> slots;
};

// The local I/O target's context: the device whose target it is.
struct TargetContext final : framework::TargetObject {
    DeviceContext* device = nullptr;
};

// Whether the framework's callbacks serve the slot: its pad is being made or runs, and the
// device is not stopping. Call under the state lock.
inline bool serves_callbacks(const DeviceContext& device, const PadSlot& slot) {
    return !device.stopping && (slot.state == SlotState::creating || slot.state == SlotState::running);
}

// Takes a free slot for a new pad of the profile: the owner and model, state creating,
// and fresh emulation state (output state, effects, last state, every model's state, an
// empty queue). Call under the state lock.
void reserve(PadSlot& slot, framework::FileObject owner, const ModelProfile& profile);

// Zeroes the slot but for its back reference and index, which leaves it free.
void reset(PadSlot& slot);

// Makes the slot's pending output the record, replacing one not yet polled.
void publish_output(PadSlot& slot, PadOutputKind kind, std::span<const std::uint8_t> payload);

}  // namespace ombrafell_driver
