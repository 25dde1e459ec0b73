#include "stream/server/stream_start.hpp"

#include <algorithm>
#include <mutex>

#include "stream/log.hpp"
#include "stream/tuning.hpp"

namespace ombrafell_stream::server {

namespace {

constexpr const char* target = "ombrafell_stream::server";

tuning::GuestCodecs guest_codecs(const net::control::StreamSettings& settings, bool home_network) {
    return tuning::GuestCodecs{settings.codec, settings.decodable, settings.software_decodable, settings.cpu_threads,
                               home_network};
}

// Takes the running stream out of its slot and stops it. `guard` holds the running-stream
// lock; it is released before the wait for the pipeline.
void take_and_stop(Inner& inner, std::unique_lock<std::timed_mutex>& guard) {
    std::optional<Running> running;
    running.swap(inner.running);
    if (!running) return;
    // Set while the lock is held, so that no start can clear it before this pipeline ends:
    // a start waits for `stopping` to fall back to 0 first.
    inner.fanout->set_stopped(true);
    {
        std::lock_guard s(inner.stopping_mutex);
        ++inner.stopping;
    }
    guard.unlock();
    struct Done {
        Inner& inner;
        ~Done() {
            {
                std::lock_guard s(inner.stopping_mutex);
                --inner.stopping;
            }
            inner.stopping_done.notify_all();
        }
    } done{inner};
    if (running->stop) running->stop();
    logging::info(target, "stream stopped");
}

Result<Started> join(Running& running, const net::control::StreamSettings& settings, bool home_network) {
    auto choice = OMB_TRY(tuning::join_codec(running.tuning.codec, guest_codecs(settings, home_network),
                                             running.info.codec));
    ++running.members;
    Started out{running.info, running.serial};
    out.info.shared = true;
    out.info.software_decode = choice.software_decode;
    return out;
}

}  // namespace

bool is_local(const asio::ip::address& address) {
    if (address.is_v4()) return tuning::is_local_v4(address.to_v4().to_bytes());
    return tuning::is_local_v6(address.to_v6().to_bytes());
}

Result<Started> start_media(Inner& inner, const net::control::StreamSettings& settings, bool home_network) {
    std::unique_lock guard(inner.running_mutex);
    const auto stops_before = inner.stop_requests.load(std::memory_order_acquire);
    if (inner.running) return join(*inner.running, settings, home_network);

    auto tuning = tuning::Tuning::load(inner.data_folder);
    tuning::CodecChoice choice;
    {
        auto r = read(inner.encodable_mutex);
        choice = OMB_TRY(tuning::choose_codec(tuning.codec, guest_codecs(settings, home_network), inner.encodable));
    }
    const codec::Codec codec = choice.codec;

    std::optional<std::uint32_t> max_fps;
    if (inner.max_fps) max_fps = *inner.max_fps;
    const std::uint32_t fps = tuning::stream_fps(tuning.frame_rate, settings.fps, max_fps);

    const bool automatic = !settings.bitrate_kbps.has_value();
    std::uint32_t start = 0;
    if (!automatic) {
        start = *settings.bitrate_kbps;
    } else if (settings.height == 0) {
        // No height asked for: the stream keeps the host screen's own, which is not known
        // before the pipeline runs, so nothing limits the start value.
        start = std::max(tuning::start_kbps(tuning.bitrate, codec, home_network),
                         tuning::floor_kbps(tuning.bitrate, codec));
        if (codec == codec::Codec::pyrowave) {
            start = std::min(start, std::max(tuning.bitrate.max_pyrowave_kbps, tuning.bitrate.min_pyrowave_kbps));
        }
    } else {
        start = tuning::first_bitrate_kbps(tuning.bitrate, codec, home_network, settings.height, fps);
    }

    // The previous pipeline must have ended before its stop flag is cleared for this one.
    {
        std::unique_lock s(inner.stopping_mutex);
        if (!inner.stopping_done.wait_for(s, previous_stop_patience, [&] { return inner.stopping == 0; })) {
            return Error("the previous stream is still ending").context("starting the stream");
        }
    }

    // The stream starts at the new parity control's percentage: the start value held within
    // the control's bounds.
    std::uint16_t start_parity = 0;
    {
        std::lock_guard p(inner.parity_mutex);
        inner.parity = fec::ParityControl(parity_settings(tuning.parity));
        start_parity = inner.parity.percent();
    }
    auto& fanout = *inner.fanout;
    fanout.set_parity(start_parity);
    fanout.swap_bitrate_kbps(start);
    fanout.swap_relief(false);
    fanout.swap_height(0);
    {
        std::lock_guard r(inner.rates_mutex);
        inner.rates.clear();
    }
    fanout.set_stopped(false);
    fanout.request_keyframe();

    if (!inner.starter) return Error("this host has no media pipeline").context("starting the stream");
    auto handle = inner.starter(StartRequest{settings.height, fps, start, codec}, inner.fanout);
    if (!handle) return std::move(handle).error().context("starting the stream");

    if (inner.stop_requests.load(std::memory_order_acquire) != stops_before) {
        // The host stopped sharing while this pipeline started: nobody is to receive it.
        fanout.set_stopped(true);
        if (handle->stop) handle->stop();
        logging::info(target, "stream stopped");
        return Error(std::string(stopped_sharing_reason)).context("starting the stream");
    }

    net::control::StreamInfo info;
    info.host = inner.name;
    info.codec = codec;
    info.encoder = handle->encoder;
    info.width = handle->width;
    info.height = handle->height;
    info.fps = static_cast<std::uint16_t>(std::min<std::uint32_t>(fps, 0xFFFF));
    info.automatic = automatic;
    info.software_decode = choice.software_decode;
    info.shared = false;
    info.report_ms = tuning::announced_report_ms(tuning);

    logging::info(target, "stream started",
                  {logging::field("codec", codec::display_name(codec)),
                   logging::field("software_decode", choice.software_decode), logging::field("bitrate_kbps", start),
                   logging::field("automatic", automatic), logging::field("width", handle->width),
                   logging::field("height", handle->height), logging::field("fps", fps)});

    {
        std::lock_guard r(inner.resolution_mutex);
        if (automatic) {
            inner.resolution.emplace(tuning.resolution, handle->width, handle->height, fps);
        } else {
            inner.resolution.reset();
        }
    }
    const std::uint32_t ceiling = tuning::max_kbps(tuning.bitrate, codec, handle->width, handle->height, fps);

    Running running{info, std::move(tuning), std::move(handle->stop), ceiling};
    running.members = 1;
    running.serial = ++inner.last_serial;
    inner.running = std::move(running);
    return Started{std::move(info), inner.last_serial};
}

bool leave_media(Inner& inner, std::uint64_t stream) {
    std::unique_lock guard(inner.running_mutex);
    if (!inner.running || inner.running->serial != stream) return false;
    if (inner.running->members > 1) {
        --inner.running->members;
        return false;
    }
    take_and_stop(inner, guard);
    return true;
}

void stop_media(Inner& inner) {
    inner.stop_requests.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock guard(inner.running_mutex, std::defer_lock);
    if (!guard.try_lock_for(running_patience)) {
        // A start holds the stream and its pipeline has not reported yet; it sees the
        // request when it does and ends that pipeline itself.
        logging::warn(target, "a stream is still starting; it will be stopped once it has started");
        return;
    }
    take_and_stop(inner, guard);
}

}  // namespace ombrafell_stream::server
