#include "stream/media/cadence.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace ombrafell_stream::media {
namespace {

using Rep = Nanos::rep;

// `at` moved by `by` nanoseconds; none when the result does not fit.
std::optional<Instant> shifted(Instant at, Rep by) {
    Rep out = 0;
    if (__builtin_add_overflow(at.time_since_epoch().count(), by, &out)) return std::nullopt;
    return Instant(Instant::duration(out));
}

}  // namespace

Instant Cadence::earliest(Nanos step) const {
    return shifted(due_, -(step.count() / 10)).value_or(due_);
}

void Cadence::sent(Instant now, Nanos step) {
    const Rep tenth = step.count() / 10;
    const auto steady = shifted(due_, step.count());
    auto floor = shifted(now, step.count() - tenth);
    if (!floor) floor = shifted(now, step.count());
    // Past the clock's end both fall back to the latest instant there is.
    due_ = std::max(steady.value_or(Instant::max()), floor.value_or(Instant::max()));
}

Nanos interval(unsigned fps) { return Nanos(1'000'000'000 / std::max(fps, 1u)); }

void sleep_until(Instant instant) {
    const auto now = Clock::now();
    if (instant < now) return;  // compared first: the difference may not fit
    std::this_thread::sleep_for(instant - now);
}

}  // namespace ombrafell_stream::media
