/*
 * Builds a media starter that stands in for a real pipeline: each start is recorded in the shared
 * `SyntheticMedia`, and then either refused or answered with a frame thread and, when `audio` is
 * set, a sound thread. The frame thread makes frames of a size derived from the requested bitrate
 * and rate, packetizes them at the fan-out's current parity and sends them until the fan-out's
 * `stopped` is set. The handle's `stop` only joins the threads, so the fan-out must be marked
 * stopped before it is called or it blocks.
 */
#include "stream/server/synthetic_media.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "stream-proto/packetizer.hpp"
#include "stream/media/send_audio.hpp"
#include "stream/server/fanout.hpp"

namespace ombrafell_stream::server::synthetic {

namespace pk = ombrafell_stream_proto::packetizer;

MediaStarter synthetic_starter(std::shared_ptr<SyntheticMedia> record) {
    // The lambda holds `record` by shared pointer, and so does each thread, so the record outlives
    // every pipeline it counts.
    return [record](const StartRequest& request,
                    std::shared_ptr<Fanout> fanout) -> Result<MediaHandle> {
        {
            std::lock_guard lock(record->mutex);
            record->requests.push_back(request);
            // The request is recorded even when the start is refused.
            if (record->refuse) return Error("the synthetic pipeline refused to start");
        }
        const std::uint32_t height = std::max<std::uint32_t>(request.height, 2);
        // 360 rows give 640 columns; 361 rows give 641, rounded down to 640 by clearing the low
        // bit.
        const std::uint32_t width = (height * 16 / 9) & ~1u;
        const std::uint32_t fps = std::max<std::uint32_t>(request.fps, 1);
        // For example, 2000 kbps at 30 fps gives 2000 * 1000 / 8 / 30 = 8333 bytes per frame.
        const std::size_t frame_bytes = frame_size(request.bitrate_kbps, fps);

        // Counted before the thread exists and uncounted only as its loop ends, so `running` never
        // misses a live thread.
        record->running.fetch_add(1);
        auto thread = std::make_shared<std::thread>([record, fanout, fps, frame_bytes, width, height] {
            const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
            auto next = std::chrono::steady_clock::now();
            std::vector<std::uint8_t> frame(frame_bytes);
            std::uint32_t number = 0;
            while (!fanout->stopped()) {
                for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = frame_byte(number, i);
                pk::EncodedFrame encoded;
                encoded.data = frame;
                encoded.keyframe = fanout->take_keyframe();
                encoded.frame_number = number++;
                encoded.capture_us = fanout->at_us(std::chrono::steady_clock::now());
                encoded.content = {0, 0, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65535)),
                                   static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65535))};
                // A new packetizer per frame picks up a parity change from the next frame on.
                pk::Packetizer packetizer{fanout->parity()};
                auto packets = packetizer.packetize(encoded);
                // A frame that fails to packetize is not sent but still counts in `frames`.
                if (packets) {
                    fanout->send_batch(1, *packets);
                    record->packets.fetch_add(packets->size());
                }
                record->frames.fetch_add(1);
                if (encoded.keyframe) {
                    record->keyframes.fetch_add(1);
                    std::lock_guard lock(record->mutex);
                    record->keyframe_numbers.push_back(encoded.frame_number);
                }
                // Deadlines advance by the interval rather than from now, so the rate does not
                // drift; when behind, `next` is already past and there is no sleep.
                next += interval;
                std::this_thread::sleep_until(next);
            }
            record->running.fetch_sub(1);
        });
        std::shared_ptr<std::thread> audio;
        if (record->audio) {
            auto started = media::start_host_audio(fanout, record->audio);
            if (!started) {
                // The frames go on until the next stop, as a pipeline whose sound could not
                // start does.
                thread->detach();
                return std::move(started).error();
            }
            audio = std::make_shared<std::thread>(started.take());
        }
        MediaHandle handle;
        handle.encoder = "synthetic";
        handle.width = width;
        handle.height = height;
        // Joining the threads blocks until the fan-out is marked stopped.
        handle.stop = [thread, audio] {
            if (thread->joinable()) thread->join();
            if (audio && audio->joinable()) audio->join();
        };
        return handle;
    };
}

std::uint8_t frame_byte(std::uint32_t frame_number, std::size_t index) {
    // Wraps modulo 256: frame 3, byte 300 gives 303, stored as 47.
    return static_cast<std::uint8_t>(frame_number + index);
}

std::size_t frame_size(std::uint32_t bitrate_kbps, std::uint32_t fps) {
    // The 64-bit product keeps large bitrates from overflowing; the result is never below one
    // byte.
    return std::max<std::size_t>(std::uint64_t{bitrate_kbps} * 1000 / 8 / std::max<std::uint32_t>(fps, 1), 1);
}

}  // namespace ombrafell_stream::server::synthetic
