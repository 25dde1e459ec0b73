// Cuts an encoded video frame into 1060-byte video packets: 1024-byte data shards and
// Reed-Solomon parity shards in proportion to a parity percentage.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stream-proto/packet.hpp"

namespace ombrafell_stream_proto::packetizer {

// Frames longer than this need more than 65535 data shards.
inline constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{65535} * packet::kShardBytes;

// Whether `packetize` makes frames of this length with these shard counts for some parity
// percentage: exactly the data shards the length needs (one for an empty frame), and no
// parity or a parity count that some percentage gives and the coder takes.
bool producible(std::uint32_t frame_length, std::uint16_t data_shards, std::uint16_t parity_shards);

struct EncodedFrame {
    std::span<const std::uint8_t> data;  // only read
    bool keyframe = false;
    std::uint32_t frame_number = 0;
    std::uint64_t capture_us = 0;
    std::uint32_t host_us = 0;
    ContentRect content;
};

struct Packetizer {
    // Parity packets wanted per 100 data packets.
    std::uint16_t parity_percent = 0;

    // The frame's packets in sending order: data shards 0, 1, ... then parity shards.
    // Refuses a frame that needs more than 65535 data or parity shards (FrameTooLarge)
    // and shard counts the coder does not take (Fec); then no packets are made.
    ProtoResult<std::vector<std::vector<std::uint8_t>>> packetize(const EncodedFrame& frame) const;
};

}  // namespace ombrafell_stream_proto::packetizer
