// What the host reports to the desktop app about its streams: the running stream, the
// encoder's current values and one record per streaming guest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/json.hpp"
#include "stream/net/control.hpp"

namespace ombrafell_stream::server {

// One streaming guest, as the status shows it.
struct SessionStatus {
    std::string guest;    // the guest's name
    std::string address;  // its remote address as text
    bool home_network = false;
    bool software_decode = false;
    bool shared = false;  // it joined a running stream
    net::control::StreamSettings asked;
    std::uint32_t arrived_kbps = 0;
    double queue_ms = 0.0;
    std::uint64_t frames = 0;
    std::uint64_t repaired = 0;
    std::uint64_t lost = 0;
    std::uint64_t connected_secs = 0;  // filled in when the status is assembled

    // Held, not reported.
    std::chrono::steady_clock::time_point made{};
    std::optional<std::int64_t> lowest_delay_us;

    json::Value to_json() const;
};

// The encoder's current values while a stream runs.
struct Live {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint16_t parity_percent = 0;
    bool frame_skipping = false;

    bool operator==(const Live&) const = default;
    json::Value to_json() const;
};

// The encoder's values from the running stream's description and the fan-out's cells:
// the fan-out's height (the description's while that is 0), the width scaled to it and
// rounded down to even, and the frame rate halved while frames are skipped.
Live live_values(const net::control::StreamInfo& stream, std::uint32_t fanout_height, std::uint32_t bitrate_kbps,
                 std::uint16_t parity_percent, bool relief);

struct Status {
    std::uint64_t active_sessions = 0;
    std::optional<net::control::StreamInfo> stream;
    std::optional<Live> live;
    std::vector<SessionStatus> sessions;  // the longest connected first

    // Every record an object with its field names as keys; an absent stream or live is null.
    json::Value to_json() const;
};

}  // namespace ombrafell_stream::server
