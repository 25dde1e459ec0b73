// The ranges of the tuning settings: what each value can mean, beyond what its type allows.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "stream/tuning.hpp"

namespace ombrafell_stream::tuning {
namespace {

// Gives the refused value's text for the report; fmt's "{}" prints the shortest text that reads
// back as the same double, so 0.1 shows as 0.1.
std::string number_text(double value) { return fmt::format("{}", value); }

// NaN and the infinities fail all three tests because std::isfinite comes first. finite_amount has
// no upper bound, share stops at 1 and percent at 100, and both ends are allowed in each.
bool finite_amount(double v) { return std::isfinite(v) && v >= 0; }
bool share(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }
bool percent(double v) { return std::isfinite(v) && v >= 0 && v <= 100; }

// These texts go into an OutOfRange entry's expected field, one for each test above.
constexpr std::string_view amount_text = "a finite number, 0 or more";
constexpr std::string_view share_text = "a share from 0 to 1";
constexpr std::string_view percent_text = "a percentage from 0 to 100";

// Checks one field: when `fits` refuses its value, the field takes its default and is listed.
template <class Record, class T>
void check(Record& record, const Record& defaults, T Record::*field, std::string_view key, bool fits,
           std::string_view expected, std::string value, std::vector<OutOfRange>& out) {
    // A fitting value is left as it is and nothing is listed.
    if (fits) return;
    // `value` was built by the caller before this call, so resetting the field on the next line
    // does not change the text that is reported.
    out.push_back(OutOfRange{std::string(key), std::move(value), std::string(expected)});
    // Resets the field to the same field of `defaults`; for example, a loss_percent of 150 is
    // listed as "150" and then takes the default's loss_percent.
    record.*field = defaults.*field;
}

// Runs one double field through one of the tests above and reports number_text of the value as
// read, before any reset.
void check_real(BitrateTuning& t, const BitrateTuning& d, double BitrateTuning::*field, std::string_view key,
                bool (*fits)(double), std::string_view expected, std::vector<OutOfRange>& out) {
    check(t, d, field, key, fits(t.*field), expected, number_text(t.*field), out);
}

// Each field is checked on its own, so one refused field leaves the others as read; entries are
// listed in the order of these calls.
void check_bitrate(BitrateTuning& t, const BitrateTuning& d, std::vector<OutOfRange>& out) {
    check_real(t, d, &BitrateTuning::max_bits_per_pixel_h264, "bitrate.max_bits_per_pixel_h264", finite_amount,
               amount_text, out);
    check_real(t, d, &BitrateTuning::max_bits_per_pixel_hevc, "bitrate.max_bits_per_pixel_hevc", finite_amount,
               amount_text, out);
    check_real(t, d, &BitrateTuning::max_bits_per_pixel_av1, "bitrate.max_bits_per_pixel_av1", finite_amount,
               amount_text, out);
    check_real(t, d, &BitrateTuning::max_bits_per_pixel_pyrowave, "bitrate.max_bits_per_pixel_pyrowave",
               finite_amount, amount_text, out);
    check_real(t, d, &BitrateTuning::overuse_ms, "bitrate.overuse_ms", finite_amount, amount_text, out);
    check_real(t, d, &BitrateTuning::relief_ms, "bitrate.relief_ms", finite_amount, amount_text, out);
    // Loss is the one bitrate field checked as a percentage, while max_step_down and the three
    // fields after increase_per_second must be shares in 0..1.
    check_real(t, d, &BitrateTuning::loss_percent, "bitrate.loss_percent", percent, percent_text, out);
    check_real(t, d, &BitrateTuning::decrease_factor, "bitrate.decrease_factor", finite_amount, amount_text, out);
    check_real(t, d, &BitrateTuning::max_step_down, "bitrate.max_step_down", share, share_text, out);
    check_real(t, d, &BitrateTuning::increase_per_second, "bitrate.increase_per_second", finite_amount, amount_text,
               out);
    check_real(t, d, &BitrateTuning::increase_min_usage, "bitrate.increase_min_usage", share, share_text, out);
    check_real(t, d, &BitrateTuning::min_change, "bitrate.min_change", share, share_text, out);
    check_real(t, d, &BitrateTuning::ceiling_share, "bitrate.ceiling_share", share, share_text, out);
}

void check_resolution(ResolutionTuning& t, const ResolutionTuning& d, std::vector<OutOfRange>& out) {
    // The list is judged as a whole: one scale outside (0, 1] replaces every scale with the
    // default list, and the report shows them all, e.g. "[1, 0.75, 1.5]". An empty list passes and
    // is shown as "[]".
    bool scales_fit = true;
    std::string listed;
    for (double s : t.scales) {
        scales_fit = scales_fit && std::isfinite(s) && s > 0 && s <= 1;
        listed += (listed.empty() ? "" : ", ") + number_text(s);
    }
    check(t, d, &ResolutionTuning::scales, "resolution.scales", scales_fit,
          "shares of the starting height, each above 0 and at most 1", "[" + listed + "]", out);
    // min_height needs only a lower bound of 1; the two bits-per-pixel thresholds below accept any
    // finite value from 0.
    check(t, d, &ResolutionTuning::min_height, "resolution.min_height", t.min_height >= 1, "a height of 1 or more",
          std::to_string(t.min_height), out);
    check(t, d, &ResolutionTuning::lower_below_bits_per_pixel, "resolution.lower_below_bits_per_pixel",
          finite_amount(t.lower_below_bits_per_pixel), amount_text, number_text(t.lower_below_bits_per_pixel), out);
    check(t, d, &ResolutionTuning::raise_above_bits_per_pixel, "resolution.raise_above_bits_per_pixel",
          finite_amount(t.raise_above_bits_per_pixel), amount_text, number_text(t.raise_above_bits_per_pixel), out);
}

void check_parity(ParityTuning& t, const ParityTuning& d, std::vector<OutOfRange>& out) {
    // Each parity field is compared only with 100; a larger value goes back to its default and is
    // listed as std::to_string writes it.
    for (auto [field, key] : {std::pair{&ParityTuning::start_percent, "parity.start_percent"},
                              std::pair{&ParityTuning::min_percent, "parity.min_percent"},
                              std::pair{&ParityTuning::max_percent, "parity.max_percent"},
                              std::pair{&ParityTuning::step_up, "parity.step_up"},
                              std::pair{&ParityTuning::step_down, "parity.step_down"}}) {
        check(t, d, field, key, t.*field <= 100, percent_text, std::to_string(t.*field), out);
    }
}

}  // namespace

// Fixes `tuning` in place and returns one entry for each field reset to `defaults`, in the order
// bitrate, resolution, frame rate, parity. An empty result means every checked value fitted.
std::vector<OutOfRange> keep_in_range(Tuning& tuning, const Tuning& defaults) {
    std::vector<OutOfRange> out;
    check_bitrate(tuning.bitrate, defaults.bitrate, out);
    check_resolution(tuning.resolution, defaults.resolution, out);
    // The frame-rate group has this single checked field, so it is checked here directly.
    check(tuning.frame_rate, defaults.frame_rate, &FrameRateTuning::max_fps, "frame_rate.max_fps",
          tuning.frame_rate.max_fps >= 1, "a frame rate of 1 or more", std::to_string(tuning.frame_rate.max_fps), out);
    check_parity(tuning.parity, defaults.parity, out);
    return out;
}

}  // namespace ombrafell_stream::tuning
