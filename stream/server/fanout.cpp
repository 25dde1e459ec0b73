/*
 * Supplies the stream clock conversions, UDP address comparison and the `Fanout` send and receive
 * paths. Senders read the socket through an atomic pointer published once and take a snapshot of
 * the session list. They seal into thread-local scratch buffers, once per session. `receive` finds
 * the session by sender address, opens the datagram, and either queues it as gamepad input or
 * answers a ping with a pong that carries the host's stream time. Session changes copy the list
 * under a writer mutex and swap in the new one, so readers never block.
 */
#include "stream/server/fanout.hpp"


#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>

namespace ombrafell_stream::server {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Whole seconds and the nanoseconds beyond them from start to now; none when now is earlier.
std::optional<std::pair<std::uint64_t, std::uint64_t>> elapsed(Instant start, Instant now) {
    if (now < start) return std::nullopt;
    // In unsigned arithmetic: the gap between two instants can exceed the signed range.
    const auto from = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    const auto to = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Subtracting as unsigned gives the true gap even when it exceeds the signed range, since `now
    // >= start` was checked.
    const std::uint64_t n = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
    return std::pair{n / 1'000'000'000u, n % 1'000'000'000u};
}

// Seconds × unit + extra, saturated to the u64 maximum on overflow. Example: 3 s and 250000 ns in
// µs give 3 × 1000000 + 250 = 3000250.
std::uint64_t combine(std::uint64_t seconds, std::uint64_t unit, std::uint64_t extra) {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    if (__builtin_mul_overflow(seconds, unit, &product) || __builtin_add_overflow(product, extra, &sum)) {
        return max_u64;
    }
    return sum;
}

// The buffer each thread seals and opens in: no allocation per packet once it has grown.
std::vector<std::uint8_t>& scratch(std::size_t size) {
    // One buffer per thread, so concurrent senders never share it; it only grows.
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

// A separate buffer, because a pong is sealed while the first still holds the opened ping.
std::vector<std::uint8_t>& second_scratch(std::size_t size) {
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

}  // namespace

std::uint64_t micros_between(Instant start, Instant now) {
    const auto e = elapsed(start, now);
    if (!e) return 0;
    return combine(e->first, 1'000'000, e->second / 1000);
}

std::uint64_t millis_between(Instant start, Instant now) {
    const auto e = elapsed(start, now);
    if (!e) return 0;
    return combine(e->first, 1000, e->second / 1'000'000);
}

bool same_address(const net::socket::Address& a, const net::socket::Address& b) {
    const auto* sa = a.data();
    const auto* sb = b.data();
    // Addresses of different families are never equal.
    if (sa->sa_family != sb->sa_family) return false;
    if (sa->sa_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* y = reinterpret_cast<const sockaddr_in*>(sb);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(sb);
        return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
               x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    // Families other than IPv4 and IPv6 always compare unequal.
    return false;
}

// ---- Fanout

Fanout::Fanout(Instant start, std::uint16_t parity_percent)
    : start_(start), sessions_(std::make_shared<const SessionList>()), parity_(parity_percent) {}

bool Fanout::set_socket(std::shared_ptr<net::socket::SharedSocket> socket) {
    auto guard = lock(socket_mutex_);
    // Rejects a null socket and any call after the first.
    if (socket_ || !socket) return false;
    socket_ = std::move(socket);
    // Release after `socket_` is set, pairing with the acquire loads in the send paths.
    socket_ptr_.store(socket_.get(), std::memory_order_release);
    return true;
}

void Fanout::send(std::uint8_t kind_byte, std::span<const std::uint8_t> payload) {
    auto* socket = socket_ptr_.load(std::memory_order_acquire);
    if (socket == nullptr) return;
    const auto kind = net::crypto::kind_from_byte(kind_byte);
    if (!kind) return;
    const auto list = sessions();
    if (list->empty()) return;
    // One buffer serves all sessions, because each sealing is sent before the next is made.
    auto& buffer = scratch(payload.size() + net::crypto::overhead);
    for (const auto& session : *list) {
        const std::size_t n = session->sealer.seal_into(*kind, payload, buffer);
        // A zero-length sealing is not sent.
        if (n == 0) continue;
        socket->send_media(std::span<const std::uint8_t>(buffer.data(), n), session->address);
    }
}

void Fanout::send_batch(std::uint8_t kind_byte, std::span<const Bytes> payloads) {
    auto* socket = socket_ptr_.load(std::memory_order_acquire);
    if (socket == nullptr || payloads.empty()) return;
    const auto kind = net::crypto::kind_from_byte(kind_byte);
    if (!kind) return;
    const auto list = sessions();
    for (const auto& session : *list) {
        std::size_t i = 0;
        while (i < payloads.size()) {
            // A run of equal sizes, at most one segmented send long.
            const std::size_t sealed = payloads[i].size() + net::crypto::overhead;
            const std::size_t limit = net::socket::batch_limit(sealed);
            std::size_t end = i + 1;
            while (end < payloads.size() && end - i < limit && payloads[end].size() == payloads[i].size()) ++end;
            auto& buffer = scratch((end - i) * sealed);
            std::size_t filled = 0;
            for (std::size_t k = i; k < end; ++k) {
                // Each sealing lands at the next offset, so each session gets the payloads in
                // order.
                filled += session->sealer.seal_into(*kind, payloads[k],
                                                    std::span<std::uint8_t>(buffer.data() + filled, sealed));
            }
            socket->send_media_batch(std::span<const std::uint8_t>(buffer.data(), filled), sealed, session->address);
            i = end;
        }
    }
}

void Fanout::receive(std::span<const std::uint8_t> datagram, const net::socket::Address& from) {
    // Shorter than the sealing overhead, the datagram cannot hold a sealed payload.
    if (datagram.size() < net::crypto::overhead) return;
    const auto list = sessions();
    SessionMedia* session = nullptr;
    for (const auto& s : *list) {
        // A linear search over the snapshot; only an exact address match is accepted.
        if (same_address(s->address, from)) {
            session = s.get();
            break;
        }
    }
    if (session == nullptr) return;

    // Room for the opened payload and, for a ping, the host clock after it.
    auto& opened_buffer = scratch(datagram.size() - net::crypto::overhead + 8);
    auto opened = session->opener.open_into(datagram, opened_buffer);
    if (!opened) return;
    const std::span<const std::uint8_t> payload(opened_buffer.data(), opened->size);

    switch (opened->kind) {
        case net::crypto::Kind::Pad:
            session->pads->send(payload);
            return;
        case net::crypto::Kind::Ping: {
            const std::uint64_t now = at_us(Clock::now());
            // Appends the host's stream time in µs, least significant byte first.
            for (int i = 0; i < 8; ++i) opened_buffer[opened->size + i] = static_cast<std::uint8_t>(now >> (8 * i));
            auto* socket = socket_ptr_.load(std::memory_order_acquire);
            if (socket == nullptr) return;
            const std::span<const std::uint8_t> body(opened_buffer.data(), opened->size + 8);
            auto& sealed = second_scratch(body.size() + net::crypto::overhead);
            // The pong is sealed with the session's own sealer and goes back to the address it
            // came from.
            const std::size_t n = session->sealer.seal_into(net::crypto::Kind::Pong, body, sealed);
            if (n != 0) socket->send_media(std::span<const std::uint8_t>(sealed.data(), n), from);
            return;
        }
        default:
            return;  // video, audio and pongs only ever go to a guest
    }
}

void Fanout::add_session(std::shared_ptr<SessionMedia> session) {
    auto guard = lock(sessions_writer_);
    // Copy-on-write: readers keep the old snapshot while the new list is built.
    auto next = std::make_shared<SessionList>(*sessions_.load(std::memory_order_acquire));
    next->push_back(std::move(session));
    sessions_.store(std::move(next), std::memory_order_release);
}

bool Fanout::remove_session(const SessionMedia* session) {
    auto guard = lock(sessions_writer_);
    const auto current = sessions_.load(std::memory_order_acquire);
    auto next = std::make_shared<SessionList>();
    next->reserve(current->size());
    bool removed = false;
    for (const auto& s : *current) {
        if (s.get() == session) {
            removed = true;
        } else {
            next->push_back(s);
        }
    }
    // The list is swapped only on removal, so an unknown pointer leaves the current snapshot in
    // place.
    if (removed) sessions_.store(std::move(next), std::memory_order_release);
    return removed;
}

}  // namespace ombrafell_stream::server
