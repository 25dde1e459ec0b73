// The video sender: numbers each encoded frame, stamps it with its capture time and the time
// it spent in conversion and encoding, cuts it into packets with parity and hands them to the
// fan-out as video datagrams.
#pragma once

#include <cstdint>
#include <span>

#include "stream/media/cadence.hpp"

namespace ombrafell_stream::server {
class Fanout;
}

namespace ombrafell_stream::media {

// Microseconds from `capture` to `now`; 0 when `now` is earlier, the u32 maximum when larger.
std::uint32_t encode_delay_us(Instant capture, Instant now);

// The sending context of one picture. The frame number belongs to the pipeline's run: the
// sender reads and advances it for each frame it sends.
class Sender {
public:
    Sender(std::uint32_t& frame_number, server::Fanout& fanout, Instant capture, std::uint64_t capture_us)
        : frame_number_(frame_number), fanout_(fanout), capture_(capture), capture_us_(capture_us) {}

    // One encoded frame. It takes the next number even when it cannot be packetized (a frame
    // too large for the packet format), in which case it is dropped without a word and the
    // guests see a gap. No failure reaches the caller.
    void send(std::span<const std::uint8_t> bytes, bool keyframe);

private:
    std::uint32_t& frame_number_;
    server::Fanout& fanout_;
    Instant capture_;
    std::uint64_t capture_us_;
};

}  // namespace ombrafell_stream::media
