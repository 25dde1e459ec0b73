// The guest's media receiver: clock samples from pongs, sound into the player's queue, video
// frames rebuilt and queued with the loss and delay figures of the link reports.
#include <gtest/gtest.h>

#include <algorithm>

#include "stream-proto/packetizer.hpp"
#include "stream/guest/receiver.hpp"

namespace ombrafell_stream::guest {
namespace {

using Packets = std::vector<std::vector<std::uint8_t>>;

std::shared_ptr<Shared> make_shared_state(std::optional<Sound> sound = std::nullopt) {
    return std::make_shared<Shared>(windows::window::WakeEvent::create().take(), std::move(sound));
}

// A frame of `shards` data shards (and parity at `parity` percent), numbered `number`.
Packets frame_packets(std::uint32_t number, std::size_t shards, bool keyframe = false, std::uint16_t parity = 0,
                      std::uint64_t capture_us = 1000, std::uint32_t host_us = 200) {
    std::vector<std::uint8_t> data(shards * 1024 - 10);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(number + i);
    ombrafell_stream_proto::packetizer::Packetizer packetizer{parity};
    ombrafell_stream_proto::packetizer::EncodedFrame frame;
    frame.data = data;
    frame.keyframe = keyframe;
    frame.frame_number = number;
    frame.capture_us = capture_us;
    frame.host_us = host_us;
    frame.content = {240, 0, 1440, 1080};
    return std::move(*packetizer.packetize(frame));
}

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }

void deliver(Shared& shared, const Packets& packets) {
    for (const auto& p : packets) receive_media(shared, video_kind, p);
}

std::vector<std::uint8_t> pong(std::uint64_t sent, std::uint64_t host, std::size_t size = 16) {
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < 8 && i < size; ++i) p[i] = static_cast<std::uint8_t>(sent >> (8 * i));
    for (std::size_t i = 8; i < 16 && i < size; ++i) p[i] = static_cast<std::uint8_t>(host >> (8 * (i - 8)));
    return p;
}

TEST(GuestReceiver, PongsBecomeTheLatestSixtyFourClockSamples) {
    auto shared = make_shared_state();
    receive_media(*shared, pong_kind, pong(0, 5000, 15));
    EXPECT_TRUE(shared->clock.samples().empty());

    // An echoed time in the future: round trip 0, offset host − sent.
    const std::uint64_t future = shared->local_us() + 60'000'000;
    receive_media(*shared, pong_kind, pong(future, future + 700));
    ASSERT_EQ(shared->clock.samples().size(), 1u);
    EXPECT_EQ(shared->clock.samples().back(), (clock::ClockSample{0, 700}));

    for (std::uint64_t i = 0; i < 70; ++i) receive_media(*shared, pong_kind, pong(0, 1'000'000 + i));
    ASSERT_EQ(shared->clock.samples().size(), 64u);
    // The oldest kept is pong 6 of the 70: its host time gives it away.
    const auto& oldest = shared->clock.samples().front();
    EXPECT_EQ(oldest.offset_us + static_cast<std::int64_t>(oldest.rtt_us / 2), 1'000'006);
}

TEST(GuestReceiver, SoundIsDecodedIntoTheQueueAndKeptShort) {
    auto queue = std::make_shared<windows::audio::SampleQueue>();
    std::vector<std::vector<std::uint8_t>> decoded;
    std::size_t per_packet = 960;
    Sound sound;
    sound.queue = queue;
    sound.decode = [&](std::span<const std::uint8_t> packet, std::vector<float>& out) -> Status {
        decoded.emplace_back(packet.begin(), packet.end());
        if (packet[0] == 0xEE) return Error("corrupt packet");
        out.insert(out.end(), per_packet, 0.5f);
        return {};
    };
    auto shared = make_shared_state(std::move(sound));

    // Four bytes are only the packet number; the rest is one Opus packet.
    receive_media(*shared, audio_kind, bytes({0, 0, 0, 1}));
    EXPECT_TRUE(decoded.empty());
    receive_media(*shared, audio_kind, bytes({0, 0, 0, 1, 0x11, 0x22}));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], (std::vector<std::uint8_t>{0x11, 0x22}));
    EXPECT_EQ(queue->samples.size(), 960u);

    receive_media(*shared, audio_kind, bytes({0, 0, 0, 2, 0xEE}));
    EXPECT_EQ(queue->samples.size(), 960u);

    // Arriving faster than it plays: never more than 7680 after a packet.
    for (int i = 0; i < 20; ++i) {
        receive_media(*shared, audio_kind, bytes({0, 0, 0, 3, 0x01}));
        EXPECT_LE(queue->samples.size(), windows::audio::queue_limit);
    }
}

