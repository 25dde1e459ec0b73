// The guest's FFmpeg decoders and the uploader on the shared Vulkan device (lavapipe): streams
// of the encoder decoded into Vulkan frames and compared with their sources after a copy back.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include "stream/ffmpeg/av1.hpp"
#include "stream/ffmpeg/decoder.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/ffmpeg/uploader.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/vk/device.hpp"

namespace ombrafell_stream::ffmpeg {
namespace {

using codec::Codec;
using ombrafell_test::Bytes;
using ombrafell_test::moving_picture;
using ombrafell_test::Picture;
using ombrafell_test::psnr;

// Every picture the fixture's pool, encoders and decoders handle in these tests has this size.
constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 360;

// One encoded packet as the encoder's sink handed it over, with its key-frame flag.
struct Packet {
    Bytes bytes;
    bool key;
};

// Runs on the shared Vulkan device; SetUp adds a frame pool of the test size, reached as pool_,
// which uploads sources and downloads decoded frames.
class Decoders : public ombrafell_test::VulkanDeviceTest {
protected:
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        // The pool needs the device, so it is not made when the base setup already failed fatally.
        if (!HasFatalFailure()) make_pool(width, height);
    }

    // `count` moving pictures through the encoder, key frames where `keys` says; the sources
    // go to `sources`.
    std::vector<Packet> encode(Codec codec, int count, const std::vector<int>& keys, std::vector<Picture>& sources) {
        // A failed open is recorded as a failure and yields no packets, so the calling test finds
        // nothing to decode.
        auto encoder = Encoder::open(codec, *pool_, width, height, 30, 4000);
        EXPECT_TRUE(encoder) << encoder.error().to_string();
        if (!encoder) return {};
        std::vector<Packet> packets;
        // The sink copies each packet's bytes into a Bytes, together with the key flag the encoder
        // reported.
        auto sink = [&](std::span<const std::uint8_t> bytes, bool key) { packets.push_back({Bytes(bytes.begin(), bytes.end()), key}); };
        for (int i = 0; i < count; ++i) {
            sources.push_back(moving_picture(width, height, i));
            auto frame = pool_->upload(width, height, sources.back().luma, sources.back().chroma);
            EXPECT_TRUE(frame);
            // Picture i is forced to be a key frame only when i appears in keys.
            const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
            // Timestamps step by 33333 per picture, so picture 3 carries 99999.
            auto encoded = encoder->encode(*frame, i * 33333, key, sink);
            EXPECT_TRUE(encoded) << encoded.error().to_string();
        }
        // Callers index packets by picture, so each encode call must emit exactly one packet, with
        // none held back.
        EXPECT_EQ(packets.size(), static_cast<std::size_t>(count)) << "one packet per picture";
        return packets;
    }

    // The decoder's current picture copied back to memory.
    Picture current(const Decoder& decoder) {
        Picture p;
        // Downloads at the size the decoder reports; a failure is recorded, but the picture is
        // still returned.
        auto back = pool_->download(decoder.frame(), decoder.width(), decoder.height(), p.luma, p.chroma);
        EXPECT_TRUE(back) << back.error().to_string();
        return p;
    }

