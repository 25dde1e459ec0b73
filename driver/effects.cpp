/*
 * Runs each pad's force-feedback engine. output_report, set_feature and get_feature apply the
 * game's HID reports to a ForceFeedbackEngine's 16 effect blocks. step moves the playing blocks on
 * by 10 ms, and mix folds them into one strong and one weak motor level. publish_mix hands a
 * changed mix to the pad slot, and timer_step calls step then publish_mix for each running slot
 * that takes effects, all under the device's state lock.
 */
#include "driver/effects.hpp"

#include <algorithm>

#include "driver/context.hpp"

namespace ombrafell_driver::effects {
namespace {

constexpr std::int64_t full_level = 10000;

// Reads the unsigned field back as signed, so 0xFFFF becomes -1.
std::int16_t i16_at(const std::uint8_t* p) { return static_cast<std::int16_t>(get_u16(p)); }

// The block a report names, when it names an allocated one.
EffectBlock* named_block(ForceFeedbackEngine& engine, std::uint8_t number) {
    // Block numbers start at 1: number 1 is blocks[0] and 16 is blocks[15]. 0, anything above 16,
    // and any free block all name nothing.
    if (number < 1 || number > block_count) return nullptr;
    EffectBlock& block = engine.blocks[number - 1];
    return block.allocated ? &block : nullptr;
}

// Leaves the block allocated with its parameters, so a later start report can play it again from
// the beginning.
void stop(EffectBlock& block) {
    block.playing = 0;
    block.elapsed = 0;
}

// The shortest report accepted for each output report ID. 0 marks an ID the engine does not take,
// which output_report turns away as an invalid device request.
std::uint32_t minimum_length(std::uint8_t id) {
    switch (id) {
        case 0x11: return 16;
        case 0x12: return 10;
        case 0x13: return 15;
        case 0x14: return 10;
        case 0x15: return 4;
        case 0x16: return 6;
        case 0x17: return 4;
        case 0x18: return 2;
        case 0x19: return 2;
        case 0x1A: return 2;
        default: return 0;
    }
}

// The block's level on the 0-10000 scale at t ms after its start delay, before gains.
std::int64_t envelope_level(const EffectBlock& b, std::int64_t base, std::int64_t t) {
    // During the attack the level climbs linearly from attack_level to base. With attack_level
    // 2000, base 8000 and attack_time 100, t=25 gives 2000 + 6000*25/100 = 3500.
    std::int64_t level = base;
    if (b.attack_time > 0 && t < b.attack_time) {
        level = b.attack_level + (base - b.attack_level) * t / b.attack_time;
    }
    // The fade covers the last fade_time ms of a finite duration, or all of it when fade_time
    // exceeds the duration. The divisor is then fade_time or duration, both nonzero here. With
    // duration 1000, fade_time 200, fade_level 0 and base 8000, t=900 gives 8000 - 8000*100/200 =
    // 4000. The lower of attack and fade wins.
    if (b.duration > 0 && b.fade_time > 0) {
        const std::int64_t fade_start = b.fade_time > b.duration ? 0 : b.duration - b.fade_time;
        if (t >= fade_start) {
            const std::int64_t faded = base + (b.fade_level - base) * (t - fade_start) / (b.duration - fade_start);
            level = std::min(level, faded);
        }
    }
    // Out-of-range levels are clamped to 0-10000, such as an attack_level above 10000 or a time
    // past the duration.
    return std::clamp<std::int64_t>(level, 0, full_level);
}

}  // namespace

// Frees every block and restores the defaults: gain 255, actuators enabled, not paused, load
// status success, last_created 0.
void reset(ForceFeedbackEngine& engine) { engine = ForceFeedbackEngine{}; }

NtStatus output_report(ForceFeedbackEngine& engine, const framework::TransferPacket& packet) {
    const std::uint8_t id = packet.report_id;
    const std::uint32_t needed = minimum_length(id);
    if (needed == 0) return STATUS_INVALID_DEVICE_REQUEST;
    const std::uint8_t* r = packet.buffer;
    // The first byte of the buffer must repeat the report ID.
    if (r == nullptr || packet.length < needed || r[0] != id) return STATUS_INVALID_PARAMETER;

    // Device-wide control, with r[1] choosing the operation: 1/2 enable or disable actuators, 3
    // stops all blocks, 4 resets the whole engine, 5/6 pause or resume. Any other value is
    // rejected.
    if (id == 0x19) {
        switch (r[1]) {
            case 1: engine.actuators_enabled = 1; break;
            case 2: engine.actuators_enabled = 0; break;
            case 3:
                for (auto& block : engine.blocks) stop(block);
                break;
            case 4: reset(engine); break;
            case 5: engine.paused = 1; break;
            case 6: engine.paused = 0; break;
            default: return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    // The device-wide gain, 0-255, which mix applies on top of each block's own gain.
    if (id == 0x1A) {
        engine.gain = r[1];
        return STATUS_SUCCESS;
    }

    // Every remaining report names its block in r[1]. A free or out-of-range block rejects the
    // report before any field is written.
    EffectBlock* block = named_block(engine, r[1]);
    if (block == nullptr) return STATUS_INVALID_PARAMETER;
    switch (id) {
        case 0x11:
            // A type outside 1-12 is ignored and the block keeps its previous type, while the
            // other fields are still written.
            if (r[2] >= 1 && r[2] <= 12) block->type = r[2];
            block->duration = get_u16(r + 3);
            block->gain = r[9];
            block->start_delay = get_u16(r + 14);
            break;
        case 0x12:
            block->attack_level = get_u16(r + 2);
            block->fade_level = get_u16(r + 4);
            block->attack_time = get_u16(r + 6);
            block->fade_time = get_u16(r + 8);
            break;
        case 0x13: break;  // conditions do not reach the motors
        case 0x14: block->periodic = get_u16(r + 2); break;
        case 0x15: block->constant = i16_at(r + 2); break;
        case 0x16:
            block->ramp_start = i16_at(r + 2);
            block->ramp_end = i16_at(r + 4);
            break;
        // r[2] 1 starts the block and 2 first stops every block, this one included, then starts
        // it; 3 only stops it. Starting rewinds elapsed and takes the repeat count from r[3].
        case 0x17:
            if (r[2] < 1 || r[2] > 3) return STATUS_INVALID_PARAMETER;
            if (r[2] == 2) {
                for (auto& other : engine.blocks) stop(other);
            }
            if (r[2] == 3) {
                stop(*block);
            } else {
                block->playing = 1;
                block->elapsed = 0;
                block->loop_count = r[3];
            }
            break;
        // Returns the block to its free default, so set_feature can hand its number out again.
        case 0x18: *block = EffectBlock{}; break;
    }
    return STATUS_SUCCESS;
}

NtStatus set_feature(ForceFeedbackEngine& engine, const framework::TransferPacket& packet) {
    if (packet.report_id != 0x1B) return STATUS_INVALID_DEVICE_REQUEST;
    const std::uint8_t* r = packet.buffer;
    // A bad type still completes successfully. The failure is only recorded in status, for the
    // game to read back through the 0x1C report.
    if (r == nullptr || packet.length < 4 || r[0] != 0x1B) return STATUS_INVALID_PARAMETER;
    const std::uint8_t type = r[1];
    if (type < 1 || type > 12) {
        engine.status = load_status::error;
        return STATUS_SUCCESS;
    }
    // Takes the lowest-numbered free block and resets it to defaults with full block gain. The
    // 1-based number is then reported back through last_created.
    for (std::uint8_t i = 0; i < block_count; ++i) {
        EffectBlock& block = engine.blocks[i];
        if (block.allocated) continue;
        block = EffectBlock{};
        block.allocated = 1;
        block.type = type;
        block.gain = 255;
        engine.last_created = static_cast<std::uint8_t>(i + 1);
        engine.status = load_status::success;
        return STATUS_SUCCESS;
    }
    // With all 16 blocks in use, last_created keeps the number of the previous creation.
    engine.status = load_status::full;
    return STATUS_SUCCESS;
}

NtStatus get_feature(const ForceFeedbackEngine& engine, framework::TransferPacket& packet) {
    const std::uint8_t id = packet.report_id;
    // 0x1C and 0x1D need 5 bytes and 0x03 needs 3. Any other ID, or a shorter or missing buffer,
    // is refused.
    const std::uint32_t needed = id == 0x1C || id == 0x1D ? 5 : id == 0x03 ? 3 : 0;
    if (needed == 0 || packet.buffer == nullptr || packet.length < needed) return STATUS_INVALID_DEVICE_REQUEST;
    std::uint8_t* out = packet.buffer;
    out[0] = id;
    if (id == 0x1C) {
        const auto allocated = std::count_if(engine.blocks.begin(), engine.blocks.end(),
                                             [](const EffectBlock& b) { return b.allocated != 0; });
        out[1] = engine.last_created;
        out[2] = engine.status;
        // The pool shrinks by 64 per allocated block: 3 allocated blocks leave 1024 - 192 = 832,
        // and all 16 leave 0.
        put_u16(out + 3, static_cast<std::uint16_t>(1024 - 64 * allocated));
    } else if (id == 0x1D) {
        out[1] = 0x00;
        out[2] = 0x04;  // pool of 1024
        out[3] = 0x10;  // 16 effects at once
        out[4] = 0x01;  // the device manages the pool
    } else {
        // 0x10 always set, bit 0 for paused, bit 1 for actuators enabled. The second byte names
        // only the first playing block, as its number times two plus one: block 3 gives 7, and
        // none gives 0.
        out[1] = static_cast<std::uint8_t>(0x10 | (engine.paused ? 0x01 : 0) | (engine.actuators_enabled ? 0x02 : 0));
        out[2] = 0;
        for (std::uint8_t i = 0; i < block_count; ++i) {
            if (engine.blocks[i].allocated && engine.blocks[i].playing) {
                out[2] = static_cast<std::uint8_t>((i + 1) * 2 + 1);
                break;
            }
        }
    }
    // Shrinks the packet's length to the report's own length, as the HID read callbacks expect.
    packet.length = needed;
    return STATUS_SUCCESS;
}

bool any_playing(const ForceFeedbackEngine& engine) {
    return std::any_of(engine.blocks.begin(), engine.blocks.end(),
                       [](const EffectBlock& b) { return b.allocated && b.playing; });
}

void step(ForceFeedbackEngine& engine) {
    if (engine.paused) return;
    for (auto& b : engine.blocks) {
        if (!b.allocated || !b.playing) continue;
        // When elapsed reaches duration plus start delay, a repeat rewinds to start_delay, so the
        // delay is not waited out again. With duration 100, delay 50 and loop_count 1, the block
        // rewinds at 150 and stops at the next 150. Duration 0 never ends.
        b.elapsed += step_ms;
        if (b.duration != 0 && b.elapsed >= std::uint32_t{b.duration} + b.start_delay) {
            if (b.loop_count > 0) {
                --b.loop_count;
                b.elapsed = b.start_delay;
            } else {
                stop(b);
            }
        }
    }
}

Mix mix(const ForceFeedbackEngine& engine) {
    // Disabled actuators or a pause give zero on both motors, while blocks keep their state.
    if (!engine.actuators_enabled || engine.paused) return {};
    std::int64_t strong = 0, weak = 0;
    for (const auto& b : engine.blocks) {
        if (!b.allocated || !b.playing || b.elapsed < b.start_delay) continue;
        const std::int64_t t = b.elapsed - b.start_delay;
        std::int64_t base = 0;
        bool to_strong = true;
        // Constant and ramp blocks drive the strong motor by their magnitude, and periodic types
        // 3-7 drive the weak one. Every other type is skipped.
        if (b.type == 1) {
            base = std::abs(std::int64_t{b.constant});
        } else if (b.type == 2) {
            const std::int64_t ramped =
                b.duration == 0 ? b.ramp_start
                                : b.ramp_start + std::min<std::int64_t>(t, b.duration) * (b.ramp_end - b.ramp_start) / b.duration;
            base = std::abs(ramped);
        } else if (b.type >= 3 && b.type <= 7) {
            base = b.periodic;
            to_strong = false;
        } else {
            continue;
        }
        std::int64_t level = envelope_level(b, base, t);
        // The block gain is applied before the engine gain. Level 10000 with block gain 128 and
        // engine gain 255 gives 5019. Each motor keeps the strongest block rather than a sum.
        level = std::clamp<std::int64_t>(level * b.gain / 255 * engine.gain / 255, 0, full_level);
        (to_strong ? strong : weak) = std::max(to_strong ? strong : weak, level);
    }
    // Scales 0-10000 up to 0-65535: 5019 becomes 32892.
    return {static_cast<std::uint16_t>(strong * 65535 / full_level), static_cast<std::uint16_t>(weak * 65535 / full_level)};
}

void publish_mix(PadSlot& slot) {
    const Mix now = mix(slot.effects_engine);
    // The first call on a slot always publishes, because mix_known starts at 0. After that, an
    // unchanged mix sends nothing.
    if (slot.mix_known && now == Mix{slot.mix_strong, slot.mix_weak}) return;
    std::uint8_t payload[8] = {};
    put_u16(payload, now.strong);
    put_u16(payload + 2, now.weak);
    publish_output(slot, PadOutputKind::effect_mix, payload);
    slot.mix_known = 1;
    slot.mix_strong = now.strong;
    slot.mix_weak = now.weak;
}

void timer_step(DeviceContext& device) {
    bool playing = false;
    bool stopping = false;
    {
        // Held while stepping and publishing, since publish_mix and the slots require the state
        // lock.
        std::lock_guard state_lock(device.state_lock);
        stopping = device.stopping != 0;
        if (!stopping) {
            for (auto& slot : device.slots) {
                if (slot.state != SlotState::running || !slot.effects) continue;
                step(slot.effects_engine);
                publish_mix(slot);
                playing = playing || any_playing(slot.effects_engine);
            }
        }
    }
    // Stops after the lock is released, and without waiting, because waiting would be for this
    // very step to end.
    if (stopping || !playing) device.framework->timer_stop(false);
}

}  // namespace ombrafell_driver::effects
