// The encoder and decoder fronts: streams of the encoder front decoded by the decoder front
// into Vulkan frames, and what each front refuses.
#include <gtest/gtest.h>

#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/video/decoder.hpp"
#include "stream/video/encoder.hpp"

namespace ombrafell_stream::video {
namespace {

using codec::Codec;
using ombrafell_test::Bytes;

// The pool and every picture use this one size.
constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 360;

class VideoFronts : public ombrafell_test::VulkanDeviceTest {
protected:
    // `make_pool` needs the device, so it is skipped when the base setup failed fatally; gtest
    // then does not run the test body.
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        if (!HasFatalFailure()) make_pool(width, height);
    }
};

TEST_F(VideoFronts, StreamsOfTheEncoderFrontDecodeIntoVulkanFrames) {
    for (auto codec : {Codec::h264, Codec::hevc}) {
        SCOPED_TRACE(codec::name(codec));
        auto encoder = VideoEncoder::open(codec, *pool_, width, height, 30, 4000);
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        EXPECT_TRUE(encoder->takes_gpu_frames());
        // `set_bitrate` returns false for these encoders, so a rate change means opening the
        // encoder again.
        EXPECT_FALSE(encoder->set_bitrate(2000)) << "FFmpeg encoders are opened again for a new rate";
        auto decoder = VideoDecoder::open(codec, *vulkan_, false);
        ASSERT_TRUE(decoder) << decoder.error().to_string();
        EXPECT_EQ(decoder->frame(), nullptr) << "no picture before the first";

        for (int i = 0; i < 10; ++i) {
            auto source = ombrafell_test::moving_picture(width, height, i);
            auto frame = pool_->upload(width, height, source.luma, source.chroma);
            ASSERT_TRUE(frame);
            std::vector<Bytes> packets;
            // Timestamps step by 33333 per picture, and the flag is true only for the first
            // picture. Each picture must give exactly one packet, and decoding that packet must
            // yield a picture at once, with none held back.
            auto sent = encoder->encode_frame(*frame, i * 33333, i == 0, [&](std::span<const std::uint8_t> b, bool) {
                packets.emplace_back(b.begin(), b.end());
            });
            ASSERT_TRUE(sent) << sent.error().to_string();
            ASSERT_EQ(packets.size(), 1u);
            auto decoded = decoder->decode(packets[0]);
            ASSERT_TRUE(decoded) << decoded.error().to_string();
            ASSERT_TRUE(*decoded) << i;
            ASSERT_NE(decoder->frame(), nullptr);
            EXPECT_EQ(decoder->width(), width);
            EXPECT_EQ(decoder->height(), height);
            ombrafell_test::Picture back;
            ASSERT_TRUE(pool_->download(*decoder->frame(), width, height, back.luma, back.chroma));
            // 35 dB PSNR per plane, against the uploaded source, is the bar for the round trip
            // through encoder and decoder.
            EXPECT_GE(ombrafell_test::psnr(back.luma, source.luma), 35.0) << "luma of picture " << i;
            EXPECT_GE(ombrafell_test::psnr(back.chroma, source.chroma), 35.0) << "chroma of picture " << i;
        }
        // The planes are sized for half-size chroma: luma 640 × 360 = 230400 bytes and chroma
        // 115200. The callback fails the test if it is called, since CPU pictures must be refused
        // before anything is sent.
        auto picture = encoder->encode_picture(Bytes(width * height), Bytes(width * height / 2),
                                               [](std::span<const std::uint8_t>, bool) { ADD_FAILURE() << "sent"; });
        ASSERT_FALSE(picture);
        EXPECT_EQ(picture.error().to_string(), "FFmpeg encoders take GPU frames");
    }
}

TEST_F(VideoFronts, PyroWaveNeedsItsLibraryAndAv1DecodesInSoftware) {
    // No PyroWave library beside the test program.
    auto encoder = VideoEncoder::open(Codec::pyrowave, *pool_, width, height, 60, 150000);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().to_string(), "the PyroWave library is not available");
    auto decoder = VideoDecoder::open(Codec::pyrowave, *vulkan_, false);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().to_string(), "the PyroWave library is not available");

    // The last argument asks for software decoding, which only AV1 gets.
    auto hevc = VideoDecoder::open(Codec::hevc, *vulkan_, true);
    ASSERT_FALSE(hevc);
    EXPECT_EQ(hevc.error().to_string(), "only AV1 is decoded in software");
    EXPECT_TRUE(VideoDecoder::open(Codec::av1, *vulkan_, true));
}

// The target is kbps × 1000 / 8 bytes a second, shared over the frame rate and rounded down.
// 200000 kbps is 25000000 bytes a second, or 416666 bytes at 60 pictures. The largest 32-bit rate
// gives 536870911875 bytes.
TEST(PyroWaveRate, TargetBytesPerPicture) {
    struct Case {
        std::uint32_t kbps, fps;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {200000, 0, 25000000},  // a frame rate of 0 counts as 1
        {200000, 1, 25000000},
        {200000, 60, 416666},
        {300000, 60, 625000},
        {150000, 60, 312500},  // half the rate, half the bytes
        {4294967295u, 1, 536870911875u},  // no overflow in 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(pyrowave_target_bytes(c.kbps, c.fps), c.bytes) << c.kbps << " at " << c.fps;
}

}  // namespace
}  // namespace ombrafell_stream::video
