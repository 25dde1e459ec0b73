// The client's touch, motion and battery values for a PlayStation or Switch Pro pad: the
// model's setter takes them, and a pad that has had a state reports again at once.
#pragma once

#include "driver/context.hpp"

namespace ombrafell_driver {

// For a running pad the caller has found and checked. A model without the setter gives
// STATUS_NOT_SUPPORTED, refused values STATUS_INVALID_PARAMETER; otherwise the status of
// submitting the new report, or success when the pad has had no state yet.
NtStatus set_touch(DeviceContext& device, PadSlot& slot, const PadTouchRecord& record);
NtStatus set_motion(DeviceContext& device, PadSlot& slot, const PadMotionRecord& record);
NtStatus set_battery(DeviceContext& device, PadSlot& slot, const PadBatteryRecord& record);

}  // namespace ombrafell_driver
