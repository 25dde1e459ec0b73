/*
 * Sets up each pad slot's tie to its device and gives slots their life cycle. The constructor
 * gives every slot its back reference and index once. `reserve` fills a slot for a new pad.
 * `reset` returns it to free by zeroing it. `publish_output` keeps only the newest output record
 * until it is polled.
 */
#include "driver/context.hpp"

#include <cstring>
#include <type_traits>

namespace ombrafell_driver {

DeviceContext::DeviceContext(framework::Framework& fw) : framework(&fw) {
    for (std::uint32_t i = 0; i < slot_count; ++i) {
        slots[i].device = this;
        slots[i].index = i;
    }
}

void reserve(PadSlot& slot, framework::FileObject owner, const ModelProfile& profile) {
    slot.owner = owner;
    slot.model = profile.model;
    slot.output_state = {};
    slot.state = SlotState::creating;
    slot.effects = profile.effects;
    slot.mix_known = 0;
    effects::reset(slot.effects_engine);
    slot.has_state = 0;
    slot.last_state = {};
    slot.ds4 = playstation::fresh_ds4(slot.index);
    slot.dualsense = playstation::fresh_dualsense(slot.index);
    slot.switch_pro = {};
    empty(slot.queue);
}

void reset(PadSlot& slot) {
    static_assert(std::is_trivially_copyable_v<PadSlot>, "a slot is plain data, zeroed byte by byte");
    DeviceContext* device = slot.device;
    const std::uint32_t index = slot.index;
    // Zeroing also sets the state to free, whose value is 0, and the owner to 0. The back
    // reference and index are saved before and restored after, so every slot keeps them for its
    // whole life.
    std::memset(static_cast<void*>(&slot), 0, sizeof slot);
    slot.device = device;
    slot.index = index;
}

void publish_output(PadSlot& slot, PadOutputKind kind, std::span<const std::uint8_t> payload) {
    slot.pending_output = output_record(slot.index, kind, payload);
    slot.output_pending = 1;
}

}  // namespace ombrafell_driver
