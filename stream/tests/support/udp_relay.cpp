/*
 * Relays UDP on loopback between one guest and a host. The guest sends to front_, and every
 * datagram is passed at once through back_, which is connected to the host. The host's datagrams
 * are run through the rule, then dropped, sent at once or held in a time-ordered map. A single
 * thread does both directions and releases held datagrams as they fall due.
 */
#include "stream/tests/support/udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace ombrafell_test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Throws if no socket can be made. The 8 MiB send and receive buffers let bursts queue in the
// kernel rather than be dropped there; a failure to set them is ignored.
int udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay socket");
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    return fd;
}

}  // namespace

// front_ is bound to a free loopback port, which port() reports. back_ is connected, so send and
// recv need no address and only the host's datagrams arrive on it. Any failure throws.
UdpRelay::UdpRelay(std::uint16_t host_port, Rule to_guest) : rule_(std::move(to_guest)) {
    front_ = udp_socket();
    back_ = udp_socket();
    auto any = loopback(0);
    if (::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("relay bind");
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    auto host = loopback(host_port);
    if (::connect(back_, reinterpret_cast<sockaddr*>(&host), sizeof host) != 0) throw std::runtime_error("relay connect");
    // The thread is started only after both sockets are ready.
    thread_ = std::thread([this] { run(); });
}

// The loop checks stop_ at least every millisecond, so join returns promptly; the sockets close
// only after the thread is done.
UdpRelay::~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
}

void UdpRelay::run() {
    using Clock = std::chrono::steady_clock;
    // A multimap, so several datagrams may fall due at the same time. Equal times keep their
    // insertion order.
    std::multimap<Clock::time_point, std::vector<std::uint8_t>> held;  // by when they fall due
    // The guest is whoever last sent to front_.
    std::optional<sockaddr_in> guest;
    std::vector<std::uint8_t> buffer(65536);

    auto to_guest = [&](const std::vector<std::uint8_t>& bytes) {
        // Before any guest has sent, datagrams for it are discarded.
        if (guest) ::sendto(front_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&*guest), sizeof *guest);
    };

    while (!stop_) {
        // Due datagrams are sent before polling. With the 1 ms poll timeout, a held datagram goes
        // out within about a millisecond of its time.
        while (!held.empty() && held.begin()->first <= Clock::now()) {
            to_guest(held.begin()->second);
            held.erase(held.begin());
        }
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        if (::poll(fds, 2, 1) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                guest = from;
                ::send(back_, buffer.data(), static_cast<std::size_t>(n), 0);
            }
        }
        if (fds[1].revents & POLLIN) {
            const auto n = ::recv(back_, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + n);
                const auto delay = rule_(bytes);
                if (!delay) continue;
                // A zero delay bypasses the map. Otherwise a 30 ms delay, for example, stores the
                // datagram under now + 30 ms.
                if (delay->count() == 0) {
                    to_guest(bytes);
                } else {
                    held.emplace(Clock::now() + *delay, std::move(bytes));
                }
            }
        }
    }
}

}  // namespace ombrafell_test
