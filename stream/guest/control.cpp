/*
 * Builds link reports and runs the guest's two helper threads. control_loop wakes every
 * control_tick and sends a ping, a report of the period taken out of Shared, and a key frame
 * request while keyframe_wanted is set, each throttled by its own last-sent time. controllers_loop
 * hands the gamepads to pads::run and only logs its failure. The start functions move the stream
 * and Shared pointers into named threads, which keeps both alive while the threads run.
 */
#include "stream/guest/control.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "stream/log.hpp"
#include "stream/threads.hpp"

namespace ombrafell_stream::guest {
namespace {

constexpr const char* target = "ombrafell_stream::guest";

}  // namespace

// For example a report_ms of 0 gives 10 and one of 50 stays 50.
std::uint32_t report_period_ms(std::uint32_t report_ms) { return std::max(report_ms, min_report_period_ms); }

fec::LinkReport make_report(const Period& period, Instant now) {
    fec::LinkReport report;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - period.start).count();
    // A negative length counts as 0 and one beyond 32 bits is capped at UINT32_MAX.
    report.period_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
    report.frames = period.frames;
    report.repaired = period.repaired;
    report.lost = period.lost;
    report.bytes = period.video_bytes;
    if (!period.delays_us.empty()) {
        // The samples are wrapping differences of two clocks with an unknown offset, so they
        // may sit on either side of zero: they are ordered as the signed figures the host
        // reads them as.
        std::vector<std::int64_t> delays(period.delays_us.begin(), period.delays_us.end());
        // With an even count this takes the upper of the two middle values, e.g. index 2 of four
        // samples.
        const auto middle = delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2);
        // nth_element places only the median, which avoids sorting the whole sample list.
        std::nth_element(delays.begin(), middle, delays.end());
        report.delay_us = *middle;
    }
    return report;
}

void control_loop(Link& link, std::uint32_t report_ms, Shared& shared) {
    using net::control::GuestEvent;
    const auto period = std::chrono::milliseconds(report_period_ms(report_ms));
    auto last_report = Clock::now();
    std::optional<Instant> last_ping;
    std::optional<Instant> last_keyframe_request;

    // The flag is read once per tick, so clearing it ends the loop after the current tick's sends
    // and sleep.
    while (shared.running.load()) {
        auto now = Clock::now();
        // last_ping starts empty, so the first tick pings at once.
        if (!last_ping || now - *last_ping >= ping_interval) {
            link.ping(shared.local_us(now));
            last_ping = now;
        }
        // last_report starts at the loop's start, so the first report comes only after one full
        // period.
        if (now - last_report >= period) {
            // The period handed over is measured up to the same now that make_report uses for its
            // length.
            const Period taken = shared.take_period(now);
            link.send(GuestEvent{GuestEvent::Report{make_report(taken, now)}});
            last_report = now;
        }
        // The first request goes out as soon as a key frame is wanted; later ones wait
        // keyframe_request_interval.
        if (shared.keyframe_wanted.load() &&
            (!last_keyframe_request || now - *last_keyframe_request >= keyframe_request_interval)) {
            link.send(GuestEvent{GuestEvent::Keyframe{}});
            last_keyframe_request = now;
        }
        // Intervals are checked once per tick, so a send can be up to one tick later than its
        // interval.
        std::this_thread::sleep_for(control_tick);
    }
}

void controllers_loop(pads::RumbleQueue& rumble, const std::vector<std::string>& unshared, Shared& shared,
                      Link& link) {
    auto ran = pads::run(unshared, link, shared, rumble);
    // A failure is only logged; the thread then ends and the stream continues without gamepads.
    if (!ran) logging::warn(target, "controllers are not shared", {logging::field("error", ran.error().to_string())});
}

Result<std::thread> start_control(std::shared_ptr<client::Stream> stream, std::shared_ptr<Shared> shared) {
    return threads::start_named_thread("guest-control", [stream = std::move(stream), shared = std::move(shared)] {
        StreamLink link(stream);
        // The report period comes from the report_ms the host announced in the stream info.
        control_loop(link, stream->info().report_ms, *shared);
    });
}

Result<std::thread> start_controllers(std::shared_ptr<pads::RumbleQueue> rumble, std::vector<std::string> unshared,
                                      std::shared_ptr<Shared> shared, std::shared_ptr<client::Stream> stream) {
    return threads::start_named_thread("guest-controllers", [rumble = std::move(rumble), unshared = std::move(unshared),
                                             shared = std::move(shared), stream = std::move(stream)] {
        StreamLink link(stream);
        controllers_loop(*rumble, unshared, *shared, link);
    });
}

}  // namespace ombrafell_stream::guest
