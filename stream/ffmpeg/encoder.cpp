/*
 * Opens and drives the FFmpeg video encoders for H.264, HEVC and AV1. Encoder::open first looks
 * for the codec's Vulkan encoder, which takes frames from the FramePool's hardware frames context
 * directly. Without one, it opens the codec's software encoder and allocates memory frames; each
 * Vulkan frame is copied back into them and, for formats other than NV12, split into planar 4:2:0.
 * Both paths share configure for rate, timing and colour. encode sets the frame's time and
 * key-frame request, passes it through input, then drains every ready packet to the caller's sink.
 */
#include "stream/ffmpeg/encoder.hpp"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include "stream/ffmpeg.hpp"
#include "stream/ffmpeg/software.hpp"

namespace ombrafell_stream::ffmpeg {
namespace {

// Private options of the Vulkan encoders, in the order they are set; an option an encoder
// does not know is skipped.
constexpr std::pair<const char*, const char*> vulkan_options[] = {
    {"tune", "ull"}, {"usage", "stream"}, {"content", "rendered"}, {"rc_mode", "cbr"}, {"async_depth", "1"},
};

// The software encoders' own tables: the fastest preset, no look-ahead or frame threads, an IDR
// picture for every forced key frame and none from scene-cut detection. libx265 repeats its
// parameter sets with every key frame so that a guest can start at any of them.
constexpr std::pair<const char*, const char*> libx264_options[] = {
    {"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}, {"x264-params", "scenecut=0"},
};
constexpr std::pair<const char*, const char*> libx265_options[] = {
    {"preset", "ultrafast"},
    {"tune", "zerolatency"},
    {"forced-idr", "1"},
    {"x265-params", "scenecut=0:repeat-headers=1:log-level=error"},
};

// libaom's real-time mode at its fastest, without look-ahead.
constexpr std::pair<const char*, const char*> libaom_options[] = {
    {"usage", "realtime"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}, {"row-mt", "1"},
};

// The settings every encoder gets.
void configure(AVCodecContext* context, codec::Codec codec, std::uint32_t width, std::uint32_t height,
               std::uint32_t fps, std::uint32_t bitrate_kbps) {
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    // Timestamps are in microseconds, so a caller passes a pts such as 16667 for the second frame
    // at 60 fps.
    context->time_base = AVRational{1, 1000000};
    context->framerate = AVRational{static_cast<int>(fps), 1};
    const std::int64_t bit_rate = std::int64_t{bitrate_kbps} * 1000;
    context->bit_rate = bit_rate;
    context->rc_max_rate = bit_rate;
    // The rate-control buffer holds one frame's worth of bits: 5000 kbps at 60 fps gives 5,000,000
    // / 60 = 83333 bits. An fps of 0 is treated as 1, and the result is clamped because the field
    // is an int.
    const std::int64_t buffer = bit_rate / (fps == 0 ? 1 : fps);
    context->rc_buffer_size = buffer > INT_MAX ? INT_MAX : static_cast<int>(buffer);
    context->gop_size = gop_size(codec);
    context->max_b_frames = 0;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
}

template <std::size_t N>
void set_options(AVCodecContext* context, const std::pair<const char*, const char*> (&options)[N]) {
    // The result of av_opt_set is discarded, which is how an option the encoder lacks is skipped
    // instead of failing the open.
    for (const auto& [key, value] : options) (void)av_opt_set(context->priv_data, key, value, 0);
}

bool is_eof_or_again(int code) { return code == AVERROR(EAGAIN) || code == AVERROR_EOF; }

// A memory frame of the given format and size with its own buffers.
Result<AVFrame*> memory_frame(int format, int width, int height) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return Error("FFmpeg could not allocate a frame");
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (int code = av_frame_get_buffer(frame, 0); code < 0) {
        av_frame_free(&frame);
        return Error(std::string("FFmpeg could not allocate a frame: ") + error_string(code));
    }
    return frame;
}

}  // namespace

std::optional<std::string_view> vulkan_encoder_name(codec::Codec codec) {
    switch (codec) {
        case codec::Codec::h264: return "h264_vulkan";
        case codec::Codec::hevc: return "hevc_vulkan";
        case codec::Codec::av1: return "av1_vulkan";
        default: return std::nullopt;
    }
}

// 1 << 30 frames is about 207 days at 60 fps, so key frames then come from encode's keyframe flag.
// HEVC still gets one every 32768 frames, about 9 minutes at 60 fps.
int gop_size(codec::Codec codec) { return codec == codec::Codec::hevc ? 32768 : (1 << 30); }

std::span<const std::uint8_t> with_temporal_delimiter(std::span<const std::uint8_t> packet,
                                                      std::vector<std::uint8_t>& scratch) {
    // The type field, read as obu_types reads it (bits 3 to 6), is 2 exactly when packet[0] & 0x78
    // equals 0x10; such a packet is returned unchanged. Otherwise the bytes 0x12 0x00 go in front,
    // and because 0x12 & 0x78 is also 0x10, a second pass leaves the result alone. A returned copy
    // lives in scratch and lasts only until scratch next changes.
    if (!packet.empty() && (packet[0] & 0x78) == 0x10) return packet;
    scratch.clear();
    scratch.reserve(packet.size() + 2);
    scratch.push_back(0x12);
    scratch.push_back(0x00);
    scratch.insert(scratch.end(), packet.begin(), packet.end());
    return scratch;
}

Result<SoftwareEncoder> open_software_encoder(codec::Codec codec, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps, std::uint32_t bitrate_kbps) {
    auto name = software::encoder_name(codec);
    if (!name) return Error("no software encoder for " + std::string(codec::display_name(codec)));
    const AVCodec* encoder = avcodec_find_encoder_by_name(std::string(*name).c_str());
    if (encoder == nullptr) return Error(std::string(*name) + " is not in this FFmpeg build");
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    if (context == nullptr) return Error("out of memory");
    configure(context, codec, width, height, fps, bitrate_kbps);
    // libx264 takes NV12 as it is downloaded. The other codecs get planar 4:2:0, which makes
    // Encoder::open allocate the planar_ frame.
    context->pix_fmt = codec == codec::Codec::h264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    switch (codec) {
        case codec::Codec::hevc: set_options(context, libx265_options); break;
        case codec::Codec::av1: set_options(context, libaom_options); break;
        default: set_options(context, libx264_options); break;
    }
    // The context is freed on failure, so only an opened context leaves this function, owned by
    // the returned SoftwareEncoder.
    if (int code = avcodec_open2(context, encoder, nullptr); code < 0) {
        avcodec_free_context(&context);
        return Error("opening " + std::string(*name) + ": " + error_string(code));
    }
    return SoftwareEncoder{context, std::string(*name), context->pix_fmt};
}

Result<Encoder> Encoder::open(codec::Codec codec, const FramePool& pool, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps, std::uint32_t bitrate_kbps) {
    auto vulkan_name = vulkan_encoder_name(codec);
    if (!vulkan_name) return Error("PyroWave is not encoded with FFmpeg");
    Encoder encoder;
    encoder.av1_ = codec == codec::Codec::av1;

    const AVCodec* vulkan = avcodec_find_encoder_by_name(std::string(*vulkan_name).c_str());
    if (vulkan == nullptr) {
        // This FFmpeg has no Vulkan encoder for the codec: its software encoder stands in.
        auto fallback = software::encoder_name(codec);
        // This lookup only serves to report the missing Vulkan encoder; open_software_encoder
        // looks the name up again and reports its own errors.
        if (!fallback || avcodec_find_encoder_by_name(std::string(*fallback).c_str()) == nullptr) {
            return Error(std::string(*vulkan_name) + " is not in this FFmpeg build");
        }
        // Every early return below leaves encoder to its destructor, whose release frees whatever
        // has been allocated so far.
        encoder.packet_ = av_packet_alloc();
        if (encoder.packet_ == nullptr) return Error("out of memory");
        auto opened = OMB_TRY(open_software_encoder(codec, width, height, fps, bitrate_kbps));
        encoder.context_ = opened.context;
        encoder.name_ = std::move(opened.name);
        encoder.software_ = true;
        encoder.software_format_ = opened.pixel_format;
        // downloaded_ receives each Vulkan frame as NV12 in memory. planar_ exists only when the
        // software encoder wants another format, and input uses its absence to hand downloaded_
        // over directly.
        encoder.downloaded_ =
            OMB_TRY(memory_frame(AV_PIX_FMT_NV12, static_cast<int>(width), static_cast<int>(height)));
        if (encoder.software_format_ != AV_PIX_FMT_NV12) {
            encoder.planar_ =
                OMB_TRY(memory_frame(encoder.software_format_, static_cast<int>(width), static_cast<int>(height)));
        }
        return encoder;
    }

    encoder.name_ = std::string(*vulkan_name);
    encoder.context_ = avcodec_alloc_context3(vulkan);
    encoder.packet_ = av_packet_alloc();
    if (encoder.context_ == nullptr || encoder.packet_ == nullptr) return Error("out of memory");
    configure(encoder.context_, codec, width, height, fps, bitrate_kbps);
    encoder.context_->pix_fmt = AV_PIX_FMT_VULKAN;
    // The encoder holds its own reference to the pool's frames context, so frames from the pool
    // can be sent without a copy.
    encoder.context_->hw_frames_ctx = av_buffer_ref(pool.frames());
    if (encoder.context_->hw_frames_ctx == nullptr) return Error("out of memory");
    set_options(encoder.context_, vulkan_options);
    OMB_TRY(check(avcodec_open2(encoder.context_, vulkan, nullptr),
                  "opening " + encoder.name_ + " (does the graphics card support video encoding?)"));
    return encoder;
}

Encoder::~Encoder() { release(); }

// FFmpeg's free functions null the pointer they are given and accept an already null one, so a
// moved-from Encoder can run release again without freeing twice.
void Encoder::release() {
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
    av_frame_free(&downloaded_);
    av_frame_free(&planar_);
}

Encoder::Encoder(Encoder&& other) noexcept { *this = std::move(other); }

Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        context_ = std::exchange(other.context_, nullptr);
        packet_ = std::exchange(other.packet_, nullptr);
        av1_ = other.av1_;
        software_ = other.software_;
        software_format_ = other.software_format_;
        downloaded_ = std::exchange(other.downloaded_, nullptr);
        planar_ = std::exchange(other.planar_, nullptr);
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

Result<AVFrame*> Encoder::input(Frame& frame) {
    if (!software_) return frame.get();
    // The copy reads context_->width by context_->height pixels, so a smaller frame is refused
    // before anything is copied.
    if (frame->width < context_->width || frame->height < context_->height) {
        return Error("the frame is smaller than the encoder's picture");
    }
    // The codec may still hold the previous picture; then it gets fresh buffers.
    OMB_TRY(check(av_frame_make_writable(downloaded_), "copying the picture back"));
    // The transfer fills downloaded_ in its NV12 layout, which the chroma split below relies on.
    OMB_TRY(check(av_hwframe_transfer_data(downloaded_, frame.get(), 0), "copying the picture back"));
    if (planar_ == nullptr) return downloaded_;

    // NV12 to planar 4:2:0: the luma plane as it is, the interleaved chroma split in two.
    OMB_TRY(check(av_frame_make_writable(planar_), "copying the picture back"));
    const int width = context_->width;
    const int height = context_->height;
    for (int y = 0; y < height; ++y) {
        std::memcpy(planar_->data[0] + std::ptrdiff_t{y} * planar_->linesize[0],
                    downloaded_->data[0] + std::ptrdiff_t{y} * downloaded_->linesize[0], static_cast<std::size_t>(width));
    }
    for (int y = 0; y < height / 2; ++y) {
        const std::uint8_t* uv = downloaded_->data[1] + std::ptrdiff_t{y} * downloaded_->linesize[1];
        std::uint8_t* u = planar_->data[1] + std::ptrdiff_t{y} * planar_->linesize[1];
        std::uint8_t* v = planar_->data[2] + std::ptrdiff_t{y} * planar_->linesize[2];
        // Interleaved chroma pairs go to separate planes: a row U0 V0 U1 V1 gives u = U0 U1 and v
        // = V0 V1.
        for (int x = 0; x < width / 2; ++x) {
            u[x] = uv[2 * x];
            v[x] = uv[2 * x + 1];
        }
    }
    return planar_;
}

Status Encoder::encode(Frame& frame, std::int64_t pts, bool keyframe, const PacketSink& sender) {
    // Both are written every time, so a frame never carries an old request.
    frame->pts = pts;
    // AV_PICTURE_TYPE_I asks for a key frame; with forced-idr set for libx264 and libx265, that
    // becomes an IDR picture.
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    AVFrame* input_frame = OMB_TRY(this->input(frame).context("encoding"));
    // On the software path, input returned a separate memory frame that carries none of the Vulkan
    // frame's fields, so the time and key-frame request are copied onto it.
    if (input_frame != frame.get()) {
        input_frame->pts = pts;
        input_frame->pict_type = frame->pict_type;
    }
    OMB_TRY(check(avcodec_send_frame(context_, input_frame), "encoding"));
    while (true) {
        int code = avcodec_receive_packet(context_, packet_);
        // EAGAIN means the codec wants more input before giving another packet, so the call ends
        // with success and any held packets come out on a later call.
        if (is_eof_or_again(code)) return {};
        OMB_TRY(check(code, "receiving an encoded packet"));
        std::span<const std::uint8_t> bytes(packet_->data, static_cast<std::size_t>(packet_->size));
        if (av1_) bytes = with_temporal_delimiter(bytes, scratch_);
        // bytes points into the packet or scratch_ and stays valid only during this call, because
        // the packet is unreferenced next; a sink that keeps the data must copy it, as the
        // self-test's collect lambda does.
        sender(bytes, (packet_->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(packet_);
    }
}

}  // namespace ombrafell_stream::ffmpeg

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 keeps some of each encoder's buffers after it is closed; the leak checker of
// sanitizer builds is told so here, where libx265 is used.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
