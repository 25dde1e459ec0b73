#include "stream/net/pairing.hpp"

#include <sodium.h>

namespace ombrafell_stream::net::pairing {

Tag confirmation(const spake2::Key& key, bool is_guest, const Binding& binding) {
    auto label = is_guest ? guest_label : host_label;
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_auth_hmacsha256_update(&st, binding.data(), binding.size());
    Tag tag{};
    crypto_auth_hmacsha256_final(&st, tag.data());
    sodium_memzero(&st, sizeof st);
    return tag;
}

bool verify(const spake2::Key& key, bool is_guest, const Binding& binding, std::span<const std::uint8_t> received) {
    if (received.size() != 32) return false;
    Tag expected = confirmation(key, is_guest, binding);
    bool same = sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
    sodium_memzero(expected.data(), expected.size());
    return same;
}

}  // namespace ombrafell_stream::net::pairing
