/*
 * Connects GnuTLS to ngtcp2 for the QUIC handshake and reads trust material out of a finished
 * connection. Credentials::load allocates certificate credentials, optionally with this device's
 * DER key pair, and installs a verifier that only requires a presented chain. new_session builds a
 * TLS 1.3 session with one mandatory ALPN value and callbacks that pass secrets, handshake bytes,
 * alerts and transport parameters to the ngtcp2 connection found through the session pointer.
 * After the handshake, the remaining functions read the negotiated ALPN, the peer's chain and
 * fingerprint, and two 32-byte media keys from the RFC 5705 exporter.
 */
#include "stream/net/tls.hpp"

#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "stream/net/endpoint.hpp"
#include "stream/net/tls_session.hpp"

namespace ombrafell_stream::net::tls {
namespace {

// NORMAL first enables the defaults; -VERS-ALL:+VERS-TLS1.3 then leaves TLS 1.3 as the only
// version, and %DISABLE_TLS13_COMPAT_MODE turns off the middlebox compatibility mode, which QUIC
// does not allow.
constexpr const char* priority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

Error tls_error(int code) { return Error(gnutls_strerror(code)); }

// Every callback reaches the QUIC connection this way, so the pointer stored by new_session must
// stay valid for as long as the session can run callbacks.
ngtcp2_conn* conn_of(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return ref->get_conn(ref);
}

// Accepts whatever chain the peer presents, as long as there is one: trust is decided from
// its fingerprint after the handshake. GnuTLS still checks the handshake signature.
int accept_any_certificate(gnutls_session_t session) {
    // Returning 0 accepts the chain; a negative code ends the handshake. Servers set
    // GNUTLS_CERT_REQUIRE, so a client that presents nothing also fails here.
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
    return 0;
}

// GnuTLS reports each new encryption level's secrets here. Either pointer may be null when only
// one direction changes, and a nonzero return aborts the handshake.
int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level, const void* rx_secret,
              const void* tx_secret, size_t secret_len) {
    ngtcp2_conn* conn = conn_of(session);
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
    if (rx_secret != nullptr &&
        ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level,
                                                static_cast<const uint8_t*>(rx_secret), secret_len) != 0) {
        return -1;
    }
    if (tx_secret != nullptr &&
        ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level,
                                                static_cast<const uint8_t*>(tx_secret), secret_len) != 0) {
        return -1;
    }
    return 0;
}

int on_handshake_bytes(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level,
                       gnutls_handshake_description_t type, const void* data, size_t len) {
    // QUIC carries no ChangeCipherSpec records, so these bytes are dropped. Everything else is
    // queued as CRYPTO data at the matching encryption level.
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    ngtcp2_conn* conn = conn_of(session);
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
    return ngtcp2_conn_submit_crypto_data(conn, level, static_cast<const uint8_t*>(data), len) == 0 ? 0 : -1;
}

int on_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
             gnutls_alert_description_t description) {
    // The alert is stored on the connection so that its close can carry it as a crypto error.
    ngtcp2_conn_set_tls_alert(conn_of(session), static_cast<uint8_t>(description));
    return 0;
}

int on_transport_params(gnutls_session_t session, const unsigned char* data, size_t len) {
    ngtcp2_conn* conn = conn_of(session);
    const int rv = ngtcp2_conn_decode_remote_transport_params(conn, data, len);
    // A decode failure is recorded on the connection before the extension is rejected, so the QUIC
    // close reports the transport-parameter error.
    if (rv != 0) {
        ngtcp2_conn_set_tls_error(conn, rv);
        return GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION;
    }
    return 0;
}

