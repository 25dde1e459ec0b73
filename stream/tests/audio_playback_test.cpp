// The guest's sound: the sample queue's bounds, rate conversion and channel mapping, and the
// playback thread against a scripted device (formats it refuses, devices that fail).
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "stream/log.hpp"
#include "stream/tests/support/audio_double.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/windows/audio.hpp"

namespace ombrafell_stream::windows::audio {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::eventually;
using ombrafell_test::float_format;
using ombrafell_test::ScriptedAudio;

// Sample values equal their positions, so the front of the queue after a cut tells how many were
// dropped.
std::deque<float> counting(std::size_t n) {
    std::deque<float> q(n);
    std::iota(q.begin(), q.end(), 0.0f);
    return q;
}

TEST(SampleQueue, BoundsCutTheOldestBackToThirtyMilliseconds) {
    struct Case {
        std::size_t before, added, after;
    };
    // The bound sits at 7680 floats (6720 + 960 stays); a longer queue drops down to 2880, or 2881
    // when the total is odd, so each case drops an even count (5080, 5080, 4800) and left and
    // right stay paired.
    for (const Case c : {Case{7000, 960, 2880}, Case{6720, 960, 7680}, Case{7001, 960, 2881}, Case{0, 960, 960},
                         Case{7679, 2, 2881}}) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.added);
        auto q = counting(c.before);
        const std::vector<float> packet(c.added, -1.0f);
        append_bounded(q, packet);
        ASSERT_EQ(q.size(), c.after);
        // What remains is the newest part, in order.
        const std::size_t total = c.before + c.added;
        // When the survivors reach back into the old samples the front is the one at index total -
        // after, e.g. 7960 - 2880 = 5080; otherwise it is from the packet.
        const float first_expected = total - c.after < c.before ? static_cast<float>(total - c.after) : -1.0f;
        EXPECT_EQ(q.front(), first_expected);
        EXPECT_EQ(q.back(), -1.0f);
    }
}

// Runs the converter for `frames` output frames over stereo `pairs`.
std::vector<float> convert(std::uint32_t rate, std::uint32_t channels, std::deque<float> samples, std::size_t frames) {
    RateConverter converter(rate, channels);
    std::vector<float> out(frames * converter.channels());
    for (std::size_t i = 0; i < frames; ++i) converter.produce(samples, out.data() + i * converter.channels());
    return out;
}

// The first frame is silence, each pair then follows one frame late, and the frame after the queue
// runs dry is silence again.
TEST(RateConverter, SameRateDelaysByOneFrameAndStartsSilent) {
    const auto out = convert(48000, 2, {1, 2, 3, 4, 5, 6}, 5);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 0, 0}));
}

// At twice the rate each pair is preceded by the midpoint with the pair before it: (0,0) and (2,4)
// give (1,2), (2,4) and (6,8) give (4,6).
TEST(RateConverter, DoubleRateAddsMidpoints) {
    const auto out = convert(96000, 2, {2, 4, 6, 8}, 5);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 2, 2, 4, 4, 6, 6, 8}));
}

TEST(RateConverter, CdRateTakes480PairsFor441Frames) {
    RateConverter converter(44100, 2);
    // The step is 48000 / 44100 input pairs per output frame, so 441 frames consume about 441 *
    // 1.0884 = 480 pairs.
    EXPECT_NEAR(converter.step(), 1.08843537, 1e-8);
    auto samples = counting(2000);
    std::vector<float> frame(2);
    for (int i = 0; i < 441; ++i) converter.produce(samples, frame.data());
    const auto pairs = (2000 - samples.size()) / 2;
    EXPECT_GE(pairs, 479u);
    EXPECT_LE(pairs, 481u);
    // A ramp stays a ramp: the last frame lies between the pairs it was made from.
    EXPECT_GE(frame[0], 2 * (pairs - 2.0f));
    EXPECT_LE(frame[0], 2 * (pairs - 1.0f));
}

