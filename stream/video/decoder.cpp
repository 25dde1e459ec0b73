/*
 * Wraps either an FFmpeg decoder, or a PyroWave decoder paired with an uploader, in one variant
 * chosen by open. decode takes compressed frames, and frame, width and height read the current
 * picture from whichever side is held. On the PyroWave side the uploader copies each decoded
 * picture into a Vulkan frame, and the size is stored only after that upload succeeds.
 */
#include "stream/video/decoder.hpp"

#include "stream/vk/device.hpp"

namespace ombrafell_stream::video {

Result<VideoDecoder> VideoDecoder::open(codec::Codec codec, const vk::device::Vulkan& vulkan, bool software) {
    if (codec == codec::Codec::pyrowave) {
        auto decoder = OMB_TRY(pyrowave::Decoder::create());
        auto uploader = OMB_TRY(ffmpeg::Uploader::create(vulkan));
        return VideoDecoder(PyroWave{std::move(uploader), std::move(decoder)});
    }
    return VideoDecoder(OMB_TRY(ffmpeg::Decoder::open(codec, vulkan, software)));
}

Result<bool> VideoDecoder::decode(std::span<const std::uint8_t> bytes) {
    if (auto* ffmpeg = std::get_if<ffmpeg::Decoder>(&decoder_)) return ffmpeg->decode(bytes);
    auto& pyrowave = std::get<PyroWave>(decoder_);
    auto picture = OMB_TRY(pyrowave.decoder.decode(bytes));
    // With no new picture, the previous frame and size stay current.
    if (!picture) return false;
    // Each plane is passed with its row length: the full width for luma and half the width for the
    // blue and red chroma planes.
    const ffmpeg::Planes planes{{picture->luma.data(), picture->width},
                                {picture->blue.data(), picture->width / 2},
                                {picture->red.data(), picture->width / 2}};
    OMB_TRY(pyrowave.uploader.upload(picture->width, picture->height, planes));
    pyrowave.width = picture->width;
    pyrowave.height = picture->height;
    return true;
}

const ffmpeg::Frame* VideoDecoder::frame() const {
    const ffmpeg::Frame& frame = std::holds_alternative<ffmpeg::Decoder>(decoder_)
                                     ? std::get<ffmpeg::Decoder>(decoder_).frame()
                                     : std::get<PyroWave>(decoder_).uploader.frame();
    // Returns null while the frame object tests false, for example before the first picture.
    return frame ? &frame : nullptr;
}

std::uint32_t VideoDecoder::width() const {
    if (const auto* ffmpeg = std::get_if<ffmpeg::Decoder>(&decoder_)) return ffmpeg->width();
    // On the PyroWave side the size is 0 until a first picture has been uploaded.
    return std::get<PyroWave>(decoder_).width;
}

std::uint32_t VideoDecoder::height() const {
    if (const auto* ffmpeg = std::get_if<ffmpeg::Decoder>(&decoder_)) return ffmpeg->height();
    return std::get<PyroWave>(decoder_).height;
}

}  // namespace ombrafell_stream::video
