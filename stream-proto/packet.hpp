// Video packets: a 36-byte header and one 1024-byte shard of an encoded frame, and the
// error type shared by the packetizer and the reassembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream-proto/expected.hpp"
#include "stream-proto/rs/coder.hpp"

namespace ombrafell_stream_proto {

// The part of the decoded picture that holds the image. A rectangle with a zero width
// or height, or one that does not fit inside the picture, stands for the whole picture.
struct ContentRect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    bool operator==(const ContentRect&) const = default;

    // The rectangle to show of a picture of the given size.
    ContentRect within(std::uint16_t picture_width, std::uint16_t picture_height) const;
};

class ProtoError {
public:
    enum class Kind : std::uint8_t { Malformed, UnsupportedVersion, FrameTooLarge, Fec };

    // The fixed reasons of Malformed.
    enum class Reason : std::uint8_t {
        WrongPacketSize,           // "wrong packet size"
        ShardIndexOutOfRange,      // "shard index out of range"
        FrameLengthExceedsShards,  // "frame length exceeds its shards"
        ShardCountsChanged,        // "shard counts changed within a frame"
    };
    static std::string_view reason_text(Reason reason);

    static ProtoError malformed(Reason reason);
    static ProtoError unsupported_version(std::uint8_t version);
    static ProtoError frame_too_large(std::uint64_t bytes);
    static ProtoError fec(rs::CoderError error);

    Kind kind() const { return kind_; }
    Reason reason() const { return reason_; }                   // Malformed
    std::uint8_t version() const { return version_; }           // UnsupportedVersion
    std::uint64_t frame_bytes() const { return bytes_; }        // FrameTooLarge
    const rs::CoderError& coder_error() const { return fec_; }  // Fec

    // "malformed packet: {reason}", "unsupported protocol version {v}",
    // "frame of {n} bytes is too large", "forward error correction failed: {message}".
    std::string to_string() const;

    bool operator==(const ProtoError&) const = default;

private:
    ProtoError() = default;
    Kind kind_ = Kind::Malformed;
    Reason reason_ = Reason::WrongPacketSize;
    std::uint8_t version_ = 0;
    std::uint64_t bytes_ = 0;
    rs::CoderError fec_;
};

template <class T>
using ProtoResult = Expected<T, ProtoError>;

namespace packet {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kHeaderBytes = 36;
inline constexpr std::size_t kShardBytes = 1024;
inline constexpr std::size_t kPacketBytes = kHeaderBytes + kShardBytes;  // 1060
inline constexpr std::uint8_t kKeyframeFlag = 0x01;

struct DecodedPacket;

struct PacketHeader {
    std::uint64_t capture_us = 0;
    ContentRect content;
    std::uint32_t frame_number = 0;
    std::uint32_t host_us = 0;
    std::uint32_t frame_length = 0;
    std::uint16_t shard_index = 0;
    std::uint16_t data_shards = 0;
    std::uint16_t parity_shards = 0;
    bool keyframe = false;

    bool operator==(const PacketHeader&) const = default;

    // The header (version 2) followed by the shard's bytes, in a new buffer.
    std::vector<std::uint8_t> encode(std::span<const std::uint8_t> shard) const;
    // Writes the 36 header bytes to `out`.
    void write(std::uint8_t* out) const;

    // Checks and reads one received packet. The shard is a view into `packet`.
    static ProtoResult<DecodedPacket> decode(std::span<const std::uint8_t> packet);
};

struct DecodedPacket {
    PacketHeader header;
    std::span<const std::uint8_t> shard;  // kShardBytes bytes of the caller's buffer
};

}  // namespace packet
}  // namespace ombrafell_stream_proto
