#include "driver/context.hpp"

namespace ombrafell_driver {

DeviceContext::DeviceContext(framework::Framework& fw) : framework(&fw) {
    for (std::uint32_t i = 0; i < slot_count; ++i) {
        slots[i].device = this;
        slots[i].index = i;
    }
}

void publish_output(PadSlot& slot, PadOutputKind kind, std::span<const std::uint8_t> payload) {
    slot.pending_output = output_record(slot.index, kind, payload);
    slot.output_pending = 1;
}

}  // namespace ombrafell_driver
