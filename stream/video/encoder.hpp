// The host's video encoder front: an FFmpeg encoder that takes GPU frames of the pool, or the
// PyroWave encoder that takes packed NV12 pictures in memory, chosen from the codec.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/pyrowave/codec.hpp"

namespace ombrafell_stream::video {

// The bytes one PyroWave picture may take: kbit/s over the frame rate (0 counts as 1), in
// 64-bit arithmetic.
std::uint64_t pyrowave_target_bytes(std::uint32_t bitrate_kbps, std::uint32_t fps);

class VideoEncoder {
public:
    static Result<VideoEncoder> open(codec::Codec codec, const ffmpeg::FramePool& pool, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps);
    // The same with PyroWave from `library` (none: the library is missing).
    static Result<VideoEncoder> open(codec::Codec codec, const ffmpeg::FramePool& pool, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps,
                                     const pyrowave::Library* library);

    // "pyrowave", or the FFmpeg encoder's name.
    std::string name() const;
    bool takes_gpu_frames() const { return std::holds_alternative<ffmpeg::Encoder>(encoder_); }

    // FFmpeg: encodes one GPU frame and hands its packets to `sender`.
    Status encode_frame(ffmpeg::Frame& frame, std::int64_t pts, bool keyframe, const ffmpeg::PacketSink& sender);
    // PyroWave: encodes one packed NV12 picture into one frame container, handed to `sender`
    // as a key frame (every PyroWave frame stands alone).
    Status encode_picture(std::span<const std::uint8_t> luma, std::span<const std::uint8_t> chroma,
                          const ffmpeg::PacketSink& sender);

    // Takes a new bit rate in place where the encoder can (PyroWave); false where the encoder
    // must be opened again for it (FFmpeg).
    bool set_bitrate(std::uint32_t bitrate_kbps);

private:
    struct PyroWave {
        pyrowave::Encoder encoder;
        std::uint32_t fps = 1;
        std::uint32_t bitrate_kbps = 0;
    };
    template <class T>
    explicit VideoEncoder(T encoder) : encoder_(std::move(encoder)) {}

    std::variant<ffmpeg::Encoder, PyroWave> encoder_;
};

}  // namespace ombrafell_stream::video
