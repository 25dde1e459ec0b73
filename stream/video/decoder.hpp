// The guest's video decoder front: an FFmpeg decoder, or the PyroWave decoder whose pictures
// are uploaded into Vulkan frames, chosen from the codec.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/ffmpeg/decoder.hpp"
#include "stream/ffmpeg/uploader.hpp"
#include "stream/pyrowave/codec.hpp"

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::video {

class VideoDecoder {
public:
    // PyroWave ignores `software`; FFmpeg codecs pass it on (only AV1 decodes in software).
    static Result<VideoDecoder> open(codec::Codec codec, const vk::device::Vulkan& vulkan, bool software);

    // Decodes one complete compressed frame: true when a new current picture is ready.
    Result<bool> decode(std::span<const std::uint8_t> bytes);

    // The current picture, a Vulkan frame; none before the first.
    const ffmpeg::Frame* frame() const;
    std::uint32_t width() const;
    std::uint32_t height() const;

private:
    struct PyroWave {
        ffmpeg::Uploader uploader;
        pyrowave::Decoder decoder;  // declared last: dropped before the uploader
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    template <class T>
    explicit VideoDecoder(T decoder) : decoder_(std::move(decoder)) {}

    std::variant<ffmpeg::Decoder, PyroWave> decoder_;
};

}  // namespace ombrafell_stream::video
