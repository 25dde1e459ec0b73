// The fan-out: stream clock, per-guest sealing of every packet, the datagram handler and
// the guests' gamepad queues.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <cstring>
#include <limits>
#include <thread>

#include "stream-proto/packet.hpp"
#include "stream/net/runtime.hpp"
#include "stream/server/fanout.hpp"
#include "stream/tests/support/server_doubles.hpp"
#include "stream/tests/support/udp_peer.hpp"

namespace ombrafell_stream::server {
namespace {

using namespace std::chrono_literals;
using net::crypto::Kind;
using net::crypto::MediaKeys;
using net::socket::Address;

// The upper bound for waits that should succeed. Waits that must see nothing use short timeouts
// instead, since they always run to the end.
constexpr auto patience = 30s;

// Gives each seed its own pair of keys, so guests in one test never share keys. For example, seed
// 2 gives guest bytes 2, 3, 4… and host bytes 14, 15, 16…, each wrapping modulo 256.
MediaKeys keys(std::uint8_t seed) {
    net::crypto::Key guest{}, host{};
    for (std::size_t i = 0; i < guest.size(); ++i) {
        guest[i] = static_cast<std::uint8_t>(seed + i);
        host[i] = static_cast<std::uint8_t>(seed * 7 + i);
    }
    return MediaKeys(guest, host);
}

using ombrafell_test::loopback;
using ombrafell_test::UdpPeer;

// A fan-out whose socket is bound on 127.0.0.1 with the fan-out's own datagram handler.
struct Host {
    // The second argument is what parity() later returns, as FanoutCells shows with 17.
    std::shared_ptr<Fanout> fanout = std::make_shared<Fanout>(Clock::now(), 10);
    std::shared_ptr<net::socket::SharedSocket> socket;
    Host() {
        auto f = fanout;
        // The handler holds its own copy of the fan-out pointer instead of this, so it does not
        // depend on where the Host object lives.
        socket = net::socket::SharedSocket::bind(loopback(0), [f](std::span<const std::uint8_t> d, const Address& from) {
                     f->receive(d, from);
                 }).take();
        // A fan-out takes one socket; a second set_socket is refused, as
        // NothingWithoutSocketOrGuests checks.
        EXPECT_TRUE(fanout->set_socket(socket));
    }
    ~Host() { socket->close(); }
    Address address() const { return socket->local_addr().take(); }
};

std::shared_ptr<SessionMedia> session(const Address& address, const MediaKeys& k, std::shared_ptr<PadChannel> pads) {
    return std::make_shared<SessionMedia>(address, std::move(pads), k);
}

// Differences clamp to 0 when the end comes before the start, and remainders below one unit are
// dropped. So 1 s + 2500 ns gives 1,000,002 µs, and 3 s + 999,999 ns gives 3000 ms.
TEST(FanoutClock, MicrosAndMillisSaturate) {
    const Instant start = Clock::now();
    EXPECT_EQ(micros_between(start, start), 0u);
    EXPECT_EQ(micros_between(start, start - 1s), 0u);
    EXPECT_EQ(micros_between(start, start + 1s + 2500ns), 1'000'002u);
    EXPECT_EQ(millis_between(start, start + 3s + 999'999ns), 3000u);
    EXPECT_EQ(millis_between(start, start - 1ns), 0u);
    // The steady clock's range cannot overflow microseconds; the largest gap still fits.
    const Instant earliest = Instant::min();
    const Instant latest = Instant::max();
    // The whole span of the clock is expected to equal the largest u64 divided by 1000, so even
    // the widest gap converts without wrapping.
    EXPECT_EQ(micros_between(earliest, latest), std::numeric_limits<std::uint64_t>::max() / 1000);
    Fanout f(start, 10);
    // at_us and at_ms measure from the start instant passed to the constructor.
    EXPECT_EQ(f.at_us(start + 5ms), 5000u);
    EXPECT_EQ(f.at_ms(start + 5ms), 5u);
}

// Two addresses name the same guest only when family, address and port match, and for IPv6 also
// flow info and scope id. An IPv4-mapped IPv6 address does not equal the plain IPv4 one.
TEST(FanoutAddresses, SameAddressComparesEverythingThatNamesAGuest) {
    const auto v6 = [](const char* text, std::uint16_t port, std::uint32_t flow, std::uint32_t scope) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(port);
        s.sin6_flowinfo = flow;
        s.sin6_scope_id = scope;
        ::inet_pton(AF_INET6, text, &s.sin6_addr);
        // Built from a raw sockaddr_in6 so that flow info and scope id can each be set. The resize
        // trims the storage to the IPv6 structure's length.
        Address a;
        std::memcpy(a.data(), &s, sizeof s);
        a.resize(sizeof s);
        return a;
    };
    EXPECT_TRUE(same_address(loopback(5), loopback(5)));
    EXPECT_FALSE(same_address(loopback(5), loopback(6)));
    EXPECT_FALSE(same_address(loopback(5), Address(asio::ip::make_address("127.0.0.2"), 5)));
    EXPECT_TRUE(same_address(v6("fe80::1", 5, 0, 2), v6("fe80::1", 5, 0, 2)));
    EXPECT_FALSE(same_address(v6("fe80::1", 5, 0, 2), v6("fe80::1", 5, 0, 3)));
    EXPECT_FALSE(same_address(v6("fe80::1", 5, 1, 2), v6("fe80::1", 5, 0, 2)));
    EXPECT_FALSE(same_address(v6("fe80::1", 5, 0, 2), v6("fe80::2", 5, 0, 2)));
    EXPECT_FALSE(same_address(v6("::ffff:127.0.0.1", 5, 0, 0), loopback(5)));
}

// A fresh fan-out already has a key frame pending. take_keyframe clears that flag, so a second
// take is false until request_keyframe sets it again. Each swap stores the new value and returns
// the old one.
TEST(FanoutCells, InitialValuesSwapsAndKeyframeTaking) {
    Fanout f(Clock::now(), 17);
    EXPECT_EQ(f.parity(), 17);
    EXPECT_EQ(f.bitrate_kbps(), 0u);
    EXPECT_EQ(f.height(), 0u);
    EXPECT_FALSE(f.relief());
    EXPECT_FALSE(f.stopped());
    EXPECT_FALSE(f.has_socket());
    EXPECT_TRUE(f.take_keyframe());
    EXPECT_FALSE(f.take_keyframe());
    f.request_keyframe();
    EXPECT_TRUE(f.take_keyframe());
    EXPECT_EQ(f.swap_bitrate_kbps(8000), 0u);
    EXPECT_EQ(f.swap_bitrate_kbps(9000), 8000u);
    EXPECT_EQ(f.swap_height(720), 0u);
    EXPECT_FALSE(f.swap_relief(true));
    EXPECT_TRUE(f.relief());
}

// The two guests share one pad queue but have different keys. Each guest's datagrams open only
// with its own to_guest key, and a sealed datagram is the payload plus the fixed overhead.
TEST(FanoutSend, EveryGuestGetsItsOwnSealing) {
    Host host;
    UdpPeer a, b;
    const auto ka = keys(1), kb = keys(2);
    auto pads = PadChannel::make();
    host.fanout->add_session(session(a.address(), ka, pads));
    host.fanout->add_session(session(b.address(), kb, pads));

    const std::vector<std::uint8_t> payload(1060, 0x5a);
    host.fanout->send_video(payload);
    host.fanout->send_audio(std::vector<std::uint8_t>{1, 2, 3});
    for (auto [peer, k] : {std::pair{&a, &ka}, std::pair{&b, &kb}}) {
        net::crypto::Opener opener(k->to_guest);
        auto video = peer->receive(patience);
        ASSERT_TRUE(video);
        ASSERT_EQ(video->size(), payload.size() + net::crypto::overhead);
        auto opened = opener.open(*video);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(opened->kind, Kind::Video);
        EXPECT_EQ(opened->payload, payload);
        auto audio = peer->receive(patience);
        ASSERT_TRUE(audio);
        opened = opener.open(*audio);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(opened->kind, Kind::Audio);
        // Each guest's counter counts its own datagrams only.
        EXPECT_EQ((*audio)[1], 1);
    }

    // Bytes that are not a kind, and kinds sent to a guest that removed itself, go nowhere.
    host.fanout->send(0, payload);
    host.fanout->send(6, payload);
    // The front record is a's. After removing it, the next video reaches b only. Byte 0 of a
    // sealed datagram is the kind, and video carries 1 there.
    EXPECT_TRUE(host.fanout->remove_session(host.fanout->sessions()->front().get()));
    host.fanout->send_video(payload);
    EXPECT_FALSE(a.receive(200ms));
    auto last = b.receive(patience);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[0], 1);
}

// With no socket, sends neither transmit nor use a guest's counter, so next_counter stays 0. With
// a socket but no guests, a send has nowhere to go.
TEST(FanoutSend, NothingWithoutSocketOrGuests) {
    Fanout f(Clock::now(), 10);
    UdpPeer a;
    f.add_session(session(a.address(), keys(1), PadChannel::make()));
    f.send_video(std::vector<std::uint8_t>(100, 1));  // no socket yet
    f.send_batch(1, std::vector<Bytes>(2, Bytes(100, 1)));
    EXPECT_FALSE(a.receive(100ms));
    EXPECT_EQ(f.sessions()->front()->sealer.next_counter(), 0u);

    Host host;
    host.fanout->send_video(std::vector<std::uint8_t>(100, 1));  // no guests
    EXPECT_FALSE(host.fanout->set_socket(host.socket));
}

// A frame's packets go to each guest in order, each under the guest's next counter, also
// across the runs the batches are cut into and where the payload size changes.
TEST(FanoutSend, BatchesKeepEachGuestsOrderAndCounters) {
    Host host;
    UdpPeer a(1 << 22), b(1 << 22);
    const auto ka = keys(3), kb = keys(4);
    auto pads = PadChannel::make();
    host.fanout->add_session(session(a.address(), ka, pads));
    host.fanout->add_session(session(b.address(), kb, pads));

    // 61 packets of 1060 bytes (one more than a segmented send carries), then a short one.
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < 61; ++i) payloads.emplace_back(1060, static_cast<std::uint8_t>(i));
    payloads.emplace_back(Bytes{7, 7, 7});
    // Both guests must see the 62 packets in order, with counters 0 to 61, even though the batch
    // is cut into runs and the last payload is shorter.
    host.fanout->send_batch(1, payloads);

