// TLS trust between two devices: TLS 1.3 only, one ALPN value, mandatory client
// certificates that nobody vouches for, and the fingerprint of what the peer presented.
// Trust itself is decided by the connection's owner from that fingerprint.
#pragma once

#include "stream/net/crypto.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/error.hpp"
#include "stream/net/identity.hpp"

namespace ombrafell_stream::net::endpoint {
class Connection;
}

namespace ombrafell_stream::net::tls {

// The only application protocol both sides offer and accept.
inline constexpr std::string_view alpn_protocol = "ombrafell/1";
// The server name every client sends, whatever host it connects to. Nobody checks it.
inline constexpr std::string_view server_name = "ombrafell";

// Keying-material exporter labels of the two media keys, one per direction.
inline constexpr std::string_view to_guest_label = "ombrafell media key guest";
inline constexpr std::string_view to_host_label = "ombrafell media key host";
static_assert(to_guest_label.size() == 25, "the to-guest label is 25 bytes");
static_assert(to_host_label.size() == 24, "the to-host label is 24 bytes");

// Transport settings shared by both roles; the QUIC library's defaults hold for the rest.
struct Transport {
    std::chrono::milliseconds max_idle_timeout{10'000};
    std::chrono::milliseconds keep_alive_interval{1'000};
};
std::shared_ptr<const Transport> transport();

// The certificate verifier of both roles: it accepts any chain (no expiry, name, usage or
// authority checks) while the TLS library still verifies the handshake signature against
// the presented certificate with the algorithms of its table.
class AnyCert {
public:
    AnyCert();
    const std::vector<std::string>& signature_algorithms() const { return algorithms_; }
    bool offer_client_auth() const { return true; }
    bool client_auth_mandatory() const { return true; }
    std::vector<std::string> authority_hints() const { return {}; }
    bool requires_raw_public_keys() const { return false; }
    // "AnyCert" followed by the algorithm table.
    std::string debug_text() const;

private:
    std::vector<std::string> algorithms_;
};

// The peer's identity as the TLS layer reports it after the handshake.
struct PeerIdentity {
    bool present = false;            // the TLS layer reports one at all
    bool x509 = true;                // it is a certificate chain
    std::vector<std::string> chain;  // DER, the peer's own certificate first
};

// SHA-256 of the first certificate the peer presented in the connection's handshake.
Result<identity::Fingerprint> peer_fingerprint(const endpoint::Connection& connection);

// The two media keys of a connection from its TLS exporter (empty context): 32 bytes under
// the to-guest label, then 32 bytes under the to-host label. Both ends get the same pair.
Result<crypto::MediaKeys> export_media_keys(const endpoint::Connection& connection);

}  // namespace ombrafell_stream::net::tls
