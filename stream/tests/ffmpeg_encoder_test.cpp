// The frame pool and the encoder on the shared Vulkan device (lavapipe), checked against
// FFmpeg's own decoders.
#include <cmath>
#include <set>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::ffmpeg {
namespace {

using codec::Codec;
using Bytes = std::vector<std::uint8_t>;

// Both sizes are even, so the 4:2:0 chroma is 320 by 180 samples; interleaved as in NV12 that is
// 640 bytes per row for 180 rows, 115200 bytes, half the 230400 luma bytes.
constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 360;

using ombrafell_test::moving_picture;
using ombrafell_test::Picture;
using ombrafell_test::psnr;

class FramePoolAndEncoder : public ombrafell_test::VulkanDeviceTest {
protected:
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        // The pool is made at the test size only when the base setup reported no fatal failure, so
        // make_pool never runs without a working device.
        if (!HasFatalFailure()) make_pool(width, height);
    }
};

TEST_F(FramePoolAndEncoder, UploadThenDownloadIsByteIdentical) {
    auto picture = moving_picture(width, height, 3);
    auto frame = pool_->upload(width, height, picture.luma, picture.chroma);
    ASSERT_TRUE(frame) << frame.error().to_string();
    Bytes luma, chroma;
    ASSERT_TRUE(pool_->download(*frame, width, height, luma, chroma));
    EXPECT_TRUE(luma == picture.luma);
    EXPECT_TRUE(chroma == picture.chroma);

    // The caller's buffers are kept: a second picture lands in the same memory.
    const auto* kept = luma.data();
    auto other = moving_picture(width, height, 9);
    auto second = pool_->upload(width, height, other.luma, other.chroma);
    ASSERT_TRUE(second);
    ASSERT_TRUE(pool_->download(*second, width, height, luma, chroma));
    // The same data pointer shows that the second download wrote into the vectors the first
    // download had already sized, without reallocating them.
    EXPECT_EQ(luma.data(), kept);
    EXPECT_TRUE(luma == other.luma);
    EXPECT_TRUE(chroma == other.chroma);
}

TEST_F(FramePoolAndEncoder, CopiesRefusePicturesThatDoNotFit) {
    auto picture = moving_picture(width, height, 0);
    // 230399 bytes, one short of 640 * 360, so the luma cannot fill the frame and the upload is
    // refused.
    Bytes short_luma(picture.luma.begin(), picture.luma.end() - 1);
    auto frame = pool_->upload(width, height, short_luma, picture.chroma);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().chain().front(), "copying the picture to the GPU");

    // A 704-pixel-wide picture, with buffers to match, is larger than the 640-wide pool made in
    // SetUp and is refused too.
    auto big = moving_picture(width + 64, height, 0);
    EXPECT_FALSE(pool_->upload(width + 64, height, big.luma, big.chroma));

    auto fine = pool_->upload(width, height, picture.luma, picture.chroma);
    ASSERT_TRUE(fine);
    Bytes luma, chroma;
    // Asking for 362 rows of a 360-row frame fails on the way back, with that step named first in
    // the chain.
    auto back = pool_->download(*fine, width, height + 2, luma, chroma);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().chain().front(), "copying the picture back");
}

// One encoder output as the sink saw it: a copy of its bytes and its key-frame flag.
struct Packet {
    Bytes bytes;
    bool key;
};

