/*
 * Writes and reads guest link reports as JSON members and steers the parity percentage from them.
 * read_link_report passes each member it knows to a per-index reader through
 * wire_json::read_members, along with the required set and a bitset of the members seen.
 * ParityControl keeps the current percentage and the clean time gathered since the last loss or
 * repair, and update applies one report to both.
 */
#include "stream/fec.hpp"

#include <algorithm>

#include "stream/wire_json.hpp"

namespace ombrafell_stream::fec {

void write_members(const LinkReport& r, json::Ordered& o) {
    o["period_ms"] = r.period_ms;
    o["frames"] = r.frames;
    o["repaired"] = r.repaired;
    o["lost"] = r.lost;
    o["bytes"] = r.bytes;
    // An absent delay is written as an explicit null instead of being left out.
    if (r.delay_us) o["delay_us"] = *r.delay_us;
    else o["delay_us"] = nullptr;
}

Result<LinkReport> read_link_report(const json::Ordered& object) {
    using wire_json::read_int;
    if (!object.is_object()) return wire_json::invalid_type(object, "struct LinkReport");
    static constexpr std::array<std::string_view, 6> names = {"period_ms", "frames", "repaired",
                                                              "lost",      "bytes",  "delay_us"};
    // A bitset string is read from the right, so "001110" sets bits 1, 2 and 3, the indices of
    // frames, repaired and lost in names.
    static const std::bitset<6> required("001110");  // frames, repaired, lost
    LinkReport r;
    std::bitset<6> present;
    OMB_TRY(wire_json::read_members(object, names, required, present, [&](std::size_t i, const json::Ordered& v) -> Status {
        switch (i) {
            // Each case number is the member's position in names; OMB_TRY returns a read error out
            // of the lambda as its Status.
            case 0: r.period_ms = OMB_TRY(read_int<std::uint32_t>(v)); break;
            case 1: r.frames = OMB_TRY(read_int<std::uint32_t>(v)); break;
            case 2: r.repaired = OMB_TRY(read_int<std::uint32_t>(v)); break;
            case 3: r.lost = OMB_TRY(read_int<std::uint32_t>(v)); break;
            case 4: r.bytes = OMB_TRY(read_int<std::uint64_t>(v)); break;
            case 5:
                // A null delay leaves delay_us absent, the same as a missing member.
                if (!v.is_null()) r.delay_us = OMB_TRY(read_int<std::int64_t>(v));
                break;
        }
        return {};
    }));
    return r;
}

ParityControl::ParityControl(const ParitySettings& settings) : settings_(settings) {
    // Raising the upper bound first keeps std::clamp's requirement that the lower bound not exceed
    // the upper one.
    settings_.max_percent = std::max(settings_.max_percent, settings_.min_percent);
    percent_ = std::clamp(settings_.start_percent, settings_.min_percent, settings_.max_percent);
}

std::uint16_t ParityControl::update(const LinkReport& report) {
    // Loss takes precedence over everything else: the sum is taken in 32 bits so it cannot wrap,
    // and with a maximum of 50 a percentage of 45 rises to 50, not 55.
    if (report.lost > 0) {
        const std::uint32_t raised = std::uint32_t{percent_} + settings_.step_up;
        percent_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(settings_.max_percent, raised));
        calm_ms_ = 0;
    } else if (report.repaired > 0) {
        // Repaired frames without loss keep the percentage but restart the clean time; a report
        // with no frames, no loss and no repair changes nothing.
        calm_ms_ = 0;
    } else if (report.frames > 0) {
        // The period comes from a guest: add with saturation.
        const std::uint64_t calm = std::uint64_t{calm_ms_} + report.period_ms;
        calm_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(calm, UINT32_MAX));
        // With clean_ms 5000 and clean reports of 1000 ms, the fifth one lowers 20 to 15 and
        // restarts the count; the guarded subtraction cannot go below 0, and min_percent is the
        // floor.
        if (calm_ms_ >= settings_.clean_ms) {
            const std::uint16_t lowered =
                percent_ > settings_.step_down ? static_cast<std::uint16_t>(percent_ - settings_.step_down) : 0;
            percent_ = std::max(settings_.min_percent, lowered);
            calm_ms_ = 0;
        }
    }
    return percent_;
}

}  // namespace ombrafell_stream::fec
