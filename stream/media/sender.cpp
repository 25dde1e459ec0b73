#include "stream/media/sender.hpp"

#include <chrono>
#include <limits>

#include "stream-proto/packetizer.hpp"
#include "stream/server/fanout.hpp"

namespace ombrafell_stream::media {

namespace pk = ombrafell_stream_proto::packetizer;

std::uint32_t encode_delay_us(Instant capture, Instant now) {
    if (now <= capture) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - capture).count();
    constexpr auto most = std::numeric_limits<std::uint32_t>::max();
    return us > most ? most : static_cast<std::uint32_t>(us);
}

void Sender::send(std::span<const std::uint8_t> bytes, bool keyframe) {
    const std::uint32_t number = frame_number_;
    const std::uint32_t delay = encode_delay_us(capture_, Clock::now());
    ++frame_number_;  // wraps; a frame dropped below keeps its number

    pk::EncodedFrame frame;
    frame.data = bytes;
    frame.keyframe = keyframe;
    frame.frame_number = number;
    frame.capture_us = capture_us_;
    frame.host_us = delay;
    frame.content = {};  // the whole picture
    const pk::Packetizer packetizer{fanout_.parity()};
    auto packets = packetizer.packetize(frame);
    if (!packets) return;
    // One batch per frame: each guest gets the packets in the packetizer's order, at once.
    fanout_.send_batch(1, *packets);
}

}  // namespace ombrafell_stream::media
