// Raw datagrams into the reassembler: the input is cut into packets whose lengths come from
// the input itself, mostly whole 1060-byte packets. Nothing may crash, frames come back at
// their stated length, and the held shards and frames stay within their bounds.
#include <cstdlib>

#include "stream-proto/reassembler.hpp"

using namespace ombrafell_stream_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reassembler::Reassembler r;
    std::size_t at = 0;
    std::uint64_t now = 0;
    while (at < size) {
        // One byte picks the length: a whole packet, or a few bytes either way.
        const std::uint8_t pick = data[at++];
        std::size_t length = packet::kPacketBytes;
        if (pick >= 0xF0) length = packet::kPacketBytes - 8 + (pick & 0x0F);
        length = std::min(length, size - at);
        auto out = r.push_at(std::span<const std::uint8_t>(data + at, length), now++);
        if (out && out->has_value()) {
            auto header = packet::PacketHeader::decode(std::span<const std::uint8_t>(data + at, length));
            if (!header || (*out)->frame.data.size() > std::size_t{header->header.data_shards} * packet::kShardBytes) {
                std::abort();
            }
        }
        if (r.held_shards() > reassembler::Reassembler::kMaxHeldShards ||
            r.pending_frames() > reassembler::Reassembler::kMaxPendingFrames) {
            std::abort();
        }
        at += length;
    }
    return 0;
}
