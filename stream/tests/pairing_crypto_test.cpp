/*
 * Checks the PIN-based SPAKE2 key agreement and the confirmation tags built on its key. Two Spake2
 * objects made with a PIN and the pairing identity swap message() output, and each calls finish()
 * with the other's message; equal keys mean the PINs matched. Malformed messages must be refused
 * with one error text, fixed scalars pin the exact key bytes, and a tag must verify only for the
 * same key, role and binding.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "stream/net/pairing.hpp"
#include "stream/net/spake2.hpp"

namespace ombrafell_stream::net {
namespace {

using pairing::Binding;

// Finishes one side with the other's message: a with b's when first is set, otherwise b with a's.
// Calling it both ways therefore compares the keys the two sides derive. A failed finish is
// reported and yields a default Key.
spake2::Key agree(spake2::Spake2& a, spake2::Spake2& b, bool first) {
    auto r = first ? a.finish(b.message()) : b.finish(a.message());
    EXPECT_TRUE(r);
    return r ? *r : spake2::Key{};
}

TEST(Spake2, SamePinAgreesDifferentPinDoesNot) {
    spake2::Spake2 host("123456", pairing::spake2_identity), guest("123456", pairing::spake2_identity);
    // Every message starts with 0x53, the first byte finish checks, as the 0x41 case below shows.
    EXPECT_EQ(host.message()[0], 0x53);
    EXPECT_EQ(agree(host, guest, true), agree(host, guest, false));

    spake2::Spake2 wrong("123457", pairing::spake2_identity);
    EXPECT_NE(agree(host, wrong, true), agree(host, wrong, false));

    // A fresh exchange gives a fresh key.
    spake2::Spake2 host2("123456", pairing::spake2_identity), guest2("123456", pairing::spake2_identity);
    // Same PIN but new objects give a different key, so each object draws its own secret.
    EXPECT_NE(agree(host2, guest2, true), agree(host, guest, true));
}

TEST(Spake2, MalformedMessages) {
    spake2::Spake2 side("123456", pairing::spake2_identity), peer("123456", pairing::spake2_identity);
    auto good = peer.message();
    std::vector<std::vector<std::uint8_t>> bad;
    bad.emplace_back(good.begin(), good.end() - 1);   // 32 bytes
    bad.emplace_back(good.begin(), good.end());
    bad.back().push_back(0);                           // 34 bytes
    bad.emplace_back(good.begin(), good.end());
    bad.back()[0] = 0x41;                              // wrong side byte
    std::vector<std::uint8_t> identity_point(33, 0);
    identity_point[0] = 0x53;
    identity_point[1] = 1;                             // the neutral element
    bad.push_back(identity_point);
    std::vector<std::uint8_t> not_on_curve(33, 0xff);
    not_on_curve[0] = 0x53;
    bad.push_back(not_on_curve);
    bad.emplace_back();                                // empty
    // Each bad message, whether 32 or 34 bytes long, with the wrong first byte, the neutral
    // element, bytes off the curve, or empty, must get the same error.
    for (const auto& m : bad) {
        auto r = side.finish(m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "malformed pairing message");
    }
    // Random 33-byte messages never crash; most are refused.
    for (int i = 0; i < 200; ++i) {
        std::vector<std::uint8_t> m(33);
        randombytes_buf(m.data(), m.size());
        // Fixing the first byte lets the random bytes reach point decoding; the result is ignored,
        // so only a crash would fail here.
        m[0] = 0x53;
        (void)side.finish(m);
    }
}

TEST(Spake2, KnownScalarsGiveAFixedKey) {
    // Pins the construction: a change here breaks pairing with every other build.
    std::array<std::uint8_t, 32> a{}, b{};
    a[0] = 7;
    b[0] = 11;
    // The third argument fixes each side's scalar, which makes the key deterministic.
    spake2::Spake2 x("000000", pairing::spake2_identity, a), y("000000", pairing::spake2_identity, b);
    auto k1 = x.finish(y.message());
    auto k2 = y.finish(x.message());
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(*k1, *k2);
    // 65 bytes hold the 64 hex digits plus the terminating NUL that sodium_bin2hex writes.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, k1->data(), k1->size());
    EXPECT_EQ(std::string(hex), "04025f89584d43eec3d3a3d25cdf3a733ca6bef7f7b357e6b3784f7bb2977e8d");
}

TEST(Confirmation, RolesAndBindingsDoNotMix) {
    spake2::Key key{};
    key.fill(9);
    Binding binding{}, other{};
    binding.fill(1);
    other.fill(2);
    auto guest_tag = pairing::confirmation(key, true, binding);
    // A tag verifies only with the same key, the same role flag and the same binding; a tag one
    // byte short or one byte long fails too.
    EXPECT_TRUE(pairing::verify(key, true, binding, guest_tag));
    EXPECT_FALSE(pairing::verify(key, false, binding, guest_tag));
    EXPECT_FALSE(pairing::verify(key, true, other, guest_tag));
    std::vector<std::uint8_t> short_tag(guest_tag.begin(), guest_tag.end() - 1);
    std::vector<std::uint8_t> long_tag(guest_tag.begin(), guest_tag.end());
    long_tag.push_back(0);
    EXPECT_FALSE(pairing::verify(key, true, binding, short_tag));
    EXPECT_FALSE(pairing::verify(key, true, binding, long_tag));
}

}  // namespace
}  // namespace ombrafell_stream::net
