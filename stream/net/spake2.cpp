/*
 * Computes one side of a symmetric SPAKE2 exchange with libsodium's Ed25519 primitives.
 * Construction turns a domain string, the identity and the password into the scalar w, then builds
 * the message as the side byte followed by x·B + w·S. finish removes w·S from the peer's point,
 * multiplies what remains by x, and hashes the password hash, the identity hash, both messages in
 * byte order and the shared point into the key. S comes from blinding_point, computed once on
 * first use, and sodium_init runs before any primitive.
 */
#include "stream/net/spake2.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace ombrafell_stream::net::spake2 {
namespace {

constexpr std::string_view blinding_seed = "ombrafell spake2 symmetric element S";
constexpr std::string_view password_domain = "ombrafell spake2 password scalar";

// The function-local static makes sodium_init run once per process, whichever constructor or
// blinding_point reaches it first.
void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

void sha256(std::uint8_t* out, std::initializer_list<std::string_view> parts) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (auto p : parts) {
        // Each part carries its length, so part boundaries cannot be moved.
        std::uint8_t len[8];
        std::uint64_t n = p.size();
        // The length is written little-endian, so a 2-byte part is hashed as 02 followed by seven
        // zero bytes, then its two bytes.
        for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
        crypto_hash_sha256_update(&st, len, sizeof len);
        crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size());
    }
    crypto_hash_sha256_final(&st, out);
    // The state has absorbed the password, so it is wiped before the stack frame is reused.
    sodium_memzero(&st, sizeof st);
}

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// scalar·point, where a product that is the neutral element is written as it (libsodium
// refuses to return it).
void multiply(std::uint8_t* out, const std::uint8_t* scalar, const std::uint8_t* point) {
    if (crypto_scalarmult_ed25519_noclamp(out, scalar, point) != 0) {
        // The neutral element's encoding is y = 1 with a zero sign bit: byte 0 is 1 and the other
        // 31 bytes are 0.
        std::memset(out, 0, 32);
        out[0] = 1;
    }
}

}  // namespace

// Function-local static initialisation runs the lambda once, even when several threads ask at the
// same time.
const std::array<std::uint8_t, 32>& blinding_point() {
    static const std::array<std::uint8_t, 32> point = [] {
        ensure_sodium();
        std::array<std::uint8_t, 32> seed{}, p{};
        crypto_hash_sha256(seed.data(), reinterpret_cast<const unsigned char*>(blinding_seed.data()),
                           blinding_seed.size());
        // Maps to the curve and clears the cofactor.
        crypto_core_ed25519_from_uniform(p.data(), seed.data());
        return p;
    }();
    return point;
}

Spake2::Spake2(std::string_view password, std::string_view identity) {
    ensure_sodium();
    // A uniformly random scalar below the group order; init must follow because the message
    // depends on it.
    crypto_core_ed25519_scalar_random(scalar_.data());
    init(password, identity);
}

Spake2::Spake2(std::string_view password, std::string_view identity, const std::array<std::uint8_t, 32>& scalar)
    : scalar_(scalar) {
    ensure_sodium();
    init(password, identity);
}

void Spake2::init(std::string_view password, std::string_view identity) {
    // w: the password hashed to 64 bytes and reduced modulo the group order.
    std::uint8_t wide[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(password_domain.data()),
                              password_domain.size());
    // A zero byte separates the domain, identity and password fields.
    std::uint8_t sep = 0;
    crypto_hash_sha512_update(&st, &sep, 1);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(identity.data()), identity.size());
    crypto_hash_sha512_update(&st, &sep, 1);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_hash_sha512_final(&st, wide);
    // Reducing 64 hash bytes modulo the group order gives a scalar with negligible bias.
    crypto_core_ed25519_scalar_reduce(password_scalar_.data(), wide);
    sodium_memzero(wide, sizeof wide);
    sodium_memzero(&st, sizeof st);

    // Both hashes are kept for the transcript in finish.
    sha256(password_hash_.data(), {password});
    sha256(identity_hash_.data(), {identity});

    // X = x·B + w·S
    std::uint8_t xb[32], ws[32];
    crypto_scalarmult_ed25519_base_noclamp(xb, scalar_.data());
    multiply(ws, password_scalar_.data(), blinding_point().data());
    message_[0] = side_byte;
    crypto_core_ed25519_add(message_.data() + 1, xb, ws);
    sodium_memzero(xb, sizeof xb);
    sodium_memzero(ws, sizeof ws);
}

Spake2::~Spake2() {
    sodium_memzero(scalar_.data(), scalar_.size());
    sodium_memzero(password_scalar_.data(), password_scalar_.size());
    sodium_memzero(password_hash_.data(), password_hash_.size());
}

Result<Key> Spake2::finish(std::span<const std::uint8_t> peer) const {
    // The peer's message must also start with 0x53, since both sides of this symmetric protocol
    // use the same side byte.
    if (peer.size() != message_size || peer[0] != side_byte ||
        crypto_core_ed25519_is_valid_point(peer.data() + 1) != 1) {
        return Error("malformed pairing message");
    }
    // K = x·(Y − w·S)
    std::uint8_t ws[32], unblinded[32], shared[32];
    multiply(ws, password_scalar_.data(), blinding_point().data());
    // With the same password, Y − w·S is the peer's y·B, so both sides reach x·y·B.
    crypto_core_ed25519_sub(unblinded, peer.data() + 1, ws);
    int rc = crypto_scalarmult_ed25519_noclamp(shared, scalar_.data(), unblinded);
    sodium_memzero(ws, sizeof ws);
    sodium_memzero(unblinded, sizeof unblinded);
    // A product that is the neutral element fails here and gives the same error as a malformed
    // message.
    if (rc != 0) {
        sodium_memzero(shared, sizeof shared);
        return Error("malformed pairing message");
    }

    // Both messages enter the transcript in byte order, so both sides hash the same text.
    auto mine = view(message_.data(), message_.size());
    auto theirs = view(peer.data(), peer.size());
    // string_view compares bytes as unsigned char, so a peer message starting 53 0f sorts before
    // one starting 53 10, and both ends list the messages in the same order.
    if (theirs < mine) std::swap(mine, theirs);
    Key key{};
    sha256(key.data(), {view(password_hash_.data(), 32), view(identity_hash_.data(), 32), mine, theirs,
                        view(shared, sizeof shared)});
    sodium_memzero(shared, sizeof shared);
    return key;
}

}  // namespace ombrafell_stream::net::spake2
