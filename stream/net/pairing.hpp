// PIN pairing: proves to each side that the other typed the same PIN, without the PIN
// crossing the wire, bound to the one TLS session on which they speak.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "stream/error.hpp"
#include "stream/net/endpoint.hpp"
#include "stream/net/spake2.hpp"

namespace ombrafell_stream::net::pairing {

// Fixed constants: every build that is to pair with another uses these values.
inline constexpr std::string_view exporter_label = "EXPORTER-ombrafell-pairing";
inline constexpr std::string_view spake2_identity = "ombrafell-pair-pin";
inline constexpr std::string_view host_label = "ombrafell host confirms";
inline constexpr std::string_view guest_label = "ombrafell guest confirms";
static_assert(exporter_label.size() == 26);
static_assert(spake2_identity.size() == 18);
static_assert(host_label.size() == 23);
static_assert(guest_label.size() == 24);

using Binding = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 keyed with the shared key over the role's label and the binding.
Tag confirmation(const spake2::Key& key, bool is_guest, const Binding& binding);

// Whether `received` is the role's tag, compared in constant time; a tag that is not
// 32 bytes long is false.
bool verify(const spake2::Key& key, bool is_guest, const Binding& binding, std::span<const std::uint8_t> received);

// Runs the PIN proof on the control stream of an established connection, as the guest
// (`is_guest`) or as the host: both sides send their SPAKE2 message, then the guest its
// confirmation tag; the host answers with its own tag, or with an empty frame when the
// guest's tag was wrong. Fails with "could not bind pairing to the connection",
// "malformed pairing message", "wrong PIN", or the framing error of the stream. Leaves the
// stream open in every case. The PIN copy, the SPAKE2 secrets and the key are wiped.
asio::awaitable<Status> pair(endpoint::Connection connection, endpoint::Stream send, endpoint::Stream receive,
                             std::string pin, bool is_guest);

}  // namespace ombrafell_stream::net::pairing
