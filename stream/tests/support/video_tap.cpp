/*
 * Captures what a fan-out puts on the wire for one guest. A single session is added for a loopback
 * UdpPeer, and both ends use the same fixed media keys, so the tap can open every datagram it
 * receives. read drains datagrams until a quiet period passes and groups video packets by frame
 * number. Results build up across calls.
 */
#include "stream/tests/support/video_tap.hpp"

namespace ombrafell_test {

namespace server = ombrafell_stream::server;
namespace crypto = ombrafell_stream::net::crypto;
using ombrafell_stream_proto::packet::PacketHeader;

namespace {

// Builds fixed keys, one for each direction, from the byte index. The session seals with them and
// the tap's opener opens with them.
crypto::MediaKeys tap_keys() {
    crypto::Key guest{}, host{};
    for (std::size_t i = 0; i < guest.size(); ++i) {
        guest[i] = static_cast<std::uint8_t>(0x30 + i);
        host[i] = static_cast<std::uint8_t>(0x90 + i);
    }
    return crypto::MediaKeys(guest, host);
}

}  // namespace

VideoTap::VideoTap(std::uint16_t parity_percent)
    : fanout_(std::make_shared<server::Fanout>(server::Clock::now(), parity_percent)) {
    // The socket listens on a free loopback port, and its handler ignores anything arriving there.
    socket_ = ombrafell_stream::net::socket::SharedSocket::bind(loopback(0), [](auto, const auto&) {}).take();
    fanout_->set_socket(socket_);
    const auto keys = tap_keys();
    opener_ = std::make_unique<crypto::Opener>(keys.to_guest);
    // guest_ is a member initialised before this body runs, so its address is already bound.
    fanout_->add_session(std::make_shared<server::SessionMedia>(guest_.address(), server::PadChannel::make(), keys));
}

VideoTap::~VideoTap() { socket_->close(); }

const std::vector<VideoTap::Frame>& VideoTap::read(std::chrono::milliseconds quiet) {
    // Stops at the first wait of `quiet` with nothing arriving.
    while (auto datagram = guest_.receive(quiet)) {
        const auto arrival = fanout_->at_us(server::Clock::now());
        auto opened = opener_->open(*datagram);
        // Datagrams that fail to open or are not video count as others.
        if (!opened || opened->kind != crypto::Kind::Video) {
            ++others_;
            continue;
        }
        auto packet = PacketHeader::decode(opened->payload);
        if (!packet) {
            ++others_;
            continue;
        }
        const auto& header = packet->header;
        // The first packet of a frame number fixes its position and its header. Example: packets
        // of frame 7 with shards 0, 2, 1 give packets 3, shard_order {0, 2, 1}, and the last
        // packet's arrival time.
        auto [at, fresh] = index_.try_emplace(header.frame_number, frames_.size());
        if (fresh) frames_.push_back(Frame{header});
        auto& frame = frames_[at->second];
        ++frame.packets;
        frame.shard_order.push_back(header.shard_index);
        frame.last_arrival_us = arrival;
    }
    return frames_;
}

}  // namespace ombrafell_test
