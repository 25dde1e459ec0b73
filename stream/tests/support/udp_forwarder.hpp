// A UDP forwarder between one client and one server, on an address of its own that the server
// takes for the client's. Each datagram is first shown to a filter, which says whether it goes
// on; the client is whoever last sent a datagram that went on and did not come from the server.
// Used by the endpoint tests and by the flood program (no test framework inside).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "stream/net/socket.hpp"

namespace ombrafell_test {

class UdpForwarder {
public:
    using Address = ombrafell_stream::net::socket::Address;
    // Whether a datagram goes on; `from_server` gives its direction. Runs on the relay's thread.
    using Filter = std::function<bool(std::span<const std::uint8_t> datagram, bool from_server)>;

    // Binds `at` (port 0: any free port); `bound()` says whether that worked.
    UdpForwarder(Address upstream, Address at, Filter filter) : upstream_(upstream), filter_(std::move(filter)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bound_ = fd_ >= 0 && ::bind(fd_, at.data(), static_cast<socklen_t>(at.size())) == 0;
        if (bound_) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
            std::memcpy(address_.data(), &ss, len);
            address_.resize(len);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~UdpForwarder() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    UdpForwarder(const UdpForwarder&) = delete;
    UdpForwarder& operator=(const UdpForwarder&) = delete;

    bool bound() const { return bound_; }
    Address address() const { return address_; }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        std::optional<Address> client;
        while (!stop_ && bound_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
            if (n < 0) continue;
            Address from;
            std::memcpy(from.data(), &ss, len);
            from.resize(len);
            const bool from_server = from == upstream_;
            if (!filter_(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), from_server)) continue;
            if (!from_server) client = from;
            if (from_server && !client) continue;
            const Address& to = from_server ? *client : upstream_;
            ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, to.data(), static_cast<socklen_t>(to.size()));
        }
    }

    const Address upstream_;
    const Filter filter_;
    Address address_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ombrafell_test
