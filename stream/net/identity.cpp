/*
 * Creates, loads and stores this device's TLS identity and computes certificate fingerprints.
 * generate_certificate uses GnuTLS to build a P-256 key and a self-signed certificate, then
 * exports both as DER. load_or_create reads the two files and makes a new identity only when they
 * are absent, writing the key before the certificate. Fingerprints are the libsodium SHA-256 of
 * the certificate's DER bytes.
 */
#include "stream/net/identity.hpp"

#include <ctime>
#include <memory>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include "stream/files.hpp"

namespace ombrafell_stream::net::identity {
namespace {

// Turns a negative GnuTLS return code into an Error carrying its message text.
Error tls_error(int code) { return Error(gnutls_strerror(code)); }

// Owns a GnuTLS handle, so every early return below frees what was initialised.
struct PrivKey {
    gnutls_x509_privkey_t key = nullptr;
    ~PrivKey() {
        if (key) gnutls_x509_privkey_deinit(key);
    }
};
struct Cert {
    gnutls_x509_crt_t crt = nullptr;
    ~Cert() {
        if (crt) gnutls_x509_crt_deinit(crt);
    }
};

// Copies a GnuTLS-allocated buffer, then zeroes and frees the buffer, so exported key bytes do not
// linger in freed memory.
std::string take_datum(gnutls_datum_t& d) {
    std::string out(reinterpret_cast<const char*>(d.data), d.size);
    sodium_memzero(d.data, d.size);
    gnutls_free(d.data);
    d.data = nullptr;
    return out;
}

Result<Identity> generate_certificate() {
    PrivKey pk;
    int rc = gnutls_x509_privkey_init(&pk.key);
    if (rc < 0) return tls_error(rc);
    rc = gnutls_x509_privkey_generate(pk.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc < 0) return tls_error(rc);

    Cert c;
    rc = gnutls_x509_crt_init(&c.crt);
    if (rc < 0) return tls_error(rc);

    unsigned char serial[16];
    randombytes_buf(serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive serial number
    // The activation time is one day before now, so a peer whose clock is up to a day behind still
    // sees the certificate as active.
    std::time_t now = std::time(nullptr);
    static constexpr char san[] = "ombrafell";
    static constexpr char dn[] = "CN=ombrafell";

    // The first failing call stops the chain with its code in `rc`, and the remaining setters are
    // skipped.
    if ((rc = gnutls_x509_crt_set_version(c.crt, 3)) < 0 ||
        (rc = gnutls_x509_crt_set_serial(c.crt, serial, sizeof serial)) < 0 ||
        (rc = gnutls_x509_crt_set_activation_time(c.crt, now - 24 * 3600)) < 0 ||
        (rc = gnutls_x509_crt_set_expiration_time(c.crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
        (rc = gnutls_x509_crt_set_dn(c.crt, dn, nullptr)) < 0 ||
        (rc = gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, san, sizeof san - 1,
                                                   GNUTLS_FSAN_SET)) < 0 ||
        (rc = gnutls_x509_crt_set_key(c.crt, pk.key)) < 0 ||
        (rc = gnutls_x509_crt_sign2(c.crt, c.crt, pk.key, GNUTLS_DIG_SHA256, 0)) < 0) {
        // Also fires when signing fails. The certificate is signed by its own key, so issuer and
        // subject are the same.
        return tls_error(rc);
    }

    gnutls_datum_t cert_der{};
    rc = gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_DER, &cert_der);
    if (rc < 0) return tls_error(rc);
    std::string cert = take_datum(cert_der);

    gnutls_datum_t key_der{};
    // Exported as unencrypted PKCS#8, which is the form from_parts and identity.key hold.
    rc = gnutls_x509_privkey_export2_pkcs8(pk.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der);
    if (rc < 0) return tls_error(rc);
    std::string key = take_datum(key_der);

    return Identity::from_parts(std::move(cert), std::move(key));
}

}  // namespace

Fingerprint Fingerprint::of(std::string_view der) {
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(der.data()), der.size());
    return Fingerprint(digest);
}

Fingerprint Fingerprint::of(const std::vector<std::uint8_t>& der) {
    return of(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

// The high nibble comes first, so byte 0x3a becomes "3a".
std::string Fingerprint::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : digest_) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Identity Identity::from_parts(std::string cert_der, std::string key_pkcs8) {
    Identity id;
    id.fingerprint = Fingerprint::of(cert_der);
    id.cert = std::move(cert_der);
    id.key = std::move(key_pkcs8);
    return id;
}

Result<Identity> Identity::generate() {
    return generate_certificate().context("creating this device's certificate");
}

Result<Identity> Identity::load_or_create(const std::filesystem::path& folder) {
    const auto cert_path = folder / "identity.der";
    const auto key_path = folder / "identity.key";

    auto cert = files::read_all(cert_path);
    auto key = files::read_all(key_path);
    if (cert && key) return from_parts(std::move(cert).value(), std::move(key).value());

    // Only absent files lead to a new identity. A file that exists but cannot be read
    // (permissions, a folder in its place, an I/O error) is reported instead.
    for (auto* r : {&cert, &key}) {
        // A missing file, or a path with a file where a folder should be, counts as absent. Any
        // other read failure is returned with the path that failed.
        if (!*r && !r->error().is(std::errc::no_such_file_or_directory) && !r->error().is(std::errc::not_a_directory)) {
            const auto& path = r == &cert ? cert_path : key_path;
            return r->error().context("reading " + path.string());
        }
    }

    OMB_TRY_CTX("creating " + folder.string(), files::create_folders(folder));
    Identity fresh = OMB_TRY(generate());

    // A lone leftover certificate goes first, so that a crash between the two renames
    // below leaves a missing file (and a new identity next time), never a mismatched pair.
    if (cert) {
        std::error_code ec;
        std::filesystem::remove(cert_path, ec);
        if (ec) return Error::from_code(ec).context("writing " + cert_path.string());
    }
    // The key is written owner-only (0600) and the certificate world-readable (0644). An existing
    // key without a certificate is replaced here.
    OMB_TRY_CTX("writing " + key_path.string(), files::write_atomic(key_path, fresh.key, 0600));
    OMB_TRY_CTX("writing " + cert_path.string(), files::write_atomic(cert_path, fresh.cert, 0644));
    return fresh;
}

}  // namespace ombrafell_stream::net::identity
