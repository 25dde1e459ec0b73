/*
 * Wraps FFmpeg's libopus encoder for 48 kHz interleaved float stereo in 10 ms frames. create sets
 * up the codec context and one reusable frame and packet held in audio_objects::Objects. encode
 * copies each 480-sample frame into that frame, hands it to the codec and drains every packet the
 * codec has ready, putting a running packet number in front of each. The presentation time counts
 * samples per channel, so it advances by 480 per call.
 */
#include "stream/ffmpeg/audio_encoder.hpp"

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "stream/ffmpeg.hpp"
#include "stream/server/fanout.hpp"

namespace ombrafell_stream::ffmpeg {

Result<AudioEncoder> AudioEncoder::create(std::int64_t bit_rate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
    if (codec == nullptr) return Error("this FFmpeg build has no Opus encoder");
    audio_objects::Objects objects;
    if (!audio_objects::Objects::allocate(codec, objects)) return Error("out of memory");

    AVCodecContext* context = objects.context.get();
    context->sample_rate = 48000;
    context->sample_fmt = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&context->ch_layout, 2);
    context->bit_rate = bit_rate;
    // With a 1/48000 time base each timestamp unit is one sample per channel, which is why pts_
    // can step by frame_samples.
    context->time_base = AVRational{1, 48000};
    (void)av_opt_set(context->priv_data, "application", "lowdelay", 0);
    (void)av_opt_set(context->priv_data, "frame_duration", "10", 0);
    OMB_TRY(check(avcodec_open2(context, codec, nullptr), "opening the Opus encoder"));

    AVFrame* frame = objects.frame.get();
    frame->nb_samples = frame_samples;
    frame->format = AV_SAMPLE_FMT_FLT;
    frame->sample_rate = 48000;
    av_channel_layout_default(&frame->ch_layout, 2);
    OMB_TRY(check(av_frame_get_buffer(frame, 0), "allocating an audio frame"));
    return AudioEncoder(std::move(objects));
}

Status AudioEncoder::encode(std::span<const float> samples, std::uint32_t& packet_number, server::Fanout& fanout) {
    return encode(samples, packet_number, [&fanout](std::span<const std::uint8_t> payload) { fanout.send(2, payload); });
}

Status AudioEncoder::encode(std::span<const float> samples, std::uint32_t& packet_number,
                            const std::function<void(std::span<const std::uint8_t>)>& send) {
    if (samples.size() != frame_values) return Error("an audio frame must hold 480 stereo samples");
    AVFrame* frame = objects_.frame.get();
    // The codec may still reference the previous frame's buffer; making the frame writable gives
    // it its own buffer before it is overwritten.
    OMB_TRY(check(av_frame_make_writable(frame), "audio frame"));
    std::memcpy(frame->data[0], samples.data(), frame_values * sizeof(float));
    frame->pts = pts_;
    pts_ += frame_samples;
    OMB_TRY(check(avcodec_send_frame(objects_.context.get(), frame), "encoding audio"));

    AVPacket* packet = objects_.packet.get();
    std::uint32_t number = packet_number;
    for (;;) {
        const int received = avcodec_receive_packet(objects_.context.get(), packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
        OMB_TRY(check(received, "receiving encoded audio"));
        std::vector<std::uint8_t> payload(4 + static_cast<std::size_t>(packet->size));
        // Little-endian: number 0x01020304 becomes the bytes 04 03 02 01.
        for (int i = 0; i < 4; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (8 * i));
        if (packet->size > 0) std::memcpy(payload.data() + 4, packet->data, static_cast<std::size_t>(packet->size));
        ++number;
        // The caller's counter moves before send, so a packet already handed out stays counted
        // even if a later receive fails.
        packet_number = number;
        send(payload);
        av_packet_unref(packet);
    }
}

}  // namespace ombrafell_stream::ffmpeg
