// The guest's media receiver: runs on the socket's receive thread for every media datagram
// the host sent and the stream's key opened. Pongs become clock samples, sound goes to the
// player, video packets are rebuilt into frames and queued for the render loop, and the loss
// and delay figures of the link reports are counted. Nothing here fails: a datagram that
// cannot be used is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "stream/client/client.hpp"
#include "stream/guest/shared.hpp"

namespace ombrafell_stream::guest {

// Datagram kinds the receiver reads.
inline constexpr std::uint8_t video_kind = 1;
inline constexpr std::uint8_t audio_kind = 2;
inline constexpr std::uint8_t pong_kind = 4;

// A jump in frame numbers larger than this is counted as this many lost frames: no stream
// survives an outage long enough to hide more (the connection gives up after 10 s).
inline constexpr std::uint32_t max_skipped_frames_counted = 0xFFFF;

// The frames lost before a completed frame numbered `number`: the frames the reassembler
// abandoned since the last completed one (`abandoned` − `drops_seen`), and at least the
// frames skipped in numbering when `expected` is known and `number` is ahead of it.
std::uint64_t frames_lost_before(std::optional<std::uint32_t> expected, std::uint32_t number,
                                 std::uint64_t abandoned, std::uint64_t drops_seen);

// Handles one opened datagram.
void receive_media(Shared& shared, std::uint8_t kind, std::span<const std::uint8_t> payload);

// The handler to build the client with; it holds the shared state.
client::MediaHandler media_handler(std::shared_ptr<Shared> shared);

}  // namespace ombrafell_stream::guest
