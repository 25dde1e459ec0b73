/*
 * Runs PIN pairing over an established connection: both sides derive a shared key from the PIN by
 * SPAKE2, then prove they hold the same key with HMAC tags bound to the connection's exported
 * keying material. confirmation and verify compute and check one role's tag, and pair drives the
 * exchange of frames, the guest's tag going first. Wipe guards clear each secret buffer on
 * whatever path the coroutine returns.
 */
#include "stream/net/pairing.hpp"

#include <sodium.h>

#include <optional>

#include "stream/net/framing.hpp"

namespace ombrafell_stream::net::pairing {

Tag confirmation(const spake2::Key& key, bool is_guest, const Binding& binding) {
    // Each role has its own label, so a tag the guest sent cannot be echoed back as the host's
    // answer.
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
    // Checked before anything is computed, so sodium_memcmp never reads past the end of a short
    // frame.
    if (received.size() != 32) return false;
    Tag expected = confirmation(key, is_guest, binding);
    bool same = sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
    sodium_memzero(expected.data(), expected.size());
    return same;
}

namespace {

// Zeroes a buffer when it goes out of scope, however the coroutine ends.
class Wipe {
public:
    Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
    ~Wipe() { sodium_memzero(data_, size_); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* data_;
    std::size_t size_;
};

}  // namespace

asio::awaitable<Status> pair(endpoint::Connection connection, endpoint::Stream send, endpoint::Stream receive,
                             std::string pin, bool is_guest) {
    // pin is a by-value copy held in the coroutine frame; this guard clears it on every exit,
    // including the early return below.
    Wipe wipe_pin(pin.data(), pin.size());

    Binding binding{};
    Wipe wipe_binding(binding.data(), binding.size());
    {
        // The exported bytes differ from one TLS session to another, so tags made on another
        // connection do not verify on this one.
        auto exported = connection.export_keying_material(exporter_label, binding.size());
        if (!exported || exported->size() != binding.size()) {
            co_return Error("could not bind pairing to the connection");
        }
        std::copy(exported->begin(), exported->end(), binding.begin());
        sodium_memzero(exported->data(), exported->size());
    }

    std::optional<spake2::Spake2> spake;
    spake.emplace(pin, spake2_identity);
    sodium_memzero(pin.data(), pin.size());

    if (auto sent = co_await control::write_frame(send, spake->message()); !sent) co_return sent;
    auto peer = co_await control::read_frame(receive);
    if (!peer) co_return std::move(peer).error();
    auto finished = spake->finish(*peer);
    // The SPAKE2 state is dropped before the next await, so it is not kept alive while waiting on
    // the peer.
    spake.reset();
    if (!finished) co_return std::move(finished).error();
    spake2::Key& key = *finished;
    Wipe wipe_key(key.data(), key.size());

    if (is_guest) {
        const Tag own = confirmation(key, true, binding);
        if (auto sent = co_await control::write_frame(send, own); !sent) co_return sent;
        auto answer = co_await control::read_frame(receive);
        if (!answer) co_return std::move(answer).error();
        // An empty frame is the host's refusal; any other frame must be the host-labelled tag.
        if (answer->empty() || !verify(key, false, binding, *answer)) co_return Error("wrong PIN");
        co_return Status{};
    }

    auto tag = co_await control::read_frame(receive);
    if (!tag) co_return std::move(tag).error();
    if (!verify(key, true, binding, *tag)) {
        // The empty frame tells the guest its tag failed, instead of leaving it waiting for an
        // answer.
        if (auto sent = co_await control::write_frame(send, {}); !sent) co_return sent;
        co_return Error("wrong PIN");
    }
    const Tag own = confirmation(key, false, binding);
    if (auto sent = co_await control::write_frame(send, own); !sent) co_return sent;
    co_return Status{};
}

}  // namespace ombrafell_stream::net::pairing
