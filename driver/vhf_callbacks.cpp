/*
 * The virtual HID framework calls these functions with a pad's slot as context. Each checks the
 * slot, takes the device's state lock, checks that the pad is served, does its work, and completes
 * the operation only after the lock is released. Reads are served in two ways: from the slot's
 * report queue when the framework is ready for the next report, or from a report built fresh from
 * the last pad state. Writes go by model to the Switch Pro, PlayStation, Xbox or effects parser,
 * which publish the pad's pending output. Feature requests share one template and reach only pads
 * that answer features.
 */
#include "driver/vhf_callbacks.hpp"

#include <algorithm>

#include "driver/profiles.hpp"
#include "driver/reports.hpp"
#include "driver/effects.hpp"
#include "driver/playstation.hpp"
#include "driver/switch_pro.hpp"
#include "driver/xbox.hpp"

namespace ombrafell_driver {
namespace {

PadSlot* slot_of(void* context) { return static_cast<PadSlot*>(context); }

// Completion goes through the device's framework, so nothing is completed when the slot or its
// device is null; the framework's returned status is dropped.
void complete(PadSlot* slot, framework::OperationHandle operation, NtStatus status) {
    if (slot != nullptr && slot->device != nullptr) {
        (void)slot->device->framework->vhf_async_operation_complete(operation, status);
    }
}

// An Xbox pad's rumble report becomes its pending actuator output.
NtStatus xbox_write(PadSlot& slot, const framework::TransferPacket& packet) {
    xbox::Actuators actuators{};
    // On failure the status goes back to the writer and nothing is published.
    const NtStatus status = xbox::output_report(packet, actuators);
    if (succeeded(status)) publish_output(slot, PadOutputKind::xbox_actuators, actuators);
    return status;
}

// A PlayStation pad's output report, read on top of its output state, becomes its pending
// output-state record.
NtStatus playstation_write(PadSlot& slot, const framework::TransferPacket& packet) {
    // The parse works on a copy, so a rejected report leaves slot.output_state as it was; only an
    // accepted report is stored and published.
    PadOutputState state = slot.output_state;
    // Only DualShock4 uses the ds4 parser; every other PlayStation model reaches the DualSense
    // parser.
    const bool parsed = slot.model == static_cast<std::uint16_t>(PadModel::DualShock4)
                            ? playstation::ds4_output_report(packet.buffer, packet.length, state)
                            : playstation::dualsense_output_report(packet.buffer, packet.length, state);
    if (!parsed) return STATUS_INVALID_PARAMETER;
    slot.output_state = state;
    publish_output(slot, PadOutputKind::output_state, payload(state));
    return STATUS_SUCCESS;
}

// A Switch Pro pad's output report: its rumble becomes the pending output, and a
// subcommand or USB command queues its answer. `queued` tells that an answer waits.
NtStatus switch_pro_write(PadSlot& slot, const framework::TransferPacket& packet, bool& queued) {
    switch_pro::Rumble motors;
    if (switch_pro::rumble(packet.buffer, packet.length, motors)) {
        // Only strong and weak are set, and every other field of the published record is zero;
        // slot.output_state is not updated.
        PadOutputState state{};
        state.strong = motors.strong;
        state.weak = motors.weak;
        publish_output(slot, PadOutputKind::output_state, payload(state));
    }
    switch_pro::Reply reply;
    bool answered = false;
    // Report 0x80 is read as a USB command and 0x01 as a subcommand; any other ID gets no reply.
    if (packet.report_id == 0x80) {
        answered = switch_pro::usb_command(packet.buffer, packet.length, reply);
    } else if (packet.report_id == 0x01) {
        // Before any state has arrived, the subcommand answer uses a default record that carries
        // only the slot index.
        const PadStateRecord state = slot.has_state ? slot.last_state : PadStateRecord{.slot = slot.index};
        answered = switch_pro::subcommand(packet.buffer, packet.length, state, slot.switch_pro, reply);
    }
    if (answered) {
        // The reply goes in ahead of ordinary reports; `queued` is whatever enqueue returns.
        queued = enqueue(slot.queue, reply.bytes.data(), switch_pro::report_length, reply.id, EnqueueType::priority);
        // The full input report follows only when its reply was queued, and it goes in as a
        // latest-type entry.
        if (queued && reply.then_full_report) {
            const PadStateRecord state = slot.has_state ? slot.last_state : PadStateRecord{.slot = slot.index};
            const InputReport full = build_input_report(slot, state);
            enqueue(slot.queue, full.bytes.data(), full.length, full.id, EnqueueType::latest);
        }
    }
    // Success is returned even when no rumble, command or subcommand was recognised.
    return STATUS_SUCCESS;
}

// An effect report; the mix follows every accepted one. `playing` tells that an effect
// plays afterwards.
NtStatus effects_write(PadSlot& slot, const framework::TransferPacket& packet, bool& playing) {
    const NtStatus status = effects::output_report(slot.effects_engine, packet);
    if (!succeeded(status)) return status;
    // The mix is republished only after the effects engine accepts the report.
    effects::publish_mix(slot);
    playing = effects::any_playing(slot.effects_engine);
    return status;
}

}  // namespace

// Example: an Xbox pad without effects answers no features, while any PlayStation pad does, with
// or without effects.
bool answers_features(std::uint16_t model, bool effects) { return effects || is_playstation(model); }

framework::VhfCallbacks vhf_callbacks(bool features) {
    framework::VhfCallbacks callbacks;
    callbacks.ready_for_next_read_report = ready_for_next_read_report;
    callbacks.get_input_report = get_input_report;
    callbacks.write_report = write_report;
    callbacks.cleanup = cleanup;
    // Without `features` the feature callbacks stay at their default in the table.
    if (features) {
        callbacks.get_feature = get_feature;
        callbacks.set_feature = set_feature;
    }
    return callbacks;
}

// The next queued report is taken under the lock, and its hand-over to the framework happens after
// release, using a copy of the handle taken under the lock.
void ready_for_next_read_report(void* context) {
    PadSlot* slot = slot_of(context);
    if (slot == nullptr || slot->device == nullptr) return;
    DeviceContext& device = *slot->device;
    framework::VhfHandle vhf = 0;
    QueueEntry entry;
    {
        std::lock_guard state_lock(device.state_lock);
        // A zero vhf handle, or a pad not being served, leaves the queue untouched.
        if (slot->vhf == 0 || !serves_callbacks(device, *slot)) return;
        // The queue is marked ready before a report is looked for, so the flag stays set when
        // nothing is waiting.
        slot->queue.ready = 1;
        if (!take_next_report(*slot, entry)) return;
        vhf = slot->vhf;
    }
    (void)hand_over(device, *slot, vhf, entry);
}

// Answers a direct read with a report built from the last state, or from a default record that
// carries only the slot index.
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
            // Report ID 0 matches any report. Example: for an Xbox report with ID 1, requests for
            // ID 0 or 1 succeed and a request for 3 is refused.
            if (packet->report_id != 0 && packet->report_id != report.id) {
                status = STATUS_INVALID_DEVICE_REQUEST;
            } else if (packet->length < report.length) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                std::copy_n(report.bytes.begin(), report.length, packet->buffer);
                // On success the packet's length shrinks to the report's length.
                packet->length = report.length;
            }
        }
    }
    complete(slot, operation, status);
}

