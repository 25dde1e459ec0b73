#include "stream/ffmpeg/decoder.hpp"

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "stream/ffmpeg.hpp"
#include "stream/ffmpeg/software.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::ffmpeg {
namespace {

constexpr int not_on_graphics_card_code = 1;

class DecoderErrors : public std::error_category {
public:
    const char* name() const noexcept override { return "ombrafell_stream::ffmpeg::decoder"; }
    std::string message(int code) const override {
        return code == not_on_graphics_card_code ? std::string(NotOnGraphicsCard::text) : "unknown decoder error";
    }
};

std::string_view label(codec::Codec codec) {
    switch (codec) {
        case codec::Codec::h264: return "H.264";
        case codec::Codec::hevc: return "HEVC";
        default: return "AV1";
    }
}

AVCodecID codec_id(codec::Codec codec) {
    switch (codec) {
        case codec::Codec::h264: return AV_CODEC_ID_H264;
        case codec::Codec::hevc: return AV_CODEC_ID_HEVC;
        default: return AV_CODEC_ID_AV1;
    }
}

}  // namespace

const std::error_category& decoder_error_category() {
    static const DecoderErrors category;
    return category;
}

Error NotOnGraphicsCard::error() {
    return Error(std::string(text), std::error_code(not_on_graphics_card_code, decoder_error_category()));
}

bool NotOnGraphicsCard::is(const Error& error) {
    return error.cause() && *error.cause() == std::error_code(not_on_graphics_card_code, decoder_error_category());
}

AVPixelFormat pick_vulkan(AVCodecContext* /*context*/, const AVPixelFormat* offered) {
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VULKAN) return *f;
    }
    return AV_PIX_FMT_NONE;
}

bool software_av1_available() { return avcodec_find_decoder_by_name("libdav1d") != nullptr; }

bool vulkan_decoding_available(codec::Codec codec) {
    if (codec == codec::Codec::pyrowave) return false;
    const AVCodec* decoder = avcodec_find_decoder(codec_id(codec));
    if (decoder == nullptr) return false;
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
        if (config == nullptr) return false;
        if (config->device_type == AV_HWDEVICE_TYPE_VULKAN &&
            (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0) {
            return true;
        }
    }
}

Result<Decoder> Decoder::open(codec::Codec codec, const vk::device::Vulkan& vulkan, bool software) {
    return on_vulkan_device(codec, vulkan.hw_device(), software);
}

Result<Decoder> Decoder::on_vulkan_device(codec::Codec codec, AVBufferRef* device, bool software) {
    if (software && codec != codec::Codec::av1) return Error("only AV1 is decoded in software");
    if (codec == codec::Codec::pyrowave) return Error("PyroWave is not decoded with FFmpeg");
    Decoder decoder;
    decoder.label_ = label(codec);
    decoder.frame_ = Frame(av_frame_alloc());
    decoder.received_ = Frame(av_frame_alloc());
    if (!decoder.frame_ || !decoder.received_) return Error("FFmpeg could not allocate a frame");

    const bool on_graphics_card = !software && vulkan_decoding_available(codec);
    const AVCodec* found = nullptr;
    if (software) {
        found = avcodec_find_decoder_by_name("libdav1d");
        if (found == nullptr) return Error("this FFmpeg build has no dav1d decoder");
    } else if (on_graphics_card) {
        found = avcodec_find_decoder(codec_id(codec));
    } else {
        // No Vulkan video decoding in this FFmpeg: the codec's software decoder stands in.
        auto name = software::decoder_name(codec);
        if (name) found = avcodec_find_decoder_by_name(std::string(*name).c_str());
    }
    if (found == nullptr) return Error("this FFmpeg build has no " + std::string(codec::display_name(codec)) + " decoder");

    decoder.codec_ = found;
    decoder.software_ = software;
    decoder.packet_ = av_packet_alloc();
    if (decoder.packet_ == nullptr) return Error("out of memory");
    if (!on_graphics_card) decoder.uploader_.emplace(OMB_TRY(Uploader::on_vulkan_device(device)));
    decoder.context_ = OMB_TRY(decoder.open_context(on_graphics_card ? device : nullptr));
    return decoder;
}

Result<AVCodecContext*> Decoder::open_context(AVBufferRef* graphics_card) const {
    AVCodecContext* context = avcodec_alloc_context3(codec_);
    if (context == nullptr) return Error("out of memory");
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (graphics_card != nullptr) {
        context->hw_device_ctx = av_buffer_ref(graphics_card);
        context->get_format = pick_vulkan;
    } else {
        // dav1d chooses its own threads. The H.264 and HEVC decoders run on one: with slice
        // threads they hide a picture's missing parts instead of reporting them.
        context->thread_count = software_ ? 0 : 1;
        // A damaged picture is reported as a failure rather than shown with its damage hidden.
        context->err_recognition |= AV_EF_EXPLODE;
        (void)av_opt_set(context->priv_data, "max_frame_delay", "1", 0);
    }
    int code = graphics_card != nullptr && context->hw_device_ctx == nullptr ? AVERROR(ENOMEM)
                                                                             : avcodec_open2(context, codec_, nullptr);
    if (code < 0) {
        avcodec_free_context(&context);
        return check(code, software_ ? "opening the AV1 software decoder" : "opening the decoder").error();
    }
    return context;
}