TEST(RateConverter, MapsThePairOntoTheDevicesChannels) {
    // Mono gets the mean; six channels get left and right first and silence after.
    EXPECT_EQ(convert(48000, 1, {0.5f, -0.25f, 1, 0}, 3), (std::vector<float>{0, 0.125f, 0.5f}));
    // Two six-channel frames: the silent first one, then left and right followed by four zeros.
    EXPECT_EQ(convert(48000, 6, {0.5f, -0.25f}, 2), (std::vector<float>{0, 0, 0, 0, 0, 0, 0.5f, -0.25f, 0, 0, 0, 0}));
    // A device that reports no channels is taken as mono.
    EXPECT_EQ(RateConverter(48000, 0).channels(), 1u);
}

// A single float cannot form a pair; it is taken off the queue and both frames stay silent.
TEST(RateConverter, EmptyQueueGivesSilenceAndLoseALoneSample) {
    std::deque<float> samples{0.5f};
    RateConverter converter(48000, 2);
    float frame[2] = {9, 9};
    converter.produce(samples, frame);
    converter.produce(samples, frame);
    EXPECT_EQ(frame[0], 0.0f);
    EXPECT_EQ(frame[1], 0.0f);
    EXPECT_TRUE(samples.empty());
    // Samples that arrive later play at once.
    samples = {0.75f, 0.5f};
    // After running dry the pair already appears on the second call, with the same one-frame delay
    // as at the start.
    converter.produce(samples, frame);
    converter.produce(samples, frame);
    EXPECT_EQ(frame[0], 0.75f);
    EXPECT_EQ(frame[1], 0.5f);
}

TEST(MixFormat, OnlyThirtyTwoBitFloatIsAccepted) {
    namespace sa = stand_in;
    struct Case {
        std::uint16_t tag;
        std::uint16_t bits;
        Guid sub;
        bool accepted;
    };
    // Only 32-bit float is accepted, either as the plain float tag or as the extensible tag with
    // the float subformat; PCM is refused even at 32 bits, and 64-bit float is refused.
    for (const Case c : {Case{sa::WAVE_FORMAT_IEEE_FLOAT, 32, {}, true},
                         Case{sa::WAVE_FORMAT_EXTENSIBLE, 32, sa::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, true},
                         Case{sa::WAVE_FORMAT_EXTENSIBLE, 32, sa::KSDATAFORMAT_SUBTYPE_PCM, false},
                         Case{sa::WAVE_FORMAT_PCM, 16, {}, false}, Case{sa::WAVE_FORMAT_IEEE_FLOAT, 64, {}, false}}) {
        sa::WaveFormat format = float_format(2, 48000);
        format.format_tag = c.tag;
        format.bits_per_sample = c.bits;
        format.sub_format = c.sub;
        EXPECT_EQ(accepted_mix_format(format), c.accepted) << c.tag << "/" << c.bits;
    }
}

TEST(Player, RendersTheQueueOnASixChannelDevice) {
    logging::Capture log;
    ScriptedAudio::Script script;
    script.mix = float_format(6, 44100);
    auto device = std::make_shared<ScriptedAudio>(script);
    {
        auto player = Player::start(device);
        ASSERT_TRUE(player) << player.error().to_string();
        const std::vector<float> packet(960, 0.25f);
        for (int i = 0; i < 3; ++i) player->push(packet);
        // Waits until some six-channel frame rendered starts with the pushed value 0.25.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(device->seen().mutex);
            const auto& r = device->seen().rendered;
            for (std::size_t i = 0; i + 6 <= r.size(); i += 6) {
                if (r[i] == 0.25f) return true;
            }
            return false;
        }));
    }
    // The block above ended the player before these checks; the device must have been stopped
    // once.
    std::lock_guard lock(device->seen().mutex);
    const auto& rendered = device->seen().rendered;
    ASSERT_EQ(rendered.size() % 6, 0u);
    // Silence comes before and after the queued sound, whenever the device asks while the queue
    // is empty; the step between them is interpolated like any other.
    for (std::size_t i = 0; i < rendered.size(); i += 6) {
        // Frames between silence and 0.25 are interpolated, so left values stay within that range
        // and right always equals left.
        EXPECT_TRUE(rendered[i] >= 0.0f && rendered[i] <= 0.25f) << rendered[i];
        EXPECT_EQ(rendered[i + 1], rendered[i]);
        for (int c = 2; c < 6; ++c) ASSERT_EQ(rendered[i + c], 0.0f);
    }
    // Playback opens at the device's own mix rate and asks for no stream flags, unlike capture.
    EXPECT_EQ(device->seen().format.samples_per_sec, 44100u);
    EXPECT_EQ(device->seen().stream_flags, 0u);
    EXPECT_EQ(device->seen().stops, 1);
    auto playing = log.find("playing sound");
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_EQ(playing[0].target, log_target);
    EXPECT_EQ(playing[0].field("channels"), "6");
    EXPECT_EQ(playing[0].field("rate"), "44100");
}

