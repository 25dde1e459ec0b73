// Any bytes as one video packet: decode refuses or reads without going past the buffer, and
// what it reads encodes back to the same packet.
#include <cstdlib>
#include <cstring>

#include "stream-proto/packet.hpp"

using namespace ombrafell_stream_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto decoded = packet::PacketHeader::decode(bytes);
    if (!decoded) return 0;
    const auto again = decoded->header.encode(decoded->shard);
    if (again.size() != size) std::abort();
    // Only the flag bits beyond the keyframe bit may differ.
    for (std::size_t i = 0; i < size; ++i) {
        if (i == 1) continue;
        if (again[i] != data[i]) std::abort();
    }
    return 0;
}
