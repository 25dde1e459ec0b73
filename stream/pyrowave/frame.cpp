/*
 * Writes and reads the little-endian container that carries one PyroWave frame on the stream. The
 * encoder appends a header and then each packet in turn; read_frame checks the size fields and
 * every packet length against the received bytes and returns spans into them, so those bytes must
 * outlive the frame it returns.
 */
#include "stream/pyrowave/frame.hpp"

#include <algorithm>
#include <string>

namespace ombrafell_stream::pyrowave {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

// Little-endian: the bytes 0x80, 0x07 read as 0x0780 = 1920.
std::uint32_t get_u16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }

std::uint32_t get_u32(const std::uint8_t* p) { return get_u16(p) | get_u16(p + 2) << 16; }

// g++ 12 wrongly warns that libstdc++ copies overlapping memory when a string literal is put
// before a temporary string (-Wrestrict, optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string size_text(std::uint32_t width, std::uint32_t height) {
    return "(" + std::to_string(width) + ", " + std::to_string(height) + ")";
}
#pragma GCC diagnostic pop

constexpr const char* cut_short = "PyroWave frame is cut short";

}  // namespace

void write_header(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height, std::uint32_t count) {
    // Sizes above 65535 keep only their low 16 bits and would not read back as written.
    put_u16(out, width & 0xFFFF);
    put_u16(out, height & 0xFFFF);
    put_u32(out, count);
}

void write_packet(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet) {
    put_u32(out, static_cast<std::uint32_t>(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
}

Result<PyroWaveFrame> read_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return Error(cut_short);
    PyroWaveFrame frame;
    frame.width = get_u16(bytes.data());
    frame.height = get_u16(bytes.data() + 2);
    // Odd sizes are refused because chroma is kept at half width and height; 1920 x 1080 passes,
    // 1919 x 1080 does not.
    if (frame.width == 0 || frame.height == 0 || frame.width % 2 != 0 || frame.height % 2 != 0) {
        return Error("PyroWave frame has a bad size " + size_text(frame.width, frame.height));
    }
    if (frame.width > max_width || frame.height > max_height) {
        return Error("PyroWave frame is larger than a decoder takes " + size_text(frame.width, frame.height));
    }
    if (bytes.size() < 8) return Error(cut_short);
    const std::uint32_t count = get_u32(bytes.data() + 4);
    // The count is only a claim, so the reservation is capped: a header claiming four billion
    // packets reserves at most 65536 slices, and the loop fails at the first missing byte.
    frame.packets.reserve(std::min<std::size_t>(count, max_reserved_packets));
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never exceeds the byte count, so the subtraction cannot wrap, and comparing the
        // remainder avoids overflowing `at + size`.
        if (bytes.size() - at < 4) return Error(cut_short);
        const std::size_t size = get_u32(bytes.data() + at);
        at += 4;
        if (bytes.size() - at < size) return Error(cut_short);
        frame.packets.push_back(bytes.subspan(at, size));
        at += size;
    }
    return frame;
}

}  // namespace ombrafell_stream::pyrowave