    for (auto [peer, k] : {std::pair{&a, &ka}, std::pair{&b, &kb}}) {
        net::crypto::Opener opener(k->to_guest);
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            auto datagram = peer->receive(patience);
            ASSERT_TRUE(datagram) << "datagram " << i;
            // The counter is copied raw from bytes 1 to 8, so the comparison with i reads it in
            // the host's byte order.
            std::uint64_t counter = 0;
            std::memcpy(&counter, datagram->data() + 1, 8);
            EXPECT_EQ(counter, i);
            auto opened = opener.open(*datagram);
            ASSERT_TRUE(opened.ok());
            EXPECT_EQ(opened->kind, Kind::Video);
            EXPECT_EQ(opened->payload, payloads[i]) << "datagram " << i;
        }
    }

    // Not a kind, or nothing to send: no datagram and no counter used.
    host.fanout->send_batch(0, payloads);
    host.fanout->send_batch(1, {});
    EXPECT_FALSE(a.receive(100ms));
    // Neither the bad kind nor the empty batch used a counter, so the first guest's next counter
    // is still 62.
    EXPECT_EQ(host.fanout->sessions()->front()->sealer.next_counter(), payloads.size());
}

// Only the first record for an address handles its datagrams. Strangers and kinds that only a host
// sends get nothing back.
TEST(FanoutReceive, PingsPadsAndDrops) {
    Host host;
    UdpPeer guest, stranger;
    const auto k = keys(3);
    net::runtime::Runtime rt(1);
    auto strand = asio::make_strand(rt.executor());
    auto pads = PadChannel::make();
    auto media = session(guest.address(), k, pads);
    // A second record with the same address comes later in the list and gets nothing.
    auto shadow_pads = PadChannel::make();
    host.fanout->add_session(media);
    host.fanout->add_session(session(guest.address(), keys(4), shadow_pads));

    net::crypto::Sealer guest_sealer(k.to_host);
    net::crypto::Opener guest_opener(k.to_guest);
    // The pong echoes these 8 bytes and appends the host's at_us time as 8 little-endian bytes, 16
    // bytes in all.
    const std::vector<std::uint8_t> clock{1, 2, 3, 4, 5, 6, 7, 8};

    // A valid ping from an address that is not a streaming guest's: nothing comes back.
    stranger.send_to(host.address(), guest_sealer.seal(Kind::Ping, clock));
    EXPECT_FALSE(stranger.receive(300ms));

    // From the guest: a pong with the ping's bytes and the host's clock.
    const auto before = host.fanout->at_us(Clock::now());
    guest.send_to(host.address(), guest_sealer.seal(Kind::Ping, clock));
    auto pong = guest.receive(patience);
    const auto after = host.fanout->at_us(Clock::now());
    ASSERT_TRUE(pong);
    auto opened = guest_opener.open(*pong);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->kind, Kind::Pong);
    ASSERT_EQ(opened->payload.size(), 16u);
    EXPECT_TRUE(std::equal(clock.begin(), clock.end(), opened->payload.begin()));
    std::uint64_t host_clock = 0;
    for (int i = 0; i < 8; ++i) host_clock |= std::uint64_t{opened->payload[8 + i]} << (8 * i);
    // The host time is checked against readings taken just before the ping and just after the
    // pong.
    EXPECT_GE(host_clock, before);
    EXPECT_LE(host_clock, after);
    // The pong used counter 0 of the first record only; the shadow record sealed nothing.
    EXPECT_EQ(media->sealer.next_counter(), 1u);

    // A gamepad datagram lands in the first record's queue only.
    const std::string pad = R"({"seq":1,"event":{}})";
    const std::span pad_bytes(reinterpret_cast<const std::uint8_t*>(pad.data()), pad.size());
    guest.send_to(host.address(), guest_sealer.seal(Kind::Pad, pad_bytes));
    // The pad queue is read from a coroutine on the strand, and the future lets the test thread
    // wait for it.
    auto received = asio::co_spawn(strand, pads->receive(), asio::use_future);
    ASSERT_EQ(received.wait_for(patience), std::future_status::ready);
    auto bytes = received.get();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), pad);
    EXPECT_EQ(shadow_pads->size(), 0u);

    // Wrong key, garbage, kinds only a host sends, and a ping after the record left: dropped.
    net::crypto::Sealer wrong(keys(9).to_host);
    guest.send_to(host.address(), wrong.seal(Kind::Ping, clock));
    guest.send_to(host.address(), std::vector<std::uint8_t>(40, 0x01));
    guest.send_to(host.address(), guest_sealer.seal(Kind::Video, clock));
    guest.send_to(host.address(), guest_sealer.seal(Kind::Pong, clock));
    EXPECT_FALSE(guest.receive(300ms));
    // None of the dropped datagrams made the host seal anything, so the counter is still 1.
    EXPECT_EQ(media->sealer.next_counter(), 1u);
    host.fanout->remove_session(media.get());
    // After the first removal the shadow record is at the front, so this removes it as well and no
    // record is left for the guest's address.
    host.fanout->remove_session(host.fanout->sessions()->front().get());
    guest.send_to(host.address(), guest_sealer.seal(Kind::Ping, clock));
    EXPECT_FALSE(guest.receive(300ms));
}

