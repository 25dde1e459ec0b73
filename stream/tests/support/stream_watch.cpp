/*
 * Checks what a guest client receives of a synthetic stream. The client calls the handler on its
 * own thread, and all state sits in a shared State behind one mutex, so the test thread can query
 * it at any time. Video datagrams are reassembled into frames, and each frame is checked against
 * the synthetic pipeline's bytes. Pongs become clock samples against the watch's own microsecond
 * clock.
 */
#include "stream/tests/support/stream_watch.hpp"

#include "stream/server/synthetic_media.hpp"

#include <utility>

namespace ombrafell_test {

namespace synthetic = ombrafell_stream::server::synthetic;
using ombrafell_stream::clock::ClockSample;

// Shared through a shared_ptr, so a handler copied into the client keeps it alive even after the
// StreamWatch is gone.
struct StreamWatch::State {
    // Fixed when State is made, so now_us counts from the watch's construction.
    const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    mutable std::mutex mutex;
    ombrafell_stream_proto::reassembler::Reassembler reassembler;
    std::optional<std::size_t> expected_size;
    bool keep = false;
    std::vector<std::vector<std::uint8_t>> kept;
    std::vector<Frame> frames;
    ombrafell_stream::clock::ClockSync clocks;

    std::uint64_t now_us() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch).count());
    }

    void receive(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
        // The arrival time is read before locking, so contention with a reader does not skew it.
        const auto arrival = now_us();
        std::lock_guard guard(mutex);
        if (kind == 1) {
            auto pushed = reassembler.push_at(payload, arrival);
            // Returns on a push error and also when no frame is complete yet.
            if (!pushed || !*pushed) return;
            const auto& frame = (*pushed)->frame;
            Frame seen{frame.frame_number, frame.data.size(), frame.keyframe, frame.repaired, true};
            // Size is checked only after expect has been called. A wrong size marks the frame not
            // intact before any byte is compared.
            if (expected_size && frame.data.size() != *expected_size) seen.intact = false;
            // The comparison stops at the first byte that differs from frame_byte(frame number,
            // offset).
            for (std::size_t i = 0; i < frame.data.size() && seen.intact; ++i) {
                if (frame.data[i] != synthetic::frame_byte(frame.frame_number, i)) seen.intact = false;
            }
            frames.push_back(seen);
            if (keep) kept.push_back(frame.data);
        } else if (kind == 4 && payload.size() == 16) {
            std::uint64_t ping = 0;
            std::uint64_t host = 0;
            for (int i = 0; i < 8; ++i) {
                ping |= std::uint64_t{payload[i]} << (8 * i);
                host |= std::uint64_t{payload[8 + i]} << (8 * i);
            }
            clocks.add(ping, host, arrival);
        }
    }
};

StreamWatch::StreamWatch() : state_(std::make_shared<State>()) {}

// Captures a copy of the shared pointer, not this.
ombrafell_stream::client::MediaHandler StreamWatch::handler() const {
    return [state = state_](std::uint8_t kind, std::vector<std::uint8_t> payload) { state->receive(kind, payload); };
}

void StreamWatch::expect(std::uint32_t bitrate_kbps, std::uint32_t fps) {
    std::lock_guard guard(state_->mutex);
    state_->expected_size = synthetic::frame_size(bitrate_kbps, fps);
}

void StreamWatch::keep_frames() {
    std::lock_guard guard(state_->mutex);
    state_->keep = true;
}

// Hands over the kept frames and leaves the list empty. Keeping stays on.
std::vector<std::vector<std::uint8_t>> StreamWatch::take_frames() {
    std::lock_guard guard(state_->mutex);
    return std::exchange(state_->kept, {});
}

std::uint64_t StreamWatch::now_us() const { return state_->now_us(); }

std::vector<StreamWatch::Frame> StreamWatch::frames() const {
    std::lock_guard guard(state_->mutex);
    return state_->frames;
}

std::uint64_t StreamWatch::lost() const {
    std::lock_guard guard(state_->mutex);
    return state_->reassembler.lost();
}

std::vector<ClockSample> StreamWatch::samples() const {
    std::lock_guard guard(state_->mutex);
    // The samples are copied into a vector while the lock is held.
    return {state_->clocks.samples().begin(), state_->clocks.samples().end()};
}

std::optional<ClockSample> StreamWatch::best_sample() const {
    std::lock_guard guard(state_->mutex);
    return state_->clocks.best();
}

}  // namespace ombrafell_test