TEST(GuestReceiver, NoSoundDropsAudio) {
    auto shared = make_shared_state();
    receive_media(*shared, audio_kind, bytes({0, 0, 0, 1, 0x11}));
    receive_media(*shared, 9, bytes({1, 2, 3}));
    EXPECT_EQ(shared->video_bytes.load(), 0u);
}

TEST(GuestReceiver, WholeFramesAreQueuedWithTheirFiguresAndWakeTheLoop) {
    auto shared = make_shared_state();
    const auto key = frame_packets(0, 3, true, 50, 5000, 300);
    // One data shard lost: parity fills it in.
    Packets repaired = frame_packets(1, 4, false, 50, 9'000'000'000, 400);
    repaired.erase(repaired.begin() + 1);
    deliver(*shared, key);
    EXPECT_TRUE(shared->wake.take());
    deliver(*shared, repaired);
    // A malformed datagram still counts as video bytes.
    receive_media(*shared, video_kind, bytes({1, 2, 3}));

    std::uint64_t bytes = 3;
    for (const auto& p : key) bytes += p.size();
    for (const auto& p : repaired) bytes += p.size();
    EXPECT_EQ(shared->video_bytes.load(), bytes);

    auto frames = shared->take_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[0].repaired);
    EXPECT_EQ(frames[0].data.size(), 3 * 1024 - 10u);
    EXPECT_EQ(frames[0].capture_us, 5000u);
    EXPECT_EQ(frames[0].host_us, 300u);
    EXPECT_EQ(frames[0].content, (ombrafell_stream_proto::ContentRect{240, 0, 1440, 1080}));
    EXPECT_EQ(frames[1].frame_number, 1u);
    EXPECT_TRUE(frames[1].repaired);
    EXPECT_EQ(frames[1].data[5], static_cast<std::uint8_t>(1 + 5));

    const Period period = shared->take_period(Clock::now());
    EXPECT_EQ(period.video_bytes, bytes);
    EXPECT_EQ(period.frames, 2u);
    EXPECT_EQ(period.repaired, 1u);
    EXPECT_EQ(period.lost, 0u);
    // Key frames add no delay sample; the other is completion − capture − host, wrapping
    // (the host's clock is far ahead here).
    ASSERT_EQ(period.delays_us.size(), 1u);
    EXPECT_EQ(period.delays_us[0], frames[1].completed_us - 9'000'000'000 - 400);
    EXPECT_GT(period.delays_us[0], std::uint64_t{1} << 63);
    EXPECT_EQ(shared->take_period(Clock::now()).frames, 0u);
}

// A gap beyond the reassembler's window ahead of the stream (an outage) is counted when the
// stream goes on from the frame after it, and that frame asks for the key frame.
TEST(GuestReceiver, LostFramesAreCountedAndAskForAKeyFrame) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> partial;  // frames of which one packet arrives
        std::uint32_t next;                  // the next whole frame after frame 9, then next + 1
        std::uint64_t lost;
    };
    const Case cases[] = {
        {"in order", {}, 10, 0},
        {"10 and 11 abandoned", {10, 11}, 12, 2},
        {"a whole frame never came", {}, 11, 1},
        {"five seconds without video at 30 fps", {}, 160, 150},
        {"one abandoned among a gap", {12}, 14, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = make_shared_state();
        deliver(*shared, frame_packets(9, 2, true));
        ASSERT_TRUE(shared->keyframe.end_with(9));
        for (auto n : c.partial) receive_media(*shared, video_kind, frame_packets(n, 3)[0]);
        deliver(*shared, frame_packets(c.next, 2));
        deliver(*shared, frame_packets(c.next + 1, 2));
        EXPECT_EQ(shared->frames_lost.load(), c.lost);
        EXPECT_EQ(shared->take_period(Clock::now()).lost, c.lost);
        EXPECT_EQ(shared->keyframe.wanted(), c.lost > 0);
        // Only a key frame from the frame that showed the loss on mends it.
        EXPECT_EQ(shared->keyframe.end_with(c.next - 1), c.lost == 0);
        EXPECT_TRUE(shared->keyframe.end_with(c.next));
        const auto frames = shared->take_frames();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[1].frame_number, c.next);
        EXPECT_EQ(frames[2].frame_number, c.next + 1);
    }
}