// Our transport parameters without the grease_quic_bit parameter, which the library always
// adds: a peer that sees it may clear the fixed bit, and the shared socket tells QUIC from
// media by that bit.
int send_transport_params(gnutls_session_t session, gnutls_buffer_t out, ngtcp2_transport_params_type type) {
    ngtcp2_conn* conn = conn_of(session);
    // A copy is edited, so the connection's own local parameters keep whatever the library set.
    ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(conn);
    params.grease_quic_bit = 0;
    uint8_t buf[1024];
    const ngtcp2_ssize n = ngtcp2_encode_transport_params(buf, sizeof buf, type, &params);
    // A negative count means encoding failed, for example because the parameters do not fit in
    // 1024 bytes.
    if (n < 0) return GNUTLS_E_INTERNAL_ERROR;
    const int rv = gnutls_buffer_append_data(out, buf, static_cast<size_t>(n));
    if (rv < 0) return rv;
    return static_cast<int>(n);
}
// The client's parameters travel in ClientHello and the server's in EncryptedExtensions, matching
// the two message flags used in new_session.
int send_client_transport_params(gnutls_session_t session, gnutls_buffer_t out) {
    return send_transport_params(session, out, NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO);
}
int send_server_transport_params(gnutls_session_t session, gnutls_buffer_t out) {
    return send_transport_params(session, out, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS);
}

}  // namespace

// Each call returns a new Transport with its default 10 s idle timeout and 1 s keep-alive.
std::shared_ptr<const Transport> transport() { return std::make_shared<const Transport>(); }

AnyCert::AnyCert() {
    // gnutls_sign_list ends with a zero entry; algorithms without a name are skipped.
    for (const gnutls_sign_algorithm_t* s = gnutls_sign_list(); s != nullptr && *s != 0; ++s) {
        if (const char* name = gnutls_sign_get_name(*s)) algorithms_.emplace_back(name);
    }
}

// For algorithms A and B the text is "AnyCert { algorithms: [A, B] }".
std::string AnyCert::debug_text() const {
    std::string out = "AnyCert { algorithms: [";
    for (std::size_t i = 0; i < algorithms_.size(); ++i) {
        if (i != 0) out += ", ";
        out += algorithms_[i];
    }
    return out + "] }";
}

// ---- Credentials

Result<std::shared_ptr<Credentials>> Credentials::load(const identity::Identity& identity, bool with_certificate) {
    std::shared_ptr<Credentials> c(new Credentials());
    int rc = gnutls_certificate_allocate_credentials(&c->creds_);
    if (rc < 0) return tls_error(rc).context("loading this device's certificate");
    // Without a certificate, no key pair is loaded and the credentials can only verify the peer.
    if (with_certificate) {
        gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.cert.data())),
                            static_cast<unsigned int>(identity.cert.size())};
        gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.key.data())),
                           static_cast<unsigned int>(identity.key.size())};
        rc = gnutls_certificate_set_x509_key_mem2(c->creds_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                  GNUTLS_PKCS_PLAIN);
        if (rc < 0) return tls_error(rc).context("loading this device's certificate");
    }
    // The verifier is set on the credentials, so it applies to every session that uses them.
    gnutls_certificate_set_verify_function(c->creds_, accept_any_certificate);
    return c;
}

Credentials::~Credentials() {
    // creds_ stays null when allocation failed in load, so only allocated credentials are freed.
    if (creds_) gnutls_certificate_free_credentials(creds_);
}

// ---- Sessions

