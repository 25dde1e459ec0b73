// A driver device on the recording framework, with pads plugged in and out the way the
// driver's create and destroy do it, for the tests of what happens in between.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/context.hpp"
#include "driver/profiles.hpp"
#include "driver/recording/recording_framework.hpp"

namespace driver_test {

using ombrafell_driver::framework::RecordingFramework;
using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<RecordingFramework::Call>;

inline constexpr ombrafell_driver::framework::FileObject first_owner = 0x1000;

struct Rig {
    RecordingFramework framework;
    ombrafell_driver::DeviceContext device{framework};

    Rig() { device.timer = 1; }

    // A running pad of the profile in the slot: fresh emulation state, a started virtual
    // device made from the profile. Returns its handle.
    ombrafell_driver::framework::VhfHandle plug(std::uint32_t slot, const ombrafell_driver::ModelProfile& profile,
                                                ombrafell_driver::framework::FileObject owner = first_owner);
    ombrafell_driver::framework::VhfHandle plug(std::uint32_t slot, std::uint16_t model,
                                                ombrafell_driver::framework::FileObject owner = first_owner);
    // Deletes the slot's virtual device and frees the slot.
    void unplug(std::uint32_t slot);

    ombrafell_driver::NtStatus submit(const ombrafell_driver::PadStateRecord& state,
                                      ombrafell_driver::framework::FileObject owner = first_owner);
    ombrafell_driver::PadSlot& slot(std::uint32_t index) { return device.slots[index]; }
    // The reports handed to the framework so far, oldest first.
    std::vector<Bytes> submitted() const;
};

// The calls as text, one a line, for readable failures.
std::string describe(const Calls& calls);

}  // namespace driver_test
