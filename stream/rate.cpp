/*
 * Adapts one guest's target bitrate from a stream of link reports, one `update` call per report.
 * `update` keeps three windows (the last second of reports, delays for the baseline, and calm
 * queueing samples for jitter) and turns them into a queueing delay, an arrival rate and a loss
 * percentage. A queue above the relief level on two reports in a row turns frame skipping on. More
 * than four rising overuse reports, or too much loss, lowers the target; otherwise the target may
 * grow, limited by a remembered ceiling that loosens by 10% per hold period. The target is handed
 * out as `applied_kbps_` only when the change is large enough and its interval has passed.
 * `mark_ceiling` and `turn_relief_on` are called only from `update` and read `now_`, so `now_`
 * must be set first.
 */
#include "stream/rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ombrafell_stream::rate {
namespace {

// Reports that count as "the last second".
constexpr std::uint64_t report_window_ms = 1000;
// Calm queueing samples kept for the jitter allowance.
constexpr std::uint64_t queue_window_ms = 10000;
// Frames piling up this soon after a raise (or the start) mark a ceiling.
constexpr std::uint64_t raise_memory_ms = 10000;
// The rate at which relief turns on is measured over this many last milliseconds.
constexpr std::uint64_t relief_rate_ms = 500;
// Longest loosening period of a ceiling, unless the setting is longer.
constexpr std::uint64_t longest_hold_ms = 60000;
// The jitter allowance never exceeds this, however noisy the calm queue is.
constexpr double jitter_cap_ms = 40.0;
// With fewer calm samples than this, the allowance is 0.
constexpr std::size_t jitter_min_samples = 10;

// min and max that return the other value when one is not a number.
double min_of(double a, double b) { return std::fmin(a, b); }
double max_of(double a, double b) { return std::fmax(a, b); }

// A NaN `v` comes out as `hi`, because `min_of` drops it; when `lo` exceeds `hi`, `lo` wins.
double clamp_between(double v, double lo, double hi) { return max_of(lo, min_of(v, hi)); }

// Rounded half away from zero, saturated to the u32 range.
std::uint32_t round_u32(double v) {
    const double r = std::round(v);
    // Catches NaN, negatives and zero at once.
    if (!(r > 0)) return 0;
    // At or above the u32 maximum, the cast would be undefined, so the result saturates instead.
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// Checks against the headroom left below the maximum before adding, so the sum never wraps.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

// Example: with floor 500, start 300 and max 200, the max becomes 500, the target 500 and the
// applied rate 500. `last_raise_ms_` starts at `now_ms`, so the start counts as a raise for
// `raise_memory_ms`.
RateControl::RateControl(const tuning::BitrateTuning& tuning, std::uint32_t start_kbps, std::uint32_t max_kbps,
                         std::uint64_t now_ms)
    : tuning_(tuning),
      max_kbps_(static_cast<double>(std::max(max_kbps, tuning.min_kbps))),
      target_kbps_(std::min(static_cast<double>(std::max(tuning.min_kbps, start_kbps)), max_kbps_)),
      applied_kbps_(round_u32(target_kbps_)),
      last_change_ms_(now_ms),
      last_raise_ms_(now_ms),
      current_hold_ms_(tuning.ceiling_hold_ms),
      now_(now_ms) {}

// The 90th-percentile calm queue delay in ms, added to both the overuse and relief levels.
double RateControl::jitter() const {
    if (queue_window_.size() < jitter_min_samples) return 0.0;
    std::vector<double> samples;
    samples.reserve(queue_window_.size());
    for (const auto& [at, queue] : queue_window_) samples.push_back(queue);
    std::sort(samples.begin(), samples.end());  // the samples are never NaN
    // Example: 10 samples give index floor(9 × 0.9) = 8, the ninth smallest; 21 samples give index
    // 18.
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(samples.size() - 1) * 0.9));
    return std::min(samples[index], jitter_cap_ms);
}

