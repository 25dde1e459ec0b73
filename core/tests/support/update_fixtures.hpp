// Material for the updater's tests: a signing key pair made per test, signed manifests,
// SHA-256 digests, and ZIP archives written entry by entry with libzip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrafell_test {

// A fresh Ed25519 key pair.
class TestKey {
public:
    TestKey();
    std::string public_text() const;                  // standard base64 with padding
    std::string sign(std::string_view bytes) const;   // detached signature, the same base64

private:
    unsigned char public_[32];
    unsigned char secret_[64];
};

std::string sha256_hex(std::string_view bytes);

struct ZipEntry {
    std::string name;  // stored as given
    std::string data;
    std::optional<std::uint32_t> unix_mode;  // with file type bits, e.g. 0100755 or 0120777
    bool folder = false;
    bool stored = false;  // uncompressed, so its bytes can be found in the archive
};

// Writes the archive and gives its bytes.
std::string write_zip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace ombrafell_test
