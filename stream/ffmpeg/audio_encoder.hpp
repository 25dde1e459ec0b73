// Encodes 10 ms stereo frames at 48 kHz into Opus packets with the libopus encoder in its
// low-delay mode, and sends each packet behind its 32-bit packet number.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "stream/error.hpp"
#include "stream/ffmpeg/audio_objects.hpp"

namespace ombrafell_stream::server {
class Fanout;
}

namespace ombrafell_stream::ffmpeg {

class AudioEncoder {
public:
    // Samples per channel in one frame, and interleaved samples in one frame.
    static constexpr int frame_samples = 480;
    static constexpr std::size_t frame_values = 960;

    // The libopus encoder at `bit_rate` bit/s.
    static Result<AudioEncoder> create(std::int64_t bit_rate);

    // Encodes one frame (exactly 960 interleaved samples) and sends every packet it gives:
    // the payload is `packet_number` (u32 little-endian) and the Opus packet; the number
    // grows by one, wrapping, for each packet sent.
    Status encode(std::span<const float> frame, std::uint32_t& packet_number, server::Fanout& fanout);
    Status encode(std::span<const float> frame, std::uint32_t& packet_number,
                  const std::function<void(std::span<const std::uint8_t>)>& send);

private:
    explicit AudioEncoder(audio_objects::Objects objects) : objects_(std::move(objects)) {}

    audio_objects::Objects objects_;
    std::int64_t pts_ = 0;  // samples per channel encoded so far
};

}  // namespace ombrafell_stream::ffmpeg
