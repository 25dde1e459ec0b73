/*
 * Wraps FFmpeg's Opus decoder. create finds it and opens it for 48 kHz stereo with float output
 * requested, and decode sends one packet and drains every frame it yields into the caller's vector
 * as interleaved left and right floats. The context, packet and frame come from
 * audio_objects::Objects and are reused across calls, each unreferenced after use so the next call
 * starts empty.
 */
#include "stream/ffmpeg/audio_decoder.hpp"

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "stream/ffmpeg.hpp"

namespace ombrafell_stream::ffmpeg {

Result<AudioDecoder> AudioDecoder::create() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    // The FFmpeg build in use may lack an Opus decoder.
    if (codec == nullptr) return Error("this FFmpeg build has no Opus decoder");
    audio_objects::Objects objects;
    // A failed allocation of the context, packet or frame is reported as running out of memory.
    if (!audio_objects::Objects::allocate(codec, objects)) return Error("out of memory");

    AVCodecContext* context = objects.context.get();
    context->sample_rate = 48000;
    av_channel_layout_default(&context->ch_layout, 2);
    // Float samples are only requested: the decoder may deliver another format, so decode handles
    // planar float, interleaved float and 16-bit integers.
    context->request_sample_fmt = AV_SAMPLE_FMT_FLT;
    OMB_TRY(check(avcodec_open2(context, codec, nullptr), "opening the Opus decoder"));
    return AudioDecoder(std::move(objects));
}

Status AudioDecoder::decode(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
    // FFmpeg takes an empty packet as the end of the stream, after which the decoder would
    // refuse every packet: an empty one holds no sound.
    if (bytes.empty()) return {};
    AVPacket* packet = objects_.packet.get();
    // The packet gets a fresh buffer of the exact size and the bytes are copied in, so the
    // caller's span need not outlive the call.
    OMB_TRY(check(av_new_packet(packet, static_cast<int>(bytes.size())), "allocating a packet"));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(objects_.context.get(), packet);
    // The packet is unreferenced whether or not sending succeeded, so the next call starts with an
    // empty packet.
    av_packet_unref(packet);
    OMB_TRY(check(sent, "decoding audio"));

    AVFrame* frame = objects_.frame.get();
    for (;;) {
        const int received = avcodec_receive_frame(objects_.context.get(), frame);
        // EAGAIN means the decoder wants another packet and EOF that it is drained; either ends
        // this call with success.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
        OMB_TRY(check(received, "receiving decoded audio"));

        const int n = frame->nb_samples;
        const int c = frame->ch_layout.nb_channels;
        // r is the right channel's index, 0 for mono so the left samples repeat on the right; s is
        // the interleaved stride: with 6 channels, sample i's left is at i * 6 and right at i * 6
        // + 1.
        const int r = c >= 2 ? 1 : 0;
        const int s = c >= 2 ? c : 1;
        const int format = frame->format;
        // A frame with no samples appends nothing but is still unreferenced below.
        if (n > 0) {
            switch (format) {
                // Planar float keeps one array per channel, so the two sides are read from
                // separate planes.
                case AV_SAMPLE_FMT_FLTP: {
                    const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
                    const auto* right = reinterpret_cast<const float*>(frame->extended_data[r]);
                    for (int i = 0; i < n; ++i) {
                        out.push_back(left[i]);
                        out.push_back(right[i]);
                    }
                    break;
                }
                case AV_SAMPLE_FMT_FLT: {
                    const auto* values = reinterpret_cast<const float*>(frame->data[0]);
                    for (int i = 0; i < n; ++i) {
                        out.push_back(values[i * s]);
                        out.push_back(values[i * s + r]);
                    }
                    break;
                }
                case AV_SAMPLE_FMT_S16: {
                    const auto* values = reinterpret_cast<const std::int16_t*>(frame->data[0]);
                    for (int i = 0; i < n; ++i) {
                        // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
                        out.push_back(static_cast<float>(values[i * s]) * (1.0f / 32768.0f));
                        out.push_back(static_cast<float>(values[i * s + r]) * (1.0f / 32768.0f));
                    }
                    break;
                }
                default:
                    // The frame is released before returning the error so it holds no buffer into
                    // the next call.
                    av_frame_unref(frame);
                    return Error("the Opus decoder gave an unexpected sample format (" + std::to_string(format) + ")");
            }
        }
        // Releasing each frame after copying lets the next receive fill the same frame object.
        av_frame_unref(frame);
    }
}

}  // namespace ombrafell_stream::ffmpeg
