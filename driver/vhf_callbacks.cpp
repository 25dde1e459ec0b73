#include "driver/vhf_callbacks.hpp"

#include <algorithm>

#include "driver/profiles.hpp"
#include "driver/reports.hpp"
#include "driver/xbox.hpp"

namespace ombrafell_driver {
namespace {

PadSlot* slot_of(void* context) { return static_cast<PadSlot*>(context); }

void complete(PadSlot* slot, framework::OperationHandle operation, NtStatus status) {
    if (slot != nullptr && slot->device != nullptr) {
        (void)slot->device->framework->vhf_async_operation_complete(operation, status);
    }
}

// An Xbox pad's rumble report becomes its pending actuator output.
NtStatus xbox_write(PadSlot& slot, const framework::TransferPacket& packet) {
    xbox::Actuators actuators{};
    const NtStatus status = xbox::output_report(packet, actuators);
    if (succeeded(status)) publish_output(slot, PadOutputKind::xbox_actuators, actuators);
    return status;
}

}  // namespace

bool answers_features(std::uint16_t model, bool effects) { return effects || is_playstation(model); }

framework::VhfCallbacks vhf_callbacks(bool features) {
    framework::VhfCallbacks callbacks;
    callbacks.ready_for_next_read_report = ready_for_next_read_report;
    callbacks.get_input_report = get_input_report;
    callbacks.write_report = write_report;
    callbacks.cleanup = cleanup;
    if (features) {
        callbacks.get_feature = get_feature;
        callbacks.set_feature = set_feature;
    }
    return callbacks;
}

void ready_for_next_read_report(void* context) {
    PadSlot* slot = slot_of(context);
    if (slot == nullptr || slot->device == nullptr) return;
    DeviceContext& device = *slot->device;
    framework::VhfHandle vhf = 0;
    framework::TransferPacket packet;
    {
        std::lock_guard state_lock(device.state_lock);
        if (slot->vhf == 0 || !serves_callbacks(device, *slot)) return;
        slot->queue.ready = 1;
        const QueueEntry* entry = dequeue(slot->queue);
        if (entry == nullptr) return;
        slot->packet = {slot->queue.current.data.data(), entry->length, entry->report_id};
        vhf = slot->vhf;
        packet = slot->packet;
    }
    (void)device.framework->vhf_read_report_submit(vhf, packet);
}

void get_input_report(void* context, framework::OperationHandle operation, framework::TransferPacket* packet) {
    PadSlot* slot = slot_of(context);
    if (slot == nullptr || slot->device == nullptr || packet == nullptr || packet->buffer == nullptr) {
        complete(slot, operation, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    DeviceContext& device = *slot->device;
    NtStatus status = STATUS_SUCCESS;
    {
        std::lock_guard state_lock(device.state_lock);
        if (slot->vhf == 0 || !serves_callbacks(device, *slot)) {
            status = STATUS_DEVICE_NOT_READY;
        } else {
            const PadStateRecord state = slot->has_state ? slot->last_state : PadStateRecord{.slot = slot->index};
            const InputReport report = build_input_report(*slot, state);
            if (packet->report_id != 0 && packet->report_id != report.id) {
                status = STATUS_INVALID_DEVICE_REQUEST;
            } else if (packet->length < report.length) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                std::copy_n(report.bytes.begin(), report.length, packet->buffer);
            }
        }
    }
    complete(slot, operation, status);
}

void write_report(void* context, framework::OperationHandle operation, const framework::TransferPacket* packet) {
    PadSlot* slot = slot_of(context);
    if (slot == nullptr || slot->device == nullptr || packet == nullptr) {
        complete(slot, operation, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    DeviceContext& device = *slot->device;
    NtStatus status = STATUS_INVALID_DEVICE_REQUEST;
    {
        std::lock_guard state_lock(device.state_lock);
        if (is_xbox(slot->model)) {
            status = serves_callbacks(device, *slot) ? xbox_write(*slot, *packet) : STATUS_DEVICE_NOT_READY;
        }
    }
    complete(slot, operation, status);
}

void get_feature(void* context, framework::OperationHandle operation, framework::TransferPacket* packet) {
    (void)packet;
    complete(slot_of(context), operation, STATUS_INVALID_DEVICE_REQUEST);
}

void set_feature(void* context, framework::OperationHandle operation, const framework::TransferPacket* packet) {
    (void)packet;
    complete(slot_of(context), operation, STATUS_INVALID_DEVICE_REQUEST);
}

void cleanup(void*) {}

}  // namespace ombrafell_driver
