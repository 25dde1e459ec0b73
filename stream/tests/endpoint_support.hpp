// Helpers of the endpoint tests: a side (socket + endpoint) on 127.0.0.1, blocking waits with
// generous limits, and a UDP relay that sees every datagram between two endpoints.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
// g++ 12 wrongly warns, with the sanitizers on, that making the future's promise reads the
// empty allocator it is given (-Wmaybe-uninitialized); the warning is given in Asio's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <asio/use_future.hpp>
#pragma GCC diagnostic pop

#include "stream/net/endpoint.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/runtime.hpp"
#include "stream/net/socket.hpp"
#include "stream/net/tls.hpp"
#include "stream/tests/support/stalling_handshakes.hpp"
#include "stream/tests/support/udp_forwarder.hpp"

namespace ombrafell_stream::net::testing {

using namespace std::chrono_literals;
using endpoint::Address;

inline Address loopback(std::uint16_t port = 0) { return Address(asio::ip::make_address("127.0.0.1"), port); }

// Generous: the tests run under sanitizers on a loaded machine.
inline constexpr auto patience = 60s;

template <class T>
T wait(std::future<T> f, std::chrono::seconds limit = patience) {
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
    }
    return f.get();
}

// Counts the datagrams that reach the media handler (a QUIC packet without the fixed bit
// would land here).
struct Side {
    identity::Identity id;
    std::shared_ptr<socket::SharedSocket> socket;
    std::optional<endpoint::Endpoint> ep;
    std::shared_ptr<std::atomic<std::uint64_t>> media = std::make_shared<std::atomic<std::uint64_t>>(0);

    Address address() const { return socket->local_addr().take(); }
    endpoint::Endpoint& operator*() { return *ep; }
    endpoint::Endpoint* operator->() { return &*ep; }

    // Waits until every connection of the endpoint has ended.
    void settle() {
        const auto start = std::chrono::steady_clock::now();
        while (ep && ep->stats().live_connections > 0 && std::chrono::steady_clock::now() - start < patience) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~Side() {
        if (ep) {
            ep->close(0, "");
            settle();
        }
        ep.reset();
        if (socket) socket->close();
    }
};

// `at`: the side's own address (127.0.0.1 unless the test needs another source).
inline std::unique_ptr<Side> make_side(runtime::Runtime& rt, bool server, endpoint::Options options = {},
                                       std::optional<identity::Identity> id = std::nullopt, Address at = loopback()) {
    auto side = std::make_unique<Side>();
    side->id = id ? *id : identity::Identity::generate().take();
    auto counter = side->media;
    auto s = socket::SharedSocket::bind(at, [counter](std::span<const std::uint8_t>, const Address&) {
        counter->fetch_add(1);
    });
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    side->socket = s.take();
    auto e = endpoint::endpoint(rt.executor(), side->socket, side->id, server, std::move(options));
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    side->ep.emplace(e.take());
    return side;
}

// Runs a coroutine on the run-time and returns its future.
template <class Awaitable>
auto spawn(runtime::Runtime& rt, Awaitable a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
}

// One established connection seen from both ends.
struct Linked {
    endpoint::Connection guest;
    endpoint::Connection host;
};

// Connects the guest side to the host side and accepts on the host.
inline Linked link(Side& host, Side& guest) {
    auto accepted = host->async_accept(asio::use_future);
    auto g = wait(guest->async_connect(host.address(), asio::use_future));
    EXPECT_TRUE(g.ok()) << g.error().to_string();
    auto h = wait(std::move(accepted));
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    if (!g.ok() || !h.ok()) std::abort();
    return Linked{g.take(), h.take()};
}

// A bidirectional stream opened by the guest, seen from both ends. The guest's first bytes
// (`opening`, not empty) make the stream known to the host, which reads them.
struct StreamEnds {
    endpoint::Stream guest;
    endpoint::Stream host;
};

inline StreamEnds open_stream(runtime::Runtime& rt, const Linked& link, std::vector<std::uint8_t> opening) {
    auto opened = spawn(rt, [](endpoint::Connection g, endpoint::Connection h,
                               std::vector<std::uint8_t> opening) -> asio::awaitable<std::optional<StreamEnds>> {
        auto gs = co_await g.open_bi();
        if (!gs) co_return std::nullopt;
        if (!co_await gs->write_all(opening)) co_return std::nullopt;
        auto hs = co_await h.accept_bi();
        if (!hs) co_return std::nullopt;
        std::vector<std::uint8_t> got(opening.size());
        if (!co_await hs->read_exact(got) || got != opening) co_return std::nullopt;
        co_return StreamEnds{gs.take(), hs.take()};
    }(link.guest, link.host, std::move(opening)));
    auto ends = wait(std::move(opened));
    if (!ends) {
        ADD_FAILURE() << "could not open a stream";
        std::abort();
    }
    return std::move(*ends);
}

// A UDP relay between one client and one server that counts what passes and can go silent.
class Relay {
public:
    // `at`: the relay's own address, which the server sees as the client's.
    explicit Relay(Address upstream, Address at = loopback())
        : relay_(upstream, at, [this](std::span<const std::uint8_t> d, bool from_server) { return pass(d, from_server); }) {
        EXPECT_TRUE(relay_.bound());
    }
    Address address() const { return relay_.address(); }

    std::atomic<bool> mute{false};              // drop everything
    std::atomic<bool> drop_from_server{false};  // drop the server's replies
    std::atomic<bool> only_retry_from_server{false};  // of the server's, pass only Retry packets
    std::atomic<int> client_datagrams_left{-1};       // pass only this many of the client's (-1: all)
    // Of the client's, pass each connection's datagrams up to its first handshake-level data.
    std::atomic<bool> stall_after_handshake_data{false};
    ombrafell_test::StallAfterHandshakeData stalling;
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> without_fixed_bit{0};
    std::atomic<std::uint64_t> largest{0};

private:
    bool pass(std::span<const std::uint8_t> d, bool from_server) {
        datagrams++;
        if (d.empty() || (d[0] & 0x40) == 0) without_fixed_bit++;
        if (d.size() > largest) largest = d.size();
        if (mute) return false;
        if (stall_after_handshake_data) return stalling(d, from_server);
        if (!from_server && client_datagrams_left != -1) {
            if (client_datagrams_left == 0) return false;
            --client_datagrams_left;
        }
        if (from_server && only_retry_from_server) return (d[0] & 0xF0) == 0xF0;  // long header, type Retry
        return !(from_server && drop_from_server);
    }

    // Last: its thread uses the counters above.
    ombrafell_test::UdpForwarder relay_;
};

}  // namespace ombrafell_stream::net::testing
