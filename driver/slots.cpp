/*
 * Creates, destroys and removes the per-slot virtual pads. A slot goes from free to creating under
 * its owner, then to running, and is marked deleting before its device is deleted and reset is
 * called. Framework calls are made outside the state lock, which is retaken around each step. Each
 * step therefore rechecks the slot's owner and state, and the device's stopping flag.
 * ensure_file_handle opens the I/O target when needed and caches its file handle, which remove_all
 * clears.
 */
#include "driver/slots.hpp"

#include <string_view>

#include "driver/vhf_callbacks.hpp"

namespace ombrafell_driver {
namespace {

constexpr std::u16string_view instance_prefix = u"BrellmoorGamepad";

// The slot's virtual device identity: its container, and "BrellmoorGamepad" with the slot
// number in decimal, zero-terminated. Call under the state lock.
void name_device(PadSlot& slot) {
    slot.container_id = container_id(slot.index);
    auto& id = slot.instance_id;
    std::size_t length = instance_prefix.copy(id.data(), instance_prefix.size());
    // Writes one or two digits: slot 7 gives "BrellmoorGamepad7" and slot 12 gives
    // "BrellmoorGamepad12".
    if (slot.index >= 10) id[length++] = static_cast<char16_t>(u'0' + slot.index / 10);
    id[length++] = static_cast<char16_t>(u'0' + slot.index % 10);
    // instance_id depends on this terminating zero to find the text's end.
    id[length] = u'\0';
}

// The instance ID with its terminating zero.
std::u16string_view instance_id(const PadSlot& slot) {
    const std::u16string_view text(slot.instance_id.data());
    // The view covers the zero as well: "BrellmoorGamepad7" has 17 characters, so the view has 18.
    return {text.data(), text.size() + 1};
}

// Frees the slot if the create that reserved it still holds it. Call under the state lock.
void undo_reservation(PadSlot& slot, framework::FileObject owner) {
    // Owner and state are checked so a slot reset and taken by someone else is left alone.
    // deleting is included because destroy_pad marks a creating slot deleting and leaves the undo
    // to the create.
    if (slot.owner == owner && (slot.state == SlotState::creating || slot.state == SlotState::deleting)) reset(slot);
}

framework::VhfConfig vhf_config(PadSlot& slot, const ModelProfile& profile, framework::FileHandle file_handle) {
    framework::VhfConfig config;
    config.client_context = &slot;
    config.file_handle = file_handle;
    config.vendor_id = profile.vendor_id;
    config.product_id = profile.product_id;
    config.version = profile.version;
    config.container_id = slot.container_id;
    config.instance_id = instance_id(slot);
    config.report_descriptor = profile.descriptor;
    config.hardware_ids = profile.hardware_ids;
    // The callback set depends on whether this model, with or without effects in its profile,
    // answers feature requests.
    config.callbacks = vhf_callbacks(answers_features(profile.model, profile.effects != 0));
    return config;
}

}  // namespace

framework::Guid container_id(std::uint32_t slot) {
    // All parts are fixed except the last byte, which takes the low 8 bits of the slot number, so
    // each slot gets its own container.
    return {0x9A2F1C74, 0x6B83, 0x4D51, {0xA7, 0x0E, 0x35, 0x1D, 0xC6, 0x84, 0x00, static_cast<std::uint8_t>(slot)}};
}

NtStatus create_pad(DeviceContext& device, framework::FileObject owner, const PadCreateRequest& request) {
    // The request is checked before any lock is taken.
    if (request.slot >= slot_count || request.reserved != 0) return STATUS_INVALID_PARAMETER;
    const ModelProfile* model = profile(request.model);
    if (model == nullptr) return STATUS_NOT_SUPPORTED;
    PadSlot& slot = device.slots[request.slot];

    // Held through the whole create; the state lock is taken only in short sections, because the
    // framework calls run outside it.
    std::lock_guard control_lock(device.control_lock);
    {
        std::lock_guard state_lock(device.state_lock);
        if (device.stopping) return STATUS_DEVICE_NOT_READY;
        if (slot.state != SlotState::free) return STATUS_DEVICE_BUSY;
        // reserve puts the slot in creating under this owner, as the later checks expect.
        reserve(slot, owner, *model);
        name_device(slot);
    }

    // The target is opened without the state lock; the result is checked after relocking so a
    // failure can undo the reservation.
    const NtStatus opened = ensure_file_handle(device);
    framework::FileHandle file_handle = 0;
    {
        std::lock_guard state_lock(device.state_lock);
        if (!succeeded(opened)) {
            undo_reservation(slot, owner);
            return opened;
        }
        file_handle = device.file_handle;
        if (file_handle == 0) {
            undo_reservation(slot, owner);
            return STATUS_DEVICE_NOT_READY;
        }
    }

    // Built without the lock; it reads the container and instance ID that name_device set under
    // it.
    const framework::VhfConfig config = vhf_config(slot, *model, file_handle);
    framework::VhfHandle vhf = 0;
    const NtStatus created = device.framework->vhf_create(config, vhf);
    if (!succeeded(created)) {
        std::lock_guard state_lock(device.state_lock);
        undo_reservation(slot, owner);
        return created;
    }
    {
        std::lock_guard state_lock(device.state_lock);
        // The handle is stored before starting, since submit refuses any slot whose vhf is 0.
        slot.vhf = vhf;
    }
    const NtStatus started = device.framework->vhf_start(vhf);

    bool running = false;
    {
        std::lock_guard state_lock(device.state_lock);
        // Anything that set stopping, or changed the slot's owner or state, while the start ran
        // makes this false.
        running = succeeded(started) && !device.stopping && slot.owner == owner && slot.state == SlotState::creating;
        if (running) {
            slot.state = SlotState::running;
        } else {
            // Clearing vhf and marking the slot deleting first means submit sees no device before
            // vhf_delete runs.
            slot.output_pending = 0;
            slot.vhf = 0;
            slot.state = SlotState::deleting;
        }
    }
    if (running) return STATUS_SUCCESS;
    device.framework->vhf_delete(vhf, true);
    {
        std::lock_guard state_lock(device.state_lock);
        reset(slot);
    }
    // A start that succeeded but was overtaken gives STATUS_CANCELLED; a failed start gives the
    // framework's status.
    return succeeded(started) ? STATUS_CANCELLED : started;
}

void destroy_pad(DeviceContext& device, framework::FileObject owner, std::uint32_t index) {
    // An index out of range is ignored, as is a slot this file does not own.
    if (index >= slot_count) return;
    PadSlot& slot = device.slots[index];
    std::lock_guard control_lock(device.control_lock);
    std::unique_lock state_lock(device.state_lock);
    if (slot.owner != owner || slot.state == SlotState::free) return;
    if (slot.state == SlotState::creating) {
        // The create that holds the slot sees this and undoes itself.
        slot.state = SlotState::deleting;
        return;
    }
    // The handle is taken and cleared under the lock so no new report reaches it, then deleted
    // with the lock released.
    const framework::VhfHandle vhf = slot.vhf;
    slot.vhf = 0;
    slot.output_pending = 0;
    slot.state = SlotState::deleting;
    state_lock.unlock();
    if (vhf != 0) device.framework->vhf_delete(vhf, true);
    state_lock.lock();
    // Reset only if no one else took or changed the slot while it was unlocked.
    if (slot.owner == owner && slot.state == SlotState::deleting) reset(slot);
}

void remove_all(DeviceContext& device, bool forget_target) {
    std::lock_guard control_lock(device.control_lock);
    struct Removed {
        std::uint32_t slot = 0;
        framework::VhfHandle vhf = 0;
    };
    std::array<Removed, slot_count> removed{};
    std::size_t count = 0;
    bool timer = false;
    {
        std::lock_guard state_lock(device.state_lock);
        timer = device.timer != 0;
        // Setting stopping makes create_pad, ensure_file_handle and submit_state refuse new work.
        // The target is kept unless forget_target is set.
        device.stopping = 1;
        device.file_handle = 0;
        if (forget_target) {
            device.target = 0;
            device.target_open = 0;
        }
        for (auto& slot : device.slots) {
            slot.output_pending = 0;
            // Running pads with a device are collected for deletion, creating ones are marked
            // deleting for their create to undo, and other slots are left as they are.
            if (slot.state == SlotState::running && slot.vhf != 0) {
                removed[count++] = {slot.index, slot.vhf};
                slot.vhf = 0;
                slot.state = SlotState::deleting;
            } else if (slot.state == SlotState::creating) {
                slot.state = SlotState::deleting;
            }
        }
    }
    // Each device is deleted without the state lock, then its slot is reset under it.
    for (std::size_t i = 0; i < count; ++i) {
        device.framework->vhf_delete(removed[i].vhf, true);
        std::lock_guard state_lock(device.state_lock);
        reset(device.slots[removed[i].slot]);
    }
    // The timer is stopped last, and only if one existed when the state was read.
    if (timer) device.framework->timer_stop(true);
}

NtStatus ensure_file_handle(DeviceContext& device) {
    framework::IoTarget target = 0;
    {
        std::lock_guard state_lock(device.state_lock);
        // A cached handle is returned as it is, without opening the target again.
        if (device.file_handle != 0) return STATUS_SUCCESS;
        if (device.stopping || device.target == 0) return STATUS_DEVICE_NOT_READY;
        target = device.target;
    }
    const NtStatus opened = device.framework->io_target_open(target);
    if (!succeeded(opened)) return opened;
    const framework::FileHandle handle = device.framework->io_target_file_handle(target);
    // With no handle, the target is closed again, so it is not left open with target_open unset.
    if (handle == 0) {
        device.framework->io_target_close(target);
        return STATUS_DEVICE_NOT_READY;
    }
    std::lock_guard state_lock(device.state_lock);
    device.file_handle = handle;
    device.target_open = 1;
    return STATUS_SUCCESS;
}

}  // namespace ombrafell_driver
