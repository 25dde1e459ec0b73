// What the guests' link reports decide for the shared stream (parity, encoder bitrate,
// frame skipping, picture height) and the status the host reports about its streams.
#pragma once

#include <string>

#include "stream/fec.hpp"
#include "stream/net/control.hpp"
#include "stream/net/socket.hpp"
#include "stream/server/server.hpp"
#include "stream/server/status.hpp"

namespace ombrafell_stream::server {

// A new guest's status record: its name, remote address as text, home-network flag, what
// its stream description and its request say; counters at 0, made now.
SessionStatus new_session_status(std::string guest, const net::socket::Address& remote, bool home_network,
                                 const net::control::StreamInfo& info, const net::control::StreamSettings& settings);

// Gives a guest of an automatic stream its rate control, then recombines. Does nothing
// while no stream runs or the stream has a fixed bitrate.
void add_rate_control(Inner& inner, SessionId id, bool home_network);

// Applies one link report: the guest's counters, the shared parity, and its rate control.
void on_report(Inner& inner, SessionId id, const fec::LinkReport& report);

// Recombines every rate control into the fan-out: the slowest sets the bitrate, any guest
// in relief turns frame skipping on, and the resolution control picks the height.
void apply_rates(Inner& inner);

// The running stream, the encoder's values and every streaming guest, the longest
// connected first.
Status assemble_status(Inner& inner);

}  // namespace ombrafell_stream::server