Decoder::~Decoder() { release(); }

void Decoder::release() {
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
    received_ = Frame();
    frame_ = Frame();
    uploader_.reset();
}

Decoder::Decoder(Decoder&& other) noexcept { *this = std::move(other); }

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        release();
        uploader_ = std::move(other.uploader_);
        other.uploader_.reset();
        context_ = std::exchange(other.context_, nullptr);
        packet_ = std::exchange(other.packet_, nullptr);
        frame_ = std::move(other.frame_);
        received_ = std::move(other.received_);
        codec_ = other.codec_;
        software_ = other.software_;
        label_ = other.label_;
        packets_ = other.packets_;
        failed_through_ = other.failed_through_;
        shown_width_ = other.shown_width_;
        shown_height_ = other.shown_height_;
    }
    return *this;
}

void Decoder::discard_pending() {
    // Nothing of a frame that failed may come out later as another call's picture: the codec
    // forgets what it holds and starts again at the next key frame. A flush is not enough
    // after damage: a damaged parameter set can leave the H.264 decoder holding pictures
    // back for good, so a fresh codec takes its place (the flush stays the fallback).
    auto fresh = open_context(context_ != nullptr ? context_->hw_device_ctx : nullptr);
    if (fresh) {
        avcodec_free_context(&context_);
        context_ = *fresh;
    } else {
        avcodec_flush_buffers(context_);
    }
    failed_through_ = packets_;
}

// The current picture's size: a fresh codec after damage knows none until its next picture.
std::uint32_t Decoder::width() const {
    if (shown_width_ != 0 || context_ == nullptr) return shown_width_;
    return static_cast<std::uint32_t>(context_->width);
}

std::uint32_t Decoder::height() const {
    if (shown_height_ != 0 || context_ == nullptr) return shown_height_;
    return static_cast<std::uint32_t>(context_->height);
}

Result<bool> Decoder::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
        return Error("the frame is too large").context("allocating a packet");
    }
    OMB_TRY(check(av_new_packet(packet_, static_cast<int>(bytes.size())), "allocating a packet"));
    if (!bytes.empty()) std::memcpy(packet_->data, bytes.data(), bytes.size());
    // Pictures carry the number of the packet they were made from.
    packet_->pts = ++packets_;
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) {
        discard_pending();
        return check(sent, "decoding").error();
    }

    // At most one picture per call, received beside the current one, which stays until a new
    // picture takes its place.
    AVFrame* frame = received_.get();
    const int received = avcodec_receive_frame(context_, frame);
    if (received == AVERROR(EAGAIN)) return false;
    if (received < 0) {
        discard_pending();
        return check(received, "receiving a decoded frame").error();
    }
    // A codec may still hand out a picture it began before a failure (the HEVC decoder keeps
    // one across the flush): it belongs to the damage and is not shown.
    if (frame->pts != AV_NOPTS_VALUE && frame->pts <= failed_through_) {
        av_frame_unref(frame);
        return false;
    }

    if (!uploader_) {
        if (frame->format != AV_PIX_FMT_VULKAN) {
            av_frame_unref(frame);
            return NotOnGraphicsCard::error();
        }
        shown_width_ = static_cast<std::uint32_t>(frame->width);
        shown_height_ = static_cast<std::uint32_t>(frame->height);
        av_frame_unref(frame_.get());
        av_frame_move_ref(frame_.get(), frame);
        return true;
    }
    const bool damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    const bool planar = frame->format == AV_PIX_FMT_YUV420P;
    const auto width = static_cast<std::uint32_t>(frame->width);
    const auto height = static_cast<std::uint32_t>(frame->height);
    Status uploaded = !damaged && planar
                          ? uploader_->upload(static_cast<std::uint32_t>(frame->width),
                                              static_cast<std::uint32_t>(frame->height),
                                              Planes{{frame->data[0], static_cast<std::size_t>(frame->linesize[0])},
                                                     {frame->data[1], static_cast<std::size_t>(frame->linesize[1])},
                                                     {frame->data[2], static_cast<std::size_t>(frame->linesize[2])}})
                          : Status();
    av_frame_unref(frame);
    if (damaged) {
        discard_pending();
        return Error("the decoder could not restore the picture").context("decoding");
    }
    if (!planar) return Error("the " + std::string(label_) + " stream is not 8-bit 4:2:0");
    OMB_TRY(std::move(uploaded));
    shown_width_ = width;
    shown_height_ = height;
    return true;
}

}  // namespace ombrafell_stream::ffmpeg