// Decodes each packet with FFmpeg's own decoder, one picture per packet, packed NV12-sized
// luma and the chroma planes interleaved again for comparison.
std::vector<Picture> decode(Codec codec, const std::vector<Packet>& packets) {
    // Any codec other than h264 gets the HEVC decoder, so this helper serves only the two codecs
    // the encoding test feeds it.
    const AVCodec* decoder = avcodec_find_decoder(codec == Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    // No end-of-stream flush follows the last packet, so only frames handed out while packets go
    // in are counted; low delay and a single thread keep that output prompt.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_count = 1;
    EXPECT_EQ(avcodec_open2(context, decoder, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<Picture> pictures;
    for (const auto& p : packets) {
        av_new_packet(packet, static_cast<int>(p.bytes.size()));
        std::copy(p.bytes.begin(), p.bytes.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(context, packet), 0);
        av_packet_unref(packet);
        // Every frame ready after this packet is taken; a non-zero return (more input needed, or
        // end) stops the loop.
        while (avcodec_receive_frame(context, frame) == 0) {
            EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
            Picture out{Bytes(std::size_t{width} * height), Bytes(std::size_t{width} * height / 2)};
            for (std::uint32_t y = 0; y < height; ++y) {
                // Rows are copied one at a time because linesize may include padding past the 640
                // visible bytes.
                std::copy_n(frame->data[0] + y * frame->linesize[0], width, out.luma.data() + y * width);
            }
            for (std::uint32_t y = 0; y < height / 2; ++y) {
                for (std::uint32_t x = 0; x < width / 2; ++x) {
                    // U goes to the even bytes and V to the odd bytes of each interleaved row; x =
                    // 3, y = 1 writes U at 640 + 6 = 646 and V at 647.
                    out.chroma[y * width + 2 * x] = frame->data[1][y * frame->linesize[1] + x];
                    out.chroma[y * width + 2 * x + 1] = frame->data[2][y * frame->linesize[2] + x];
                }
            }
            pictures.push_back(std::move(out));
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures;
}

TEST_F(FramePoolAndEncoder, EncodesAMovingPictureWithKeyFramesOnlyWhereAsked) {
    const std::set<int> requested = {10, 23};
    for (auto [codec, name] : {std::pair{Codec::h264, "libx264"}, std::pair{Codec::hevc, "libx265"}}) {
        SCOPED_TRACE(name);
        auto encoder = Encoder::open(codec, *pool_, width, height, 30, 4000);
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        EXPECT_EQ(encoder->name(), name);

        std::vector<Picture> sources;
        std::vector<Packet> packets;
        std::vector<int> packets_per_frame;
        // Every packet is copied here with its key flag, so the packets produced by one encode
        // call can be counted from packets.size().
        auto sink = [&](std::span<const std::uint8_t> bytes, bool key) {
            packets.push_back({Bytes(bytes.begin(), bytes.end()), key});
        };
        // Declared outside the loop so that at i = 11 it still holds the object uploaded for i =
        // 10.
        Frame frame;
        for (int i = 0; i < 30; ++i) {
            // Frame 11 is frame 10's object again: its key-frame request must not repeat.
            if (i != 11) {
                sources.push_back(moving_picture(width, height, i));
                auto uploaded = pool_->upload(width, height, sources.back().luma, sources.back().chroma);
                ASSERT_TRUE(uploaded) << uploaded.error().to_string();
                frame = std::move(*uploaded);
            } else {
                // A copy of frame 10's picture keeps sources aligned with frame indices for the
                // PSNR checks below.
                sources.push_back(sources.back());
            }
            auto before = packets.size();
            // Timestamps step by 33333 per frame, so frame 29 gets 966657; a key frame is asked
            // for only at 10 and 23, so frame 11 passes false.
            auto encoded = encoder->encode(frame, i * 33333, requested.count(i) != 0, sink);
            ASSERT_TRUE(encoded) << i << ": " << encoded.error().to_string();
            packets_per_frame.push_back(static_cast<int>(packets.size() - before));
        }
        // Low latency: every picture comes out in the call that took it.
        EXPECT_EQ(packets_per_frame, std::vector<int>(30, 1));
        ASSERT_EQ(packets.size(), 30u);
        std::vector<int> keys;
        for (int i = 0; i < 30; ++i) {
            if (packets[i].key) keys.push_back(i);
        }
        // Frame 0 is keyed without a request; frame 11, the same object encoded again, is not.
        EXPECT_EQ(keys, (std::vector<int>{0, 10, 23}));

        auto decoded = decode(codec, packets);
        ASSERT_EQ(decoded.size(), 30u);
        for (int i = 0; i < 30; ++i) {
            // Both planes must reach 35 dB PSNR against the picture uploaded for that index.
            EXPECT_GE(psnr(decoded[i].luma, sources[i].luma), 35.0) << "luma of frame " << i;
            EXPECT_GE(psnr(decoded[i].chroma, sources[i].chroma), 35.0) << "chroma of frame " << i;
        }
        // A guest may start at any key frame: decoding from frame 10 alone works.
        auto from_ten = decode(codec, std::vector<Packet>(packets.begin() + 10, packets.end()));
        ASSERT_EQ(from_ten.size(), 20u);
        EXPECT_GE(psnr(from_ten[0].luma, sources[10].luma), 35.0);
    }
}

TEST_F(FramePoolAndEncoder, CodecsFFmpegDoesNotEncodeAreRefused) {
    auto pyrowave = Encoder::open(Codec::pyrowave, *pool_, width, height, 30, 4000);
    ASSERT_FALSE(pyrowave);
    EXPECT_EQ(pyrowave.error().to_string(), "PyroWave is not encoded with FFmpeg");
}

TEST(EncoderSettings, GopSizeAndTemporalDelimiters) {
    // HEVC gets 32768; H.264 and AV1 get 1 << 30, that is 1073741824.
    EXPECT_EQ(gop_size(Codec::hevc), 32768);
    EXPECT_EQ(gop_size(Codec::h264), 1 << 30);
    EXPECT_EQ(gop_size(Codec::av1), 1 << 30);

    struct Case {
        const char* what;
        Bytes packet;
        Bytes sent;
    };
    // Where packet equals sent the bytes pass unchanged; in the other two cases the expected
    // output is the input with the two bytes 0x12, 0x00 put in front, so the empty packet becomes
    // just those two.
    const Case cases[] = {
        {"starts with a temporal delimiter", {0x12, 0x00, 0x0A, 0x01}, {0x12, 0x00, 0x0A, 0x01}},
        {"delimiter header without size field", {0x10, 0x0A}, {0x10, 0x0A}},
        {"starts with a sequence header", {0x0A, 0x0B, 0x00}, {0x12, 0x00, 0x0A, 0x0B, 0x00}},
        {"empty", {}, {0x12, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes scratch;
        // The result is a view: either the caller's packet itself or scratch holding the prefixed
        // copy.
        auto sent = with_temporal_delimiter(c.packet, scratch);
        EXPECT_EQ(Bytes(sent.begin(), sent.end()), c.sent) << c.what;
        // For an unchanged packet the view must point at the input's own bytes, which proves
        // nothing was copied into scratch.
        if (c.packet == c.sent) {
            EXPECT_EQ(sent.data(), c.packet.data()) << c.what << ": passed on without a copy";
        }
    }
}

}  // namespace
}  // namespace ombrafell_stream::ffmpeg
