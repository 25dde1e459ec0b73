// Connections from one address of this machine that finish their handshake and never say who
// they are, kept up in numbers: a count of them opened at once, each that the host closes once
// it was open opened again at once. One that the host refuses is not. For the endpoint and
// stream tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/bind_executor.hpp>

#include "stream/net/endpoint.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/runtime.hpp"
#include "stream/net/socket.hpp"

namespace ombrafell_test {

class RenewedConnections {
public:
    using Address = ombrafell_stream::net::socket::Address;

    RenewedConnections(const std::string& ip, const Address& host, std::size_t count) : host_(host) {
        using namespace ombrafell_stream::net;
        socket_ = socket::SharedSocket::bind(Address(asio::ip::make_address(ip), 0),
                                             [](std::span<const std::uint8_t>, const Address&) {})
                      .take();
        endpoint_.emplace(endpoint::endpoint(runtime_.executor(), socket_, identity::Identity::generate().take(), false)
                              .take());
        std::lock_guard lock(state_->mutex);
        for (std::size_t i = 0; i < count; ++i) start();
    }
    ~RenewedConnections() {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopped = true;
            state_->held.clear();
        }
        endpoint_->close(0, "");
        endpoint_.reset();
        socket_->close();
    }

    // How many are open, how many the host has refused, and how many it has closed once they
    // were open.
    std::size_t held() const {
        std::lock_guard lock(state_->mutex);
        return state_->held.size();
    }
    std::uint64_t refused() const {
        std::lock_guard lock(state_->mutex);
        return state_->refused;
    }
    std::uint64_t closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    using Connection = ombrafell_stream::net::endpoint::Connection;
    struct State {
        mutable std::mutex mutex;
        bool stopped = false;
        std::map<std::uint64_t, Connection> held;  // open ones, kept so that they stay open
        std::uint64_t refused = 0, closed = 0;
    };

    // Under the state's lock.
    void start() {
        auto done = [this, state = state_](ombrafell_stream::Result<Connection> made) {
            std::lock_guard lock(state->mutex);
            if (state->stopped) return;
            if (!made) {
                ++state->refused;
                return;
            }
            auto connection = made.take();
            const auto id = connection.id();
            connection.async_wait_closed(asio::bind_executor(
                runtime_.executor(), [this, state, id](ombrafell_stream::net::endpoint::CloseInfo) {
                    std::lock_guard lock(state->mutex);
                    if (state->stopped) return;
                    ++state->closed;
                    state->held.erase(id);
                    start();
                }));
            state->held.emplace(id, std::move(connection));
        };
        endpoint_->async_connect(host_, asio::bind_executor(runtime_.executor(), std::move(done)));
    }

    const Address host_;
    ombrafell_stream::net::runtime::Runtime runtime_{2};
    std::shared_ptr<ombrafell_stream::net::socket::SharedSocket> socket_;
    std::optional<ombrafell_stream::net::endpoint::Endpoint> endpoint_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ombrafell_test
