// Endpoints torn down while their socket keeps waking them: datagrams arrive all the time, so
// every teardown below races the receive thread's wake-ups. A wake-up that outlives its
// endpoint's owner shows as a use-after-free under the address sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "stream/tests/endpoint_support.hpp"

namespace ombrafell_stream::net::testing {
namespace {

// Sends small datagrams that look like QUIC packets of no known connection to each address
// in turn, as fast as it can, until it goes.
class Junk {
public:
    explicit Junk(std::vector<Address> to) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        thread_ = std::thread([this, to = std::move(to)] {
            std::vector<std::uint8_t> d(48, 0x5A);
            d[0] = 0x55;  // short header: fixed bit set
            while (!stop_.load(std::memory_order_relaxed)) {
                for (const auto& a : to) ::sendto(fd_, d.data(), d.size(), 0, a.data(), static_cast<socklen_t>(a.size()));
            }
        });
    }
    ~Junk() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
        ::close(fd_);
    }
    Junk(const Junk&) = delete;
    Junk& operator=(const Junk&) = delete;

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class Order {
    // The owner lets go of the endpoint, ends the run-time, and only then closes the socket.
    runtime_before_socket,
    // The owner hands the socket to the endpoint and never closes it: the endpoint's last
    // reference is the socket's last one.
    endpoint_holds_socket,
};

// Host endpoints on one run-time, each on its own socket and woken by junk all the time (the
// first one, with `peer`, holding an established connection from it), then torn down in
// `order`. Several receive threads make a wake-up in flight at the teardown likely.
void tear_down_while_woken(const identity::Identity& id, Side* peer, Order order) {
    constexpr std::size_t count = 6;
    auto rt = std::make_unique<runtime::Runtime>(2);
    std::vector<std::shared_ptr<socket::SharedSocket>> sockets;
    std::vector<std::weak_ptr<socket::SharedSocket>> watches;
    std::vector<Address> addresses;
    std::vector<endpoint::Endpoint> endpoints;
    for (std::size_t i = 0; i < count; ++i) {
        auto s = socket::SharedSocket::bind(loopback(), [](std::span<const std::uint8_t>, const Address&) {}).take();
        addresses.push_back(s->local_addr().take());
        watches.push_back(s);
        endpoints.push_back(endpoint::endpoint(rt->executor(), s, id, true).take());
        sockets.push_back(std::move(s));
    }
    std::optional<endpoint::Connection> link;
    if (peer) {
        auto connected = wait((*peer)->async_connect(addresses.front(), asio::use_future));
        ASSERT_TRUE(connected.ok()) << connected.error().to_string();
        link = connected.take();
    }
    Junk junk(addresses);
    for (auto& e : endpoints) {
        const auto start = std::chrono::steady_clock::now();
        while (e.stats().datagrams_received < 16 && std::chrono::steady_clock::now() - start < patience) {
            std::this_thread::yield();
        }
        ASSERT_GE(e.stats().datagrams_received, 16u);
    }
    switch (order) {
        case Order::runtime_before_socket:
            endpoints.clear();
            rt.reset();
            for (auto& s : sockets) s->close();
            sockets.clear();
            break;
        case Order::endpoint_holds_socket:
            sockets.clear();
            endpoints.clear();
            rt.reset();
            break;
    }
    // Nothing kept a socket (and its receive thread) alive.
    for (const auto& w : watches) EXPECT_TRUE(w.expired());
}

struct Case {
    const char* name;
    Order order;
    bool connected;
    int rounds;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EndpointTeardown : public ::testing::TestWithParam<Case> {};

TEST_P(EndpointTeardown, EndingWhileTheSocketWakesTheEndpointLeavesNothingBehind) {
    const Case& c = GetParam();
    const auto id = identity::Identity::generate().take();
    runtime::Runtime peer_rt;
    endpoint::Options roomy;
    roomy.max_connections = 1024;
    auto peer = make_side(peer_rt, false, roomy);
    for (int i = 0; i < c.rounds && !HasFatalFailure(); ++i) {
        tear_down_while_woken(id, c.connected ? peer.get() : nullptr, c.order);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, EndpointTeardown,
                         ::testing::Values(Case{"RuntimeBeforeSocket", Order::runtime_before_socket, false, 40},
                                           Case{"EndpointHoldsSocket", Order::endpoint_holds_socket, false, 40},
                                           Case{"RuntimeBeforeSocketConnected", Order::runtime_before_socket, true, 6},
                                           Case{"EndpointHoldsSocketConnected", Order::endpoint_holds_socket, true, 6}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrafell_stream::net::testing
