// Decodes the host's Opus packets into interleaved stereo f32 samples at 48 kHz.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stream/error.hpp"
#include "stream/ffmpeg/audio_objects.hpp"

namespace ombrafell_stream::ffmpeg {

class AudioDecoder {
public:
    // FFmpeg's Opus decoder, opened for 48 kHz stereo.
    static Result<AudioDecoder> create();

    // Appends the samples of one Opus packet to `out` as left, right pairs: a mono stream on
    // both sides, channels after the second dropped. Samples appended before an error stay.
    Status decode(std::span<const std::uint8_t> packet, std::vector<float>& out);

private:
    explicit AudioDecoder(audio_objects::Objects objects) : objects_(std::move(objects)) {}

    audio_objects::Objects objects_;
};

}  // namespace ombrafell_stream::ffmpeg
