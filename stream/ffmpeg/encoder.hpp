// The FFmpeg video encoder of the host: frames of the pool in, packets out to the sender,
// with the lowest-latency settings (constant bit rate, one-frame rate buffer, no B-frames,
// key frames only at the start and on request).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/ffmpeg/frame_pool.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ombrafell_stream::ffmpeg {

// Receives each encoded packet: its bytes (valid for the call only) and its key-frame flag.
using PacketSink = std::function<void(std::span<const std::uint8_t> bytes, bool keyframe)>;

// The Vulkan video encoder of a codec: "h264_vulkan", "hevc_vulkan", "av1_vulkan"; none for
// PyroWave.
std::optional<std::string_view> vulkan_encoder_name(codec::Codec codec);

// The GOP size an encoder gets: 32768 for HEVC, 2^30 (no periodic key frames) otherwise.
int gop_size(codec::Codec codec);

// An AV1 packet as it leaves the host: unchanged when it starts with a temporal delimiter,
// else with one (0x12 0x00) put in front, built in `scratch`.
std::span<const std::uint8_t> with_temporal_delimiter(std::span<const std::uint8_t> packet,
                                                      std::vector<std::uint8_t>& scratch);

// Opens FFmpeg's software encoder of a codec (libx264, libx265, libaom-av1) for pictures in memory, with
// the same rate and key-frame settings as the encoder front. Also used to measure the software
// encoder alone.
struct SoftwareEncoder {
    AVCodecContext* context = nullptr;
    std::string name;
    int pixel_format = -1;  // the AVPixelFormat it takes: NV12 (libx264) or YUV420P (libx265, libaom-av1)
};
Result<SoftwareEncoder> open_software_encoder(codec::Codec codec, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps, std::uint32_t bitrate_kbps);

class Encoder {
public:
    // Opens the codec's Vulkan encoder on the pool's frames; where this FFmpeg has none, the
    // codec's software encoder, which takes the frames after a copy back to memory.
    static Result<Encoder> open(codec::Codec codec, const FramePool& pool, std::uint32_t width, std::uint32_t height,
                                std::uint32_t fps, std::uint32_t bitrate_kbps);
    ~Encoder();
    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // The FFmpeg encoder that was opened, e.g. "h264_vulkan" or "libx264".
    const std::string& name() const { return name_; }

    // Encodes one frame captured at `pts` (microseconds), as an intra picture when `keyframe`,
    // handing every packet the encoder gives back to `sender` before returning.
    Status encode(Frame& frame, std::int64_t pts, bool keyframe, const PacketSink& sender);

private:
    Encoder() = default;
    void release();
    // The frame the codec takes: the GPU frame itself, or its copy in memory.
    Result<AVFrame*> input(Frame& frame);

    std::string name_;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool av1_ = false;
    // Software encoders: the picture copied back from the GPU (NV12), and for encoders that
    // take planar pictures its planar form. Allocated once, reused every frame.
    bool software_ = false;
    int software_format_ = -1;
    AVFrame* downloaded_ = nullptr;
    AVFrame* planar_ = nullptr;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace ombrafell_stream::ffmpeg
