/*
 * Drives a pad's life on the Rig's device without the request path. plug reserves the slot under
 * the state lock and builds a virtual device config from the profile, with the slot as client
 * context and callbacks chosen by model and effects. It then creates the device, stores the
 * handle, starts it, and marks the slot running or deleting. unplug detaches the handle and marks
 * the slot deleting, deletes the device, then resets the slot. submit and submitted pass states in
 * and read back the submit calls that were recorded.
 */
#include "driver/tests/support/rig.hpp"

#include "driver/reports.hpp"
#include "driver/vhf_callbacks.hpp"

namespace driver_test {

using namespace ombrafell_driver;

// The state lock is held only while the slot is changed, never across a framework call.
framework::VhfHandle Rig::plug(std::uint32_t index, const ModelProfile& profile, framework::FileObject owner) {
    PadSlot& s = device.slots[index];
    {
        std::lock_guard lock(device.state_lock);
        reserve(s, owner, profile);
    }
    framework::VhfConfig config;
    config.client_context = &s;
    config.vendor_id = profile.vendor_id;
    config.product_id = profile.product_id;
    config.version = profile.version;
    config.report_descriptor = profile.descriptor;
    config.hardware_ids = profile.hardware_ids;
    config.callbacks = vhf_callbacks(answers_features(profile.model, profile.effects != 0));
    framework::VhfHandle handle = 0;
    // If creation fails, this returns 0 and leaves the slot reserved, with no handle and no reset.
    if (!succeeded(framework.vhf_create(config, handle))) return 0;
    {
        std::lock_guard lock(device.state_lock);
        s.vhf = handle;
    }
    const NtStatus started = framework.vhf_start(handle);
    std::lock_guard lock(device.state_lock);
    // A failed start still returns the handle, with the slot in the deleting state.
    s.state = succeeded(started) ? SlotState::running : SlotState::deleting;
    return handle;
}

framework::VhfHandle Rig::plug(std::uint32_t index, std::uint16_t model, framework::FileObject owner) {
    // The model must have a profile, because the result of profile is dereferenced without a
    // check.
    return plug(index, *profile(model), owner);
}

void Rig::unplug(std::uint32_t index) {
    PadSlot& s = device.slots[index];
    framework::VhfHandle handle = 0;
    {
        std::lock_guard lock(device.state_lock);
        // The slot is cleared of its handle, pending output and running state before the delete
        // runs.
        handle = s.vhf;
        s.vhf = 0;
        s.output_pending = 0;
        s.state = SlotState::deleting;
    }
    // A handle of 0 means no device was created, so there is nothing to delete.
    if (handle != 0) framework.vhf_delete(handle, true);
    std::lock_guard lock(device.state_lock);
    reset(s);
}

NtStatus Rig::submit(const PadStateRecord& state, framework::FileObject owner) {
    return submit_state(device, owner, state);
}

std::vector<Bytes> Rig::submitted() const {
    std::vector<Bytes> out;
    // Only submit calls are kept, in the order the framework recorded them.
    for (const auto& call : framework.calls(RecordingFramework::CallKind::submit)) out.push_back(call.bytes);
    return out;
}

std::string describe(const Calls& calls) {
    std::string out;
    for (const auto& call : calls) out += ombrafell_driver::framework::describe(call) + "\n";
    return out;
}

}  // namespace driver_test