// A whole frame far ahead that the stream does not go on from costs the stream nothing: no
// loss is counted for the gap, no key frame is asked for it, it is not shown, and its late
// packet after the stream's next frame brings it back neither.
TEST(GuestReceiver, AFrameFarAheadThatTheStreamDoesNotFollowCostsNothing) {
    auto shared = make_shared_state();
    deliver(*shared, frame_packets(0, 2, true));
    ASSERT_TRUE(shared->keyframe.end_with(0));
    for (std::uint32_t n = 1; n <= 9; ++n) deliver(*shared, frame_packets(n, 2));
    const auto stray = frame_packets(1009, 1, true, 100);  // one data shard and one parity shard
    ASSERT_EQ(stray.size(), 2u);
    receive_media(*shared, video_kind, stray[0]);
    deliver(*shared, frame_packets(10, 2));
    receive_media(*shared, video_kind, stray[1]);
    deliver(*shared, frame_packets(11, 2, true));

    EXPECT_EQ(shared->frames_lost.load(), 0u);
    EXPECT_EQ(shared->take_period(Clock::now()).lost, 0u);
    std::vector<std::uint32_t> shown;
    for (const auto& f : shared->take_frames()) shown.push_back(f.frame_number);
    EXPECT_LE(std::count(shown.begin(), shown.end(), 1009u), 1);
    EXPECT_EQ(shown, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // The stream's own key frame 11 leaves nothing wanted.
    EXPECT_TRUE(shared->keyframe.end_with(11));
    EXPECT_FALSE(shared->keyframe.wanted());
}

TEST(KeyframeRequest, EndsOnlyWithAKeyFrameFromTheNewestLossOn) {
    KeyframeRequest request;
    struct Step {
        const char* what;
        std::optional<std::uint32_t> raise;  // else: key frame `key` comes
        std::uint32_t key;
        bool ended;   // what the key frame said
        bool wanted;  // after the step
    };
    const Step steps[] = {
        {"any key frame ends the first request", {}, 5, true, false},
        {"a key frame with nothing wanted", {}, 3, true, false},
        {"a loss at frame 10", 10, 0, false, true},
        {"key frame 9 is older", {}, 9, false, true},
        {"an older loss keeps the newer one's number", 8, 0, false, true},
        {"still not 9", {}, 9, false, true},
        {"key frame 10 mends it", {}, 10, true, false},
        {"a loss just before the numbers wrap", 0xFFFFFFFEu, 0, false, true},
        {"key frame 1 comes after it", {}, 1, true, false},
        {"losses at 5 then 7", 5, 0, false, true},
        {"and at 7", 7, 0, false, true},
        {"key frame 6 is older than the second", {}, 6, false, true},
        {"key frame 8 is newer than both", {}, 8, true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.raise) {
            request.raise(*step.raise);
        } else {
            EXPECT_EQ(request.end_with(step.key), step.ended);
        }
        EXPECT_EQ(request.wanted(), step.wanted);
    }
}

TEST(GuestReceiver, FramesLostBefore) {
    struct Case {
        std::optional<std::uint32_t> expected;
        std::uint32_t number;
        std::uint64_t abandoned, seen, lost;
    };
    const Case cases[] = {
        {std::nullopt, 500, 0, 0, 0},     // the first frame of the stream
        {std::nullopt, 500, 3, 0, 3},     // frames abandoned before the first whole one
        {10, 10, 0, 0, 0},                //
        {10, 10, 5, 4, 1},                // one abandoned behind the expected frame
        {10, 12, 2, 0, 2},                // the abandoned are the skipped
        {10, 11, 0, 0, 1},                //
        {10, 160, 0, 0, 150},             //
        {0xFFFFFFFE, 3, 0, 0, 5},         // numbers wrap
        {10, 10u + 0x7FFFFFFEu, 0, 0, max_skipped_frames_counted},
        {10, 4, 0, 0, 1},                 // numbering started over
        {10, 4, 7, 5, 2},                 //
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(frames_lost_before(c.expected, c.number, c.abandoned, c.seen), c.lost);
    }
}

}  // namespace
}  // namespace ombrafell_stream::guest
