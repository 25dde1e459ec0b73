/*
 * Keeps a bounded window of ping and pong samples and converts between guest and host stream-clock
 * microseconds with the offset of the sample whose round trip is smallest. add derives each
 * sample's round trip and offset in 128-bit arithmetic, best scans the window, and to_host and
 * to_guest apply the chosen offset, saturating the result into the unsigned range.
 */
#include "stream/clock.hpp"

#include <limits>

namespace ombrafell_stream::clock {
namespace {

// Every value here may come from the peer: compute wide, then clamp.
using Wide = __int128;

// Narrows a wide value to int64, saturating at either end instead of wrapping.
std::int64_t clamp_i64(Wide v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Zero for any value of 0 or less, and the uint64 maximum for anything above it.
std::uint64_t positive_u64(Wide v) {
    if (v <= 0) return 0;
    if (v > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

void ClockSync::add(std::uint64_t ping_us, std::uint64_t host_clock_us, std::uint64_t arrival_us) {
    // Dropping the oldest sample before pushing keeps the window at no more than max_samples.
    if (samples_.size() >= max_samples) samples_.pop_front();
    // A pong stamped before its ping gives a round trip of 0 instead of a wrapped huge value.
    const std::uint64_t rtt = arrival_us >= ping_us ? arrival_us - ping_us : 0;
    // Half the round trip is taken as the ping's travel time: ping 1000, host 5000, arrival 1300
    // gives rtt 300 and offset 5000 - 1000 - 150 = 3850.
    const Wide offset = static_cast<Wide>(host_clock_us) - static_cast<Wide>(ping_us) - static_cast<Wide>(rtt / 2);
    samples_.push_back(ClockSample{rtt, clamp_i64(offset)});
}

std::optional<ClockSample> ClockSync::best() const {
    const ClockSample* best = nullptr;
    for (const auto& s : samples_) {
        // The strict comparison keeps the first, oldest, of samples with equal round trips.
        if (!best || s.rtt_us < best->rtt_us) best = &s;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::uint64_t> ClockSync::to_host(std::uint64_t guest_us) const {
    auto sample = best();
    if (!sample) return std::nullopt;
    return positive_u64(static_cast<Wide>(guest_us) + sample->offset_us);
}

std::optional<std::uint64_t> ClockSync::to_guest(std::uint64_t host_us) const {
    auto sample = best();
    if (!sample) return std::nullopt;
    return positive_u64(static_cast<Wide>(host_us) - sample->offset_us);
}

}  // namespace ombrafell_stream::clock
