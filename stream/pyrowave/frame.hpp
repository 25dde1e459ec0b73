// The container of one PyroWave frame as a video frame of the stream: width and height (u16
// each), the packet count (u32), then each packet as its size (u32) and its bytes, all
// little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stream/error.hpp"

namespace ombrafell_stream::pyrowave {

// The largest picture a decoder takes; a container that claims more is refused before
// anything is allocated for it.
inline constexpr std::uint32_t max_width = 8192;
inline constexpr std::uint32_t max_height = 8192;

// The container's header (width, height, packet count) and each packet's size field.
inline constexpr std::uint64_t frame_header_size = 8;
inline constexpr std::uint64_t packet_header_size = 4;

// At most this many packet slices are reserved ahead, whatever a container claims.
inline constexpr std::size_t max_reserved_packets = 65536;

// A container read from the wire; the packets point into its bytes.
struct PyroWaveFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::span<const std::uint8_t>> packets;
};

// Appends the container's header (sizes truncated to 16 bits) to `out`.
void write_header(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height, std::uint32_t count);
// Appends one packet, its size then its bytes.
void write_packet(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet);

// Reads a container: a size that is zero, odd or above the limits, or a container that ends
// before its packets do, is an error.
Result<PyroWaveFrame> read_frame(std::span<const std::uint8_t> bytes);

}  // namespace ombrafell_stream::pyrowave
