/*
 * Holds AV1 helpers for diagnostics and a start-up self-test. obu_types walks the OBU headers of a
 * packet, and test_picture builds a repeatable NV12 picture. av1_encodes_correctly uploads that
 * picture into the frame pool, encodes it three times with the AV1 Encoder, and feeds every packet
 * to the libdav1d Decoder.
 */
#include "stream/ffmpeg/av1.hpp"

#include "stream/codec.hpp"
#include "stream/ffmpeg/decoder.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"

namespace ombrafell_stream::ffmpeg {
namespace av1 {

std::vector<std::uint8_t> obu_types(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> types;
    std::size_t at = 0;
    while (types.size() < 16 && at < packet.size()) {
        const std::uint8_t header = packet[at++];
        // Bits 3 to 6 of the header hold the type; for example, header 0x32 gives type 6.
        types.push_back(static_cast<std::uint8_t>((header >> 3) & 0x0F));
        if ((header & 0x02) == 0) break;
        // When the extension flag is set, one extension byte follows the header and is skipped.
        if ((header & 0x04) != 0) ++at;
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) {
            if (at >= packet.size()) return types;
            const std::uint8_t byte = packet[at++];
            // The size is little-endian base-128, seven bits per byte up to a byte without its
            // high bit: 0x85 0x01 gives 5 + 128 = 133.
            size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
            if ((byte & 0x80) == 0) break;
        }
        // A size that reaches the end of the data stops the walk instead of stepping past it. The
        // min keeps the subtraction from wrapping when the extension byte has pushed at beyond the
        // end.
        if (size >= packet.size() - std::min(at, packet.size())) break;
        at += static_cast<std::size_t>(size);
    }
    return types;
}

TestPicture test_picture(std::uint32_t seed) {
    constexpr std::uint32_t width = 640, height = 360;
    std::uint32_t state = seed;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    TestPicture picture{std::vector<std::uint8_t>(width * height), std::vector<std::uint8_t>(width * height / 2)};
    for (std::size_t i = 0; i < picture.luma.size(); ++i) {
        const std::uint32_t x = static_cast<std::uint32_t>(i % width);
        const auto ramp = static_cast<std::uint8_t>(x * 255 / width);
        // ramp / 2 is at most 127 and the top seven noise bits are at most 127, so the sum fits a
        // byte without wrapping.
        picture.luma[i] = static_cast<std::uint8_t>(ramp / 2 + (next() >> 25));
    }
    for (auto& byte : picture.chroma) byte = static_cast<std::uint8_t>((next() >> 26) + 96);
    return picture;
}

}  // namespace av1

Result<bool> av1_encodes_correctly(const FramePool& pool, const vk::device::Vulkan& vulkan) {
    constexpr std::uint32_t width = 640, height = 360;
    const auto picture = av1::test_picture(0x2545F491u);
    auto frame = OMB_TRY(pool.upload(width, height, picture.luma, picture.chroma));
    auto encoder = OMB_TRY(Encoder::open(codec::Codec::av1, pool, width, height, 60, 5000));
    auto decoder = OMB_TRY(Decoder::open(codec::Codec::av1, vulkan, true));

    // The encoder already puts a temporal delimiter in front of every packet.
    std::vector<std::vector<std::uint8_t>> packets;
    auto collect = [&packets](std::span<const std::uint8_t> bytes, bool) { packets.emplace_back(bytes.begin(), bytes.end()); };
    // Timestamps are in microseconds, the encoder's time base, about 1/60 s apart; only the first
    // frame asks for a key frame.
    const std::int64_t times[] = {0, 16667, 33334};
    for (int i = 0; i < 3; ++i) OMB_TRY(encoder.encode(frame, times[i], i == 0, collect));
    if (packets.empty()) return Error("the AV1 encoder returned nothing");

    for (const auto& packet : packets) {
        if (!decoder.decode(packet)) return false;
    }
    return true;
}

}  // namespace ombrafell_stream::ffmpeg
