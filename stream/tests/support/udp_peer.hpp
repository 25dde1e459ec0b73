// A plain UDP socket on 127.0.0.1 standing for the other end of the shared socket.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stream/net/socket.hpp"

namespace ombrafell_test {

inline ombrafell_stream::net::socket::Address loopback(std::uint16_t port) {
    return ombrafell_stream::net::socket::Address(asio::ip::make_address("127.0.0.1"), port);
}

// Owns one UDP socket bound to a free loopback port. It sends to any address and receives with a
// time limit.
class UdpPeer {
public:
    // `receive_buffer`: the kernel buffer asked for (the system may give less).
    explicit UdpPeer(int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // SO_RCVBUF is set only when a positive size is asked for; otherwise the system default
        // stays.
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port. EXPECT_EQ records a failed bind but does not
        // stop the constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // getsockname reads back the port the kernel chose; ntohs turns it into host byte order.
        address_ = loopback(ntohs(a.sin_port));
    }
    ~UdpPeer() { ::close(fd_); }
    // Not copyable, since a copy would close the same descriptor twice.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    const ombrafell_stream::net::socket::Address& address() const { return address_; }

    void send_to(const ombrafell_stream::net::socket::Address& to, std::span<const std::uint8_t> bytes) const {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    }
    // The next datagram, waiting up to `limit`.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit) const {
        // A timeout or a poll error both give nullopt, the same as nothing arriving.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        // At most 4096 bytes are read; the rest of a longer datagram is lost by recv.
        std::vector<std::uint8_t> buffer(4096);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

private:
    int fd_ = -1;
    ombrafell_stream::net::socket::Address address_;
};

}  // namespace ombrafell_test