void RateControl::mark_ceiling(double rate_kbps) {
    // A NaN rate also fails this test.
    if (!(rate_kbps >= 0.8 * applied_kbps_)) return;  // the stream did not really use its bitrate
    // An existing ceiling is replaced only after a calm streak has rearmed it.
    if (ceiling_kbps_ && !ceiling_rearmed_) return;
    if (!(std::uint64_t{applied_kbps_} > std::uint64_t{tuning_.min_kbps} + 1)) return;  // the floor is no ceiling
    // At least 1, so the hold can still double from its base.
    const std::uint64_t base_hold = std::max<std::uint64_t>(tuning_.ceiling_hold_ms, 1);
    // current_hold_ms_ never exceeds max(base_hold, 60000) < 2^33, so these products cannot overflow.
    if (ceiling_kbps_ && elapsed(ceiling_set_ms_) < 6 * current_hold_ms_) {
        // A new ceiling within six holds of the last one doubles the hold. Example: with base
        // 5000, the hold goes 10000, 20000, 40000, then stops at 60000.
        current_hold_ms_ = std::min(std::max(base_hold, longest_hold_ms), 2 * current_hold_ms_);
    } else {
        current_hold_ms_ = base_hold;
    }
    // The ceiling is a share of what was being applied, not of the measured rate.
    ceiling_kbps_ = applied_kbps_ * tuning_.ceiling_share;
    ceiling_set_ms_ = now_;
    // Blocks further ceilings until step 9 in `update` sees a long enough calm streak.
    ceiling_rearmed_ = false;
}

// Called once, on the report where relief turns on. If the rate is settled and a raise (or the
// start) happened within `raise_memory_ms`, the rate of the last 500 ms of reports is marked as a
// ceiling.
void RateControl::turn_relief_on(std::uint64_t since_change) {
    relief_since_ms_ = now_;
    if (since_change >= tuning_.settle_ms && elapsed(last_raise_ms_) < raise_memory_ms) {
        // Early in the stream, every report in the window counts.
        const std::uint64_t after = now_ > relief_rate_ms ? now_ - relief_rate_ms : 0;
        // 128 bits so that `bytes * 8` cannot overflow.
        unsigned __int128 bytes = 0;
        std::uint64_t period = 0;
        for (const auto& [arrival, report] : report_window_) {
            if (arrival > after) {
                bytes += report.bytes;
                period += report.period_ms;
            }
        }
        // Bytes × 8 / ms is kbit/s. Example: 62500 bytes over 500 ms gives 500000 / 500 = 1000
        // kbit/s.
        if (period > 0) mark_ceiling(static_cast<double>(bytes * 8) / static_cast<double>(period));
    }
    relief_on_ = true;
}