// Every datagram until the channel closes, each read as a little-endian u16.
asio::awaitable<std::vector<int>> collect(std::shared_ptr<PadChannel> channel) {
    // receive yields an empty value once the channel is closed and drained, which ends the loop.
    std::vector<int> seen;
    while (auto bytes = co_await channel->receive()) seen.push_back((*bytes)[0] | ((*bytes)[1] << 8));
    co_return seen;
}

// The 500 sends come from another thread with a short pause every 50, so the receiver meets both
// an empty queue and several queued items. Order must hold, and a send after close returns false.
TEST(PadChannel, CarriesBytesAcrossThreadsInOrderThenCloses) {
    net::runtime::Runtime rt(2);
    auto strand = asio::make_strand(rt.executor());
    auto channel = PadChannel::make();
    constexpr int count = 500;
    auto collected = asio::co_spawn(strand, collect(channel), asio::use_future);
    std::thread sender([channel] {
        for (int i = 0; i < count; ++i) {
            // The low byte comes first, matching the little-endian read in collect.
            const std::uint8_t b[2] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
            ASSERT_TRUE(channel->send(b));
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        }
        channel->close();
    });
    sender.join();
    ASSERT_EQ(collected.wait_for(patience), std::future_status::ready);
    auto seen = collected.get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], i);
    const std::uint8_t late[1] = {1};
    EXPECT_FALSE(channel->send(late));
}

