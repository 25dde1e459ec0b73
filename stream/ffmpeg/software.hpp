// FFmpeg's software video codecs, which stand in where the graphics card has no Vulkan video
// queue: their names per codec and which of them this FFmpeg build has.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "stream/codec.hpp"

namespace ombrafell_stream::ffmpeg::software {

// "libx264" for H.264, "libx265" for HEVC, "libaom-av1" for AV1; none for PyroWave.
std::optional<std::string_view> encoder_name(codec::Codec codec);
// "h264", "hevc", "libdav1d" for AV1; none for PyroWave.
std::optional<std::string_view> decoder_name(codec::Codec codec);

// The codecs whose software encoder, or decoder, this FFmpeg build has, in codec order. AV1 is
// never among the encodable ones: hosts do not offer it.
std::vector<codec::Codec> encodable();
std::vector<codec::Codec> decodable();

}  // namespace ombrafell_stream::ffmpeg::software
