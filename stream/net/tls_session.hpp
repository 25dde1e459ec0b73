// The GnuTLS side of one QUIC connection: certificate credentials, the session with the
// QUIC hooks, and what the finished handshake tells about the peer. Used by the endpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "stream/error.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/tls.hpp"

namespace ombrafell_stream::net::tls {

// This device's certificate and key, with the verifier installed.
class Credentials {
public:
    // `with_certificate` false leaves the certificate out (a client that presents none).
    static Result<std::shared_ptr<Credentials>> load(const identity::Identity& identity, bool with_certificate = true);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    gnutls_certificate_credentials_t get() const { return creds_; }

private:
    Credentials() = default;
    gnutls_certificate_credentials_t creds_ = nullptr;
};

struct SessionSettings {
    bool server = false;
    std::string alpn;
    std::string server_name;  // sent by clients only
};

// A TLS 1.3 session wired to the QUIC connection behind `ref`: handshake bytes go to and come
// from the connection's crypto streams, and the transport parameters travel in the QUIC
// extension that this code registers itself, without the fixed-bit grease parameter.
// `ref` must outlive the session.
Result<gnutls_session_t> new_session(const SessionSettings& settings, const Credentials& credentials,
                                     ngtcp2_crypto_conn_ref* ref);

// Whether the negotiated application protocol equals `alpn`.
bool alpn_matches(gnutls_session_t session, std::string_view alpn);

PeerIdentity read_peer_identity(gnutls_session_t session);

// TLS keying-material exporter with an empty context.
Result<std::vector<std::uint8_t>> export_keying_material(gnutls_session_t session, std::string_view label,
                                                         std::size_t length);

}  // namespace ombrafell_stream::net::tls
