// This device's identity: a self-signed certificate and its private key, kept as
// "identity.der" and "identity.key" in the data folder, and certificate fingerprints.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "stream/error.hpp"

namespace ombrafell_stream::net::identity {

// The SHA-256 digest of a certificate's DER bytes.
class Fingerprint {
public:
    Fingerprint() = default;
    explicit Fingerprint(const std::array<std::uint8_t, 32>& digest) : digest_(digest) {}

    static Fingerprint of(std::string_view der);
    static Fingerprint of(const std::vector<std::uint8_t>& der);

    const std::array<std::uint8_t, 32>& bytes() const { return digest_; }
    // 64 lower-case hexadecimal digits, two per byte, in digest order.
    std::string to_string() const;

    auto operator<=>(const Fingerprint&) const = default;

private:
    std::array<std::uint8_t, 32> digest_{};
};

struct Identity {
    std::string cert;  // DER certificate, exactly as in identity.der
    std::string key;   // PKCS#8 DER private key, exactly as in identity.key
    Fingerprint fingerprint;

    static Identity from_parts(std::string cert_der, std::string key_pkcs8);

    // Loads both files; when either is missing, creates a new identity and stores it.
    // Any other read failure is an error: a new identity would silently cancel every pairing.
    static Result<Identity> load_or_create(const std::filesystem::path& folder);

    // A new ECDSA P-256 key and a certificate self-signed with it (SHA-256), whose subject
    // alternative name is the DNS name "ombrafell".
    static Result<Identity> generate();
};

}  // namespace ombrafell_stream::net::identity