TEST(Player, RetriesEveryHalfSecondWhileTheDeviceCannotPlay) {
    struct Case {
        const char* name;
        ScriptedAudio::Script script;
        const char* error;
    };
    ScriptedAudio::Script pcm;
    pcm.mix = float_format(2, 48000);
    pcm.mix.format_tag = stand_in::WAVE_FORMAT_PCM;
    pcm.mix.bits_per_sample = 16;
    ScriptedAudio::Script none;
    none.endpoint = stand_in::E_NOTFOUND;
    ScriptedAudio::Script no_service;
    no_service.enumerator = stand_in::AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Each case fails differently: a 16-bit PCM mix is refused at start, the other two fail while
    // opening the device.
    for (const auto& c : {Case{"16-bit", pcm, "starting audio in the device's format: not implemented (0x80004001)"},
                          Case{"no device", none, "no audio output device: element not found (0x80070490)"},
                          Case{"no service", no_service, "opening audio: the audio service is not running (0x88890010)"}}) {
        SCOPED_TRACE(c.name);
        logging::Capture log;
        auto device = std::make_shared<ScriptedAudio>(c.script);
        const auto openings = [&] {
            std::lock_guard lock(device->seen().mutex);
            return device->seen().openings;
        };
        {
            auto player = Player::start(device);
            ASSERT_TRUE(player);
            // Three openings give at least two gaps to measure below.
            ASSERT_TRUE(eventually([&] { return openings().size() >= 3; }));
        }
        const auto warnings = log.find("audio playback interrupted, retrying");
        ASSERT_GE(warnings.size(), 2u);
        EXPECT_EQ(warnings[0].level, logging::Level::warn);
        EXPECT_EQ(warnings[0].field("error"), c.error);
        EXPECT_FALSE(log.contains("playing sound"));
        EXPECT_TRUE(device->seen().rendered.empty());
        // Half a second between one attempt and the next: never sooner, and not much later
        // (an attempt itself takes no time here; a loaded machine may wake the thread late).
        const auto at = openings();
        // Each gap is measured between consecutive opening times recorded by the device.
        for (std::size_t i = 1; i < at.size(); ++i) {
            const auto gap = at[i] - at[i - 1];
            EXPECT_GE(gap, 500ms) << "attempt " << i;
            EXPECT_LT(gap, 2s) << "attempt " << i;
        }
    }
}

TEST(Player, ALostDeviceIsOpenedAgainAndTheQueueSurvives) {
    logging::Capture log;
    auto device = std::make_shared<ScriptedAudio>(ScriptedAudio::Script{});
    auto player = Player::start(device);
    ASSERT_TRUE(player);
    ASSERT_TRUE(eventually([&] { return log.contains("playing sound"); }));
    // Setting fail makes the device report itself lost while playing.
    device->seen().fail = true;
    ASSERT_TRUE(eventually([&] { return log.contains("audio playback interrupted, retrying"); }));
    EXPECT_EQ(log.find("audio playback interrupted, retrying")[0].field("error"),
              "the audio endpoint device has been unplugged, disabled or removed (0x88890004)");
    // What arrives while the device is away plays once it is back.
    player->push(std::vector<float>(960, 0.5f));
    device->seen().fail = false;
    // Exactly 960 values of 0.5, so the packet pushed during the outage plays once, with no sample
    // lost or repeated.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(device->seen().mutex);
        const auto& r = device->seen().rendered;
        return std::count(r.begin(), r.end(), 0.5f) == 960;
    }));
    // Playing sound is logged on each successful opening, the first and the one after the device
    // returns.
    EXPECT_GE(log.find("playing sound").size(), 2u);
}

}  // namespace
}  // namespace ombrafell_stream::windows::audio
