// Frame pacing of the host's video: when the pipeline may wake up for the next picture and
// when that picture is due, so pictures go out at the stream's frame rate and one that comes
// a little early goes out at once.
#pragma once

#include <chrono>

namespace ombrafell_stream::media {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

class Cadence {
public:
    // The first picture is due at `start`.
    explicit Cadence(Instant start) : due_(start) {}

    Instant due() const { return due_; }

    // When to wake up for the next picture: a tenth of a step before it is due (the due
    // instant itself when that cannot be represented).
    Instant earliest(Nanos step) const;

    // A picture was taken at `now`: the next one is due a step after this one was due, but
    // never less than nine tenths of a step after `now`, so a stall does not make the
    // schedule run ahead.
    void sent(Instant now, Nanos step);

private:
    Instant due_;
};

// The time between pictures at `fps` frames per second (0 counts as 1), to the nanosecond.
Nanos interval(unsigned fps);

// Blocks until `instant`; returns at once when it is not later than now.
void sleep_until(Instant instant);

}  // namespace ombrafell_stream::media