Result<gnutls_session_t> new_session(const SessionSettings& settings, const Credentials& credentials,
                                     ngtcp2_crypto_conn_ref* ref) {
    gnutls_session_t s = nullptr;
    // Servers send no automatic session ticket. Both roles skip EndOfEarlyData, which QUIC does
    // not use.
    const unsigned flags = (settings.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                           GNUTLS_NO_END_OF_EARLY_DATA;
    int rc = gnutls_init(&s, flags);
    if (rc < 0) return tls_error(rc).context("starting a TLS session");
    // After gnutls_init succeeds, each later failure frees the session through this lambda before
    // the error is returned.
    auto fail = [&](int code, const char* what) -> Error {
        gnutls_deinit(s);
        return tls_error(code).context(what);
    };
    if ((rc = gnutls_priority_set_direct(s, priority, nullptr)) < 0) return fail(rc, "setting the TLS priorities");
    if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials.get())) < 0) {
        return fail(rc, "setting the TLS credentials");
    }
    // The server demands a client certificate; a client sends SNI only when it has a non-empty
    // name.
    if (settings.server) {
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    } else if (!settings.server_name.empty()) {
        rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, settings.server_name.data(), settings.server_name.size());
        if (rc < 0) return fail(rc, "setting the TLS server name");
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(settings.alpn.data())),
                        static_cast<unsigned int>(settings.alpn.size())};
    // With GNUTLS_ALPN_MANDATORY the handshake fails when the peer offers no matching protocol.
    if ((rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
        return fail(rc, "setting the TLS application protocol");
    }

    gnutls_handshake_set_secret_function(s, on_secret);
    gnutls_handshake_set_read_function(s, on_handshake_bytes);
    gnutls_alert_set_read_function(s, on_alert);
    // Registers the QUIC transport-parameters extension: on_transport_params parses the peer's
    // copy, and the role's sender writes ours into ClientHello or EncryptedExtensions.
    rc = gnutls_session_ext_register(s, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1,
                                     GNUTLS_EXT_TLS, on_transport_params,
                                     settings.server ? send_server_transport_params : send_client_transport_params,
                                     nullptr, nullptr, nullptr,
                                     GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (rc < 0) return fail(rc, "registering the QUIC transport parameters");
    // The pointer is set last; the callbacks that use it run only once the handshake is driven
    // later.
    gnutls_session_set_ptr(s, ref);
    return s;
}

bool alpn_matches(gnutls_session_t session, std::string_view alpn) {
    gnutls_datum_t selected{};
    // Returns false when no protocol was negotiated.
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
    return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

PeerIdentity read_peer_identity(gnutls_session_t session) {
    PeerIdentity out;
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    // With no chain, the result keeps present = false and an empty chain.
    if (certs == nullptr) return out;
    out.present = true;
    out.x509 = gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_X509;
    for (unsigned int i = 0; i < count; ++i) {
        out.chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    }
    return out;
}

Result<std::vector<std::uint8_t>> export_keying_material(gnutls_session_t session, std::string_view label,
                                                         std::size_t length) {
    std::vector<std::uint8_t> out(length);
    // The context length 0 with a null pointer asks for the exporter without a context value.
    const int rc = gnutls_prf_rfc5705(session, label.size(), label.data(), 0, nullptr, length,
                                      reinterpret_cast<char*>(out.data()));
    if (rc < 0) return tls_error(rc).context("exporting keying material");
    return out;
}

// ---- Connection-level helpers

Result<identity::Fingerprint> peer_fingerprint(const endpoint::Connection& connection) {
    const PeerIdentity peer = connection.peer_identity();
    // The checks run in this order: the reported identity, its type, then a non-empty chain; the
    // first certificate is the peer's own.
    if (!peer.present) return Error("the peer presented no certificate");
    if (!peer.x509) return Error("unexpected peer identity");
    if (peer.chain.empty()) return Error("the peer presented no certificate");
    return identity::Fingerprint::of(std::string_view(peer.chain.front()));
}

Result<crypto::MediaKeys> export_media_keys(const endpoint::Connection& connection) {
    // Either export failing gives one error, and no partial key pair is returned.
    auto to_guest = connection.export_keying_material(to_guest_label, 32);
    if (!to_guest) return Error("could not derive media keys");
    auto to_host = connection.export_keying_material(to_host_label, 32);
    if (!to_host) return Error("could not derive media keys");
    crypto::MediaKeys keys;
    std::memcpy(keys.to_guest.data(), to_guest->data(), 32);
    std::memcpy(keys.to_host.data(), to_host->data(), 32);
    return keys;
}

}  // namespace ombrafell_stream::net::tls

namespace ombrafell_stream::net::crypto {
// Forwards to the TLS exporter, so both ends of one connection get the same keys.
Result<MediaKeys> MediaKeys::export_keys(const endpoint::Connection& connection) {
    return tls::export_media_keys(connection);
}
}  // namespace ombrafell_stream::net::crypto
