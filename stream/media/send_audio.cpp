/*
 * Shares the host's sound. Captured samples flow through a sink into cut_frames, which keeps a
 * remainder buffer across calls, and each whole frame is encoded and handed to the fan-out. The
 * overloads without an audio system take theirs from system_audio. The fan-out's stop flag is the
 * only end: it is checked between capture sessions and passed into capture as a predicate.
 */
#include "stream/media/send_audio.hpp"

#include <algorithm>
#include <chrono>

#include "stream/ffmpeg/audio_encoder.hpp"
#include "stream/log.hpp"
#include "stream/server/fanout.hpp"
#include "stream/threads.hpp"
#include "stream/windows/audio.hpp"

namespace ombrafell_stream::media {

using ffmpeg::AudioEncoder;

void cut_frames(std::vector<float>& pending, std::span<const float> samples,
                const std::function<void(std::span<const float>)>& frame) {
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    // With 960 values per frame, as the header states, 500 left over plus 1500 new gives 2000.
    // Frames start at 0 and 960, used reaches 1920, and 80 values stay for the next call.
    while (pending.size() - used >= AudioEncoder::frame_values) {
        frame(std::span<const float>(pending).subspan(used, AudioEncoder::frame_values));
        used += AudioEncoder::frame_values;
    }
    // The erase happens once, after the loop, so the spans handed to frame point into a buffer
    // that does not move while frame runs.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}

Status send_audio(std::shared_ptr<server::Fanout> fanout) {
    return send_audio(std::move(fanout), windows::stand_in::system_audio());
}

Status send_audio(std::shared_ptr<server::Fanout> fanout, std::shared_ptr<windows::stand_in::AudioSystem> system) {
    auto encoder = OMB_TRY(AudioEncoder::create(128000));
    std::vector<float> pending;
    pending.reserve(3840);
    // The same packet_number counter and remainder buffer serve every capture session, including
    // the retries after a failure.
    std::uint32_t packet_number = 0;

    auto sink = [&](std::span<const float> samples) {
        cut_frames(pending, samples, [&](std::span<const float> frame) {
            auto sent = encoder.encode(frame, packet_number, *fanout);
            // A frame that fails to encode is logged at debug level and lost, and cutting goes on
            // with the next frame.
            if (!sent) {
                logging::debug(audio_log_target, "audio frame skipped",
                               {logging::field("error", sent.error().to_string())});
            }
        });
    };
    auto stopped = [&] { return fanout->stopped(); };
    while (!fanout->stopped()) {
        auto captured = windows::audio::capture(*system, stopped, sink);
        if (captured) continue;
        logging::warn(audio_log_target, "sound capture interrupted, retrying",
                      {logging::field("error", captured.error().to_string())});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return {};
}

void host_audio(std::shared_ptr<server::Fanout> fanout) {
    host_audio(std::move(fanout), windows::stand_in::system_audio());
}

void host_audio(std::shared_ptr<server::Fanout> fanout, std::shared_ptr<windows::stand_in::AudioSystem> system) {
    auto sent = send_audio(std::move(fanout), std::move(system));
    if (!sent) logging::warn(audio_log_target, "sound is not shared", {logging::field("error", sent.error().to_string())});
}

Result<std::thread> start_host_audio(std::shared_ptr<server::Fanout> fanout) {
    return start_host_audio(std::move(fanout), windows::stand_in::system_audio());
}

Result<std::thread> start_host_audio(std::shared_ptr<server::Fanout> fanout,
                                     std::shared_ptr<windows::stand_in::AudioSystem> system) {
    return threads::start_named_thread(
        "host-audio", [fanout = std::move(fanout), system = std::move(system)]() mutable {
            host_audio(std::move(fanout), std::move(system));
        });
}

}  // namespace ombrafell_stream::media
