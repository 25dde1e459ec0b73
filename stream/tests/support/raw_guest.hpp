// A guest device for host tests, built from the network layers only: its own run-time,
// socket and client endpoint, with every media datagram it receives kept for the test.
#pragma once

#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "stream/error.hpp"
#include "stream/net/endpoint.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/runtime.hpp"
#include "stream/net/socket.hpp"

namespace ombrafell_test {

// How long connect and closed wait for their futures.
inline constexpr std::chrono::seconds raw_patience{30};

using ombrafell_stream::Error;
using ombrafell_stream::net::endpoint::CloseInfo;
using ombrafell_stream::net::endpoint::Connection;

// IPv4 loopback. Port 0 lets the system pick a free port.
inline ombrafell_stream::net::socket::Address loopback(std::uint16_t port) {
    return ombrafell_stream::net::socket::Address(asio::ip::make_address("127.0.0.1"), port);
}

// A guest device: its own run-time, socket and client endpoint, with every media datagram
// it receives kept for the test.
struct RawGuest {
    ombrafell_stream::net::runtime::Runtime runtime{2};
    ombrafell_stream::net::identity::Identity identity = ombrafell_stream::net::identity::Identity::generate().take();
    std::shared_ptr<ombrafell_stream::net::socket::SharedSocket> socket;
    std::optional<ombrafell_stream::net::endpoint::Endpoint> endpoint;
    std::optional<Connection> connection;

    struct Inbox {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::vector<std::uint8_t>> datagrams;
    };
    // Shared, so the socket's receive callback holds its own reference to the inbox.
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

    RawGuest() {
        auto box = inbox;
        // Each datagram is copied into the inbox, and any waiting receive is woken.
        socket = ombrafell_stream::net::socket::SharedSocket::bind(loopback(0), [box](std::span<const std::uint8_t> d, const ombrafell_stream::net::socket::Address&) {
                     std::lock_guard lock(box->mutex);
                     box->datagrams.emplace_back(d.begin(), d.end());
                     box->cv.notify_all();
                 }).take();
        endpoint.emplace(ombrafell_stream::net::endpoint::endpoint(runtime.executor(), socket, identity, false).take());
    }
    ~RawGuest() {
        // Releases the connection first, then the endpoint, and last the socket the endpoint was
        // built on.
        connection.reset();
        if (endpoint) endpoint->close(0, "");
        endpoint.reset();
        socket->close();
    }

    ombrafell_stream::Status connect(std::uint16_t port) {
        auto f = endpoint->async_connect(loopback(port), asio::use_future);
        // On a timeout the connection stays unset.
        if (f.wait_for(raw_patience) != std::future_status::ready) return Error("connecting timed out");
        auto c = f.get();
        // A failed connect passes its error on.
        if (!c) return c.error();
        connection.emplace(c.take());
        return {};
    }
    // Reads through connection, so connect must have succeeded first. Returns nullopt when the
    // close does not come within raw_patience.
    std::optional<CloseInfo> closed() {
        auto f = connection->async_wait_closed(asio::use_future);
        if (f.wait_for(raw_patience) != std::future_status::ready) return std::nullopt;
        return f.get();
    }
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit) {
        std::unique_lock lock(inbox->mutex);
        // The predicate catches datagrams that arrived before the wait and ignores spurious
        // wake-ups. Datagrams come out in arrival order, and nullopt is returned when none comes
        // within limit.
        if (!inbox->cv.wait_for(lock, limit, [&] { return !inbox->datagrams.empty(); })) return std::nullopt;
        auto d = std::move(inbox->datagrams.front());
        inbox->datagrams.pop_front();
        return d;
    }
};

}  // namespace ombrafell_test
