#include "stream/tests/support/server_doubles.hpp"

#include <algorithm>
#include <chrono>

#include "stream-proto/packetizer.hpp"

namespace ombrafell_test {

using namespace ombrafell_stream;
namespace pk = ombrafell_stream_proto::packetizer;

server::MediaStarter synthetic_starter(std::shared_ptr<SyntheticMedia> record) {
    return [record](const server::StartRequest& request,
                    std::shared_ptr<server::Fanout> fanout) -> Result<server::MediaHandle> {
        {
            std::lock_guard lock(record->mutex);
            record->requests.push_back(request);
            if (record->refuse) return Error("the synthetic pipeline refused to start");
        }
        const std::uint32_t height = std::max<std::uint32_t>(request.height, 2);
        const std::uint32_t width = (height * 16 / 9) & ~1u;
        const std::uint32_t fps = std::max<std::uint32_t>(request.fps, 1);
        const std::size_t frame_bytes =
            std::max<std::size_t>(std::uint64_t{request.bitrate_kbps} * 1000 / 8 / fps, 1);

        record->running.fetch_add(1);
        auto thread = std::make_shared<std::thread>([record, fanout, fps, frame_bytes, width, height] {
            const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
            auto next = std::chrono::steady_clock::now();
            std::vector<std::uint8_t> frame(frame_bytes);
            std::uint32_t number = 0;
            while (!fanout->stopped()) {
                for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(number + i);
                pk::EncodedFrame encoded;
                encoded.data = frame;
                encoded.keyframe = fanout->take_keyframe();
                encoded.frame_number = number++;
                encoded.capture_us = fanout->at_us(std::chrono::steady_clock::now());
                encoded.content = {0, 0, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65535)),
                                   static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65535))};
                pk::Packetizer packetizer{fanout->parity()};
                auto packets = packetizer.packetize(encoded);
                if (packets) {
                    for (const auto& p : *packets) {
                        fanout->send_video(p);
                        record->packets.fetch_add(1);
                    }
                }
                record->frames.fetch_add(1);
                if (encoded.keyframe) record->keyframes.fetch_add(1);
                next += interval;
                std::this_thread::sleep_until(next);
            }
            record->running.fetch_sub(1);
        });
        server::MediaHandle handle;
        handle.encoder = "synthetic";
        handle.width = width;
        handle.height = height;
        handle.stop = [thread] {
            if (thread->joinable()) thread->join();
        };
        return handle;
    };
}

void RecordingInputHandler::input(server::SessionId guest, const input::InputEvent& event) {
    std::lock_guard lock(mutex_);
    delivered_.push_back({guest, event});
}

void RecordingInputHandler::guest_left(server::SessionId guest) {
    std::lock_guard lock(mutex_);
    left_.push_back(guest);
}

std::vector<net::control::HostEvent> RecordingInputHandler::feedback(server::SessionId guest) {
    std::lock_guard lock(mutex_);
    ++feedback_calls_;
    auto found = pending_.find(guest);
    if (found == pending_.end()) return {};
    auto events = std::move(found->second);
    pending_.erase(found);
    return events;
}

void RecordingInputHandler::queue_feedback(server::SessionId guest, net::control::HostEvent event) {
    std::lock_guard lock(mutex_);
    pending_[guest].push_back(std::move(event));
}

std::vector<RecordingInputHandler::Delivered> RecordingInputHandler::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<server::SessionId> RecordingInputHandler::left() const {
    std::lock_guard lock(mutex_);
    return left_;
}

std::uint64_t RecordingInputHandler::feedback_calls() const {
    std::lock_guard lock(mutex_);
    return feedback_calls_;
}

}  // namespace ombrafell_test
