/*
 * Holds either an FFmpeg encoder or a PyroWave encoder with its own frame rate and bitrate, and
 * sends each call to the matching side. encode_frame works only for FFmpeg and encode_picture only
 * for PyroWave, and each returns an error for the other side. A new PyroWave bitrate applies from
 * the next picture, because each picture's byte budget is computed when it is encoded.
 */
#include "stream/video/encoder.hpp"

namespace ombrafell_stream::video {

std::uint64_t pyrowave_target_bytes(std::uint32_t bitrate_kbps, std::uint32_t fps) {
    // kbit/s × 125 gives bytes per second (1000 / 8): 20,000 kbit/s at 60 fps gives 2,500,000 / 60
    // = 41,666 bytes.
    return std::uint64_t{bitrate_kbps} * 125 / (fps == 0 ? 1 : fps);
}

Result<VideoEncoder> VideoEncoder::open(codec::Codec codec, const ffmpeg::FramePool& pool, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps) {
    // FFmpeg codecs get a null library; pyrowave::library() is called only for PyroWave.
    if (codec != codec::Codec::pyrowave) return open(codec, pool, width, height, fps, bitrate_kbps, nullptr);
    return open(codec, pool, width, height, fps, bitrate_kbps, pyrowave::library());
}

Result<VideoEncoder> VideoEncoder::open(codec::Codec codec, const ffmpeg::FramePool& pool, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps,
                                        const pyrowave::Library* library) {
    if (codec == codec::Codec::pyrowave) {
        auto encoder = OMB_TRY(pyrowave::Encoder::create(library, width, height));
        // A frame rate of 0 is stored as 1, and the bitrate is stored for later byte budgets.
        return VideoEncoder(PyroWave{std::move(encoder), fps == 0 ? 1 : fps, bitrate_kbps});
    }
    return VideoEncoder(OMB_TRY(ffmpeg::Encoder::open(codec, pool, width, height, fps, bitrate_kbps)));
}

std::string VideoEncoder::name() const {
    if (const auto* ffmpeg = std::get_if<ffmpeg::Encoder>(&encoder_)) return ffmpeg->name();
    return "pyrowave";
}

Status VideoEncoder::encode_frame(ffmpeg::Frame& frame, std::int64_t pts, bool keyframe,
                                  const ffmpeg::PacketSink& sender) {
    auto* ffmpeg = std::get_if<ffmpeg::Encoder>(&encoder_);
    if (ffmpeg == nullptr) return Error("PyroWave encodes pictures on the processor");
    return ffmpeg->encode(frame, pts, keyframe, sender);
}

Status VideoEncoder::encode_picture(std::span<const std::uint8_t> luma, std::span<const std::uint8_t> chroma,
                                    const ffmpeg::PacketSink& sender) {
    auto* pyrowave = std::get_if<PyroWave>(&encoder_);
    if (pyrowave == nullptr) return Error("FFmpeg encoders take GPU frames");
    auto container =
        OMB_TRY(pyrowave->encoder.encode(luma, chroma, pyrowave_target_bytes(pyrowave->bitrate_kbps, pyrowave->fps)));
    // Every container is handed on with the key-frame flag set.
    sender(container, true);
    return {};
}

bool VideoEncoder::set_bitrate(std::uint32_t bitrate_kbps) {
    auto* pyrowave = std::get_if<PyroWave>(&encoder_);
    if (pyrowave == nullptr) return false;
    pyrowave->bitrate_kbps = bitrate_kbps;
    return true;
}

}  // namespace ombrafell_stream::video