Outcome RateControl::update(const Report& report, std::uint64_t now_ms) {
    // Must come first: `elapsed` and both helpers read `now_`.
    now_ = now_ms;
    const tuning::BitrateTuning& t = tuning_;
    const double floor = t.min_kbps;

    // 1. The reports of the last second.
    report_window_.emplace_back(now_, report);
    // A report exactly 1000 ms old is kept, because the test is strict.
    while (!report_window_.empty() && elapsed(report_window_.front().first) > report_window_ms) {
        report_window_.pop_front();
    }

    // 2.
    const std::uint64_t since_change = elapsed(last_change_ms_);

    // 3. Queueing delay above the lowest delay of the baseline window.
    const bool has_delay = report.delay_us.has_value();
    double queue = 0.0;
    if (has_delay) {
        delay_window_.emplace_back(now_, *report.delay_us);
        // The baseline is the lowest delay seen within `baseline_window_ms`, so a constant clock
        // offset cancels out.
        while (!delay_window_.empty() && elapsed(delay_window_.front().first) > t.baseline_window_ms) {
            delay_window_.pop_front();
        }
        std::int64_t baseline = *report.delay_us;
        for (const auto& [at, delay] : delay_window_) baseline = std::min(baseline, delay);
        // Two 64-bit delays from the guest can be 2^64 apart: subtract in 128 bits.
        const __int128 difference = static_cast<__int128>(*report.delay_us) - baseline;
        // From µs to ms. Example: a delay of 53000 µs against a baseline of 45000 µs gives a queue
        // of 8 ms.
        queue = static_cast<double>(difference) / 1000.0;
    }

    // 4. Window sums.
    Sums sums;
    for (const auto& [arrival, r] : report_window_) {
        sums.period_ms += r.period_ms;
        sums.bytes += r.bytes;
        sums.frames += r.frames;
        sums.lost += r.lost;
    }
    const std::uint64_t counted = sums.frames + sums.lost;
    // Below 10 counted frames, the loss is taken as 0. Example: 2 lost of 40 gives 5%.
    const double loss = counted >= 10 ? static_cast<double>(sums.lost) * 100.0 / static_cast<double>(counted) : 0.0;
    // Kbit/s over the summed periods, not over wall time.
    const double arrived =
        sums.period_ms > 0 ? static_cast<double>(sums.bytes * 8) / static_cast<double>(sums.period_ms) : 0.0;

    // 5. Jitter allowance, from the calm samples before this report.
    const double jitter_ms = jitter();
    const double overuse_level = t.overuse_ms + jitter_ms;
    const double relief_level = t.relief_ms + jitter_ms;

    // 6. Rising.
    bool rising = true;
    if (has_delay) {
        // Rising unless the queue fell by more than 1 ms. With no earlier queue, it stays true.
        if (previous_queue_ms_) rising = queue >= *previous_queue_ms_ - 1.0;
        previous_queue_ms_ = queue;
    }

    // 7. Queue reaction.
    if (has_delay) {
        // Only samples at or below the relief level feed the jitter window.
        if (queue <= relief_level) queue_window_.emplace_back(now_, queue);
        while (!queue_window_.empty() && elapsed(queue_window_.front().first) > queue_window_ms) {
            queue_window_.pop_front();
        }
        bool relief_held = false;
        // Two consecutive reports above the relief level turn relief on. Any report at or below
        // that level resets the count.
        if (queue > relief_level) {
            relief_count_ = add_saturating(relief_count_, 1);
            if (relief_count_ >= 2) {
                if (!relief_on_) turn_relief_on(since_change);
                relief_held = true;
            }
        } else {
            relief_count_ = 0;
        }
        // Relief ends only once the queue is back under the overuse level and at least
        // `relief_min_ms` have passed since it began.
        if (!relief_held && queue <= overuse_level && elapsed(relief_since_ms_) >= t.relief_min_ms) {
            // Records the end only when relief was actually on; step 11 waits
            // `hold_after_decrease_ms` after it.
            if (relief_on_) relief_ended_ms_ = now_;
            relief_on_ = false;
        }
        if (queue > overuse_level) {
            // A falling queue above the level neither counts nor resets the count.
            if (rising) overuse_count_ = add_saturating(overuse_count_, 1);
        } else if (!relief_on_) {
            // While relief stays on, the overuse count is kept, not reset.
            overuse_count_ = 0;
        }
    }

    // 9. Calm.
    if (has_delay && queue <= overuse_level && !relief_on_) {
        if (!calm_since_ms_) calm_since_ms_ = now_;
        // After a calm streak of `hold_after_decrease_ms`, the ceiling may be replaced again.
        if (elapsed(*calm_since_ms_) >= t.hold_after_decrease_ms) ceiling_rearmed_ = true;
    } else {
        calm_since_ms_.reset();
    }

    // 10. Lower or raise.
    if (since_change >= t.settle_ms && (overuse_count_ > 4 || loss > t.loss_percent)) {
        [&] {
            // A queue smaller than at the last lowering is draining, so this report only records
            // it and does not lower again.
            if (has_delay && decrease_queue_ms_ && *decrease_queue_ms_ > queue) {
                decrease_queue_ms_ = queue;  // the queue drains since the last lowering
                return;
            }
            if (last_decrease_ms_ && elapsed(*last_decrease_ms_) < t.min_decrease_interval_ms) return;
            const bool arrived_known = sums.period_ms > 0;
            // The measured rate is the base only when it lies in [target/2, target). Otherwise the
            // target itself is the base.
            const double base =
                arrived_known && target_kbps_ / 2 <= arrived && arrived < target_kbps_ ? arrived : target_kbps_;
            // Example: target 4000, arrived 3000, `max_step_down` 0.5, `decrease_factor` 0.85:
            // max(2000, 2550) = 2550, and never above the target.
            target_kbps_ = min_of(target_kbps_, max_of(t.max_step_down * target_kbps_, t.decrease_factor * base));
            last_decrease_ms_ = now_;
            // Only the first lowering of a series marks a ceiling, because the raising branch
            // resets `decrease_queue_ms_`.
            if (arrived_known && !decrease_queue_ms_) mark_ceiling(arrived);
            if (has_delay) {
                decrease_queue_ms_ = queue;
            } else {
                decrease_queue_ms_.reset();
            }
        }();
    } else {
        // 11. Raising.
        decrease_queue_ms_.reset();
        // Raising requires no relief, reports in the window, real use of at least
        // `increase_min_usage` of the applied rate, and a hold after both the last lowering and
        // the end of relief.
        const bool allowed = !relief_on_ && sums.period_ms > 0 && arrived >= t.increase_min_usage * applied_kbps_ &&
                             (!last_decrease_ms_ || elapsed(*last_decrease_ms_) >= t.hold_after_decrease_ms) &&
                             (!relief_ended_ms_ || elapsed(*relief_ended_ms_) >= t.hold_after_decrease_ms);
        if (allowed) {
            // Growth compounds per second, scaled by the report's period. Example: 0.08 per second
            // over 100 ms multiplies by 1.08^0.1 ≈ 1.0077.
            double raised = target_kbps_ * std::pow(1.0 + t.increase_per_second, report.period_ms / 1000.0);
            if (ceiling_kbps_) {
                // Whole hold periods since the ceiling was marked, held in the i32 range.
                const std::uint64_t periods = elapsed(ceiling_set_ms_) / std::max<std::uint64_t>(current_hold_ms_, 1);
                const auto n = static_cast<std::int32_t>(
                    std::min<std::uint64_t>(periods, std::numeric_limits<std::int32_t>::max()));
                // Example: ceiling 2000 and two whole periods give 2420. Because the limit is
                // never below the current target, the ceiling cannot lower it.
                const double limit = max_of(*ceiling_kbps_ * std::pow(1.1, n), target_kbps_);
                raised = min_of(raised, limit);
            }
            if (!std::isnan(raised)) target_kbps_ = raised;  // settings that make no number change nothing
        }
    }

    // 13. Applying.
    target_kbps_ = min_of(target_kbps_, max_of(floor, 1.25 * applied_kbps_));
    target_kbps_ = clamp_between(target_kbps_, floor, max_kbps_);
    const double applied = applied_kbps_;
    // Lowering is due when the target is at least `min_change` below the applied rate (with 1
    // kbit/s slack) and `min_decrease_interval_ms` has passed.
    const bool lowering_due =
        target_kbps_ <= (1.0 - t.min_change) * applied + 1.0 && since_change >= t.min_decrease_interval_ms;
    const bool raise_wanted =
        target_kbps_ >= (1.0 + t.min_change) * applied || (max_kbps_ > applied && target_kbps_ >= max_kbps_);
    bool apply = false;
    // A raise takes precedence and restarts `raise_memory_ms` through `last_raise_ms_`.
    if (raise_wanted && since_change >= t.min_increase_interval_ms) {
        last_raise_ms_ = now_;
        apply = true;
    } else if (lowering_due) {
        apply = true;
    }
    if (apply) {
        // Only here does the handed-out rate change; `last_change_ms_` restarts the settle and
        // interval clocks.
        applied_kbps_ = round_u32(target_kbps_);
        last_change_ms_ = now_;
    }
    return Outcome{applied_kbps_, relief_on_};
}

}  // namespace ombrafell_stream::rate
