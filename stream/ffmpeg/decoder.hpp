// The guest's FFmpeg video decoders. A decoder with Vulkan video decoding hands back Vulkan
// frames as they are; a decoder on the processor (libdav1d for AV1, and every codec where this
// FFmpeg has no Vulkan decoding) runs with low delay and copies each picture into a Vulkan
// frame through an uploader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/ffmpeg/uploader.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ombrafell_stream::vk::device {
class Vulkan;
}

namespace ombrafell_stream::ffmpeg {

// The error of a decoder that was to decode on the graphics card and did not. It travels as
// the cause of an engine error so that callers can tell it from other failures.
struct NotOnGraphicsCard {
    static constexpr std::string_view text = "the decoder did not use Vulkan video decoding";
    static constexpr std::string_view short_name = "NotOnGraphicsCard";
    static Error error();
    static bool is(const Error& error);
};
const std::error_category& decoder_error_category();

// The codec context's format callback for decoding on the graphics card: the first offered
// format that is AV_PIX_FMT_VULKAN, else AV_PIX_FMT_NONE (never a processor format).
AVPixelFormat pick_vulkan(AVCodecContext* context, const AVPixelFormat* offered);

// Whether this FFmpeg build has the libdav1d decoder.
bool software_av1_available();

// Whether this FFmpeg decodes the codec with Vulkan video decoding.
bool vulkan_decoding_available(codec::Codec codec);

class Decoder {
public:
    // Opens the codec's decoder on the Vulkan device. With `software`, only AV1 is allowed and
    // libdav1d decodes it. Without, the codec's decoder decodes on the graphics card; where
    // this FFmpeg cannot, the codec's software decoder stands in (see software.hpp).
    static Result<Decoder> open(codec::Codec codec, const vk::device::Vulkan& vulkan, bool software);
    // The same on FFmpeg's Vulkan hardware device `device`.
    static Result<Decoder> on_vulkan_device(codec::Codec codec, AVBufferRef* device, bool software);
    ~Decoder();
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one complete compressed frame and takes at most one picture: true when a new
    // current picture is ready, false when the decoder needs more input. After a failure the
    // decoder takes the next frame; what it held is dropped, so pictures come again from the
    // next key frame. The current picture stays until a new one replaces it.
    Result<bool> decode(std::span<const std::uint8_t> bytes);

    // The current picture, a Vulkan frame, and its visible size; valid after decode gave true
    // until the next successful decode.
    const Frame& frame() const { return uploader_ ? uploader_->frame() : frame_; }
    std::uint32_t width() const;
    std::uint32_t height() const;
    // Whether pictures are decoded on the processor and uploaded.
    bool uploads() const { return uploader_.has_value(); }

private:
    Decoder() = default;
    void release();
    // A codec context for `codec_`, decoding on the graphics card of `graphics_card` when given.
    Result<AVCodecContext*> open_context(AVBufferRef* graphics_card) const;
    // Drops what the codec holds after a failed frame.
    void discard_pending();

    std::optional<Uploader> uploader_;
    const AVCodec* codec_ = nullptr;
    bool software_ = false;
    AVCodecContext* context_ = nullptr;
    std::uint32_t shown_width_ = 0;
    std::uint32_t shown_height_ = 0;
    AVPacket* packet_ = nullptr;
    Frame frame_;     // the current picture, decoding on the graphics card
    Frame received_;  // what the codec hands back, before it becomes the current picture
    // The codec's name in messages about its pictures ("H.264", "HEVC", "AV1").
    std::string_view label_;
    std::int64_t packets_ = 0;         // the number of the last packet sent
    std::int64_t failed_through_ = 0;  // pictures of packets up to this one belong to a failure
};

}  // namespace ombrafell_stream::ffmpeg
