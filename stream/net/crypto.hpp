// Sealed media datagrams: every video, audio, clock and gamepad datagram that travels
// beside the QUIC connection is sealed with ChaCha20-Poly1305 under a key of that
// connection.
//
//   offset 0      kind (u8)
//   offset 1      counter of the sealing side (u64, little-endian)
//   offset 9      payload, encrypted (same length as the payload)
//   offset 9 + n  Poly1305 tag (16 bytes)
//
// The 9 header bytes are the additional authenticated data; the nonce is four zero
// bytes followed by the 8 counter bytes as they stand in the header.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stream/error.hpp"

namespace ombrafell_stream::net::crypto {

// What a sealed datagram carries. 0 and 6 to 255 are not kinds. No kind has bit 0x40
// set, which is how the shared socket tells media datagrams from QUIC.
enum class Kind : std::uint8_t {
    Video = 1,  // host to guest: one video packet
    Audio = 2,  // host to guest: u32 packet counter, then one Opus packet
    Ping = 3,   // guest to host: u64 guest clock in microseconds
    Pong = 4,   // host to guest: the ping's payload, then u64 host stream clock
    Pad = 5,    // guest to host: one gamepad datagram as JSON
};

// The kind of a kind byte, or none for a byte that is not a kind.
std::optional<Kind> kind_from_byte(std::uint8_t byte);

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t header_size = 9;
inline constexpr std::size_t tag_size = 16;
// A sealed datagram is this much longer than its payload.
inline constexpr std::size_t overhead = header_size + tag_size;

using Key = std::array<std::uint8_t, key_size>;
using Bytes = std::vector<std::uint8_t>;

// The two keys of one connection. The host seals with `to_guest` and opens with
// `to_host`; the guest does the opposite.
// The connection type that exports them; see stream/net/endpoint.hpp.
}  // namespace ombrafell_stream::net::crypto
namespace ombrafell_stream::net::endpoint {
class Connection;
}
namespace ombrafell_stream::net::crypto {

// The two media keys of one connection: to the guest (host sends) and to the host
// (guest sends). Wiped when destroyed.
struct MediaKeys {
    Key to_guest{};
    Key to_host{};

    MediaKeys() = default;
    MediaKeys(const Key& guest, const Key& host) : to_guest(guest), to_host(host) {}
    MediaKeys(const MediaKeys&) = default;
    MediaKeys& operator=(const MediaKeys&) = default;
    ~MediaKeys();

    // Both keys from the connection's TLS exporter: 32 bytes under the to-guest label, then
    // 32 bytes under the to-host label, empty context. Both ends get the same pair.
    static Result<MediaKeys> export_keys(const endpoint::Connection& connection);
};

// One direction's sending side. One Sealer per key, shared by every thread that sends
// in that direction: the counter is advanced atomically, so no two datagrams sealed
// under the key share a nonce. Never make two Sealers on one key.
class Sealer {
public:
    explicit Sealer(const Key& key);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // A new datagram of exactly payload.size() + overhead bytes.
    Bytes seal(Kind kind, std::span<const std::uint8_t> payload);

    // Seals into the caller's buffer and returns the datagram's length, payload.size() +
    // overhead. A buffer shorter than that is left untouched, no counter is used, and
    // the result is 0. The payload may not overlap `out`.
    std::size_t seal_into(Kind kind, std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

    // The counter the next datagram will carry.
    std::uint64_t next_counter() const { return counter_.load(std::memory_order_relaxed); }

private:
    Key key_;
    std::atomic<std::uint64_t> counter_{0};
};

struct Opened {
    Kind kind;
    Bytes payload;
};

struct OpenedInto {
    Kind kind;
    std::size_t size;  // payload bytes written
};

// One direction's receiving side. It keeps no record of the counters it has seen:
// filtering replays is not this layer's task.
class Opener {
public:
    explicit Opener(const Key& key);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // The kind and the decrypted payload, or "media packet too short", "unknown media
    // packet" or "media packet failed authentication", checked in that order.
    Result<Opened> open(std::span<const std::uint8_t> datagram) const;

    // The same into the caller's buffer, which needs datagram.size() - overhead bytes
    // (a shorter one fails authentication without decrypting). `out` may not overlap the
    // datagram.
    Result<OpenedInto> open_into(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) const;

private:
    Key key_;
};

}  // namespace ombrafell_stream::net::crypto
