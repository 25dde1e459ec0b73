/*
 * Builds each model's input report from a pad state and moves it through the pad's queue to its
 * virtual device. submit_state stores the state and builds the report under the state lock. submit
 * then queues it, and take_next_report copies the next waiting entry while still locked. hand_over
 * passes that copy to the framework after the lock is released. Every framework call here is made
 * without the state lock.
 */
#include "driver/reports.hpp"

#include "driver/profiles.hpp"
#include "driver/xbox.hpp"

namespace ombrafell_driver {

InputReport build_input_report(PadSlot& slot, const PadStateRecord& state) {
    InputReport report;
    // The stored model is a 16-bit number; any value not listed falls to default, leaving length 0
    // and id 0, meaning no input report.
    switch (static_cast<PadModel>(slot.model)) {
        case PadModel::XboxOneS:
        case PadModel::XboxSeries:
            // Xbox One S and Xbox Series share one builder; the flag tells it which of the two the
            // slot is.
            report.length =
                xbox::input_report(state, slot.model == static_cast<std::uint16_t>(PadModel::XboxSeries),
                                   report.bytes.data());
            report.id = xbox::input_report_id;
            break;
        case PadModel::DualShock4:
            // The PlayStation and Switch Pro builders take the slot's per-model state and update
            // it, so this must run under the state lock.
            report.length = playstation::ds4_input_report(state, slot.ds4, report.bytes.data());
            report.id = playstation::input_report_id;
            break;
        case PadModel::DualSense:
            report.length = playstation::dualsense_input_report(state, slot.dualsense, report.bytes.data());
            report.id = playstation::input_report_id;
            break;
        case PadModel::SwitchPro:
            report.length = switch_pro::input_report(state, slot.switch_pro, report.bytes.data());
            report.id = switch_pro::input_report_id;
            break;
        default: break;
    }
    return report;
}

NtStatus submit(DeviceContext& device, PadSlot& slot, const std::uint8_t* report, std::uint32_t length,
                std::uint8_t report_id, EnqueueType type) {
    // The handle is copied under the lock so hand_over uses the device that was current when the
    // entry was taken.
    framework::VhfHandle vhf = 0;
    QueueEntry entry;
    {
        std::lock_guard state_lock(device.state_lock);
        // These checks come before queueing, so nothing is queued for a pad that cannot take it.
        if (slot.vhf == 0 || !serves_callbacks(device, slot)) return STATUS_DEVICE_NOT_READY;
        // A null report skips queueing and only tries to hand over what is already waiting.
        if (report != nullptr) enqueue(slot.queue, report, length, report_id, type);
        // When dequeue yields nothing, the report stays queued and the call succeeds.
        if (!take_next_report(slot, entry)) return STATUS_SUCCESS;
        vhf = slot.vhf;
    }
    return hand_over(device, slot, vhf, entry);
}

bool take_next_report(PadSlot& slot, QueueEntry& entry) {
    const QueueEntry* next = dequeue(slot.queue);
    if (next == nullptr) return false;
    // The packet points at the queue's current buffer and takes its length and id from the
    // dequeued entry. The copy in entry is what goes out, since the current buffer may change once
    // the lock is released.
    slot.packet = {slot.queue.current.data.data(), next->length, next->report_id};
    entry = *next;
    return true;
}

NtStatus hand_over(DeviceContext& device, PadSlot& slot, framework::VhfHandle vhf, QueueEntry& entry) {
    const framework::TransferPacket packet{entry.data.data(), entry.length, entry.report_id};
    const NtStatus status = device.framework->vhf_read_report_submit(vhf, packet);
    if (!succeeded(status)) {
        std::lock_guard state_lock(device.state_lock);
        // The framework asks again only after a report it took. The entry is lost, but the
        // next one goes at once, unless the pad changed or another entry went out meanwhile.
        if (slot.vhf == vhf && serves_callbacks(device, slot) && !slot.queue.ready && slot.queue.current == entry) {
            slot.queue.ready = 1;
        }
    }
    return status;
}

NtStatus submit_state(DeviceContext& device, framework::FileObject requester, const PadStateRecord& state) {
    // The index is checked before it is used to pick a slot.
    if (state.slot >= slot_count) return STATUS_INVALID_PARAMETER;
    PadSlot& slot = device.slots[state.slot];
    // Held to the end, submit included, so create_pad, destroy_pad and remove_all, which also take
    // it, cannot run between these steps.
    std::lock_guard control_lock(device.control_lock);
    InputReport report;
    EnqueueType type = EnqueueType::latest;
    {
        std::lock_guard state_lock(device.state_lock);
        // Only the file that owns a running pad may send it states.
        if (slot.state != SlotState::running || slot.owner != requester || slot.vhf == 0 || device.stopping) {
            return STATUS_DEVICE_NOT_READY;
        }
        // Kept so the setters can rebuild a report from the last state.
        slot.last_state = state;
        slot.has_state = 1;
        // A change in buttons or triggers goes in as a change report (ring); anything else goes in
        // as the latest continuous update.
        if (detect_change(slot.queue, state.buttons, state.lt, state.rt)) type = EnqueueType::ring;
        report = build_input_report(slot, state);
    }
    return submit(device, slot, report.bytes.data(), report.length, report.id, type);
}

}  // namespace ombrafell_driver