// Routing order matters. Switch Pro is checked first, then PlayStation, then Xbox, then pads with
// effects for any report ID but 2. A write that matches none keeps STATUS_INVALID_DEVICE_REQUEST.
void write_report(void* context, framework::OperationHandle operation, const framework::TransferPacket* packet) {
    PadSlot* slot = slot_of(context);
    if (slot == nullptr || slot->device == nullptr || packet == nullptr) {
        complete(slot, operation, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    DeviceContext& device = *slot->device;
    NtStatus status = STATUS_INVALID_DEVICE_REQUEST;
    bool reply_queued = false;
    bool effect_playing = false;
    {
        std::lock_guard state_lock(device.state_lock);
        const bool served = serves_callbacks(device, *slot);
        if (slot->model == static_cast<std::uint16_t>(PadModel::SwitchPro)) {
            // Only Switch Pro writes also need a nonzero vhf handle, since they may queue replies.
            status = served && slot->vhf != 0 ? switch_pro_write(*slot, *packet, reply_queued) : STATUS_DEVICE_NOT_READY;
        } else if (is_playstation(slot->model)) {
            status = served ? playstation_write(*slot, *packet) : STATUS_DEVICE_NOT_READY;
        } else if (is_xbox(slot->model)) {
            status = served ? xbox_write(*slot, *packet) : STATUS_DEVICE_NOT_READY;
        } else if (slot->effects && packet->report_id != 2) {
            status = served ? effects_write(*slot, *packet, effect_playing) : STATUS_DEVICE_NOT_READY;
        }
    }
    // Runs after the lock is released, only when a reply went into the queue, and passes no bytes
    // of its own.
    if (reply_queued) (void)submit(device, *slot, nullptr, 0, 0, EnqueueType::latest);
    // The effects timer starts only when an effect still plays and the device has a timer.
    if (effect_playing && device.timer) device.framework->timer_start(effects::step_ms);
    complete(slot, operation, status);
}

namespace {

// A feature request for a pad that answers features: answered under the state lock while
// the pad is served, then completed.
template <typename Packet, typename Answer>
void feature_request(void* context, framework::OperationHandle operation, Packet* packet, Answer answer) {
    PadSlot* slot = slot_of(context);
    // A request with a null slot, device or packet, or one for a pad that answers no features,
    // completes with this status.
    NtStatus status = STATUS_INVALID_DEVICE_REQUEST;
    if (slot != nullptr && slot->device != nullptr && packet != nullptr) {
        std::lock_guard state_lock(slot->device->state_lock);
        if (answers_features(slot->model, slot->effects != 0)) {
            status = serves_callbacks(*slot->device, *slot) ? answer(*slot, *packet) : STATUS_DEVICE_NOT_READY;
        }
    }
    complete(slot, operation, status);
}

bool is_dualshock4(const PadSlot& slot) { return slot.model == static_cast<std::uint16_t>(PadModel::DualShock4); }

}  // namespace

void get_feature(void* context, framework::OperationHandle operation, framework::TransferPacket* packet) {
    feature_request(context, operation, packet, [](PadSlot& slot, framework::TransferPacket& p) {
        // Pads without a PlayStation model send their feature reads to the effects engine.
        if (!is_playstation(slot.model)) return effects::get_feature(slot.effects_engine, p);
        const std::uint32_t written = is_dualshock4(slot)
                                          ? playstation::ds4_get_feature(p.report_id, p.buffer, p.length, slot.ds4)
                                          : playstation::dualsense_get_feature(p.report_id, p.buffer, p.length, slot.dualsense);
        // The PlayStation readers return the bytes written; zero means the report ID was refused.
        // A nonzero count becomes the packet's length.
        if (written == 0) return STATUS_INVALID_DEVICE_REQUEST;
        p.length = written;
        return STATUS_SUCCESS;
    });
}

void set_feature(void* context, framework::OperationHandle operation, const framework::TransferPacket* packet) {
    feature_request(context, operation, packet, [](PadSlot& slot, const framework::TransferPacket& p) {
        if (!is_playstation(slot.model)) return effects::set_feature(slot.effects_engine, p);
        // The DualSense setter takes no per-pad state, unlike the DualShock4 one.
        const bool accepted = is_dualshock4(slot) ? playstation::ds4_set_feature(p, slot.ds4) : playstation::dualsense_set_feature(p);
        return accepted ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    });
}

// Does nothing when the framework tears the device down.
void cleanup(void*) {}

}  // namespace ombrafell_driver
