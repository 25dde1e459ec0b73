/*
 * Tests how a starting height and a list of scales become a ladder of heights, and how
 * ResolutionControl moves along that ladder over time. build_ladder and the ladder held by a new
 * ResolutionControl must match, and the control starts at the ladder's top. Each update(kbps, now)
 * call runs a lowering or raising timer while the bitrate crosses a threshold. When a timer has
 * run for its delay, the height moves one rung and the new height is returned. hold_bitrate
 * repeats update at a fixed interval and reports the first step. The cases cover the shipped
 * thresholds at 1080p60 and NaN, zero, huge and backwards-clock inputs.
 */
#include "stream/resolution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "stream/tuning.hpp"

namespace ombrafell_stream::resolution {
namespace {

using Ladder = std::vector<std::uint32_t>;

// Returns the shipped defaults by value, so each case can change scales, heights or delays without
// affecting the next case.
tuning::ResolutionTuning shipped() { return tuning::Tuning::defaults().resolution; }

TEST(ResolutionLadder, FromTheStartingHeight) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<double> scales;
        std::uint32_t min_height;
        std::uint32_t height;
        Ladder expected;
    };
    // In every row the first rung is the starting height as given, except that 0 becomes 1. The
    // other rungs are each scale times that height, at the nearest even value: 1081 becomes 1080,
    // 1081 × 0.85 = 918.85 becomes 918, and 4294967295 × 0.5 = 2147483647.5 becomes 2147483648.
    // Rungs below min_height, such as 600 × 0.55 = 330 < 360, are dropped, and so are rungs above
    // the start. Rungs are ordered highest first and each height appears once. A NaN scale gives
    // height 0, which only survives when min_height is 0.
    const std::vector<Case> cases = {
        {"2160", {1.0, 0.85, 0.7, 0.55}, 360, 2160, {2160, 1836, 1512, 1188}},
        {"1440", {1.0, 0.85, 0.7, 0.55}, 360, 1440, {1440, 1224, 1008, 792}},
        {"1080", {1.0, 0.85, 0.7, 0.55}, 360, 1080, {1080, 918, 756, 594}},
        {"720", {1.0, 0.85, 0.7, 0.55}, 360, 720, {720, 612, 504, 396}},
        {"600", {1.0, 0.85, 0.7, 0.55}, 360, 600, {600, 510, 420}},
        {"360", {1.0, 0.85, 0.7, 0.55}, 360, 360, {360}},
        {"below the minimum", {1.0, 0.85, 0.7, 0.55}, 360, 300, {300}},
        {"odd start keeps its value", {1.0, 0.85, 0.7, 0.55}, 360, 1081, {1081, 1080, 918, 756, 594}},
        {"scales above one", {1.5, 2.0}, 360, 1080, {1080}},
        {"negative scales", {-0.5, 0.5}, 360, 1080, {1080, 540}},
        {"equal heights once", {0.5, 0.5001, 0.4999}, 0, 1080, {1080, 540}},
        {"empty scales", {}, 360, 1080, {1080}},
        {"order does not matter", {0.55, 1.0, 0.7, 0.85}, 360, 1080, {1080, 918, 756, 594}},
        {"not a number", {nan, 0.5}, 360, 1080, {1080, 540}},
        {"not a number is height 0", {nan}, 0, 1080, {1080, 0}},
        {"zero at the bottom", {0.5, 0.0}, 0, 1080, {1080, 540, 0}},
        {"height 0 counts as 1", {1.0, 0.5}, 0, 0, {1, 0}},
        {"largest height", {1.0, 0.5}, 0, 0xFFFFFFFF, {0xFFFFFFFF, 0xFFFFFFFE, 2147483648u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tuning::ResolutionTuning t = shipped();
        t.scales = c.scales;
        t.min_height = c.min_height;
        EXPECT_EQ(build_ladder(t, c.height), c.expected);
        // The control must build the same ladder from the same tuning and begin at its first,
        // highest rung.
        const ResolutionControl control(t, 1920, c.height, 60);
        EXPECT_EQ(control.ladder(), c.expected);
        EXPECT_EQ(control.height(), c.expected.front());
    }
}

// Calls `update` every `step_ms` from `from` to `to` (inclusive) with one bitrate and returns
// the first time the height changed, if it did.
struct Steady {
    std::optional<std::uint64_t> changed_at;
    std::uint32_t height;
};
// Stops at the first change, so the returned result never shows a second step within one call.
// Later phases of a test start from changed_at.
Steady hold_bitrate(ResolutionControl& control, std::uint32_t kbps, std::uint64_t from, std::uint64_t to,
                    std::uint64_t step_ms = 100) {
    const std::uint32_t start = control.height();
    Steady result{std::nullopt, start};
    for (std::uint64_t now = from; now <= to; now += step_ms) {
        const std::uint32_t h = control.update(kbps, now);
        // update must return the height it just stored, so callers can use either value.
        EXPECT_EQ(h, control.height());
        if (h != start) {
            result.changed_at = now;
            result.height = h;
            return result;
        }
    }
    return result;
}

// The boundaries match 0.03 bits per pixel for lowering, taken at 1920 × 1080 × 60 = 124416000
// pixels per second. 3732000 / 124416000 ≈ 0.029996 lowers and 3733 kbps gives 0.030004, which
// does not. Raising from 918 matches 0.08 bits per pixel at the rung above: 9954000 / 124416000 ≈
// 0.08001 raises and 9953 kbps does not. The delays are 8 s for lowering and 20 s for raising,
// counted from the first call.
TEST(ResolutionControlUpdate, ShippedThresholdsAt1080p60) {
    struct Case {
        std::string name;
        std::uint32_t start_height;  // the opened stream, before any step
        std::uint32_t steps_down;    // steps taken with a low bitrate first
        std::uint32_t kbps;
        std::optional<std::uint64_t> changed_after;  // since the first call
        std::uint32_t height_after;
    };
    const std::vector<Case> cases = {
        {"3732 lowers after 8 s", 1080, 0, 3732, 8000, 918},
        {"3733 never lowers", 1080, 0, 3733, std::nullopt, 1080},
        {"0 lowers after 8 s", 1080, 0, 0, 8000, 918},
        {"9954 raises after 20 s", 1080, 1, 9954, 20000, 1080},
        {"9953 never raises", 1080, 1, 9953, std::nullopt, 918},
        {"a single height never moves", 360, 0, 0, std::nullopt, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResolutionControl control(shipped(), 1920, c.start_height, 60);
        std::uint64_t now = 1000;
        for (std::uint32_t i = 0; i < c.steps_down; ++i) {
            // A bitrate of 0 always qualifies for lowering, so each step down happens within the
            // 20 s window. The next phase starts 100 ms after that step.
            const Steady down = hold_bitrate(control, 0, now, now + 20000);
            ASSERT_TRUE(down.changed_at);
            now = *down.changed_at + 100;
        }
        const Steady r = hold_bitrate(control, c.kbps, now, now + 60000);
        if (c.changed_after) {
            ASSERT_TRUE(r.changed_at);
            EXPECT_EQ(*r.changed_at - now, *c.changed_after);
        } else {
            EXPECT_FALSE(r.changed_at);
        }
        EXPECT_EQ(control.height(), c.height_after);
    }
}

// A timer records the time of the first qualifying call. The step happens once now minus that time
// reaches the delay: 15100 − 7100 = 8000 steps, while 15099 does not. A step clears the timer.
TEST(ResolutionControlUpdate, TimersRunOnlyWhileTheirConditionHolds) {
    ResolutionControl control(shipped(), 1920, 1080, 60);
    // At the top only lowering can hold; the raise timer stays clear.
    EXPECT_EQ(control.update(20000, 0), 1080u);
    EXPECT_FALSE(control.lower_since());
    EXPECT_FALSE(control.raise_since());
    EXPECT_EQ(control.update(1000, 100), 1080u);
    EXPECT_EQ(control.lower_since(), 100u);
    EXPECT_FALSE(control.raise_since());
    // One call without the condition clears the timer: the whole delay starts again.
    EXPECT_EQ(control.update(5000, 7000), 1080u);
    EXPECT_FALSE(control.lower_since());
    EXPECT_EQ(control.update(1000, 7100), 1080u);
    EXPECT_EQ(control.update(1000, 15099), 1080u);
    EXPECT_EQ(control.update(1000, 15100), 918u);
    EXPECT_FALSE(control.lower_since());
    // Each further step needs the whole delay at the new height.
    EXPECT_EQ(control.update(1000, 15200), 918u);
    EXPECT_EQ(control.lower_since(), 15200u);
    EXPECT_EQ(control.update(1000, 23199), 918u);
    EXPECT_EQ(control.update(1000, 23200), 756u);
    EXPECT_EQ(control.update(1000, 23300), 756u);
    EXPECT_EQ(control.update(1000, 31300), 594u);
    // At the bottom the lowering timer stays clear.
    EXPECT_EQ(control.update(1000, 31400), 594u);
    EXPECT_FALSE(control.lower_since());
    EXPECT_FALSE(control.raise_since());
    // A clock that goes back counts as no time passed.
    EXPECT_EQ(control.update(50000, 40000), 594u);
    EXPECT_EQ(control.raise_since(), 40000u);
    // The earlier time does not reset raise_since. At 60000, 60000 − 40000 = 20000 ms have passed
    // since the timer started, which completes the raise delay.
    EXPECT_EQ(control.update(50000, 30000), 594u);
    EXPECT_EQ(control.update(50000, 60000), 756u);
}

// Each block builds its own control from changed shipped tuning, so no state carries over between
// blocks.
TEST(ResolutionControlUpdate, OddSettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        SCOPED_TRACE("a delay of 0 steps on the first call");
        tuning::ResolutionTuning t = shipped();
        t.lower_after_ms = 0;
        t.raise_after_ms = 0;
        ResolutionControl control(t, 1920, 1080, 60);
        // With a delay of 0, every qualifying call moves one rung, even when the timestamp does
        // not change.
        EXPECT_EQ(control.update(0, 5), 918u);
        EXPECT_EQ(control.update(0, 5), 756u);
        EXPECT_EQ(control.update(100000, 5), 918u);
    }
    {
        SCOPED_TRACE("NaN thresholds never move");
        tuning::ResolutionTuning t = shipped();
        // Comparisons with NaN are false, so neither timer ever starts.
        t.lower_below_bits_per_pixel = nan;
        t.raise_above_bits_per_pixel = nan;
        t.lower_after_ms = 0;
        t.raise_after_ms = 0;
        ResolutionControl control(t, 1920, 1080, 60);
        EXPECT_EQ(control.update(0, 0), 1080u);
        EXPECT_EQ(control.update(0, 100000), 1080u);
    }
    {
        SCOPED_TRACE("both conditions: lowering goes first");
        tuning::ResolutionTuning t = shipped();
        t.lower_below_bits_per_pixel = 0.08;
        t.raise_above_bits_per_pixel = 0.03;
        t.lower_after_ms = 0;
        ResolutionControl control(t, 1920, 1080, 60);
        // The raise timer also runs, but lowering is checked first and wins on every call.
        EXPECT_EQ(control.update(6000, 0), 918u);  // 0.048 bits per pixel at 1080: under 0.08
        EXPECT_EQ(control.update(6000, 1), 756u);
        EXPECT_TRUE(control.raise_since());
    }
    {
        SCOPED_TRACE("a step down to height 0");
        tuning::ResolutionTuning t = shipped();
        t.scales = {1.0, 0.0};
        t.min_height = 0;
        ResolutionControl control(t, 1280, 720, 30);
        ASSERT_EQ(control.ladder(), (Ladder{720, 0}));
        EXPECT_EQ(control.update(0, 0), 720u);
        // Once at height 0 there is no lower rung, and 0 kbps cannot raise. 10000 kbps at 1280 ×
        // 720 × 30 is about 0.36 bits per pixel, so the raise timer starts at 100000 and steps
        // after 20 s.
        EXPECT_EQ(control.update(0, 8000), 0u);
        EXPECT_EQ(control.update(0, 100000), 0u);
        EXPECT_EQ(control.update(10000, 100000), 0u);
        EXPECT_EQ(control.update(10000, 120000), 720u);
    }
    {
        SCOPED_TRACE("empty picture and frame rate");
        // A width, height and frame rate of 0 leave a single rung of height 1. Even the largest
        // bitrate and time values do not move it.
        ResolutionControl control(shipped(), 0, 0, 0);
        EXPECT_EQ(control.ladder(), Ladder{1});
        EXPECT_EQ(control.update(0xFFFFFFFF, std::numeric_limits<std::uint64_t>::max()), 1u);
    }
}

}  // namespace
}  // namespace ombrafell_stream::resolution
