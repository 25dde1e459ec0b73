// The driver and its device: the driver object, the device with its context, hardware
// prepare and release, file objects (a handle's close unplugs the pads it made), and the
// device interface's I/O controls, through which a client plugs pads in, feeds them state
// and reads their output.
#pragma once

#include "driver/context.hpp"

namespace ombrafell_driver {

// The tag of the driver's pool allocations, "OmPd" as it reads in memory.
inline constexpr std::uint32_t pool_tag = 0x64506D4F;
// The periodic timer's period.
inline constexpr std::uint32_t timer_period_ms = 10;
// The driver query reply's fixed value at offset 16, which no client interprets.
inline constexpr std::uint32_t query_reply_constant = 63;

// DriverEntry: the driver object with `device_add` as its device-add callback.
NtStatus driver_entry(framework::Framework& framework);

// EvtDriverDeviceAdd: the filter device with its callbacks, context, timer, locks, local
// I/O target, device interface and device-control queue. Any failing step but the timer's
// fails the add with its status.
NtStatus device_add(framework::Framework& framework);

NtStatus prepare_hardware(DeviceContext& device);
NtStatus release_hardware(DeviceContext& device);
void target_cleanup(DeviceContext& device);
NtStatus file_create(DeviceContext& device, framework::FileObject file);
void file_close(DeviceContext& device, framework::FileObject file);

// EvtIoDeviceControl: one request of the device interface, checked, served and completed.
framework::IoCompletion device_control(DeviceContext& device, const framework::IoRequest& request);

}  // namespace ombrafell_driver
