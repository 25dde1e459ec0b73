// A fan-out on 127.0.0.1 with one streaming guest, whose video datagrams are opened and read
// back as packet headers: what a host's video sender put on the wire, frame by frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "stream-proto/packet.hpp"
#include "stream/server/fanout.hpp"
#include "stream/tests/support/udp_peer.hpp"

namespace ombrafell_test {

class VideoTap {
public:
    // One frame as its packets describe it, and when its packets were read.
    struct Frame {
        ombrafell_stream_proto::packet::PacketHeader header;  // of its first packet read
        std::uint32_t packets = 0;                            // data and parity packets read
        std::vector<std::uint16_t> shard_order;               // shard indices in arrival order
        std::uint64_t last_arrival_us = 0;                    // on the fan-out's clock
    };

    explicit VideoTap(std::uint16_t parity_percent = 0);
    ~VideoTap();
    VideoTap(const VideoTap&) = delete;
    VideoTap& operator=(const VideoTap&) = delete;

    const std::shared_ptr<ombrafell_stream::server::Fanout>& fanout() const { return fanout_; }

    // Reads the video datagrams that have arrived, waiting up to `quiet` for each next one;
    // returns every frame seen so far, in frame-number order of first arrival.
    const std::vector<Frame>& read(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
    // Datagrams that arrived but were not video, or did not open.
    std::uint64_t others() const { return others_; }

private:
    std::shared_ptr<ombrafell_stream::server::Fanout> fanout_;
    std::shared_ptr<ombrafell_stream::net::socket::SharedSocket> socket_;
    UdpPeer guest_{8 << 20};
    std::unique_ptr<ombrafell_stream::net::crypto::Opener> opener_;
    std::vector<Frame> frames_;
    std::map<std::uint32_t, std::size_t> index_;
    std::uint64_t others_ = 0;
};

}  // namespace ombrafell_test
