// Starting, joining, leaving and stopping the one stream that every streaming guest
// watches, and the choice of its codec, frame rate and first bitrate.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>

#include "stream/error.hpp"
#include "stream/net/control.hpp"
#include "stream/server/server.hpp"

namespace ombrafell_stream::server {

// How long `stop_media` and the status wait for a stream start that holds the running
// stream (a pipeline that is slow to report) before they give up on it.
inline constexpr std::chrono::milliseconds running_patience{5000};
// How long a start waits for the pipeline of the previous stream to end.
inline constexpr std::chrono::milliseconds previous_stop_patience{10000};

// Whether an address belongs to the home network: IPv4 in 10/8, 172.16/12, 192.168/16,
// 169.254/16 or 127/8; IPv6 ::1, fc00::/7, fe80::/10 or IPv4-mapped by the IPv4 rule.
bool is_local(const asio::ip::address& address);

// A guest's place in the running stream.
struct Started {
    net::control::StreamInfo info;  // what the guest is told in "accepted"
    std::uint64_t stream = 0;       // which stream it belongs to; handed back to `leave_media`
};

// Starts the shared stream for the first guest, or lets a later guest join it. The guest
// counts as a member of the stream from the moment this succeeds; every success must be
// matched by one `leave_media`, also when the guest could not be told.
Result<Started> start_media(Inner& inner, const net::control::StreamSettings& settings, bool home_network);

// One member of stream `stream` leaves. When it was the last, the stream stops (the wait
// for its pipeline happens outside the lock) and true is returned. A stream that already
// ended (the host stopped it) is left alone.
bool leave_media(Inner& inner, std::uint64_t stream);

}  // namespace ombrafell_stream::server
