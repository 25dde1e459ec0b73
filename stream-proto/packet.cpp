/*
 * Cuts nothing itself but serves the packet library: it fits a content rectangle to a picture,
 * builds ProtoError values and their text, and turns a PacketHeader into its fixed 36-byte
 * little-endian layout and back. write puts each field at a fixed offset, and encode puts those
 * bytes in front of a shard in a new buffer. decode checks the size, the version and the shard
 * counts before it reads the other fields. The shard it returns is a view into the caller's
 * packet, so that buffer must outlive the result.
 */
#include "stream-proto/packet.hpp"

#include <cstring>

namespace ombrafell_stream_proto {

ContentRect ContentRect::within(std::uint16_t picture_width, std::uint16_t picture_height) const {
    // The sums are widened to 32 bits so that x + width cannot wrap in 16 bits: x = 65000 and
    // width = 1000 give 66000, which exceeds any picture width, where 16-bit arithmetic would give
    // 464.
    const bool fits = width != 0 && height != 0 && std::uint32_t{x} + width <= picture_width &&
                      std::uint32_t{y} + height <= picture_height;
    if (fits) return *this;
    return ContentRect{0, 0, picture_width, picture_height};
}

std::string_view ProtoError::reason_text(Reason reason) {
    switch (reason) {
        case Reason::WrongPacketSize: return "wrong packet size";
        case Reason::ShardIndexOutOfRange: return "shard index out of range";
        case Reason::FrameLengthExceedsShards: return "frame length exceeds its shards";
        case Reason::ShardCountsChanged: return "shard counts changed within a frame";
    }
    // Reached only for a Reason value outside the enumerators, such as one cast from a stray
    // number.
    return "unknown reason";
}

ProtoError ProtoError::malformed(Reason reason) {
    // Each factory starts from the private default and sets only the kind and that kind's field,
    // so the other fields keep their defaults and the defaulted operator== compares like with
    // like.
    ProtoError e;
    e.kind_ = Kind::Malformed;
    e.reason_ = reason;
    return e;
}

ProtoError ProtoError::unsupported_version(std::uint8_t version) {
    ProtoError e;
    e.kind_ = Kind::UnsupportedVersion;
    e.version_ = version;
    return e;
}

ProtoError ProtoError::frame_too_large(std::uint64_t bytes) {
    ProtoError e;
    e.kind_ = Kind::FrameTooLarge;
    e.bytes_ = bytes;
    return e;
}

ProtoError ProtoError::fec(rs::CoderError error) {
    ProtoError e;
    e.kind_ = Kind::Fec;
    e.fec_ = std::move(error);
    return e;
}

std::string ProtoError::to_string() const {
    switch (kind_) {
        case Kind::Malformed: return "malformed packet: " + std::string(reason_text(reason_));
        case Kind::UnsupportedVersion:
            return "unsupported protocol version " + std::to_string(version_);
        case Kind::FrameTooLarge:
            return "frame of " + std::to_string(bytes_) + " bytes is too large";
        case Kind::Fec: return "forward error correction failed: " + fec_.message;
    }
    return {};
}

namespace packet {
namespace {

// Little-endian throughout, low byte first: put16(p, 0x1234) writes 0x34, then 0x12.
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    // Reads from the highest byte down, so p[0] ends up as the lowest byte of the value.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// out must have room for kHeaderBytes. The layout is: byte 0 version, byte 1 flags, 2..7 shard
// index and the two counts, 8 frame number, 12 frame length, 16 capture_us (8 bytes), 24 host_us,
// and 28..35 the content rectangle.
void PacketHeader::write(std::uint8_t* out) const {
    out[0] = kVersion;
    out[1] = keyframe ? kKeyframeFlag : 0;
    put16(out + 2, shard_index);
    put16(out + 4, data_shards);
    put16(out + 6, parity_shards);
    put32(out + 8, frame_number);
    put32(out + 12, frame_length);
    put64(out + 16, capture_us);
    put32(out + 24, host_us);
    put16(out + 28, content.x);
    put16(out + 30, content.y);
    put16(out + 32, content.width);
    put16(out + 34, content.height);
}

std::vector<std::uint8_t> PacketHeader::encode(std::span<const std::uint8_t> shard) const {
    std::vector<std::uint8_t> out(kHeaderBytes + shard.size());
    write(out.data());
    // An empty shard skips memcpy, since its data() may be null; the packet is then only the
    // header.
    if (!shard.empty()) std::memcpy(out.data() + kHeaderBytes, shard.data(), shard.size());
    return out;
}

ProtoResult<DecodedPacket> PacketHeader::decode(std::span<const std::uint8_t> packet) {
    // Only the exact size passes, so every later read at a fixed offset stays inside the buffer.
    if (packet.size() != kPacketBytes)
        return ProtoError::malformed(ProtoError::Reason::WrongPacketSize);
    const std::uint8_t* p = packet.data();
    if (p[0] != kVersion) return ProtoError::unsupported_version(p[0]);

    PacketHeader h;
    h.shard_index = get16(p + 2);
    h.data_shards = get16(p + 4);
    h.parity_shards = get16(p + 6);
    h.frame_length = get32(p + 12);
    // A frame with zero data shards is reported under ShardIndexOutOfRange, because no index can
    // be valid for it.
    if (h.data_shards == 0) return ProtoError::malformed(ProtoError::Reason::ShardIndexOutOfRange);
    // Widened so the sum cannot wrap: 65535 data plus 1 parity gives 65536, not 0.
    if (std::uint32_t{h.shard_index} >= std::uint32_t{h.data_shards} + h.parity_shards)
        return ProtoError::malformed(ProtoError::Reason::ShardIndexOutOfRange);
    // The frame must fit in its data shards: with 2 data shards, frame_length may be at most 2048.
    if (std::uint64_t{h.data_shards} * kShardBytes < h.frame_length)
        return ProtoError::malformed(ProtoError::Reason::FrameLengthExceedsShards);

    // Only bit 0 of the flags byte is read; any other bits are ignored. These fields are read only
    // after the checks have passed.
    h.keyframe = (p[1] & kKeyframeFlag) != 0;
    h.frame_number = get32(p + 8);
    h.capture_us = get64(p + 16);
    h.host_us = get32(p + 24);
    h.content = ContentRect{get16(p + 28), get16(p + 30), get16(p + 32), get16(p + 34)};
    return DecodedPacket{h, packet.subspan(kHeaderBytes, kShardBytes)};
}

}  // namespace packet
}  // namespace ombrafell_stream_proto
