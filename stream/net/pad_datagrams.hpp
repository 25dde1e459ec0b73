// Gamepad datagrams travel unreliably: the guest sends every one twice more (15 ms and
// 40 ms after the first sending), and the host acts only on states newer than the last
// one it accepted for that pad, refusing a pad's states for 500 ms after it was
// unplugged. Neither record has a lock; each belongs to one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "stream/input.hpp"

namespace ombrafell_stream::net::pad_datagrams {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
// A sealed datagram's bytes; copies are the same bytes, never sealed again.
using SharedDatagram = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::chrono::milliseconds first_copy_after{15};
inline constexpr std::chrono::milliseconds second_copy_after{40};
inline constexpr std::chrono::milliseconds unplug_quiet{500};

// Guest side: the copies still to send, one schedule per pad.
class PadCopies {
public:
    // `datagram` for `pad` was just sent once. A datagram whose event equals the one the
    // pad's schedule holds is dropped and the schedule goes on; any other replaces it.
    void sent(std::uint8_t pad, const input::InputEvent& event, SharedDatagram datagram, Instant now);

    // The copies due at `now`, each to be sent unchanged (both copies of a schedule when
    // both are due). The order across pads is not defined.
    std::vector<SharedDatagram> due(Instant now);

    // When the next copy falls due; none when no copy is waiting.
    std::optional<Instant> next_due() const;

private:
    struct Schedule {
        input::InputEvent event;
        SharedDatagram datagram;
        Instant sent_at;
        int copies_sent = 0;
    };
    std::map<std::uint8_t, Schedule> pending_;
};

// Host side, one per guest connection.
class PadGate {
public:
    // Whether to act on a pad state carried by a datagram with sequence number `seq`.
    bool accept(std::uint8_t pad, std::uint64_t seq, Instant now);
    // The guest removed `pad`: its states are refused for the next 500 ms.
    void unplugged(std::uint8_t pad, Instant now);

private:
    std::map<std::uint8_t, std::uint64_t> last_seq_;
    std::map<std::uint8_t, Instant> unplugged_at_;
};

}  // namespace ombrafell_stream::net::pad_datagrams
