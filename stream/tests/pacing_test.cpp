// Frame pacing on a simulated clock, and the video sender's numbering, stamps and packets as
// a guest receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "stream-proto/packetizer.hpp"
#include "stream/media/cadence.hpp"
#include "stream/media/sender.hpp"
#include "stream/tests/support/video_tap.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ombrafell_stream::media;

constexpr Nanos step60{16'666'666};

TEST(Cadence, PacingTableAtSixtyFramesPerSecond) {
    EXPECT_EQ(interval(60), step60);
    EXPECT_EQ(interval(0), 1s);
    EXPECT_EQ(interval(1), 1s);

    struct Case {
        const char* what;
        Nanos taken;      // when the picture was taken, relative to its due instant
        Nanos next_due;   // the next due instant, relative to the old one
    };
    const Case cases[] = {
        {"on time: one step on", 0ns, step60},
        {"5 ms late: nine tenths of a step after it was taken", 5ms, 5ms + Nanos(15'000'000)},
        {"1 ms early: one step after the old due time", -1ms, step60},
        {"a tenth early: still one step on", -Nanos(1'666'666), step60},
        {"a whole step late", step60, step60 + Nanos(15'000'000)},
    };
    const Instant base = Instant(1000s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cadence cadence(base);
        EXPECT_EQ(cadence.earliest(step60), base - Nanos(1'666'666));
        cadence.sent(base + c.taken, step60);
        EXPECT_EQ(cadence.due() - base, c.next_due);
    }

    // Pictures taken exactly when due: the due instant advances by exactly one step each time.
    Cadence steady(base);
    for (int i = 0; i < 100; ++i) steady.sent(steady.due(), step60);
    EXPECT_EQ(steady.due() - base, 100 * step60);

    // Relief doubles the step: the next picture is due two intervals on.
    Cadence relieved(base);
    relieved.sent(base, 2 * step60);
    EXPECT_EQ(relieved.due() - base, 2 * step60);
}

TEST(Cadence, InstantsAtTheClocksEndsSaturate) {
    Cadence early(Instant::min());
    EXPECT_EQ(early.earliest(step60), Instant::min());  // cannot go before the clock's start

    Cadence late(Instant::max() - 1ms);
    late.sent(Instant::max() - 1ms, step60);
    EXPECT_EQ(late.due(), Instant::max());

    // The steady part still fits, the floor after a late picture does not: the later wins.
    Cadence near(Instant::max() - 100ms);
    near.sent(Instant::max() - 10ms, step60);
    EXPECT_EQ(near.due(), Instant::max());
}

TEST(SleepUntil, ThePastReturnsAtOnceAndTheFutureWaits) {
    const auto before = Clock::now();
    sleep_until(before - 10s);
    sleep_until(Instant::min());
    EXPECT_LT(Clock::now() - before, 1s);

    const auto target = Clock::now() + 20ms;
    sleep_until(target);
    EXPECT_GE(Clock::now(), target);
}

TEST(EncodeDelay, MicrosecondsSaturateAtTheU32Maximum) {
    const Instant t = Instant(5000s);
    EXPECT_EQ(encode_delay_us(t, t), 0u);
    EXPECT_EQ(encode_delay_us(t, t - 1ms), 0u);
    EXPECT_EQ(encode_delay_us(t, t + 1500us + 999ns), 1500u);
    EXPECT_EQ(encode_delay_us(t, t + Nanos(4'294'967'295'000)), 4'294'967'295u);
    EXPECT_EQ(encode_delay_us(t, t + 72min), std::numeric_limits<std::uint32_t>::max());
}

TEST(VideoSender, NumbersStampsAndPacketsEveryFrameInOrder) {
    ombrafell_test::VideoTap tap(/*parity_percent=*/50);
    auto& fanout = *tap.fanout();
    std::uint32_t number = 0;
    const Instant captured = Clock::now() - 3ms;
    const std::uint64_t capture_us = 123'456'789;

    Sender sender(number, fanout, captured, capture_us);
    const std::vector<std::uint8_t> big(3000, 0x11), small(10, 0x22);
    sender.send(big, true);
    sender.send(small, false);  // a second packet of the same picture takes the next number
    EXPECT_EQ(number, 2u);

    const auto& frames = tap.read();
    ASSERT_EQ(frames.size(), 2u);
    const auto& first = frames[0];
    EXPECT_EQ(first.header.frame_number, 0u);
    EXPECT_TRUE(first.header.keyframe);
    EXPECT_EQ(first.header.capture_us, capture_us);
    EXPECT_GE(first.header.host_us, 3000u);
    EXPECT_EQ(first.header.content, ombrafell_stream_proto::ContentRect{});
    EXPECT_EQ(first.header.frame_length, 3000u);
    EXPECT_EQ(first.header.data_shards, 3u);
    EXPECT_GT(first.header.parity_shards, 0u);  // the fan-out's parity percent applies
    std::vector<std::uint16_t> in_order;
    for (std::uint16_t i = 0; i < first.packets; ++i) in_order.push_back(i);
    EXPECT_EQ(first.shard_order, in_order);

    EXPECT_EQ(frames[1].header.frame_number, 1u);
    EXPECT_FALSE(frames[1].header.keyframe);
    EXPECT_EQ(frames[1].header.frame_length, 10u);
}

TEST(VideoSender, ARefusedFrameKeepsItsNumberAndNumbersWrap) {
    ombrafell_test::VideoTap tap;
    auto& fanout = *tap.fanout();
    std::uint32_t number = std::numeric_limits<std::uint32_t>::max() - 1;
    Sender sender(number, fanout, Clock::now(), 7);

    // One byte more than 65535 shards hold: the packetizer refuses it.
    const std::vector<std::uint8_t> too_large(ombrafell_stream_proto::packetizer::kMaxFrameBytes + 1, 0);
    sender.send(too_large, true);
    sender.send(std::vector<std::uint8_t>(5, 1), false);
    sender.send(std::vector<std::uint8_t>(5, 2), false);

    const auto& frames = tap.read();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.frame_number, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(frames[1].header.frame_number, 0u);
    EXPECT_EQ(number, 1u);
}

}  // namespace
