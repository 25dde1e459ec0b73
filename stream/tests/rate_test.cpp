/*
 * These tests cover RateControl, which turns periodic link reports into a target bitrate, an
 * applied bitrate and a relief flag. The constructor clamps the start between the floor and the
 * maximum. Each update(report, now_ms) returns an Outcome that must match the control's own
 * accessors. Scenarios are built from time-stamped Events with the helpers report, every and
 * operator+, and play feeds them in order, checking the checkpoints. The cases cover lowering on
 * loss and on rising queueing delay, relief on high delay, pacing of raises, a ceiling after
 * losses, and a jitter allowance. A final randomized test drives hostile reports and settings,
 * with a ResolutionControl alongside, and checks the invariants.
 */
#include "stream/rate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stream/log.hpp"
#include "stream/resolution.hpp"
#include "stream/tuning.hpp"

namespace ombrafell_stream::rate {
namespace {

// Most cases use the default tuning, so the thresholds in their names (40 ms, 3 %, 8 % per second)
// are those the defaults give.
tuning::BitrateTuning shipped() { return tuning::Tuning::defaults().bitrate; }

// A report of 100 ms in which `kbps` arrived, with a queueing delay of `queue_ms` above a
// fixed clock offset (or none), and `lost` of `frames + lost` frames lost.
Report report(double kbps, std::optional<double> queue_ms, std::uint32_t frames = 6, std::uint32_t lost = 0) {
    Report r;
    r.period_ms = 100;
    r.frames = frames;
    r.lost = lost;
    // kbps kbit/s over 100 ms gives kbps × 100 bits, divided by 8 for bytes. For example, 12000
    // kbit/s becomes 150000 bytes.
    r.bytes = static_cast<std::uint64_t>(kbps * 100 / 8);
    // A fixed offset of 7,000,000,000 µs sits under every delay, so only changes relative to the
    // first report's delay mean anything. A queue of 50 ms becomes 7,000,050,000.
    if (queue_ms) r.delay_us = 7'000'000'000 + static_cast<std::int64_t>(std::llround(*queue_ms * 1000));
    return r;
}

// One step of a scenario: at `at` the report is fed; when `expect` is set the result is checked.
struct Event {
    // This is the clock value in milliseconds passed to update.
    std::uint64_t at;
    Report report;
    std::optional<Outcome> expect;
};

// Feeds the events in order and checks every checkpoint.
void play(RateControl& control, const std::vector<Event>& events) {
    for (const auto& e : events) {
        // Every step, not just the checkpoints, must agree with applied_kbps() and relief_on().
        const Outcome out = control.update(e.report, e.at);
        EXPECT_EQ(out.applied_kbps, control.applied_kbps());
        EXPECT_EQ(out.relief, control.relief_on());
        if (e.expect) {
            EXPECT_EQ(out.applied_kbps, e.expect->applied_kbps) << "at " << e.at;
            EXPECT_EQ(out.relief, e.expect->relief) << "at " << e.at;
        }
    }
}

// `count` reports, `step_ms` apart from `from`, each made by `make` (given its index).
std::vector<Event> every(std::uint64_t from, int count, std::uint64_t step_ms, std::function<Report(int)> make) {
    std::vector<Event> events;
    // Event i is stamped at from + i × step_ms and carries no expectation.
    for (int i = 0; i < count; ++i) events.push_back({from + i * step_ms, make(i), std::nullopt});
    return events;
}

// The left side is taken by value, so scenario pieces can be joined without changing either one.
std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// When the maximum is below the floor, the floor wins for both the applied rate and max_kbps: with
// a floor of 5000 and a maximum of 3000, both are 5000. All zeros stays at 0, and a floor of
// 0xFFFFFFFF overrides a start and a maximum of 0.
TEST(RateControlNew, HoldsTheStartBetweenFloorAndMaximum) {
    struct Case {
        std::uint32_t floor, start, max;
        std::uint32_t applied;
        double max_kbps;
    };
    const Case cases[] = {
        {5000, 20000, 37324, 20000, 37324},
        {5000, 50000, 37324, 37324, 37324},
        {5000, 1000, 37324, 5000, 37324},
        {5000, 20000, 3000, 5000, 5000},
        {0, 0, 0, 0, 0},
        {0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 4294967295.0},
    };
    for (const auto& c : cases) {
        tuning::BitrateTuning t = shipped();
        t.min_kbps = c.floor;
        // The last argument is the creation time in milliseconds.
        const RateControl control(t, c.start, c.max, 123);
        EXPECT_EQ(control.applied_kbps(), c.applied) << c.floor << " " << c.start << " " << c.max;
        EXPECT_EQ(control.target_kbps(), c.applied);
        EXPECT_EQ(control.max_kbps(), c.max_kbps);
        EXPECT_FALSE(control.relief_on());
    }
}

// Loss is counted only above 3 % and with more than nine frames; otherwise the target keeps
// growing by 1.08^0.1, one 100 ms step at 8 % per second, while applied stays at 20000. A lowering
// takes 90 % of the arrived rate when it lies between half the target and the target, and 90 % of
// the target otherwise, by at most a quarter. For arrived 12000: 10800 is capped at 15000.
TEST(RateControlScenario, LossLowersWithoutDelays) {
    struct Case {
        std::string name;
        std::uint32_t frames, lost;
        double arrived;
        Outcome at_end;
        double target;
    };
    const std::vector<Case> cases = {
        {"8 frames and 1 lost are too few to count", 8, 1, 12000, {20000, false}, 20000 * std::pow(1.08, 0.1)},
        {"3 of 100 lost is not above 3 %", 97, 3, 12000, {20000, false}, 20000 * std::pow(1.08, 0.1)},
        {"4 of 100 lost lowers to 90 % of the arrived rate, at most a quarter", 96, 4, 12000, {15000, false}, 15000},
        {"arrived at the target: 90 % of the target", 96, 4, 20000, {20000, false}, 18000},
        {"arrived below half the target: 90 % of the target", 96, 4, 9000, {20000, false}, 18000},
        {"arrived just under the target: not yet a full step", 96, 4, 19000, {20000, false}, 17100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateControl control(shipped(), 20000, 37324, 0);
        play(control, {{1000, report(c.arrived, std::nullopt, c.frames, c.lost), c.at_end}});
        EXPECT_NEAR(control.target_kbps(), c.target, 1e-6);
    }
}

// Relief needs the queue above 40 ms in two reports in a row. A calm report resets the count, and
// a report without a delay neither counts nor resets. Queues are measured from the first report's
// delay, so a first delay of 1e6 ms is simply the baseline.
TEST(RateControlScenario, ReliefNeedsTwoReportsInARow) {
    struct Case {
        std::string name;
        std::vector<std::optional<double>> queues;  // one report each, 100 ms apart
        bool relief;
    };
    const std::vector<Case> cases = {
        {"one report above 40 ms", {0.0, 50.0}, false},
        {"two in a row", {0.0, 50.0, 50.0}, true},
        {"a calm report in between starts again", {0.0, 50.0, 10.0, 50.0}, false},
        {"a report without a delay does not", {0.0, 50.0, std::nullopt, 50.0}, true},
        {"exactly at the level is not above", {0.0, 40.0, 40.0}, false},
        {"the first report is its own baseline", {1e6, 1e6 + 50, 1e6 + 50}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateControl control(shipped(), 20000, 37324, 0);
        std::uint64_t at = 100;
        for (const auto& q : c.queues) {
            control.update(report(20000, q), at);
            at += 100;
        }
        EXPECT_EQ(control.relief_on(), c.relief);
    }
}

// Relief comes on at 300 and holds through 1299 despite calm reports. At 1300 a 20 ms queue keeps
// it on, and at 1400 a 15 ms queue lets it go.
TEST(RateControlScenario, ReliefStaysOnAtLeastItsMinimum) {
    RateControl control(shipped(), 20000, 37324, 0);
    play(control, every(100, 1, 100, [](int) { return report(20000, 0.0); }) +
                      std::vector<Event>{{200, report(20000, 60.0), Outcome{20000, false}},
                                         {300, report(20000, 60.0), Outcome{20000, true}},
                                         {400, report(20000, 0.0), Outcome{20000, true}},
                                         {1299, report(20000, 0.0), Outcome{20000, true}},
                                         // Above the overuse level it stays on past the minimum.
                                         {1300, report(20000, 20.0), Outcome{20000, true}},
                                         {1400, report(20000, 15.0), Outcome{20000, false}}});
}

// Every report after the first 0 ms baseline is above the 15 ms overuse level. Rising by up to 1
// ms less counts as a rise: 20.1 after 21 counts. A larger fall, such as 19.5 after 21, neither
// counts nor resets the count, while a report at 15 resets it.
TEST(RateControlScenario, FiveRisingOverusesLower) {
    // Queues (ms) after settling, 100 ms apart; 16000 kbit/s arrive of a 20000 target.
    struct Case {
        std::string name;
        std::vector<double> queues;
        bool lowered;
    };
    const std::vector<Case> cases = {
        {"four rising reports", {0, 20, 21, 22, 23}, false},
        {"the fifth lowers", {0, 20, 21, 22, 23, 24}, true},
        {"a falling report neither counts nor resets", {0, 20, 21, 19.5, 22, 23}, false},
        {"... and the next rising one is the fifth", {0, 20, 21, 19.5, 22, 23, 24}, true},
        {"within 1 ms still rises", {0, 20, 21, 20.1, 20.5, 21}, true},
        {"a report at the level resets", {0, 20, 21, 22, 15, 23, 24}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateControl control(shipped(), 20000, 37324, 0);
        std::uint64_t at = 1000;
        for (double q : c.queues) {
            control.update(report(16000, q), at);
            at += 100;
        }
        // The target grew 8 % per second until then; one step keeps three quarters of it.
        EXPECT_EQ(control.applied_kbps() < 20000, c.lowered) << control.applied_kbps();
    }
}

TEST(RateControlScenario, DrainingBacklogIsNotLoweredAgain) {
    auto backlog = [](const std::vector<std::optional<double>>& after) {
        RateControl control(shipped(), 20000, 37324, 0);
        std::uint64_t at = 1000;
        for (double q : {0.0, 20.0, 21.0, 22.0, 23.0, 24.0}) {
            control.update(report(16000, q), at);
            at += 100;
        }
        const double lowered = control.target_kbps();  // lowered at 1500, to three quarters
        // The target grew from 1000 to 1500, a factor of 1.08^0.5 ≈ 1.0392 on 20000, before three
        // quarters were kept: about 15588.
        EXPECT_NEAR(lowered, 0.75 * 20000 * std::pow(1.08, 0.5), 1e-6);
        std::vector<double> targets{lowered};
        for (const auto& q : after) {
            control.update(report(16000, q), at);
            targets.push_back(control.target_kbps());
            at += 100;
        }
        return targets;
    };
    // Shrinking for 1.5 s: no lowering, even after the interval.
    const auto shrinking = backlog({23.5, 23, 22.5, 22, 21.5, 21, 20.5, 20, 19.5, 19, 18.5, 18, 17.5, 17, 16.5});
    // All sixteen targets, the lowered one included, are equal, so a shrinking queue neither
    // lowers nor raises.
    for (double t : shrinking) EXPECT_EQ(t, shrinking.front());
    // Growing again right away: the next lowering waits a second after the last one (1600 to 2500).
    // Reports without a delay in between keep the count and leave the jitter allowance at 0.
    const auto none = std::nullopt;
    const auto growing = backlog({25, none, none, none, none, none, none, none, none, 26});
    for (std::size_t i = 0; i + 1 < growing.size(); ++i) EXPECT_EQ(growing[i], growing.front()) << i;
    // 16000 arrived is above the lowered target of about 15588, so this lowering takes 90 % of the
    // target rather than of the arrived rate.
    EXPECT_DOUBLE_EQ(growing.back(), growing.front() * 0.9);  // arrived 16000 is above the target
}

TEST(RateControlScenario, SmallLoweringsWaitForAFullStep) {
    // Losses in every report: the target drops 10 % per second, applied once 15 % below.
    RateControl control(shipped(), 20000, 37324, 0);
    // Each lossy report asks for 90 %. Lowerings happen at 750 and 1750, giving 20000 × 0.9 × 0.9
    // = 16200, which is 19 % below 20000 and so applied. The single step to 18000 was only 10 %
    // below.
    play(control, every(750, 10, 100, [](int) { return report(20000, std::nullopt, 96, 4); }) +
                      std::vector<Event>{{1750, report(20000, std::nullopt, 96, 4), Outcome{16200, false}}});
    // Checked apart: the first lowering at 750 was not applied.
    RateControl early(shipped(), 20000, 37324, 0);
    play(early, {{750, report(20000, std::nullopt, 96, 4), Outcome{20000, false}}});
    EXPECT_EQ(early.target_kbps(), 18000);
    // The reports from 850 to 1650 neither lower the target again nor let it grow while losses
    // continue.
    play(early, every(850, 9, 100, [](int) { return report(20000, std::nullopt, 96, 4); }));
    EXPECT_EQ(early.applied_kbps(), 20000u);
    EXPECT_EQ(early.target_kbps(), 18000);
}

// From 36000, the raise due at 5000 is cut to the maximum of 37324, only 3.7 % up, yet it is
// applied because it reaches the maximum.
TEST(RateControlScenario, ReachingTheMaximumNeedsNoMinimumStep) {
    RateControl control(shipped(), 36000, 37324, 0);
    play(control, every(100, 49, 100, [](int) { return report(36000, 0.0); }) +
                      std::vector<Event>{{5000, report(36000, 0.0), Outcome{37324, false}}});
}

// Reports arrive at the applied rate, so the still-screen rule never blocks a raise. Each raise is
// ×1.25, rounded half up: 6250 × 1.25 = 7812.5 gives 7813, then 9766, and so on.
TEST(RateControlScenario, RaisesAreAtMostAQuarterEvery5Seconds) {
    RateControl control(shipped(), 5000, 1'000'000, 0);
    std::vector<std::uint32_t> applied{control.applied_kbps()};
    for (std::uint64_t at = 100; at <= 60000; at += 100) {
        const Outcome out = control.update(report(control.applied_kbps(), 0.0), at);
        if (out.applied_kbps != applied.back()) {
            EXPECT_EQ(at % 5000, 0u) << at;
            applied.push_back(out.applied_kbps);
        }
    }
    EXPECT_EQ(applied, (std::vector<std::uint32_t>{5000, 6250, 7813, 9766, 12208, 15260, 19075, 23844, 29805, 37256,
                                                   46570, 58213, 72766}));
}

TEST(RateControlScenario, StillScreenDoesNotRaise) {
    RateControl control(shipped(), 20000, 37324, 0);
    // 5900 kbit/s is under 30 % of the applied 20000.
    play(control, every(100, 100, 100, [](int) { return report(5900, 0.0); }));
    EXPECT_EQ(control.applied_kbps(), 20000u);
    EXPECT_EQ(control.target_kbps(), 20000);
}

TEST(RateControlCeiling, HoldDoublesUpToAMinuteWhenMarkedSoonAgain) {
    tuning::BitrateTuning t = shipped();
    t.increase_per_second = 0;  // no raises: only the lowerings move the bitrate
    RateControl control(t, 20000, 37324, 0);
    std::uint64_t at = 100;
    // Calm reports at the applied rate until `until`; one lossy report at each time in `losses`.
    auto run_until = [&](std::uint64_t until, const std::vector<std::uint64_t>& losses) {
        for (; at <= until; at += 100) {
            const bool lossy = std::find(losses.begin(), losses.end(), at) != losses.end();
            // A lossy report has 50 of 100 frames lost, far above 3 %. A calm one has 6 frames,
            // none lost, and a 0 ms queue.
            control.update(report(control.applied_kbps(), 0.0, lossy ? 50 : 6, lossy ? 50 : 0), at);
        }
    };
    struct Mark {
        std::uint64_t at;
        std::uint64_t hold;
    };
    // Marks 10 s apart double the hold, 20000 → 40000 → 60000, and it stops at 60000. After a gap
    // of 360 s the hold is back at 20000.
    const Mark marks[] = {{1000, 20000}, {11000, 40000}, {21000, 60000}, {31000, 60000}, {391000, 20000}};
    for (const auto& m : marks) {
        run_until(m.at - 100, {});
        const std::uint32_t applied = control.applied_kbps();
        run_until(m.at, {m.at});
        ASSERT_TRUE(control.ceiling_kbps()) << m.at;
        // The ceiling is 90 % of the rate applied just before the loss.
        EXPECT_DOUBLE_EQ(*control.ceiling_kbps(), applied * 0.9) << m.at;
        EXPECT_EQ(control.current_hold_ms(), m.hold) << m.at;
        // The second lowering of the same backlog marks nothing.
        const double ceiling = *control.ceiling_kbps();
        run_until(m.at + 2000, {});
        EXPECT_EQ(*control.ceiling_kbps(), ceiling) << m.at;
    }
}

TEST(RateControlCeiling, TheFloorIsNeverACeiling) {
    for (std::uint32_t start : {5000u, 5001u, 5002u}) {
        // A loss when starting at 5000 or 5001 marks no ceiling, and one when starting at 5002
        // does.
        RateControl control(shipped(), start, 37324, 0);
        control.update(report(start, 0.0, 50, 50), 1000);
        EXPECT_EQ(control.ceiling_kbps().has_value(), start == 5002u) << start;
    }
}

TEST(RateControlCeiling, LimitsRaisingAndLoosens) {
    tuning::BitrateTuning t = shipped();
    // With no minimum step and no wait between raises, every raise that the ceiling allows is
    // applied at once.
    t.min_change = 0;
    t.min_increase_interval_ms = 0;
    RateControl control(t, 20000, 100000, 0);
    // A loss marks the ceiling at 90 % of 20000.
    control.update(report(20000, 0.0, 50, 50), 1000);
    ASSERT_TRUE(control.ceiling_kbps());
    EXPECT_EQ(*control.ceiling_kbps(), 18000);
    // After the hold (3 s) raising resumes, up to the ceiling only...
    for (std::uint64_t at = 1100; at <= 20900; at += 100) control.update(report(control.applied_kbps(), 0.0), at);
    EXPECT_EQ(control.applied_kbps(), 18000u);
    // ...which loosens by 10 % per hold period.
    for (std::uint64_t at = 21000; at <= 22500; at += 100) control.update(report(control.applied_kbps(), 0.0), at);
    // The ceiling of 18000, loosened by 10 %, gives 19800, and applied follows it exactly.
    EXPECT_EQ(control.applied_kbps(), 19800u);
}

// Nine calm samples give no allowance, so two 50 ms spikes turn relief on. Ten samples at 30 ms
// raise the level above 50 but not up to 71. A calm queue of 79 ms would raise it further, but the
// allowance is capped so that 81 is still above.
TEST(RateControlJitter, AllowanceFromTenCalmSamplesCappedAt40) {
    struct Case {
        std::string name;
        int calm_samples;
        double calm_queue;
        double spike;
        bool relief;
    };
    const std::vector<Case> cases = {
        {"nine samples: no allowance", 9, 30, 50, true},
        {"ten samples: the allowance raises the level", 10, 30, 50, false},
        {"ten samples: above the raised level", 10, 30, 71, true},
        {"the allowance is at most 40", 30, 79, 81, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tuning::BitrateTuning t = shipped();
        RateControl control(t, 20000, 37324, 0);
        std::uint64_t at = 100;
        control.update(report(20000, 0.0), at);  // the baseline, itself a calm sample
        for (int i = 1; i < c.calm_samples; ++i) {
            at += 100;
            // Until the allowance starts, calm samples are at most the relief level itself.
            control.update(report(20000, i < 10 ? std::min(c.calm_queue, 40.0) : c.calm_queue), at);
        }
        // There are two spikes because relief needs two reports in a row; `at += 100` advances the
        // clock inside each call.
        for (int i = 0; i < 2; ++i) control.update(report(20000, c.spike), at += 100);
        EXPECT_EQ(control.relief_on(), c.relief);
    }
}

// update accepts any struct that has the report's fields. Here 150000 bytes in 100 ms is 12000
// kbit/s with 4 of 100 lost, the same lowering to 15000 as the loss case above.
TEST(RateControlReport, AnyLinkReportWithTheFieldsConverts) {
    struct Other {
        std::uint32_t period_ms = 100;
        std::uint32_t frames = 96;
        std::uint32_t repaired = 3;
        std::uint32_t lost = 4;
        std::uint64_t bytes = 150000;
        std::optional<std::int64_t> delay_us;
    };
    RateControl control(shipped(), 20000, 37324, 0);
    const Outcome out = control.update(Other{}, 1750);
    EXPECT_EQ(out, (Outcome{15000, false}));  // 12000 arrived, 4 % lost
}

// Hostile reports and odd settings: the bitrate stays between floor and maximum, each applied
// raise is at most a quarter, and the resolution follows by at most one step per update.
TEST(RateControlRandom, HostileReportsKeepTheInvariants) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<tuning::BitrateTuning> tunings{shipped()};
    {
        tuning::BitrateTuning t{};  // everything 0
        tunings.push_back(t);
        t = shipped();
        t.decrease_factor = nan;
        t.max_step_down = nan;
        t.increase_per_second = -3;
        t.ceiling_share = inf;
        t.overuse_ms = nan;
        tunings.push_back(t);
        t = shipped();
        t.decrease_factor = 5;
        t.max_step_down = -1;
        t.increase_per_second = 1e300;
        t.min_change = -1;
        t.ceiling_hold_ms = 0;
        t.min_kbps = 0xFFFFFFF0;
        tunings.push_back(t);
        t = shipped();
        t.ceiling_hold_ms = 0xFFFFFFFF;
        t.baseline_window_ms = 0xFFFFFFFF;
        t.settle_ms = 0;
        t.min_increase_interval_ms = 0;
        t.min_decrease_interval_ms = 0;
        t.hold_after_decrease_ms = 0;
        tunings.push_back(t);
    }

    std::mt19937_64 rng(0x5eed);
    // pick returns one of its arguments, chosen by rng() modulo their count, with each converted
    // to 64 bits.
    auto pick = [&](auto... values) {
        const std::uint64_t v[] = {static_cast<std::uint64_t>(values)...};
        return v[rng() % sizeof...(values)];
    };
    logging::Capture capture;
    for (std::size_t ti = 0; ti < tunings.size(); ++ti) {
        for (int round = 0; round < 20; ++round) {
            const tuning::BitrateTuning& t = tunings[ti];
            // Passing rng() itself as a choice gives arbitrary values, truncated here to 32 bits.
            const auto start = static_cast<std::uint32_t>(pick(0, 1, 5000, 20000, 0xFFFFFFFF, rng()));
            const auto max = static_cast<std::uint32_t>(pick(0, 1, 37324, 300000, 0xFFFFFFFF, rng()));
            // A start near the top of the 64-bit clock exercises time arithmetic close to
            // overflow.
            std::uint64_t now = pick(0, 1, 1'000'000, std::numeric_limits<std::uint64_t>::max() - 1'000'000);
            RateControl control(t, start, max, now);
            const double floor = t.min_kbps;
            // The top is the larger of the maximum and the floor, because the floor wins over a
            // lower maximum.
            const double top = std::max<double>(max, t.min_kbps);
            // The resolution control is fed each applied rate, to check that its height moves at
            // most one rung of its ladder per update.
            resolution::ResolutionControl res(tuning::Tuning::defaults().resolution, 1920, 1080, 60);
            const auto& ladder = res.ladder();
            auto index_of = [&](std::uint32_t h) {
                // A height that is not on the ladder gives ladder.size(), which the ASSERT_LT
                // below catches.
                return std::find(ladder.begin(), ladder.end(), h) - ladder.begin();
            };
            for (int i = 0; i < 400; ++i) {
                Report r;
                r.period_ms = static_cast<std::uint32_t>(pick(0, 1, 100, 4'000'000'000u, 0xFFFFFFFF, rng()));
                r.frames = static_cast<std::uint32_t>(pick(0, 9, 100, 0xFFFFFFFF, rng()));
                r.lost = static_cast<std::uint32_t>(pick(0, 0, 1, 0xFFFFFFFF, rng()));
                r.bytes = pick(0, 250000, std::numeric_limits<std::uint64_t>::max(), rng());
                switch (rng() % 5) {
                    case 0: break;
                    case 1: r.delay_us = std::numeric_limits<std::int64_t>::min(); break;
                    case 2: r.delay_us = std::numeric_limits<std::int64_t>::max(); break;
                    case 3: r.delay_us = static_cast<std::int64_t>(rng()); break;
                    default: r.delay_us = static_cast<std::int64_t>(rng() % 200'000); break;
                }
                switch (rng() % 6) {
                    case 0: break;                                     // the same instant
                    // Going back 5 s stops at 0 rather than wrapping.
                    case 1: now = now > 5000 ? now - 5000 : 0; break;  // a clock that went back
                    case 2: now = std::numeric_limits<std::uint64_t>::max(); break;
                    default:
                        // The step is capped at max − now, so the clock never wraps past the
                        // 64-bit maximum.
                        now += std::min<std::uint64_t>(pick(100, 1000, 60000, rng() % 1'000'000),
                                                       std::numeric_limits<std::uint64_t>::max() - now);
                }
                const std::uint32_t before = control.applied_kbps();
                const Outcome out = control.update(r, now);
                ASSERT_GE(out.applied_kbps, floor);
                ASSERT_LE(out.applied_kbps, top);
                ASSERT_GE(control.target_kbps(), floor);
                ASSERT_LE(control.target_kbps(), top);
                if (out.applied_kbps > before) {
                    // The same half-up rounding as in the raise sequence: 1.25 × 6250 + 0.5 floors
                    // to 7813.
                    ASSERT_LE(out.applied_kbps, std::floor(1.25 * before + 0.5)) << "from " << before;
                }
                const std::uint32_t h_before = res.height();
                const std::uint32_t h = res.update(out.applied_kbps, now);
                ASSERT_LE(std::abs(index_of(h) - index_of(h_before)), 1);
                ASSERT_LT(static_cast<std::size_t>(index_of(h)), ladder.size());
            }
        }
    }
    // The capture covers every update above, so not a single one may have logged anything.
    EXPECT_TRUE(capture.records().empty());  // the controls write no log lines
}

}  // namespace
}  // namespace ombrafell_stream::rate