// A cancelled async_wait completes with operation_canceled and takes nothing from the queue. A
// later send is still queued, the next wait completes at once, and try_receive returns the item.
TEST(PadChannel, ACancelledWaitLosesNothing) {
    auto channel = PadChannel::make();
    asio::cancellation_signal signal;
    auto waiting = channel->async_wait(asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_EQ(waiting.wait_for(patience), std::future_status::ready);
    auto cancelled = waiting.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().cause(), std::make_error_code(std::errc::operation_canceled));
    const std::uint8_t b[1] = {7};
    EXPECT_TRUE(channel->send(b));
    EXPECT_EQ(channel->size(), 1u);
    auto next = channel->async_wait(asio::use_future);
    ASSERT_EQ(next.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(next.get());
    EXPECT_EQ(channel->try_receive(), Bytes{7});
}

// Past the limit, send still returns true but the new datagram is dropped, so the size stays at
// the limit. Taking one item frees one place.
TEST(PadChannel, FullQueueDropsNewDatagrams) {
    auto channel = PadChannel::make();
    const std::uint8_t b[1] = {7};
    for (std::size_t i = 0; i < PadChannel::limit + 10; ++i) EXPECT_TRUE(channel->send(b));
    EXPECT_EQ(channel->size(), PadChannel::limit);
    EXPECT_TRUE(channel->try_receive());
    EXPECT_EQ(channel->size(), PadChannel::limit - 1);
}

TEST(FanoutSend, SyntheticStreamReachesEveryGuestAsVideoPackets) {
    Host host;
    UdpPeer a, b;
    const auto ka = keys(5), kb = keys(6);
    auto pads = PadChannel::make();
    host.fanout->add_session(session(a.address(), ka, pads));
    host.fanout->add_session(session(b.address(), kb, pads));

    auto record = std::make_shared<ombrafell_test::SyntheticMedia>();
    auto starter = ombrafell_test::synthetic_starter(record);
    // The handle reports 640x360 for a 360-line request. With 500 and 30 in the request, each
    // frame is expected to be 500*1000/8/30 = 2083 bytes after integer division.
    auto handle = starter(StartRequest{360, 30, 500, codec::Codec::h264}, host.fanout);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(handle->width, 640u);
    EXPECT_EQ(handle->height, 360u);

    for (auto [peer, k] : {std::pair{&a, &ka}, std::pair{&b, &kb}}) {
        net::crypto::Opener opener(k->to_guest);
        // The first frame is a key frame: the fan-out starts with a key frame requested.
        auto first = peer->receive(patience);
        ASSERT_TRUE(first);
        auto opened = opener.open(*first);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(opened->kind, Kind::Video);
        auto decoded = ombrafell_stream_proto::packet::PacketHeader::decode(opened->payload);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->header.frame_number, 0u);
        EXPECT_TRUE(decoded->header.keyframe);
        EXPECT_EQ(decoded->header.frame_length, 500u * 1000 / 8 / 30);
    }
    // After the stop, no synthetic producer is running. Exactly one key frame was made (the one
    // pending from the start), and every frame sent at least one packet.
    host.fanout->set_stopped(true);
    handle->stop();
    EXPECT_EQ(record->running.load(), 0);
    EXPECT_EQ(record->keyframes.load(), 1u);
    EXPECT_GE(record->packets.load(), record->frames.load());
}

}  // namespace
}  // namespace ombrafell_stream::server
