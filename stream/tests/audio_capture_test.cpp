// The host's sound before it leaves: frame cutting, the capture session against a scripted
// device, and Opus packets with their numbers, decoded again as the guest does.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "stream/ffmpeg/audio_decoder.hpp"
#include "stream/ffmpeg/audio_encoder.hpp"
#include "stream/media/send_audio.hpp"
#include "stream/tests/support/audio_double.hpp"
#include "stream/windows/audio.hpp"

namespace ombrafell_stream {
namespace {

using ombrafell_test::ScriptedAudio;
namespace sa = windows::stand_in;

// Consecutive values from `from`, so each sample shows where it came from after being cut.
std::vector<float> ramp(std::size_t n, float from) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Frames are 960 floats; 882 + 882 = 1764 gives one frame (0 to 959) and leaves 804 starting at
// 960, then 2000 more make 2804, two further frames and 884 left starting at 2880.
TEST(AudioFrames, OnlyWholeFramesAreHandedOnInOrder) {
    std::vector<float> pending;
    std::vector<std::vector<float>> frames;
    auto keep = [&](std::span<const float> f) { frames.emplace_back(f.begin(), f.end()); };
    media::cut_frames(pending, ramp(882, 0), keep);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(pending.size(), 882u);
    media::cut_frames(pending, ramp(882, 882), keep);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ramp(960, 0));
    EXPECT_EQ(pending, ramp(804, 960));
    // A large run gives several frames at once.
    media::cut_frames(pending, ramp(2000, 1764), keep);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], ramp(960, 1920));
    EXPECT_EQ(pending, ramp(884, 2880));
}

TEST(AudioCapture, SilentAndEmptyBuffersCountAsZeros) {
    ScriptedAudio::Script script;
    script.packets.push_back({{0.5f, -0.5f, 0.25f, -0.25f}, 0, false});
    script.packets.push_back({{1, 1, 1, 1, 1, 1}, sa::AUDCLNT_BUFFERFLAGS_SILENT, false});
    script.packets.push_back({{1, 1, 1, 1}, 0, true});
    ScriptedAudio device(script);
    std::vector<std::vector<float>> runs;
    auto captured = windows::audio::capture(
        device, [&] { return runs.size() >= 3; },
        [&](std::span<const float> s) { runs.emplace_back(s.begin(), s.end()); });
    ASSERT_TRUE(captured) << captured.error().to_string();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
    EXPECT_EQ(runs[1], std::vector<float>(6, 0.0f));
    EXPECT_EQ(runs[2], std::vector<float>(4, 0.0f));
    // Loopback in shared mode, converted to 48 kHz float stereo; stopped on the way out.
    EXPECT_EQ(device.seen().stream_flags, 0x88020000u);
    const auto& f = device.seen().format;
    EXPECT_EQ(f.format_tag, sa::WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.samples_per_sec, 48000u);
    // 384000 bytes per second is 48000 frames times a block of 8 bytes, two channels of 32-bit
    // floats.
    EXPECT_EQ(f.avg_bytes_per_sec, 384000u);
    EXPECT_EQ(f.block_align, 8);
    EXPECT_EQ(f.bits_per_sample, 32);
    EXPECT_EQ(device.seen().stops, 1);
}

TEST(AudioCapture, DeviceErrorsCarryTheirContext) {
    ScriptedAudio::Script no_device;
    no_device.endpoint = sa::E_NOTFOUND;
    ScriptedAudio::Script no_service;
    no_service.enumerator = sa::AUDCLNT_E_SERVICE_NOT_RUNNING;
    ScriptedAudio::Script lost;
    // Each error text carries its context and the status code; the lost-device case starts from a
    // default script and fails through the seen() flag set before capture.
    for (auto [script, fail, text] :
         {std::tuple{no_device, false, "no audio output device: element not found (0x80070490)"},
          std::tuple{no_service, false, "opening audio: the audio service is not running (0x88890010)"},
          std::tuple{lost, true, "the audio endpoint device has been unplugged, disabled or removed (0x88890004)"}}) {
        ScriptedAudio device(script);
        device.seen().fail = fail;
        auto captured = windows::audio::capture(device, [] { return false; }, [](std::span<const float>) {});
        ASSERT_FALSE(captured);
        EXPECT_EQ(captured.error().to_string(), text);
    }
}

// 480 stereo pairs with equal left and right; time counts from frame 0, so consecutive frames join
// without a jump in phase.
std::vector<float> tone_frame(int index, double hz) {
    std::vector<float> frame(960);
    for (int i = 0; i < 480; ++i) {
        const double t = (index * 480 + i) / 48000.0;
        frame[2 * i] = frame[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * t));
    }
    return frame;
}

// Each packet starts with its number as 4 little-endian bytes; starting at 0xFFFFFFFE the three
// packets carry FE FF FF FF, FF FF FF FF and 0, leaving the counter at 1.
TEST(OpusPackets, NumbersGrowByOneAndWrap) {
    auto encoder = ffmpeg::AudioEncoder::create(128000);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    std::vector<std::vector<std::uint8_t>> sent;
    auto keep = [&](std::span<const std::uint8_t> p) { sent.emplace_back(p.begin(), p.end()); };
    std::uint32_t number = 0xFFFFFFFE;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder->encode(tone_frame(i, 1000), number, keep));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(number, 1u);
    const std::uint8_t expected[3][4] = {{0xFE, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(sent[i].size(), 5u);
        EXPECT_TRUE(std::equal(expected[i], expected[i] + 4, sent[i].begin())) << i;
    }
    // A frame of the wrong size is refused and uses no number.
    auto wrong = encoder->encode(std::vector<float>(958), number, keep);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "an audio frame must hold 480 stereo samples");
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(sent.size(), 3u);
}

TEST(OpusPackets, DecodeToTheToneThatWasEncoded) {
    auto encoder = ffmpeg::AudioEncoder::create(128000);
    auto decoder = ffmpeg::AudioDecoder::create();
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    std::vector<float> decoded;
    std::uint32_t number = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(encoder->encode(tone_frame(i, 1000), number, [&](std::span<const std::uint8_t> p) {
            const std::size_t before = decoded.size();
            // subspan(4) drops the packet number so only the Opus data reaches the decoder.
            ASSERT_TRUE(decoder->decode(p.subspan(4), decoded));
            EXPECT_EQ(decoded.size() - before, 960u);
        }));
    }
    // An empty packet gives nothing and leaves the decoder working.
    const std::size_t before = decoded.size();
    ASSERT_TRUE(decoder->decode({}, decoded));
    EXPECT_EQ(decoded.size(), before);
    ASSERT_TRUE(encoder->encode(tone_frame(50, 1000), number, [&](std::span<const std::uint8_t> p) {
        ASSERT_TRUE(decoder->decode(p.subspan(4), decoded));
    }));
    EXPECT_EQ(decoded.size(), before + 960);

    // Left and right agree, and the tone's rising zero crossings over the last 400 ms count
    // 400 periods.
    int crossings = 0;
    // 2 * 19200 floats are 19200 pairs, 400 ms at 48 kHz, in which a 1000 Hz tone completes 400
    // periods; the tolerance of 2 covers the ends of the window.
    const std::size_t start = decoded.size() - 2 * 19200;
    for (std::size_t i = start; i + 2 < decoded.size(); i += 2) {
        EXPECT_NEAR(decoded[i], decoded[i + 1], 0.05);
        if (decoded[i] < 0 && decoded[i + 2] >= 0) ++crossings;
    }
    EXPECT_NEAR(crossings, 400, 2);
}

}  // namespace
}  // namespace ombrafell_stream
