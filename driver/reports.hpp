// Input reports on their way to the framework: each model's report built from a pad state,
// the submit path through the pad's queue, and the handling of a client's new pad state.
#pragma once

#include <array>
#include <cstdint>

#include "driver/context.hpp"

namespace ombrafell_driver {

struct InputReport {
    std::array<std::uint8_t, max_report_length> bytes{};
    std::uint32_t length = 0;  // 0 when the model has no input report
    std::uint8_t id = 0;
};

// The slot's model's input report for the state. Advances the model's counters and
// timestamps, as every report sent or read does. Call under the state lock.
InputReport build_input_report(PadSlot& slot, const PadStateRecord& state);

// Queues the report, when one is given, with the type, then hands the framework the next
// waiting entry if it asked for one. A pad without a virtual device, one not being made
// or running, or a stopping device gives STATUS_DEVICE_NOT_READY; otherwise the status
// is the framework's for the entry handed over, or success.
NtStatus submit(DeviceContext& device, PadSlot& slot, const std::uint8_t* report, std::uint32_t length,
                std::uint8_t report_id, EnqueueType type);

// Takes the next waiting entry when the framework asked for one: the slot's packet points
// at it, and `entry` gets a copy, which is what the framework is handed once the state lock
// is released (another report may replace the current entry meanwhile). Call under the
// state lock.
bool take_next_report(PadSlot& slot, QueueEntry& entry);
// Hands the copied entry to the pad's virtual device; call without the state lock. An
// entry the framework refuses is not offered again, but the queue is ready again for the
// next report, since the framework asks only after a report it took.
NtStatus hand_over(DeviceContext& device, PadSlot& slot, framework::VhfHandle vhf, QueueEntry& entry);

// A client's new pad state for its running pad in `state.slot`: kept as the pad's last
// state and sent as a change report when buttons or pressed triggers changed, else as the
// latest continuous update.
NtStatus submit_state(DeviceContext& device, framework::FileObject requester, const PadStateRecord& state);

}  // namespace ombrafell_driver
