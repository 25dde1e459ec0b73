// The pad slots' life: a client's create plugs a virtual HID device of the chosen model
// into a free slot, destroy and file close unplug it, and the device's power-down removes
// every pad. Each runs under the control lock; the state lock is dropped across every call
// that creates, starts or deletes a virtual device, and what those calls may have let
// change is checked again afterwards.
#pragma once

#include "driver/context.hpp"

namespace ombrafell_driver {

// The container of a slot's virtual device: the same for the slot across plug-ins.
framework::Guid container_id(std::uint32_t slot);

// Plugs a pad of the request's model into its slot for the file object. In every failing
// case the slot ends free.
NtStatus create_pad(DeviceContext& device, framework::FileObject owner, const PadCreateRequest& request);

// Unplugs the slot's pad when the file object owns it; an index above 15 does nothing.
void destroy_pad(DeviceContext& device, framework::FileObject owner, std::uint32_t slot);

// Unplugs every pad and marks the device stopping; with `forget_target` the I/O target is
// dropped as well (it is being cleaned up).
void remove_all(DeviceContext& device, bool forget_target);

// Opens the local I/O target when the device has no HID framework file handle yet.
NtStatus ensure_file_handle(DeviceContext& device);

}  // namespace ombrafell_driver