    void expect_close(const Picture& decoded, const Picture& source, const std::string& what) {
        // Each plane is checked on its own against a 35 dB PSNR floor, with chroma compared as the
        // interleaved plane the pictures carry.
        EXPECT_GE(psnr(decoded.luma, source.luma), 35.0) << "luma of " << what;
        EXPECT_GE(psnr(decoded.chroma, source.chroma), 35.0) << "chroma of " << what;
    }

};

TEST_F(Decoders, EachCodecDecodesEveryPictureInTheCallThatTookIt) {
    struct Case {
        Codec codec;
        bool software;
    };
    // AV1 runs twice, with software false and true; H.264 and HEVC run only with software false.
    for (auto c : {Case{Codec::h264, false}, Case{Codec::hevc, false}, Case{Codec::av1, false}, Case{Codec::av1, true}}) {
        SCOPED_TRACE(std::string(codec::name(c.codec)) + (c.software ? " in software" : ""));
        std::vector<Picture> sources;
        auto packets = encode(c.codec, 12, {0}, sources);
        auto decoder = Decoder::open(c.codec, *vulkan_, c.software);
        ASSERT_TRUE(decoder) << decoder.error().to_string();
        EXPECT_TRUE(decoder->uploads()) << "no Vulkan video decoding here: pictures are uploaded";
        // decode returns either an error or whether a picture came out of this call. Every packet
        // must give its own picture at once, so sources[i] matches packet i.
        for (std::size_t i = 0; i < packets.size(); ++i) {
            auto decoded = decoder->decode(packets[i].bytes);
            ASSERT_TRUE(decoded) << i << ": " << decoded.error().to_string();
            ASSERT_TRUE(*decoded) << "picture " << i << " came out late";
            EXPECT_EQ(decoder->width(), width);
            EXPECT_EQ(decoder->height(), height);
            expect_close(current(*decoder), sources[i], "picture " + std::to_string(i));
        }
    }
}

TEST_F(Decoders, OpeningRefusesWhatFFmpegDoesNotDecode) {
    struct Case {
        Codec codec;
        bool software;
        const char* message;
    };
    // Software decoding is offered for AV1 only, and PyroWave never opens through FFmpeg, whatever
    // the flag says.
    const Case cases[] = {
        {Codec::hevc, true, "only AV1 is decoded in software"},
        {Codec::h264, true, "only AV1 is decoded in software"},
        {Codec::pyrowave, true, "only AV1 is decoded in software"},
        {Codec::pyrowave, false, "PyroWave is not decoded with FFmpeg"},
    };
    for (const auto& c : cases) {
        auto decoder = Decoder::open(c.codec, *vulkan_, c.software);
        ASSERT_FALSE(decoder) << codec::name(c.codec);
        EXPECT_EQ(decoder.error().to_string(), c.message);
    }
    EXPECT_TRUE(software_av1_available());
}

TEST_F(Decoders, ADamagedFrameFailsAloneAndTheNextKeyFrameDecodes) {
    for (auto codec : {Codec::h264, Codec::hevc, Codec::av1}) {
        SCOPED_TRACE(codec::name(codec));
        std::vector<Picture> sources;
        // Key frames at pictures 0 and 5 give a restart point after the damage done to packets 1
        // and 2.
        auto packets = encode(codec, 8, {0, 5}, sources);
        ASSERT_EQ(packets.size(), 8u);
        auto decoder = Decoder::open(codec, *vulkan_, false);
        ASSERT_TRUE(decoder) << decoder.error().to_string();
        ASSERT_TRUE(decoder->decode(packets[0].bytes));

        // A frame cut short, and bytes that are no frame at all, fail on their own.
        const Bytes& p1 = packets[1].bytes;
        // The first half of packet 1, cut at size / 2 bytes.
        const Bytes cut(p1.begin(), p1.begin() + static_cast<std::ptrdiff_t>(p1.size() / 2));
        for (const auto& bytes : {cut, Bytes{0x00, 0x00, 0x01}, Bytes(300, 0xFF), Bytes{}}) {
            auto r = decoder->decode(bytes);
            // Either an error or a call without a picture counts as failing; the decoder must stay
            // usable afterwards.
            EXPECT_FALSE(r && *r) << bytes.size() << " bytes gave a picture";
        }
        // Damage inside a frame's data may go unnoticed (the decoder then shows what it made of
        // it); it must not stop the decoder.
        Bytes scrambled = packets[2].bytes;
        // From a quarter of the way in, every third byte is flipped with XOR 0xA5; the result is
        // ignored because either outcome is allowed.
        for (std::size_t i = scrambled.size() / 4; i < scrambled.size(); i += 3) scrambled[i] ^= 0xA5;
        (void)decoder->decode(scrambled);

        // The key frame after the damage is whole again.
        auto key = decoder->decode(packets[5].bytes);
        // Packets 3 and 4 are skipped; packet 5 is a key frame, so it must decode on its own and
        // match its source.
        ASSERT_TRUE(key) << key.error().to_string();
        ASSERT_TRUE(*key);
        expect_close(current(*decoder), sources[5], "the key frame after the damage");
        auto next = decoder->decode(packets[6].bytes);
        ASSERT_TRUE(next && *next);
        expect_close(current(*decoder), sources[6], "the picture after it");
    }
}

// A stream whose encoder puts pictures out of order (B-frames), which no host sends but a
// decoder must take: it holds pictures back and answers false meanwhile, never fails, and then
// gives one picture per call, in display order, none skipped.
TEST_F(Decoders, ADecoderHoldingPicturesBackAnswersFalseAndGivesOnePerCall) {
    constexpr int count = 12;
    std::vector<Picture> sources;
    std::vector<Bytes> packets;
    {
        // The stream comes from libx264 directly, with up to two B-frames so the encoder reorders
        // pictures. Setting gop_size to count leaves picture 0 as the only key frame.
        const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
        ASSERT_NE(x264, nullptr);
        AVCodecContext* encoder = avcodec_alloc_context3(x264);
        ASSERT_NE(encoder, nullptr);
        encoder->width = width;
        encoder->height = height;
        encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder->time_base = {1, 30};
        encoder->gop_size = count;
        encoder->max_b_frames = 2;
        (void)av_opt_set(encoder->priv_data, "preset", "veryfast", 0);
        ASSERT_EQ(avcodec_open2(encoder, x264, nullptr), 0);
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        // Drains every packet the encoder has ready; it is called after each frame and again after
        // the flush.
        auto collect = [&] {
            while (avcodec_receive_packet(encoder, packet) == 0) {
                packets.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        };
        for (int i = 0; i < count; ++i) {
            sources.push_back(moving_picture(width, height, i));
            frame->format = AV_PIX_FMT_YUV420P;
            frame->width = width;
            frame->height = height;
            // av_frame_unref below resets the frame, so each pass sets format and size again and
            // allocates new buffers.
            ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
            const auto& source = sources.back();
            for (std::uint32_t y = 0; y < height; ++y) {
                std::copy_n(source.luma.data() + y * width, width, frame->data[0] + y * frame->linesize[0]);
            }
            // The source chroma is interleaved, U then V, in rows width bytes long. U at 2x and V
            // at 2x + 1 of row y go into separate half-width planes.
            for (std::uint32_t y = 0; y < height / 2; ++y) {
                for (std::uint32_t x = 0; x < width / 2; ++x) {
                    frame->data[1][y * frame->linesize[1] + x] = source.chroma[y * width + 2 * x];
                    frame->data[2][y * frame->linesize[2] + x] = source.chroma[y * width + 2 * x + 1];
                }
            }
            frame->pts = i;
            ASSERT_EQ(avcodec_send_frame(encoder, frame), 0);
            av_frame_unref(frame);
            collect();
        }
        // A null frame flushes the encoder, so the packets it still holds back come out.
        ASSERT_EQ(avcodec_send_frame(encoder, nullptr), 0);
        collect();
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
    }
    // One packet per picture, in the order the encoder emitted them rather than display order.
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(count));

    auto decoder = Decoder::open(Codec::h264, *vulkan_, false);
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    std::vector<bool> answers;
    std::size_t shown = 0;
    for (const auto& p : packets) {
        auto decoded = decoder->decode(p);
        ASSERT_TRUE(decoded) << "packet " << answers.size() << ": " << decoded.error().to_string();
        answers.push_back(*decoded);
        // Pictures come out in display order, so the n-th picture shown is compared with source n.
        if (*decoded) {
            expect_close(current(*decoder), sources[shown], "picture " + std::to_string(shown));
            ++shown;
        }
    }
    // Held back at first, then one a call: the last ones stay in the decoder, which is not
    // drained.
    const auto held = static_cast<std::size_t>(std::find(answers.begin(), answers.end(), true) - answers.begin());
    EXPECT_GE(held, 1u);
    // held counts the false answers before the first true one. With held = 2, ten of the twelve
    // answers must be true, so every call after the first picture gives exactly one.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), true), count - static_cast<std::ptrdiff_t>(held));
}

// A frame that gives no picture, or fails, leaves the current picture as it was.
TEST_F(Decoders, TheCurrentPictureStaysUntilANewOneComes) {
    for (auto c : {std::pair{Codec::h264, false}, std::pair{Codec::av1, true}}) {
        SCOPED_TRACE(std::string(codec::name(c.first)) + (c.second ? " in software" : ""));
        std::vector<Picture> sources;
        auto packets = encode(c.first, 3, {0}, sources);
        ASSERT_EQ(packets.size(), 3u);
        auto decoder = Decoder::open(c.first, *vulkan_, c.second);
        ASSERT_TRUE(decoder) << decoder.error().to_string();
        auto first = decoder->decode(packets[0].bytes);
        ASSERT_TRUE(first && *first);
        // Stores the pointer of the frame on show, so each later call must leave that very AVFrame
        // in place, not merely equal pixels.
        const AVFrame* shown = decoder->frame().get();
        for (const auto& bytes : {Bytes{0x00, 0x00, 0x01}, Bytes(300, 0xFF), Bytes{}}) {
            auto r = decoder->decode(bytes);
            EXPECT_FALSE(r && *r);
            EXPECT_EQ(decoder->frame().get(), shown);
            expect_close(current(*decoder), sources[0], "the picture after " + std::to_string(bytes.size()) + " bytes");
        }
    }
}

// A planar picture in memory whose pixels say where they are.
struct Planar {
    Bytes y, u, v;
    std::size_t y_line, c_line;
    // Each plane is a data pointer with its row length, in the order luma, U, V.
    Planes planes() const { return {{y.data(), y_line}, {u.data(), c_line}, {v.data(), c_line}}; }
};
Planar planar(std::uint32_t w, std::uint32_t h) {
    Planar p;
    p.y_line = w + 13;  // rows wider than the picture
    // Chroma rows hold (w + 1) / 2 samples plus 7 bytes of padding; for w = 1279 that is 640 + 7 =
    // 647 bytes.
    p.c_line = (w + 1) / 2 + 7;
    p.y.resize(p.y_line * h);
    // (h + 1) / 2 chroma rows, so 360 rows for h = 719.
    p.u.resize(p.c_line * ((h + 1) / 2));
    p.v.resize(p.u.size());
    // The values follow the byte offset, truncated to 8 bits, so a shifted row or swapped U and V
    // shows up as a mismatch.
    for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < p.u.size(); ++i) {
        p.u[i] = static_cast<std::uint8_t>(i * 3);
        p.v[i] = static_cast<std::uint8_t>(200 - i * 5);
    }
    return p;
}

