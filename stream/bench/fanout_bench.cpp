// One 1060-byte video packet through the fan-out to 1, 2 and 4 guests on loopback: one
// sealing and one send call per guest.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "stream/server/fanout.hpp"

namespace {

using namespace ombrafell_stream;
using net::socket::Address;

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

void BM_FanoutSendVideo(benchmark::State& state) {
    auto fanout = std::make_shared<server::Fanout>(server::Clock::now(), 10);
    auto socket = net::socket::SharedSocket::bind(loopback(0), [](std::span<const std::uint8_t>, const Address&) {});
    if (!socket) {
        state.SkipWithError("cannot bind");
        return;
    }
    fanout->set_socket(socket.value());
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_unique<Sink>());
        net::crypto::Key g{}, h{};
        g[0] = static_cast<std::uint8_t>(i + 1);
        fanout->add_session(std::make_shared<server::SessionMedia>(sinks.back()->address, server::PadChannel::make(),
                                                                   net::crypto::MediaKeys(g, h)));
    }
    const std::vector<std::uint8_t> packet(1060, 0x42);
    for (auto _ : state) fanout->send_video(packet);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(packet.size()));
    socket.value()->close();
}
BENCHMARK(BM_FanoutSendVideo)->Arg(1)->Arg(2)->Arg(4);

}  // namespace
