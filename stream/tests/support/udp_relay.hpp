// A UDP relay on 127.0.0.1 between one guest and a host, for tests that need the network to
// lose or hold back what the host sends: each datagram from the host goes through a rule
// that drops it, passes it or passes it later. What the guest sends passes at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>

namespace ombrafell_test {

class UdpRelay {
public:
    // None drops the datagram; a duration passes it after that long (zero: at once).
    using Rule = std::function<std::optional<std::chrono::milliseconds>(std::span<const std::uint8_t> datagram)>;

    UdpRelay(std::uint16_t host_port, Rule to_guest);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // The port the guest sends to.
    std::uint16_t port() const { return port_; }

private:
    void run();

    Rule rule_;
    int front_ = -1;  // the guest's side
    int back_ = -1;   // connected to the host
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether a datagram on the shared port is QUIC (its first byte has bit 0x40) rather than
// sealed media, and the media kind of one that is not.
inline bool is_quic(std::span<const std::uint8_t> d) { return !d.empty() && (d[0] & 0x40) != 0; }
inline std::uint8_t media_kind(std::span<const std::uint8_t> d) { return d.empty() ? 0 : d[0]; }

}  // namespace ombrafell_test
