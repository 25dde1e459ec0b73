#include "stream/net/crypto.hpp"

#include <cstring>

#include <sodium.h>

namespace ombrafell_stream::net::crypto {
namespace {

static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == key_size);
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == tag_size);

// libsodium picks its fastest ChaCha20 code in sodium_init; it is safe to call from
// any thread and any number of times.
void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

inline void nonce_from_header(const std::uint8_t* header, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, header + 1, 8);
}

const char* const too_short = "media packet too short";
const char* const unknown_kind = "unknown media packet";
const char* const failed_auth = "media packet failed authentication";

}  // namespace

std::optional<Kind> kind_from_byte(std::uint8_t byte) {
    if (byte >= 1 && byte <= 5) return static_cast<Kind>(byte);
    return std::nullopt;
}

Sealer::Sealer(const Key& key) : key_(key) { ensure_sodium(); }
Sealer::~Sealer() { sodium_memzero(key_.data(), key_.size()); }

std::size_t Sealer::seal_into(Kind kind, std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    const std::size_t length = payload.size() + overhead;
    if (out.size() < length) return 0;
    const std::uint64_t counter = counter_.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t* header = out.data();
    header[0] = static_cast<std::uint8_t>(kind);
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::uint8_t nonce[12];
    nonce_from_header(header, nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(header + header_size, &written, payload.data(), payload.size(),
                                              header, header_size, nullptr, nonce, key_.data());
    return length;
}

Bytes Sealer::seal(Kind kind, std::span<const std::uint8_t> payload) {
    Bytes datagram(payload.size() + overhead);
    seal_into(kind, payload, datagram);
    return datagram;
}

Opener::Opener(const Key& key) : key_(key) { ensure_sodium(); }
Opener::~Opener() { sodium_memzero(key_.data(), key_.size()); }

namespace {

// The checks of `open` up to the tag, which is verified where the datagram lies: nothing is
// allocated or decrypted for a datagram that fails them. Fills the nonce on success.
Result<Kind> check(std::span<const std::uint8_t> datagram, const Key& key, std::uint8_t nonce[12]) {
    if (datagram.size() < header_size) return Error(too_short);
    const auto kind = kind_from_byte(datagram[0]);
    if (!kind) return Error(unknown_kind);
    if (datagram.size() < overhead) return Error(failed_auth);
    nonce_from_header(datagram.data(), nonce);
    const std::size_t size = datagram.size() - overhead;
    // With no output buffer the call only checks the tag.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, datagram.data() + header_size, size,
                                                           datagram.data() + header_size + size, datagram.data(),
                                                           header_size, nonce, key.data()) != 0) {
        return Error(failed_auth);
    }
    return *kind;
}

// Decrypts the payload of a datagram whose tag was verified: the cipher's key stream from
// block 1 on (block 0 keyed the tag).
void decrypt_checked(std::span<const std::uint8_t> datagram, const Key& key, const std::uint8_t nonce[12],
                     std::uint8_t* out) {
    const std::size_t size = datagram.size() - overhead;
    if (size == 0) return;
    crypto_stream_chacha20_ietf_xor_ic(out, datagram.data() + header_size, size, nonce, 1, key.data());
}

}  // namespace

Result<OpenedInto> Opener::open_into(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) const {
    std::uint8_t nonce[12];
    const auto kind = OMB_TRY(check(datagram, key_, nonce));
    const std::size_t size = datagram.size() - overhead;
    if (out.size() < size) return Error(failed_auth);
    decrypt_checked(datagram, key_, nonce, out.data());
    return OpenedInto{kind, size};
}

Result<Opened> Opener::open(std::span<const std::uint8_t> datagram) const {
    std::uint8_t nonce[12];
    const auto kind = OMB_TRY(check(datagram, key_, nonce));
    Bytes payload(datagram.size() - overhead);
    decrypt_checked(datagram, key_, nonce, payload.data());
    return Opened{kind, std::move(payload)};
}

MediaKeys::~MediaKeys() {
    sodium_memzero(to_guest.data(), to_guest.size());
    sodium_memzero(to_host.data(), to_host.size());
}

}  // namespace ombrafell_stream::net::crypto
