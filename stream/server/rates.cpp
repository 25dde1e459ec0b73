/*
 * Turns guests' link reports into the shared stream's settings and assembles the host's status
 * report. on_report folds one report into the guest's counters, feeds the shared parity control
 * and that guest's rate control, then calls apply_rates. apply_rates recombines every rate control
 * into the fan-out's bitrate, height and frame-skipping cells. add_rate_control builds a guest's
 * control from the running stream's tuning and also ends with apply_rates. Each function takes
 * Inner's locks one after another, releasing each before the next.
 */
#include "stream/server/rates.hpp"

#include <algorithm>
#include <limits>

#include "stream/log.hpp"
#include "stream/server/stream_start.hpp"
#include "stream/tuning.hpp"

namespace ombrafell_stream::server {

namespace {

constexpr const char* target = "ombrafell_stream::server";

// Times go through the fan-out's at_ms, so the rate and resolution controls all measure in that
// one time base.
std::uint64_t now_ms(const Inner& inner) { return inner.fanout->at_ms(Clock::now()); }

}  // namespace

SessionStatus new_session_status(std::string guest, const net::socket::Address& remote, bool home_network,
                                 const net::control::StreamInfo& info, const net::control::StreamSettings& settings) {
    SessionStatus s;
    s.guest = std::move(guest);
    s.address = net::socket::address_text(remote);
    s.home_network = home_network;
    s.software_decode = info.software_decode;
    s.shared = info.shared;
    s.asked = settings;
    s.made = Clock::now();
    return s;
}

void add_rate_control(Inner& inner, SessionId id, bool home_network) {
    // Built inside the running-stream lock but inserted under the rates lock, so the two locks are
    // never held at once.
    std::optional<rate::RateControl> control;
    {
        auto guard = lock(inner.running_mutex);
        // The function returns here without adding a control and without recombining.
        if (!inner.running || !inner.running->info.automatic) return;
        const auto& running = *inner.running;
        const auto codec = running.info.codec;
        const auto& bitrate = running.tuning.bitrate;
        // The starting rate depends on the codec and on whether the guest is on the home network;
        // the ceiling comes from the running stream.
        control.emplace(tuning::for_rate_control(bitrate, codec), tuning::start_kbps(bitrate, codec, home_network),
                        running.ceiling_kbps, now_ms(inner));
    }
    {
        auto guard = lock(inner.rates_mutex);
        // A second call for the same session replaces its control.
        inner.rates.insert_or_assign(id, std::move(*control));
    }
    apply_rates(inner);
}

void on_report(Inner& inner, SessionId id, const fec::LinkReport& report) {
    {
        auto guard = lock(inner.sessions_mutex);
        auto found = inner.sessions.find(id);
        // A report for a session with no record still reaches the parity and rate controls below.
        if (found != inner.sessions.end()) {
            auto& s = found->second;
            s.frames += report.frames;
            s.repaired += report.repaired;
            s.lost += report.lost;
            if (report.period_ms > 0) {
                // The 128-bit product cannot overflow, and bytes times 8 per millisecond is
                // kilobits per second. For example, 250000 bytes over 1000 ms gives 2000 kbps. A
                // period of 0 keeps the previous value.
                const unsigned __int128 kbps = static_cast<unsigned __int128>(report.bytes) * 8 / report.period_ms;
                s.arrived_kbps = static_cast<std::uint32_t>(
                    std::min<unsigned __int128>(kbps, std::numeric_limits<std::uint32_t>::max()));
            }
            if (report.delay_us) {
                const std::int64_t delay = *report.delay_us;
                // The queue is measured against the lowest delay seen so far. With a lowest of
                // 12000 µs and a report of 15500 µs, queue_ms is 3.5. It is never negative,
                // because the lowest is updated first.
                s.lowest_delay_us = s.lowest_delay_us ? std::min(*s.lowest_delay_us, delay) : delay;
                // Both ends of the difference may be anywhere in 64 bits.
                const __int128 queue_us = static_cast<__int128>(delay) - *s.lowest_delay_us;
                s.queue_ms = static_cast<double>(queue_us) / 1000.0;
            }
        }
    }
    std::uint16_t parity = 0;
    {
        auto guard = lock(inner.parity_mutex);
        // Every report from any guest moves the one shared parity. The fan-out is set after the
        // lock is released.
        parity = inner.parity.update(report);
    }
    inner.fanout->set_parity(parity);
    {
        auto guard = lock(inner.rates_mutex);
        auto found = inner.rates.find(id);
        // Guests without a rate control end here, without recombining.
        if (found == inner.rates.end()) return;
        found->second.update(report, now_ms(inner));
    }
    apply_rates(inner);
}

void apply_rates(Inner& inner) {
    auto& fanout = *inner.fanout;
    // Starts at the maximum so the slowest control wins. Controls at 8000 and 5000 give 5000.
    std::uint32_t bitrate = std::numeric_limits<std::uint32_t>::max();
    bool relief = false;
    {
        auto guard = lock(inner.rates_mutex);
        // With no controls, only frame skipping is turned off; the bitrate and height cells keep
        // their last values.
        if (inner.rates.empty()) {
            fanout.swap_relief(false);
            return;
        }
        for (const auto& [id, control] : inner.rates) {
            bitrate = std::min(bitrate, control.applied_kbps());
            relief = relief || control.relief_on();
        }
    }
    // The swap returns the previous value, so the log is written only on a change.
    const auto old_bitrate = fanout.swap_bitrate_kbps(bitrate);
    if (old_bitrate != bitrate) {
        logging::info(target, "bitrate changed", {logging::field("from", old_bitrate), logging::field("to", bitrate)});
    }
    {
        auto guard = lock(inner.resolution_mutex);
        if (inner.resolution) {
            // The resolution control sees the combined bitrate. While there is no resolution
            // control, the height cell is left as it is.
            const auto height = inner.resolution->update(bitrate, now_ms(inner));
            const auto old_height = fanout.swap_height(height);
            // An old height of 0 means no height was set yet, so the first setting is not logged.
            if (old_height != 0 && old_height != height) {
                logging::info(target, "resolution changed",
                              {logging::field("from", old_height), logging::field("to", height)});
            }
        }
    }
    if (fanout.swap_relief(relief) != relief) {
        logging::info(target, "frame skipping", {logging::field("relief", relief)});
    }
}

Status assemble_status(Inner& inner) {
    Status out;
    std::optional<net::control::StreamInfo> stream;
    {
        // A start that holds the slot this long is waiting for its pipeline, and while it
        // does no stream runs: the answer does not wait for it.
        std::unique_lock guard(inner.running_mutex, std::defer_lock);
        // When the lock is not taken in time, out.stream and out.live stay absent.
        if (guard.try_lock_for(running_patience) && inner.running) stream = inner.running->info;
    }
    if (stream) {
        const auto& f = *inner.fanout;
        out.live = live_values(*stream, f.height(), f.bitrate_kbps(), f.parity(), f.relief());
        out.stream = std::move(stream);
    }
    {
        auto guard = lock(inner.sessions_mutex);
        const auto now = Clock::now();
        for (const auto& [id, record] : inner.sessions) {
            auto copy = record;
            // A record stamped later than now counts as 0 seconds instead of underflowing the
            // unsigned count.
            copy.connected_secs =
                now < record.made ? 0
                                  : static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<std::chrono::seconds>(now - record.made).count());
            out.sessions.push_back(std::move(copy));
        }
    }
    // The stable sort keeps the map's session-id order among guests with equal times.
    std::stable_sort(out.sessions.begin(), out.sessions.end(), [](const SessionStatus& a, const SessionStatus& b) {
        return a.connected_secs > b.connected_secs;
    });
    {
        auto guard = lock(inner.streaming_mutex);
        // Read from its own counter, not from the number of session records.
        out.active_sessions = inner.streaming;
    }
    return out;
}

}  // namespace ombrafell_stream::server
