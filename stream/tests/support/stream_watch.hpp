// What a guest receives of a synthetic stream, checked as it arrives: every video datagram
// goes through the reassembler and each whole frame is compared with what the synthetic
// pipeline sends (its size and every byte); every pong becomes a clock sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "stream-proto/reassembler.hpp"
#include "stream/client/client.hpp"
#include "stream/clock.hpp"

namespace ombrafell_test {

class StreamWatch {
public:
    struct Frame {
        std::uint32_t number = 0;
        std::size_t size = 0;
        bool keyframe = false;
        bool repaired = false;
        bool intact = false;  // every byte as the synthetic pipeline makes it
    };

    StreamWatch();

    // The media handler to build the client with. It holds the watch's state, not the watch.
    ombrafell_stream::client::MediaHandler handler() const;

    // Frames are expected to be `frame_size(bitrate, fps)` bytes from now on.
    void expect(std::uint32_t bitrate_kbps, std::uint32_t fps);

    // From now on every whole frame's bytes are also kept, in arrival order, until taken (a
    // real stream's frames, for a decoder).
    void keep_frames();
    std::vector<std::vector<std::uint8_t>> take_frames();

    // The guest's clock: microseconds since the watch was made.
    std::uint64_t now_us() const;

    std::vector<Frame> frames() const;
    std::uint64_t lost() const;
    std::vector<ombrafell_stream::clock::ClockSample> samples() const;
    std::optional<ombrafell_stream::clock::ClockSample> best_sample() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ombrafell_test