TEST_F(Decoders, UploaderRoundsToEvenSizesAndInterleavesChroma) {
    auto uploader = Uploader::create(*vulkan_);
    ASSERT_TRUE(uploader) << uploader.error().to_string();
    // No frame exists before the first upload.
    EXPECT_FALSE(uploader->frame());

    for (auto [w, h] : {std::pair{1279u, 719u}, std::pair{1280u, 720u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto source = planar(w, h);
        ASSERT_TRUE(uploader->upload(w, h, source.planes()));
        // Odd sizes lose their last row and column: 1279 × 719 becomes 1278 × 718, while 1280 ×
        // 720 stays as it is.
        const std::uint32_t ew = w & ~1u, eh = h & ~1u;
        EXPECT_EQ(uploader->pool_width(), ew);
        EXPECT_EQ(uploader->pool_height(), eh);
        EXPECT_EQ(uploader->frame()->width, static_cast<int>(ew)) << "a pool of the new size";
        Bytes luma, chroma;
        // The download gives chroma interleaved, with U at even and V at odd bytes of each ew-byte
        // row.
        ASSERT_TRUE(pool_->download(uploader->frame(), ew, eh, luma, chroma));
        bool same = true;
        // same ends both loops at the first mismatch, and the padding past each source row is
        // never compared.
        for (std::uint32_t y = 0; y < eh && same; ++y) {
            for (std::uint32_t x = 0; x < ew && same; ++x) same = luma[y * ew + x] == source.y[y * source.y_line + x];
        }
        for (std::uint32_t y = 0; y < eh / 2 && same; ++y) {
            for (std::uint32_t x = 0; x < ew / 2 && same; ++x) {
                same = chroma[y * ew + 2 * x] == source.u[y * source.c_line + x] &&
                       chroma[y * ew + 2 * x + 1] == source.v[y * source.c_line + x];
            }
        }
        EXPECT_TRUE(same) << "the uploaded picture differs from its source";
    }
}

TEST(Av1Packets, ObuTypes) {
    Bytes sequence_header(11, 0x00);
    Bytes first = {0x12, 0x00, 0x0A, 0x0B};
    first.insert(first.end(), sequence_header.begin(), sequence_header.end());
    first.insert(first.end(), {0x32, 0x02, 0xAA, 0xBB, 0x22, 0x00});  // a frame (6), a tile group (4)

    Bytes twenty;
    for (int i = 0; i < 20; ++i) twenty.insert(twenty.end(), {0x32, 0x01, 0x00});

    struct Case {
        const char* what;
        Bytes packet;
        std::vector<std::uint8_t> types;
    };
    // Each case lists the types obu_types reports. The list ends at an OBU without a size field,
    // at a size that runs past the packet, at a size field cut short, or after 16 entries. An
    // extension byte is stepped over, and a size field is read for at most eight bytes.
    const Case cases[] = {
        {"delimiter, sequence header, then more", first, {2, 1, 6, 4}},
        {"no size field ends the list", {0x12, 0x00, 0x08, 0x32, 0x00}, {2, 1}},
        {"only the first 16 of 20", twenty, std::vector<std::uint8_t>(16, 6)},
        {"empty", {}, {}},
        {"extension byte skipped", {0x36, 0x55, 0x01, 0x00, 0x12, 0x00}, {6, 2}},
        {"size running past the end", {0x32, 0x7F, 0x00, 0x12, 0x00}, {6}},
        {"size field cut short", {0x12, 0x00, 0x32, 0x80}, {2, 6}},
        {"size ends after eight bytes", {0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x12, 0x00}, {6, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(av1::obu_types(c.packet), c.types) << c.what;
}

TEST_F(Decoders, Av1SelfTestAcceptsTheEncodersStream) {
    auto pool = FramePool::create(*vulkan_, 640, 360);
    ASSERT_TRUE(pool);
    // Both the self-test call and its answer must succeed for the stream of this encoder.
    auto answer = av1_encodes_correctly(*pool, *vulkan_);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_TRUE(*answer);

    // The picture: a ramp with noise on top, the noise from the generator.
    auto a = av1::test_picture(1), b = av1::test_picture(1), c = av1::test_picture(2);
    // 640 × 360 luma bytes, and half as many for the interleaved chroma.
    EXPECT_EQ(a.luma.size(), 230400u);
    EXPECT_EQ(a.chroma.size(), 115200u);
    // The same seed gives the same noise, and another seed gives other noise.
    EXPECT_EQ(a.luma, b.luma);
    EXPECT_NE(a.luma, c.luma);
    for (auto byte : a.chroma) ASSERT_TRUE(byte >= 96 && byte < 160);
    // Row 10 at columns 2 and 639: the left end stays below 130 and the right end reaches at least
    // 126, so the ramp rises from left to right.
    EXPECT_LT(a.luma[640 * 10 + 2], 2 + 128);
    EXPECT_GE(a.luma[640 * 10 + 639], 126);
}

TEST(VulkanFormat, PickVulkanNeverFallsBackToTheProcessor) {
    const AVPixelFormat with[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_VULKAN, AV_PIX_FMT_NONE};
    const AVPixelFormat without[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    const AVPixelFormat after_end[] = {AV_PIX_FMT_NONE, AV_PIX_FMT_VULKAN};
    // pick_vulkan scans up to AV_PIX_FMT_NONE and returns AV_PIX_FMT_VULKAN if it is listed,
    // otherwise NONE, never a memory format. Entries after the end marker are not seen, and a null
    // context suffices.
    EXPECT_EQ(pick_vulkan(nullptr, with), AV_PIX_FMT_VULKAN);
    EXPECT_EQ(pick_vulkan(nullptr, without), AV_PIX_FMT_NONE);
    EXPECT_EQ(pick_vulkan(nullptr, after_end), AV_PIX_FMT_NONE);

    // context prefixes the message with the given words and a colon. is recognises the error by
    // its kind, so a plain Error with the same text does not match.
    auto e = NotOnGraphicsCard::error().context("decoding the video");
    EXPECT_TRUE(NotOnGraphicsCard::is(e));
    EXPECT_EQ(e.to_string(), "decoding the video: the decoder did not use Vulkan video decoding");
    EXPECT_FALSE(NotOnGraphicsCard::is(Error("the decoder did not use Vulkan video decoding")));
}

}  // namespace
}  // namespace ombrafell_stream::ffmpeg
