// Symmetric SPAKE2 over the Ed25519 group: both sides blind with the same element S and
// derive the same 32-byte key only when they used the same password.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "stream/error.hpp"

namespace ombrafell_stream::net::spake2 {

inline constexpr std::uint8_t side_byte = 0x53;  // 'S', the symmetric side
inline constexpr std::size_t message_size = 33;

using Message = std::array<std::uint8_t, message_size>;
using Key = std::array<std::uint8_t, 32>;

// One side of one exchange. Secrets are wiped when it is destroyed.
class Spake2 {
public:
    // Draws the secret scalar from the system's random generator and computes the message.
    Spake2(std::string_view password, std::string_view identity);
    ~Spake2();
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;

    const Message& message() const { return message_; }

    // The shared key from the peer's message. Fails when the message has the wrong length
    // or side byte, or its point is not a valid point of the main subgroup.
    Result<Key> finish(std::span<const std::uint8_t> peer) const;

    // For tests: a fixed secret scalar instead of a random one.
    Spake2(std::string_view password, std::string_view identity, const std::array<std::uint8_t, 32>& scalar);

private:
    void init(std::string_view password, std::string_view identity);

    std::array<std::uint8_t, 32> scalar_{};         // x
    std::array<std::uint8_t, 32> password_scalar_{};  // w
    std::array<std::uint8_t, 32> password_hash_{};
    std::array<std::uint8_t, 32> identity_hash_{};
    Message message_{};
};

// The fixed blinding element S (a point of the main subgroup, hashed from a constant).
const std::array<std::uint8_t, 32>& blinding_point();

}  // namespace ombrafell_stream::net::spake2
