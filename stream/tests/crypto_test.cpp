/*
 * Exercises media datagram sealing: a Sealer built from one key turns a kind and a payload into a
 * datagram, and an Opener with the same key gives both back or returns an error whose text the
 * tests compare. The tests pin the layout: one kind byte, an eight-byte little-endian counter, the
 * payload and 16 more bytes. They also pin the order in which open rejects bad input, and show
 * that the two directions of MediaKeys never open each other's datagrams. Further tests cover the
 * caller-buffer variants and check that concurrent seals on one Sealer never reuse a counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream/net/crypto.hpp"

namespace ombrafell_stream::net::crypto {
namespace {

// Each key byte is fill plus its index, wrapping past 255, so keys from two different fills differ
// in every byte.
Key key_of(std::uint8_t fill) {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
    return key;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reads bytes 1 to 8 as a little-endian counter. The loop starts at the last of them, so
// datagram[1] ends up lowest; a counter of 1 is the bytes 01 00 00 00 00 00 00 00. The datagram
// needs at least nine bytes.
std::uint64_t counter_of(const Bytes& datagram) {
    std::uint64_t counter = 0;
    for (int i = 7; i >= 0; --i) counter = (counter << 8) | datagram[1 + i];
    return counter;
}

// Turns an open into one string, either "opened" or the error text, so table cases can compare a
// single value.
std::string open_error(const Opener& opener, const Bytes& datagram) {
    auto opened = opener.open(datagram);
    return opened ? std::string("opened") : opened.error().to_string();
}

TEST(Crypto, SealedLayoutAndRoundTrip) {
    const MediaKeys keys{key_of(1), key_of(100)};
    Sealer sealer(keys.to_guest);
    Opener opener(keys.to_guest);
    const Bytes payload = bytes("a frame's worth of bytes");

    const Bytes first = sealer.seal(Kind::Video, payload);
    // 25 bytes of overhead whatever the payload length: the kind byte, the eight counter bytes and
    // 16 more.
    ASSERT_EQ(first.size(), payload.size() + 25);
    EXPECT_EQ(first[0], 1);
    // The counter starts at 0 and each seal takes the next one, so the same payload sealed twice
    // gives two different datagrams.
    EXPECT_EQ(counter_of(first), 0u);
    const Bytes second = sealer.seal(Kind::Video, payload);
    EXPECT_EQ(counter_of(second), 1u);
    EXPECT_NE(first, second);
    EXPECT_EQ(sealer.next_counter(), 2u);

    for (const Bytes* datagram : {&first, &second}) {
        auto opened = opener.open(*datagram);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(opened->kind, Kind::Video);
        EXPECT_EQ(opened->payload, payload);
    }
    // No replay filtering at this layer.
    EXPECT_TRUE(opener.open(first));
}

TEST(Crypto, EveryKindAndEmptyPayload) {
    const Key key = key_of(7);
    Sealer sealer(key);
    Opener opener(key);
    for (Kind kind : {Kind::Video, Kind::Audio, Kind::Ping, Kind::Pong, Kind::Pad}) {
        const Bytes datagram = sealer.seal(kind, {});
        ASSERT_EQ(datagram.size(), 25u);
        auto opened = opener.open(datagram);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(opened->kind, kind);
        EXPECT_TRUE(opened->payload.empty());
    }
}

TEST(Crypto, OpenChecksInOrder) {
    const Key key = key_of(3);
    Opener opener(key);
    Sealer sealer(key);
    const Bytes sealed = sealer.seal(Kind::Audio, bytes("abc"));
    // Copies the sealed datagram with a new kind byte; because a switch to another valid kind
    // fails authentication, the kind byte is covered by it.
    auto with_kind = [&](std::uint8_t kind) {
        Bytes d = sealed;
        d[0] = kind;
        return d;
    };
    struct Case {
        const char* name;
        Bytes datagram;
        const char* error;
    };
    // Together the cases give open's order of checks. Fewer than nine bytes is too short, whatever
    // the first byte holds. Next, a kind byte such as 0, 6 or 255 is unknown, even on a correctly
    // sealed datagram. Only then comes authentication, which a nine-byte datagram of a known kind
    // reaches and fails, as do a cut or lengthened sealed datagram.
    const std::vector<Case> cases = {
        {"empty", {}, "media packet too short"},
        {"8 bytes", Bytes(8, 1), "media packet too short"},
        {"8 bytes of a non-kind", Bytes(8, 0), "media packet too short"},
        {"9 bytes of kind 1", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, "media packet failed authentication"},
        {"24 bytes of kind 5", [] { Bytes d(24, 0); d[0] = 5; return d; }(), "media packet failed authentication"},
        {"kind 0, 9 bytes", Bytes(9, 0), "unknown media packet"},
        {"kind 6, garbage", Bytes{6, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "unknown media packet"},
        {"kind 255, 30 bytes", Bytes(30, 255), "unknown media packet"},
        {"kind 0 on a sealed datagram", with_kind(0), "unknown media packet"},
        {"kind 6 on a sealed datagram", with_kind(6), "unknown media packet"},
        {"kind 255 on a sealed datagram", with_kind(255), "unknown media packet"},
        {"another valid kind", with_kind(1), "media packet failed authentication"},
        {"last byte cut", Bytes(sealed.begin(), sealed.end() - 1), "media packet failed authentication"},
        {"one byte added", [&] { Bytes d = sealed; d.push_back(0); return d; }(), "media packet failed authentication"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_error(opener, c.datagram), c.error) << c.name;
    }
}

TEST(Crypto, EveryBitFlipFailsAuthentication) {
    const Key key = key_of(42);
    Sealer sealer(key);
    Opener opener(key);
    const Bytes datagram = sealer.seal(Kind::Ping, bytes("12345678"));
    ASSERT_TRUE(opener.open(datagram));
    for (std::size_t bit = 0; bit < datagram.size() * 8; ++bit) {
        Bytes flipped = datagram;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const std::string error = open_error(opener, flipped);
        // Bits 0 to 7 lie in the kind byte: if the flipped byte is no known kind, open stops at
        // the kind check. A flip onto another known kind reaches authentication and fails, as does
        // every flip in the counter, payload or trailing bytes (33 bytes, 264 bits in all).
        if (bit < 8 && !kind_from_byte(flipped[0])) {
            EXPECT_EQ(error, "unknown media packet") << "bit " << bit;
        } else {
            EXPECT_EQ(error, "media packet failed authentication") << "bit " << bit;
        }
    }
}

// The host seals with to_guest and opens with to_host, and the guest does the reverse, so a
// datagram opens only on the side it was sent to.
TEST(Crypto, DirectionsDoNotMix) {
    const MediaKeys keys{key_of(1), key_of(2)};
    Sealer host_sealer(keys.to_guest);
    Opener host_opener(keys.to_host);
    Sealer guest_sealer(keys.to_host);
    Opener guest_opener(keys.to_guest);

    const Bytes to_guest = host_sealer.seal(Kind::Pong, bytes("pong payload 16b"));
    const Bytes to_host = guest_sealer.seal(Kind::Ping, bytes("ping 8 b"));
    EXPECT_TRUE(guest_opener.open(to_guest));
    EXPECT_TRUE(host_opener.open(to_host));
    EXPECT_EQ(open_error(host_opener, to_guest), "media packet failed authentication");
    EXPECT_EQ(open_error(guest_opener, to_host), "media packet failed authentication");
}

TEST(Crypto, CallerBuffers) {
    const Key key = key_of(9);
    Sealer sealer(key);
    Opener opener(key);
    const Bytes payload = bytes("payload");
    // One byte short of payload plus overhead: seal_into returns 0, writes nothing and uses no
    // counter.
    std::vector<std::uint8_t> small(payload.size() + overhead - 1, 0xAA);
    EXPECT_EQ(sealer.seal_into(Kind::Pad, payload, small), 0u);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0xAA; }));
    EXPECT_EQ(sealer.next_counter(), 0u) << "a refused seal uses no counter";

    std::vector<std::uint8_t> out(2048);
    const std::size_t length = sealer.seal_into(Kind::Pad, payload, out);
    ASSERT_EQ(length, payload.size() + overhead);
    const std::span<const std::uint8_t> datagram(out.data(), length);

    std::vector<std::uint8_t> plain(payload.size());
    auto opened = opener.open_into(datagram, plain);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, Kind::Pad);
    EXPECT_EQ(opened->size, payload.size());
    EXPECT_EQ(plain, payload);

    // A plain buffer one byte too small makes open_into fail, with the same text as a forged
    // datagram.
    std::vector<std::uint8_t> short_plain(payload.size() - 1);
    auto refused = opener.open_into(datagram, short_plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "media packet failed authentication");
}

TEST(Crypto, ConcurrentSealsNeverShareACounter) {
    const Key key = key_of(5);
    Sealer sealer(key);
    Opener opener(key);
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    // Each thread appends only to its own vector, so the Sealer is the only object the threads
    // share.
    std::vector<std::vector<Bytes>> sealed(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) sealed[t].push_back(sealer.seal(Kind::Video, bytes("same")));
        });
    }
    for (auto& w : workers) w.join();
    std::set<std::uint64_t> counters;
    for (const auto& list : sealed) {
        for (const auto& d : list) {
            counters.insert(counter_of(d));
            ASSERT_TRUE(opener.open(d));
        }
    }
    // 4 threads of 500 seals each: 2000 distinct counters whose largest is 1999 means that exactly
    // 0 to 1999 were used, each once.
    EXPECT_EQ(counters.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(*counters.rbegin(), static_cast<std::uint64_t>(threads * per_thread - 1));
}

}  // namespace
}  // namespace ombrafell_stream::net::crypto
