// The three FFmpeg objects each Opus coder owns, each freed by its own function.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ombrafell_stream::ffmpeg::audio_objects {

struct ContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

using Context = std::unique_ptr<AVCodecContext, ContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// A coder's objects, declared so that they are freed frame first, then packet, then context.
struct Objects {
    Context context;
    Packet packet;
    Frame frame;

    // Allocates all three for `codec`; none when any allocation failed (what was allocated is
    // freed).
    static bool allocate(const AVCodec* codec, Objects& out) {
        out.context.reset(avcodec_alloc_context3(codec));
        out.packet.reset(av_packet_alloc());
        out.frame.reset(av_frame_alloc());
        if (out.context && out.packet && out.frame) return true;
        out = Objects{};
        return false;
    }
};

}  // namespace ombrafell_stream::ffmpeg::audio_objects
