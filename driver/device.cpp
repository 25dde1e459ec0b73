/*
 * Connects the framework to the pad operations. Plain C-style callbacks recover the device context
 * and forward to the hardware, file, target, timer and control handlers. `device_control` sends
 * each control code to a handler that first checks the request's record, then calls the pad
 * operations. `device_add` creates the device, an optional effects timer, two wait locks, the
 * local I/O target and the pad interface, and only last the queue that delivers control requests.
 * A slot belongs to whoever's request file object matches its owner.
 */
#include "driver/device.hpp"

#include <algorithm>
#include <memory>

#include "driver/effects.hpp"
#include "driver/profiles.hpp"
#include "driver/reports.hpp"
#include "driver/setters.hpp"
#include "driver/slots.hpp"

namespace ombrafell_driver {
namespace {

using framework::IoCompletion;
using framework::IoRequest;

// `device_add` hands the timer and the queue a `DeviceObject` pointer. The cast therefore goes
// back to that base first and only then down to `DeviceContext`, undoing exactly the conversion
// made when the pointer was stored.
DeviceContext& context_of(void* context) {
    return *static_cast<DeviceContext*>(static_cast<framework::DeviceObject*>(context));
}

// The framework's callbacks, C style, each with the device context.
NtStatus on_prepare_hardware(void* context) { return prepare_hardware(context_of(context)); }
NtStatus on_release_hardware(void* context) { return release_hardware(context_of(context)); }
NtStatus on_file_create(void* context, framework::FileObject file) { return file_create(context_of(context), file); }
void on_file_close(void* context, framework::FileObject file) { file_close(context_of(context), file); }
// The target's context learns its device only after `io_target_create` succeeds in `device_add`. A
// cleanup before that point finds a null device and does nothing.
void on_target_cleanup(void* context) {
    const auto* target = static_cast<TargetContext*>(static_cast<framework::TargetObject*>(context));
    if (target->device != nullptr) target_cleanup(*target->device);
}
void on_timer(void* context) { effects::timer_step(context_of(context)); }
IoCompletion on_device_control(void* context, const IoRequest& request) {
    return device_control(context_of(context), request);
}

// The request's input buffer of `Size` bytes: at least a header retrieved from the
// framework, then exactly the record's length, a header that says so, protocol version 2
// and reserved 0.
NtStatus checked_input(const IoRequest& request, std::uint32_t size) {
    // Example: a create request passes only when the framework gives a non-null buffer of exactly
    // that record's size, and its first `header_size` bytes equal `record_header` of that size.
    std::span<const std::uint8_t> buffer;
    const NtStatus retrieved = framework::retrieve_input_buffer(request, protocol::header_size, buffer);
    if (!succeeded(retrieved)) return retrieved;
    if (buffer.data() == nullptr || buffer.size() != size) return STATUS_INVALID_BUFFER_SIZE;
    const PadRequestHeader header = read_header(buffer.first<protocol::header_size>());
    return header == record_header(size) ? STATUS_SUCCESS : STATUS_INVALID_BUFFER_SIZE;
}

// The checked input record read with `read`.
template <std::size_t Size, typename Record>
NtStatus input_record(const IoRequest& request, Record (*read)(std::span<const std::uint8_t, Size>), Record& record) {
    const NtStatus checked = checked_input(request, static_cast<std::uint32_t>(Size));
    // On failure the record is left untouched and the status goes back unchanged.
    if (succeeded(checked)) record = read(request.input.first<Size>());
    return checked;
}

// The input is a bare header of `header_size` bytes. The reply carries the supported model mask, a
// fixed constant and the slot count, and the completion reports `query_reply_size` bytes written.
IoCompletion query(const IoRequest& request) {
    if (const NtStatus s = checked_input(request, protocol::header_size); !succeeded(s)) return {s};
    if (request.output.size() < protocol::query_reply_size) return {STATUS_BUFFER_TOO_SMALL};
    PadQueryReply reply;
    reply.models = supported_model_mask();
    reply.constant = query_reply_constant;
    reply.slots = slot_count;
    write(reply, request.output.first<protocol::query_reply_size>());
    return {STATUS_SUCCESS, protocol::query_reply_size};
}

IoCompletion create(DeviceContext& device, const IoRequest& request) {
    PadCreateRequest record;
    if (const NtStatus s = input_record(request, read_create, record); !succeeded(s)) return {s};
    return {create_pad(device, request.file, record)};
}

IoCompletion destroy(DeviceContext& device, const IoRequest& request) {
    PadSlotRequest record;
    if (const NtStatus s = input_record(request, read_slot, record); !succeeded(s)) return {s};
    const std::uint32_t index = record.slot;
    // The index is checked before any slot is touched, so an out-of-range value never reaches the
    // array.
    if (index >= slot_count) return {STATUS_INVALID_PARAMETER};
    {
        std::lock_guard state_lock(device.state_lock);
        const PadSlot& slot = device.slots[index];
        // A free slot has no owner to compare with.
        if (slot.state == SlotState::free) return {STATUS_NOT_FOUND};
        if (slot.owner != request.file) return {STATUS_ACCESS_DENIED};
    }
    destroy_pad(device, request.file, index);
    return {STATUS_SUCCESS};
}

IoCompletion submit(DeviceContext& device, const IoRequest& request) {
    PadStateRecord state;
    if (const NtStatus s = input_record(request, read_state, state); !succeeded(s)) return {s};
    // The slot's owner and state are not checked here. `submit_state` gets the requester's file
    // object along with the record.
    if (state.reserved != 0 || state.slot >= slot_count) return {STATUS_INVALID_PARAMETER};
    return {submit_state(device, request.file, state)};
}

IoCompletion poll_output(DeviceContext& device, const IoRequest& request) {
    PadSlotRequest record;
    if (const NtStatus s = input_record(request, read_slot, record); !succeeded(s)) return {s};
    const std::uint32_t index = record.slot;
    // A buffer that is too small is reported before an out-of-range slot.
    if (request.output.size() < protocol::output_record_size) return {STATUS_BUFFER_TOO_SMALL};
    if (index >= slot_count) return {STATUS_INVALID_PARAMETER};
    std::lock_guard state_lock(device.state_lock);
    PadSlot& slot = device.slots[index];
    // A free slot has owner 0 after `reset`, and `request.file` is never 0 here because
    // `device_control` refused that. So polling a free slot gives access denied, not "not ready".
    if (slot.owner != request.file) return {STATUS_ACCESS_DENIED};
    if (slot.state != SlotState::running) return {STATUS_DEVICE_NOT_READY};
    if (!slot.output_pending) return {STATUS_NO_MORE_ENTRIES};
    write(slot.pending_output, request.output.first<protocol::output_record_size>());
    // Polling consumes the record: a second poll before the next `publish_output` gets
    // `STATUS_NO_MORE_ENTRIES`. A record not yet polled is overwritten, so only the latest
    // survives.
    slot.output_pending = 0;
    return {STATUS_SUCCESS, protocol::output_record_size};
}

// A touch, motion or battery request: its record, whose reserved fields must be clear, for
// the requester's running PlayStation or Switch Pro pad, set under the control lock.
template <std::size_t Size, typename Record, typename Clear, typename Set>
IoCompletion set_value(DeviceContext& device, const IoRequest& request,
                       Record (*read)(std::span<const std::uint8_t, Size>), Clear reserved_clear, Set set) {
    Record value;
    if (const NtStatus s = input_record(request, read, value); !succeeded(s)) return {s};
    if (!reserved_clear(value)) return {STATUS_INVALID_PARAMETER};
    if (value.slot >= slot_count) return {STATUS_INVALID_PARAMETER};
    PadSlot& slot = device.slots[value.slot];
    // The control lock is held across the checks and the set, serialising the whole operation with
    // other pad operations. The state lock covers only the checks, since `set` may hand the
    // virtual device a report.
    std::lock_guard control_lock(device.control_lock);
    {
        std::lock_guard state_lock(device.state_lock);
        // A slot without a virtual device handle, or a device that is stopping, also counts as not
        // ready.
        if (slot.state != SlotState::running || slot.owner != request.file || slot.vhf == 0 || device.stopping) {
            return {STATUS_DEVICE_NOT_READY};
        }
        // Every model whose number lies between `DualShock4` and `SwitchPro` inclusive passes; any
        // other model gets `STATUS_NOT_SUPPORTED`.
        if (slot.model < static_cast<std::uint16_t>(PadModel::DualShock4) ||
            slot.model > static_cast<std::uint16_t>(PadModel::SwitchPro)) {
            return {STATUS_NOT_SUPPORTED};
        }
    }
    return {set(device, slot, value)};
}

IoCompletion touch(DeviceContext& device, const IoRequest& request) {
    return set_value(
        device, request, read_touch, [](const PadTouchRecord& v) { return v.reserved == 0; },
        [](DeviceContext& d, PadSlot& slot, const PadTouchRecord& v) { return set_touch(d, slot, v); });
}

IoCompletion motion(DeviceContext& device, const IoRequest& request) {
    return set_value(
        device, request, read_motion, [](const PadMotionRecord& v) { return v.reserved == std::array<std::uint8_t, 3>{}; },
        [](DeviceContext& d, PadSlot& slot, const PadMotionRecord& v) { return set_motion(d, slot, v); });
}

IoCompletion battery(DeviceContext& device, const IoRequest& request) {
    return set_value(
        device, request, read_battery, [](const PadBatteryRecord& v) { return v.reserved == 0; },
        [](DeviceContext& d, PadSlot& slot, const PadBatteryRecord& v) { return set_battery(d, slot, v); });
}

}  // namespace

NtStatus driver_entry(framework::Framework& framework) {
    return framework.driver_create(framework::DriverConfig{device_add, pool_tag});
}

NtStatus device_add(framework::Framework& framework) {
    framework::DeviceConfig config;
    config.filter = true;
    config.file_create = on_file_create;
    config.file_close = on_file_close;
    config.prepare_hardware = on_prepare_hardware;
    config.release_hardware = on_release_hardware;
    auto context = std::make_unique<DeviceContext>(framework);
    DeviceContext* device = context.get();
    // `device_create` takes ownership of the context; `device` stays a raw pointer to it for the
    // steps below. A failure here returns before any timer, lock or target is made.
    if (const NtStatus s = framework.device_create(config, std::move(context)); !succeeded(s)) return s;

    // The device works without its timer; only effects need it.
    if (succeeded(framework.timer_create(timer_period_ms, on_timer, static_cast<framework::DeviceObject*>(device)))) {
        device->timer = 1;
    }
    if (const NtStatus s = framework.wait_lock_create(); !succeeded(s)) return s;  // the control lock
    if (const NtStatus s = framework.wait_lock_create(); !succeeded(s)) return s;  // the state lock
    framework::IoTarget target = 0;
    auto made = std::make_unique<TargetContext>();
    TargetContext* target_context = made.get();
    if (const NtStatus s = framework.io_target_create(on_target_cleanup, std::move(made), target); !succeeded(s)) {
        return s;
    }
    // Both links to the target are set only once its creation succeeded; until then the cleanup
    // callback sees no device.
    target_context->device = device;
    device->target = target;
    if (const NtStatus s = framework.device_interface_create(protocol::PadInterfaceGuid); !succeeded(s)) return s;
    // The queue comes last, so control requests arrive only after the target and interface exist.
    return framework.queue_create(on_device_control, static_cast<framework::DeviceObject*>(device));
}

NtStatus prepare_hardware(DeviceContext& device) {
    std::lock_guard control_lock(device.control_lock);
    {
        std::lock_guard state_lock(device.state_lock);
        // Clearing `stopping` lets the framework's callbacks serve slots again.
        device.stopping = 0;
    }
    (void)ensure_file_handle(device);
    return STATUS_SUCCESS;
}

NtStatus release_hardware(DeviceContext& device) {
    // All pads are removed before the control lock is taken here.
    remove_all(device, false);
    std::lock_guard control_lock(device.control_lock);
    framework::IoTarget target = 0;
    {
        std::lock_guard state_lock(device.state_lock);
        // `target_open` is cleared under the state lock, and the close call itself is made outside
        // it.
        if (device.target_open) target = device.target;
        device.target_open = 0;
    }
    if (target != 0) device.framework->io_target_close(target);
    return STATUS_SUCCESS;
}

// The target's cleanup removes every pad as well, passing true where `release_hardware` passes
// false.
void target_cleanup(DeviceContext& device) { remove_all(device, true); }

NtStatus file_create(DeviceContext&, framework::FileObject) { return STATUS_SUCCESS; }

void file_close(DeviceContext& device, framework::FileObject file) {
    // Every one of the `slot_count` slots is passed to `destroy_pad` with the closing file object,
    // whether that file owns it or not.
    for (std::uint32_t slot = 0; slot < slot_count; ++slot) destroy_pad(device, file, slot);
}

IoCompletion device_control(DeviceContext& device, const IoRequest& request) {
    // A request with no file object is refused before its code is read. Handlers compare slot
    // owners with `request.file`, and a free slot's owner is 0.
    if (request.file == 0) return {STATUS_INVALID_HANDLE};
    switch (request.code) {
        case protocol::IOCTL_PAD_QUERY: return query(request);
        case protocol::IOCTL_PAD_CREATE: return create(device, request);
        case protocol::IOCTL_PAD_DESTROY: return destroy(device, request);
        case protocol::IOCTL_PAD_SUBMIT: return submit(device, request);
        case protocol::IOCTL_PAD_POLL_OUTPUT: return poll_output(device, request);
        case protocol::IOCTL_PAD_SET_TOUCH: return touch(device, request);
        case protocol::IOCTL_PAD_SET_MOTION: return motion(device, request);
        case protocol::IOCTL_PAD_SET_BATTERY: return battery(device, request);
        // Any other control code is refused with `STATUS_INVALID_DEVICE_REQUEST`.
        default: return {STATUS_INVALID_DEVICE_REQUEST};
    }
}

}  // namespace ombrafell_driver
