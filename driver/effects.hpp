// The force-feedback effect engine of pads whose profile takes effect reports: the game
// makes effect blocks, sets their parameters, starts and stops them; every 10 ms the
// playing effects advance and are mixed into a strong and a weak motor level.
#pragma once

#include <array>
#include <cstdint>

#include "driver/framework.hpp"

namespace ombrafell_driver {
struct DeviceContext;
struct PadSlot;
}  // namespace ombrafell_driver

namespace ombrafell_driver::effects {

inline constexpr std::uint32_t step_ms = 10;
inline constexpr std::uint8_t block_count = 16;

struct EffectBlock {
    std::uint8_t allocated = 0;
    std::uint8_t playing = 0;
    std::uint8_t type = 0;         // 1 constant, 2 ramp, 3-7 periodic, up to 12
    std::uint16_t duration = 0;    // ms, 0 endless
    std::uint16_t start_delay = 0;  // ms
    std::uint8_t gain = 0;
    std::uint8_t loop_count = 0;
    std::int16_t constant = 0;
    std::uint16_t periodic = 0;
    std::int16_t ramp_start = 0, ramp_end = 0;
    std::uint16_t attack_level = 0, fade_level = 0, attack_time = 0, fade_time = 0;
    std::uint32_t elapsed = 0;  // ms
};

namespace load_status {
inline constexpr std::uint8_t success = 1;
inline constexpr std::uint8_t full = 2;
inline constexpr std::uint8_t error = 3;
}  // namespace load_status

struct ForceFeedbackEngine {
    std::array<EffectBlock, block_count> blocks{};
    std::uint8_t last_created = 0;  // block number, 1-16
    std::uint8_t status = load_status::success;
    std::uint8_t gain = 255;
    std::uint8_t actuators_enabled = 1;
    std::uint8_t paused = 0;
};

void reset(ForceFeedbackEngine& engine);

// An effect output report; the packet's report ID chooses it.
NtStatus output_report(ForceFeedbackEngine& engine, const framework::TransferPacket& packet);
// Set Feature: create a new effect block.
NtStatus set_feature(ForceFeedbackEngine& engine, const framework::TransferPacket& packet);
// Get Feature: block load, pool and state reports; the packet's length becomes the report's.
NtStatus get_feature(const ForceFeedbackEngine& engine, framework::TransferPacket& packet);

bool any_playing(const ForceFeedbackEngine& engine);
// Advances every playing block by one step.
void step(ForceFeedbackEngine& engine);

struct Mix {
    std::uint16_t strong = 0, weak = 0;
    bool operator==(const Mix&) const = default;
};
Mix mix(const ForceFeedbackEngine& engine);

// Recomputes the slot's mix and, when it differs from the last one published (or none
// was), makes it the slot's pending output. Call under the state lock.
void publish_mix(PadSlot& slot);

// The device timer's function: one step for every running pad that takes effects; the
// timer stops itself when nothing plays or the device is stopping.
void timer_step(DeviceContext& device);

}  // namespace ombrafell_driver::effects
