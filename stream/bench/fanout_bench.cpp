// Video packets through the fan-out to guests on loopback.
//  - BM_FanoutSendVideo: one 1060-byte packet to 1, 2 and 4 guests, one sealing and one send
//    call per guest.
//  - BM_FrameToOneGuest: a 400 KB frame at 10 % parity (391 + 40 packets) packetized, sealed
//    and sent to one guest, per packet, against a plain sendto loop of the same sealed
//    datagrams timed in the same iterations (counter vs_sendto: the time ratio).
//  - BM_EightGuests20Mbps: one frame of a 20 Mbit/s, 60 frame/s stream (41,667 bytes, 46
//    packets) to 8 guests; counter cpu_per_guest: the sending thread's processor time for
//    60 such frames a second, per guest, as a share of one core.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "stream-proto/packetizer.hpp"
#include "stream/server/fanout.hpp"

namespace {

using namespace ombrafell_stream;
using net::socket::Address;
namespace pk = ombrafell_stream_proto::packetizer;

Address loopback(std::uint16_t port) { return Address(asio::ip::make_address("127.0.0.1"), port); }

// A bound UDP socket that never reads: the kernel drops what overflows its buffer.
struct Sink {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Address address;
    Sink() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        address = loopback(ntohs(a.sin_port));
    }
    ~Sink() { ::close(fd); }
};

// A fan-out with its socket and `guests` guests, each with a sink of its own.
struct Host {
    std::shared_ptr<server::Fanout> fanout = std::make_shared<server::Fanout>(server::Clock::now(), 10);
    std::shared_ptr<net::socket::SharedSocket> socket;
    std::vector<std::unique_ptr<Sink>> sinks;

    explicit Host(int guests) {
        auto bound = net::socket::SharedSocket::bind(loopback(0), [](std::span<const std::uint8_t>, const Address&) {});
        if (!bound) return;
        socket = bound.take();
        fanout->set_socket(socket);
        for (int i = 0; i < guests; ++i) {
            sinks.push_back(std::make_unique<Sink>());
            net::crypto::Key g{}, h{};
            g[0] = static_cast<std::uint8_t>(i + 1);
            fanout->add_session(std::make_shared<server::SessionMedia>(
                sinks.back()->address, server::PadChannel::make(), net::crypto::MediaKeys(g, h)));
        }
    }
    ~Host() {
        if (socket) socket->close();
    }
};

std::vector<std::uint8_t> frame_bytes(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_FanoutSendVideo(benchmark::State& state) {
    Host host(static_cast<int>(state.range(0)));
    if (!host.socket) {
        state.SkipWithError("cannot bind");
        return;
    }
    const std::vector<std::uint8_t> packet(1060, 0x42);
    for (auto _ : state) host.fanout->send_video(packet);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_FanoutSendVideo)->Arg(1)->Arg(2)->Arg(4);

// How a frame's packets leave.
enum Way : int { per_packet = 0, batch_offload = 1, batch_messages = 2 };

// Packetizes the frame and sends its packets the given way.
void send_frame(server::Fanout& fanout, Way way, const pk::Packetizer& packetizer, const pk::EncodedFrame& frame) {
    auto packets = std::move(packetizer.packetize(frame).value());
    if (way == per_packet) {
        for (const auto& p : packets) fanout.send_video(p);
    } else {
        fanout.send_batch(1, packets);
    }
}

void BM_FrameToOneGuest(benchmark::State& state) {
    const auto way = static_cast<Way>(state.range(0));
    Host host(1);
    if (!host.socket) {
        state.SkipWithError("cannot bind");
        return;
    }
    if (way == batch_messages) host.socket->disable_segmentation();
    const auto data = frame_bytes(400 * 1024);
    pk::EncodedFrame frame{data, false, 0, 0, 0, {}};
    const pk::Packetizer packetizer{10};

    // The baseline: the same number of sealed datagrams, one sendto each.
    const Address to = host.sinks[0]->address;
    const auto count = packetizer.packetize(frame)->size();
    std::vector<std::vector<std::uint8_t>> sealed;
    {
        net::crypto::Sealer sealer(net::crypto::Key{});
        auto packets = std::move(packetizer.packetize(frame).value());
        for (const auto& p : packets) sealed.push_back(sealer.seal(net::crypto::Kind::Video, p));
    }
    const int fd = host.socket->native_handle();

    double ours = 0, plain = 0;
    for (auto _ : state) {
        const double t0 = wall_seconds();
        send_frame(*host.fanout, way, packetizer, frame);
        const double t1 = wall_seconds();
        for (const auto& d : sealed) {
            (void)::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
        }
        const double t2 = wall_seconds();
        ours += t1 - t0;
        plain += t2 - t1;
        state.SetIterationTime(t1 - t0);
        frame.frame_number++;
    }
    const double packets = static_cast<double>(state.iterations()) * static_cast<double>(count);
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["ns_per_packet"] = ours / packets * 1e9;
    state.counters["sendto_ns_per_packet"] = plain / packets * 1e9;
    state.counters["vs_sendto"] = ours / plain;
    state.counters["offload"] = host.socket->segmentation() ? 1 : 0;
}
BENCHMARK(BM_FrameToOneGuest)
    ->ArgName("way")
    ->Arg(per_packet)
    ->Arg(batch_offload)
    ->Arg(batch_messages)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_EightGuests20Mbps(benchmark::State& state) {
    const auto way = static_cast<Way>(state.range(0));
    constexpr int guests = 8;
    constexpr double fps = 60;
    Host host(guests);
    if (!host.socket) {
        state.SkipWithError("cannot bind");
        return;
    }
    if (way == batch_messages) host.socket->disable_segmentation();
    const auto data = frame_bytes(20'000'000 / 8 / 60);
    pk::EncodedFrame frame{data, false, 0, 0, 0, {}};
    const pk::Packetizer packetizer{10};
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = thread_seconds();
        send_frame(*host.fanout, way, packetizer, frame);
        cpu += thread_seconds() - t0;
        frame.frame_number++;
    }
    const double per_frame = cpu / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_frame"] = per_frame * 1e6;
    state.counters["cpu_per_guest"] = per_frame * fps / guests;
}
BENCHMARK(BM_EightGuests20Mbps)
    ->ArgName("way")
    ->Arg(per_packet)
    ->Arg(batch_offload)
    ->Arg(batch_messages)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
