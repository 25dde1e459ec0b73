// Relates the guest's microsecond clock to the host's stream clock through ping and
// pong samples: the sample with the smallest round trip gives the offset.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace ombrafell_stream::clock {

struct ClockSample {
    std::uint64_t rtt_us = 0;
    std::int64_t offset_us = 0;  // host stream-clock time minus guest time
    bool operator==(const ClockSample&) const = default;
};

class ClockSync {
public:
    static constexpr std::size_t max_samples = 64;

    // One exchange: the guest time the ping carried, the host time in the pong and the
    // guest time the pong arrived. The oldest sample goes once 64 are held.
    void add(std::uint64_t ping_us, std::uint64_t host_clock_us, std::uint64_t arrival_us);

    // Guest time to host stream-clock time and back; 0 for a result of 0 or less, none
    // while there is no sample.
    std::optional<std::uint64_t> to_host(std::uint64_t guest_us) const;
    std::optional<std::uint64_t> to_guest(std::uint64_t host_us) const;

    // The sample with the smallest round trip (the oldest of equal ones).
    std::optional<ClockSample> best() const;
    const std::deque<ClockSample>& samples() const { return samples_; }

private:
    std::deque<ClockSample> samples_;
};

}  // namespace ombrafell_stream::clock
