/*
 * Applies a client's touch, motion and battery values to a pad's model state, then resends its
 * last state so the host sees them. Each public setter picks the model's setter inside a lambda.
 * set_and_report runs that lambda under the state lock and maps its outcome to a status. It then
 * rebuilds the input report from slot.last_state and submits it after releasing the lock. Touch
 * uses the change queue type when the action marks a change; motion and battery always use latest.
 */
#include "driver/setters.hpp"

#include "driver/reports.hpp"

namespace ombrafell_driver {
namespace {

// refused means the model's setter rejected the values; unsupported means the model has no such
// setter.
enum class Setter { refused, accepted, unsupported };

// Runs the setter under the state lock, then reports the pad's last state again.
template <typename Apply>
NtStatus set_and_report(DeviceContext& device, PadSlot& slot, EnqueueType type, Apply apply) {
    InputReport report;
    {
        std::lock_guard state_lock(device.state_lock);
        // The setter runs under the lock because it writes slot fields that build_input_report
        // reads.
        switch (apply()) {
            case Setter::unsupported: return STATUS_NOT_SUPPORTED;
            case Setter::refused: return STATUS_INVALID_PARAMETER;
            case Setter::accepted: break;
        }
        // A pad with no state yet keeps the new values, and they go out with its first state
        // report.
        if (!slot.has_state) return STATUS_SUCCESS;
        // The report is built from the last state, so the new values appear alongside the last
        // buttons and sticks.
        report = build_input_report(slot, slot.last_state);
    }
    // Called after the lock is released; submit takes the state lock itself.
    return submit(device, slot, report.bytes.data(), report.length, report.id, type);
}

Setter result(bool accepted) { return accepted ? Setter::accepted : Setter::refused; }

}  // namespace

NtStatus set_touch(DeviceContext& device, PadSlot& slot, const PadTouchRecord& record) {
    // The queue type depends only on the action byte and is chosen before the model's setter runs.
    const EnqueueType type = playstation::touch_is_change(record.action) ? EnqueueType::ring : EnqueueType::latest;
    return set_and_report(device, slot, type, [&] {
        switch (static_cast<PadModel>(slot.model)) {
            case PadModel::DualShock4:
                return result(playstation::set_touch(slot.ds4.touch, slot.ds4.next_tracking, record));
            case PadModel::DualSense:
                return result(playstation::set_touch(slot.dualsense.touch, slot.dualsense.next_tracking, record));
            // A Switch Pro pad has no touch setter, but it gives STATUS_INVALID_PARAMETER here
            // rather than STATUS_NOT_SUPPORTED.
            case PadModel::SwitchPro: return Setter::refused;
            default: return Setter::unsupported;
        }
    });
}

NtStatus set_motion(DeviceContext& device, PadSlot& slot, const PadMotionRecord& record) {
    // Motion and battery updates always go in as the latest update, never as change reports.
    return set_and_report(device, slot, EnqueueType::latest, [&] {
        switch (static_cast<PadModel>(slot.model)) {
            case PadModel::DualShock4: return result(playstation::set_motion(slot.ds4.motion, record));
            case PadModel::DualSense: return result(playstation::set_motion(slot.dualsense.motion, record));
            case PadModel::SwitchPro: return result(switch_pro::set_motion(slot.switch_pro, record));
            default: return Setter::unsupported;
        }
    });
}

NtStatus set_battery(DeviceContext& device, PadSlot& slot, const PadBatteryRecord& record) {
    return set_and_report(device, slot, EnqueueType::latest, [&] {
        switch (static_cast<PadModel>(slot.model)) {
            case PadModel::DualShock4: return result(playstation::set_battery(slot.ds4, record));
            case PadModel::DualSense: return result(playstation::set_battery(slot.dualsense, record));
            case PadModel::SwitchPro: return result(switch_pro::set_battery(slot.switch_pro, record));
            default: return Setter::unsupported;
        }
    });
}

}  // namespace ombrafell_driver
