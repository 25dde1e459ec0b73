/*
 * Makes Ed25519 keys, detached signatures, hex SHA-256 digests and ZIP archives for the updater's
 * tests, using libsodium and libzip. TestKey's constructor runs sodium_init before making its key
 * pair. public_text and sign share one base64 helper. write_zip adds every entry to an open
 * archive, and the file is only written when zip_close runs; the written bytes are then read back
 * and returned.
 */
#include "core/tests/support/update_fixtures.hpp"

#include <sodium.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>

#include "stream/tests/support/process.hpp"

namespace ombrafell_test {
namespace {

std::string base64(const unsigned char* bytes, std::size_t n) {
    // The encoded length counts a closing NUL. For 32 bytes it is ((32 + 2) / 3) * 4 + 1 = 45.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    // This cuts the string at that NUL, leaving 44 characters for a public key and 88 for a
    // 64-byte signature.
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

TestKey::TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    // The public key gets 32 bytes and the secret key 64, matching the array sizes in the class.
    crypto_sign_keypair(public_, secret_);
}

std::string TestKey::public_text() const { return base64(public_, sizeof public_); }

std::string TestKey::sign(std::string_view bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         secret_);
    return base64(signature, sizeof signature);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // There is room for 64 hex digits plus the NUL that sodium_bin2hex writes; pop_back then drops
    // the NUL.
    std::string out(2 * sizeof sum + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), sum, sizeof sum);
    out.pop_back();
    return out;
}

std::string write_zip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip_open");
    // libzip reads the data when the archive is closed.
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.folder) {
            // zip_dir_add would add a "/" of its own: a folder is an empty entry whose name ends in a separator.
            zip_source_t* source = zip_source_buffer(zip, nullptr, 0, 0);
            // An empty buffer under a name ending in a separator is stored as a folder entry with
            // nothing in it.
            index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_RAW);
        } else {
            // The last argument of 0 tells libzip not to free the buffer. The entry's data must
            // therefore stay alive until zip_close, which it does because entries is held for the
            // whole call.
            zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
            index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_RAW);
        }
        // zip_strerror reads the archive's last error. The archive is not closed before the throw.
        if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(zip));
        // Stored entries keep their bytes as written, so a test can find them inside the archive.
        if (e.stored) zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (e.unix_mode) {
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *e.unix_mode << 16);
        } else {
            // Entries without a mode are marked as made on DOS, with no attributes.
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0);
        }
    }
    if (zip_close(zip) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(zip));
    return read_file(path);
}

}  // namespace ombrafell_test
