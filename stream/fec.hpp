// Link reports from guests and the parity percentage that follows them: up by a large
// step as soon as a report shows lost frames, down by a small step only after a long
// enough stretch of clean reports.
#pragma once

#include <cstdint>
#include <optional>

#include "stream/error.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::fec {

// One guest's account of one report period.
struct LinkReport {
    std::uint32_t period_ms = 0;  // length of the period
    std::uint32_t frames = 0;     // video frames completed by the reassembler
    std::uint32_t repaired = 0;   // of those, frames rebuilt with parity
    std::uint32_t lost = 0;       // video frames lost
    std::uint64_t bytes = 0;      // bytes of video packets received
    std::optional<std::int64_t> delay_us;  // the guest's delay figure; only its changes matter
    bool operator==(const LinkReport&) const = default;
};

// Appends "period_ms", "frames", "repaired", "lost", "bytes", "delay_us" (null when
// absent) to `object`, which may already hold an envelope's tag.
void write_members(const LinkReport& report, json::Ordered& object);
// Reads a report from an object: "frames", "repaired" and "lost" are required,
// "period_ms" and "bytes" default to 0, "delay_us" missing or null is absent; unknown
// members are skipped.
Result<LinkReport> read_link_report(const json::Ordered& object);

// The parity bounds and steps (percent) and the clean time before a step down. The
// defaults are the shipped values.
struct ParitySettings {
    std::uint16_t start_percent = 10;
    std::uint16_t min_percent = 5;
    std::uint16_t max_percent = 50;
    std::uint16_t step_up = 10;
    std::uint16_t step_down = 5;
    std::uint32_t clean_ms = 5000;
    bool operator==(const ParitySettings&) const = default;
};

// The parity percentage of a stream (parity packets per 100 data packets). It has no
// lock of its own: its owner serializes the updates.
class ParityControl {
public:
    // Starts at start_percent clamped to [min_percent, max_percent]. Settings with
    // min_percent above max_percent are taken with the upper bound raised to
    // min_percent, so the percentage stays at min_percent.
    explicit ParityControl(const ParitySettings& settings = {});

    // Applies one report and returns the percentage now in force.
    std::uint16_t update(const LinkReport& report);

    std::uint16_t percent() const { return percent_; }
    std::uint32_t calm_ms() const { return calm_ms_; }
    const ParitySettings& settings() const { return settings_; }

private:
    ParitySettings settings_;
    std::uint32_t calm_ms_ = 0;
    std::uint16_t percent_ = 0;
};

}  // namespace ombrafell_stream::fec
