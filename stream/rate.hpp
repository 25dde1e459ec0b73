// Bitrate control: adapts one guest's video bitrate to its connection from its link reports,
// switches frame skipping on and off and remembers where frames piled up as a ceiling. Time comes
// in as an argument (milliseconds on the server's monotonic clock); the control never fails.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "stream/tuning.hpp"

namespace ombrafell_stream::rate {

// What the control reads of a guest's link report for one period.
struct Report {
    std::uint32_t period_ms = 0;           // length of the period
    std::uint32_t frames = 0;              // frames completed in it
    std::uint32_t lost = 0;                // frames that never completed
    std::uint64_t bytes = 0;               // media bytes received
    std::optional<std::int64_t> delay_us;  // median per-frame delay, any constant clock offset
};

// Any link report with these fields converts.
template <class R>
concept LinkReportLike = requires(const R& r) {
    { r.period_ms } -> std::convertible_to<std::uint32_t>;
    { r.frames } -> std::convertible_to<std::uint32_t>;
    { r.lost } -> std::convertible_to<std::uint32_t>;
    { r.bytes } -> std::convertible_to<std::uint64_t>;
    { r.delay_us } -> std::convertible_to<std::optional<std::int64_t>>;
};

template <LinkReportLike R>
Report to_report(const R& r) {
    return Report{static_cast<std::uint32_t>(r.period_ms), static_cast<std::uint32_t>(r.frames),
                  static_cast<std::uint32_t>(r.lost), static_cast<std::uint64_t>(r.bytes),
                  static_cast<std::optional<std::int64_t>>(r.delay_us)};
}

struct Outcome {
    std::uint32_t applied_kbps = 0;
    bool relief = false;  // skip every other frame

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

class RateControl {
public:
    // `tuning.min_kbps` is the floor; the maximum is at least the floor, and the start is held
    // between the two.
    RateControl(const tuning::BitrateTuning& tuning, std::uint32_t start_kbps, std::uint32_t max_kbps,
                std::uint64_t now_ms);

    // Applies one report, in arrival order.
    Outcome update(const Report& report, std::uint64_t now_ms);
    template <LinkReportLike R>
    requires(!std::same_as<R, Report>) Outcome update(const R& report, std::uint64_t now_ms) {
        return update(to_report(report), now_ms);
    }

    // The bitrate last handed out, in kbit/s.
    std::uint32_t applied_kbps() const { return applied_kbps_; }
    // Whether frames should be skipped now.
    bool relief_on() const { return relief_on_; }

    // For inspection.
    double target_kbps() const { return target_kbps_; }
    double max_kbps() const { return max_kbps_; }
    std::uint32_t floor_kbps() const { return tuning_.min_kbps; }
    std::optional<double> ceiling_kbps() const { return ceiling_kbps_; }
    std::uint64_t current_hold_ms() const { return current_hold_ms_; }

private:
    struct Sums {
        std::uint64_t period_ms = 0;
        unsigned __int128 bytes = 0;
        std::uint64_t frames = 0;
        std::uint64_t lost = 0;
    };

    std::uint64_t elapsed(std::uint64_t since) const { return now_ >= since ? now_ - since : 0; }
    void turn_relief_on(std::uint64_t since_change);
    void mark_ceiling(double rate_kbps);
    double jitter() const;

    tuning::BitrateTuning tuning_;
    double max_kbps_;
    double target_kbps_;
    std::uint32_t applied_kbps_;
    std::uint64_t last_change_ms_;
    std::uint64_t last_raise_ms_;
    std::optional<std::uint64_t> last_decrease_ms_;
    std::optional<double> decrease_queue_ms_;
    bool relief_on_ = false;
    std::uint64_t relief_since_ms_ = 0;
    std::optional<std::uint64_t> relief_ended_ms_;
    std::uint32_t relief_count_ = 0;
    std::uint32_t overuse_count_ = 0;
    std::optional<double> previous_queue_ms_;
    std::optional<std::uint64_t> calm_since_ms_;
    std::optional<double> ceiling_kbps_;
    std::uint64_t ceiling_set_ms_ = 0;
    std::uint64_t current_hold_ms_;
    bool ceiling_rearmed_ = false;
    std::deque<std::pair<std::uint64_t, Report>> report_window_;
    std::deque<std::pair<std::uint64_t, std::int64_t>> delay_window_;
    std::deque<std::pair<std::uint64_t, double>> queue_window_;

    std::uint64_t now_ = 0;  // the time of the update in progress
};

}  // namespace ombrafell_stream::rate
