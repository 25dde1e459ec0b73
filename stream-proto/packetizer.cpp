/*
 * Splits an encoded frame into 1060-byte packets with Reed-Solomon parity, and answers whether a
 * header's shard counts are ones that packetize could have produced. The data shard count is the
 * frame length divided by 1024, rounded up and at least one. The parity count is that times a
 * percentage over 100, also rounded up. packetize checks both counts against 65535 and the coder
 * before it builds any buffer. It writes the same header into every packet, with only shard_index
 * changing, then encodes parity in place into the parity packets' payloads.
 */
#include "stream-proto/packetizer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "stream-proto/rs/coder.hpp"

namespace ombrafell_stream_proto::packetizer {

using packet::kHeaderBytes;
using packet::kPacketBytes;
using packet::kShardBytes;

namespace {

std::uint64_t data_shards_for(std::uint64_t length) {
    // Rounds up: 2049 bytes need 3 shards, and 0 bytes still gets 1, so an empty frame sends one
    // zero shard.
    const std::uint64_t needed = (length + kShardBytes - 1) / kShardBytes;
    return needed == 0 ? 1 : needed;
}

std::uint64_t parity_shards_for(std::uint64_t data_shards, std::uint64_t percent) {
    // The ceiling of data_shards × percent / 100: 3 shards at 10% give 30, hence 1 parity shard;
    // 407 at 10% give 4070, hence 41.
    const std::uint64_t product = data_shards * percent;
    return product / 100 + (product % 100 != 0 ? 1 : 0);
}

}  // namespace

bool producible(std::uint32_t frame_length, std::uint16_t data_shards, std::uint16_t parity_shards) {
    if (data_shards != data_shards_for(frame_length)) return false;
    if (parity_shards == 0) return true;
    // The smallest percentage that gives at least this many parity shards; the count only
    // grows with the percentage, so no other one gives exactly this many.
    constexpr std::uint64_t max_percent = std::numeric_limits<decltype(Packetizer::parity_percent)>::max();
    // This inverts parity_shards_for. For 407 data and 41 parity shards it gives 100×40/407 + 1 =
    // 10, and 407 at 10% gives 41 again, a match. For 42 parity shards it gives 11, which gives
    // 45, so the counts are refused.
    const std::uint64_t percent = std::uint64_t{100} * (parity_shards - 1) / data_shards + 1;
    return percent <= max_percent && parity_shards_for(data_shards, percent) == parity_shards &&
           rs::counts_supported(data_shards, parity_shards);
}

ProtoResult<std::vector<std::vector<std::uint8_t>>> Packetizer::packetize(
    const EncodedFrame& frame) const {
    const std::uint64_t length = frame.data.size();
    const std::uint64_t data_shards = data_shards_for(length);
    // Both limits are checked before the 16-bit casts below, so those casts never truncate. With
    // at most 65535 shards of 1024 bytes, the length also fits the header's 32 bits.
    if (data_shards > 65535) return ProtoError::frame_too_large(length);
    const std::uint64_t parity_shards = parity_shards_for(data_shards, parity_percent);
    if (parity_shards > 65535) return ProtoError::frame_too_large(length);
    // With zero parity, the coder is neither checked nor used.
    if (parity_shards > 0) {
        if (auto c = rs::check_counts(data_shards, parity_shards); !c)
            return ProtoError::fec(std::move(c).error());
    }

    const std::uint64_t total = data_shards + parity_shards;
    std::vector<std::vector<std::uint8_t>> packets(total);
    packet::PacketHeader header;
    header.capture_us = frame.capture_us;
    header.content = frame.content;
    header.frame_number = frame.frame_number;
    header.host_us = frame.host_us;
    header.frame_length = static_cast<std::uint32_t>(length);
    header.data_shards = static_cast<std::uint16_t>(data_shards);
    header.parity_shards = static_cast<std::uint16_t>(parity_shards);
    header.keyframe = frame.keyframe;

    for (std::uint64_t k = 0; k < total; ++k) {
        std::vector<std::uint8_t>& p = packets[k];
        // resize zero-fills, so the unused tail of the last data shard is zero padding and the
        // parity payloads start from zero.
        p.resize(kPacketBytes);
        header.shard_index = static_cast<std::uint16_t>(k);
        header.write(p.data());
        if (k < data_shards) {
            // Only the last data shard can be short; the rest of it stays zero.
            const std::uint64_t start = k * kShardBytes;
            const std::uint64_t count =
                start < length ? std::min<std::uint64_t>(kShardBytes, length - start) : 0;
            if (count > 0) std::memcpy(p.data() + kHeaderBytes, frame.data.data() + start, count);
        }
    }

    if (parity_shards > 0) {
        std::vector<const std::uint8_t*> data(data_shards);
        std::vector<std::uint8_t*> parity(parity_shards);
        for (std::uint64_t i = 0; i < data_shards; ++i) data[i] = packets[i].data() + kHeaderBytes;
        for (std::uint64_t j = 0; j < parity_shards; ++j)
            parity[j] = packets[data_shards + j].data() + kHeaderBytes;
        // A function-local static: it is built once, on first use, and every later call shares it;
        // the language makes that first construction thread-safe.
        static const rs::Coder coder;
        // The coder reads the data payloads and writes straight into the parity packets' payloads
        // behind headers that are already written. If encoding fails, every packet is dropped and
        // only the error is returned.
        if (auto r = coder.encode_into(data_shards, parity_shards, kShardBytes, data.data(),
                                       parity.data());
            !r)
            return ProtoError::fec(std::move(r).error());
    }
    return packets;
}

}  // namespace ombrafell_stream_proto::packetizer
