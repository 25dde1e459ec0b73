/*
 * Checks ClockSync. Each add(ping, host, arrival) stores a round trip (arrival minus ping, floored
 * at zero) and an offset (host time minus the ping's midpoint). Conversions use the smallest round
 * trip among the last 64 samples, and they saturate instead of wrapping.
 */
#include <gtest/gtest.h>

#include "stream/clock.hpp"

namespace ombrafell_stream::clock {
namespace {

TEST(ClockSync, NoSampleNoConversion) {
    ClockSync sync;
    EXPECT_EQ(sync.to_host(1000), std::nullopt);
    EXPECT_EQ(sync.to_guest(1000), std::nullopt);
}

TEST(ClockSync, Samples) {
    struct Case {
        std::uint64_t ping, host, arrival;
        ClockSample sample;
    };
    // In the first case, rtt = 1900 - 1000 = 900 and offset = 6000 - (1000 + 450) = 4550. The last
    // two cases push the offset to the int64 limits.
    const Case cases[] = {
        {1000, 6000, 1900, {900, 4550}},
        {1000, 500, 1000, {0, -500}},
        {2000, 9000, 1000, {0, 7000}},  // the pong seems to arrive before the ping left
        {0, UINT64_MAX, 0, {0, INT64_MAX}},
        {UINT64_MAX, 0, UINT64_MAX, {0, INT64_MIN}},
    };
    for (const auto& c : cases) {
        ClockSync sync;
        sync.add(c.ping, c.host, c.arrival);
        ASSERT_EQ(sync.samples().size(), 1u);
        EXPECT_EQ(sync.samples().front(), c.sample) << c.ping << " " << c.host << " " << c.arrival;
    }
}

TEST(ClockSync, SmallestRoundTripWins) {
    ClockSync sync;
    sync.add(0, 5450, 900);   // rtt 900, offset 5000
    sync.add(0, 4350, 300);   // rtt 300, offset 4200
    sync.add(10, 9999, 310);  // rtt 300 again: the older one stays
    EXPECT_EQ(sync.best(), (ClockSample{300, 4200}));
    // to_host adds the best offset (1000 + 4200 = 5200), and to_guest subtracts it (10000 - 4200 =
    // 5800).
    EXPECT_EQ(sync.to_host(1000), 5200u);
    EXPECT_EQ(sync.to_guest(10000), 5800u);
    EXPECT_EQ(sync.to_guest(4200), 0u);
}

TEST(ClockSync, ClampsResults) {
    ClockSync negative;
    negative.add(1000, 500, 1000);  // offset -500
    // 100 - 500 would be negative, so the result floors at 0, just as UINT64_MAX + 500 caps at
    // UINT64_MAX.
    EXPECT_EQ(negative.to_host(100), 0u);
    EXPECT_EQ(negative.to_guest(UINT64_MAX), UINT64_MAX);
    ClockSync huge;
    huge.add(0, UINT64_MAX, 0);
    EXPECT_EQ(huge.to_host(UINT64_MAX), UINT64_MAX);
}

TEST(ClockSync, KeepsTheLast64) {
    ClockSync sync;
    sync.add(0, 100, 0);  // the best sample, rtt 0
    for (int i = 0; i < 63; ++i) sync.add(0, 100, 10);
    EXPECT_EQ(sync.samples().size(), 64u);
    EXPECT_EQ(sync.best()->rtt_us, 0u);
    sync.add(0, 100, 10);
    EXPECT_EQ(sync.samples().size(), 64u);
    EXPECT_EQ(sync.best()->rtt_us, 10u) << "the 65th sample drops the first";
}

}  // namespace
}  // namespace ombrafell_stream::clock
