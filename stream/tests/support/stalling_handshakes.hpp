// Handshakes that stall once the host has heard the client's first handshake-level data, for
// the endpoint tests and the flood program (no test framework inside): an identity whose
// certificate is too large for one packet, so that a client's last handshake flight takes
// several, and a filter that passes each connection's datagrams up to the first that carries
// part of that flight.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "stream/error.hpp"
#include "stream/net/identity.hpp"

namespace ombrafell_test {

// A new identity whose certificate carries `padding` more bytes in an extension that nobody
// reads.
inline ombrafell_stream::Result<ombrafell_stream::net::identity::Identity> bulky_identity(std::size_t padding = 4000) {
    using ombrafell_stream::Error;
    auto plain = ombrafell_stream::net::identity::Identity::generate();
    if (!plain) return plain;
    const auto datum = [](const std::string& bytes) {
        return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                              static_cast<unsigned>(bytes.size())};
    };
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_datum_t der{};
    int rc = gnutls_x509_crt_init(&crt);
    if (rc >= 0) rc = gnutls_x509_privkey_init(&key);
    const auto cert_in = datum(plain->cert);
    const auto key_in = datum(plain->key);
    if (rc >= 0) rc = gnutls_x509_crt_import(crt, &cert_in, GNUTLS_X509_FMT_DER);
    if (rc >= 0) rc = gnutls_x509_privkey_import_pkcs8(key, &key_in, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    // The extension's value: one DER octet string of zeros.
    std::vector<std::uint8_t> value{0x04, 0x82, static_cast<std::uint8_t>(padding >> 8),
                                    static_cast<std::uint8_t>(padding & 0xFF)};
    value.resize(value.size() + padding, 0);
    if (rc >= 0) rc = gnutls_x509_crt_set_extension_by_oid(crt, "1.3.6.1.4.1.55555.1", value.data(), value.size(), 0);
    if (rc >= 0) rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
    std::string cert = rc >= 0 ? std::string(reinterpret_cast<const char*>(der.data), der.size) : std::string();
    gnutls_free(der.data);
    if (key) gnutls_x509_privkey_deinit(key);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (rc < 0) return Error(gnutls_strerror(rc)).context("making a bulky certificate");
    return ombrafell_stream::net::identity::Identity::from_parts(std::move(cert), std::move(plain->key));
}

// A filter for a relay between clients and a host. Of the clients' datagrams it passes those of
// each connection (told by the client's connection id) up to and including the first that
// carries a Handshake packet with data in it, and none after, nor any short-header packet; of
// the host's, all. The host then holds handshakes that have heard from their peer at the
// handshake level and never finish.
class StallAfterHandshakeData {
public:
    bool operator()(std::span<const std::uint8_t> d, bool from_host) {
        if (from_host) return true;
        std::optional<std::string> client;  // its connection id's bytes
        bool handshake_data = false;
        // The coalesced packets of the datagram: long headers only.
        for (std::size_t at = 0; at < d.size();) {
            const auto packet = d.subspan(at);
            if (packet.size() < 7 || (packet[0] & 0x80) == 0) return false;
            const unsigned type = (packet[0] >> 4) & 0x3;  // 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry
            std::size_t i = 5;
            const std::size_t dcid = packet[i];
            i += 1 + dcid;
            if (i >= packet.size()) return false;
            const std::size_t scid = packet[i];
            if (i + 1 + scid > packet.size()) return false;
            if (!client) client.emplace(packet.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                        packet.begin() + static_cast<std::ptrdiff_t>(i + 1 + scid));
            i += 1 + scid;
            if (type == 0) {
                const auto token = varint(packet, i);
                if (!token || i + *token > packet.size()) return false;
                i += *token;
            }
            const auto length = varint(packet, i);
            if (!length || i + *length > packet.size()) return false;
            // More than an acknowledgement alone.
            if (type == 2 && *length > 256) handshake_data = true;
            at += i + *length;
        }
        std::lock_guard lock(mutex_);
        if (stalled_.contains(*client)) return false;
        if (handshake_data) stalled_.insert(std::move(*client));
        return true;
    }

    // How many connections have sent their first handshake-level data.
    std::size_t stalled() const {
        std::lock_guard lock(mutex_);
        return stalled_.size();
    }

private:
    // A variable-length integer at `i`, which moves past it.
    static std::optional<std::uint64_t> varint(std::span<const std::uint8_t> p, std::size_t& i) {
        if (i >= p.size()) return std::nullopt;
        const std::size_t n = std::size_t{1} << (p[i] >> 6);
        if (i + n > p.size()) return std::nullopt;
        std::uint64_t v = p[i] & 0x3F;
        for (std::size_t k = 1; k < n; ++k) v = (v << 8) | p[i + k];
        i += n;
        return v;
    }

    mutable std::mutex mutex_;
    std::set<std::string> stalled_;
};

}  // namespace ombrafell_test
