/*
 * Tests the pairing exchange on a control stream, either with both real sides running
 * pairing::pair or with one real side facing a hand-written peer that sends bad SPAKE2 messages,
 * bad tags or leaves early. Each case builds a fresh Fixture, spawns coroutines on its runtime and
 * waits for their Status, compared as text. As the hand peer drives it, each side writes its
 * SPAKE2 message as a frame and reads the other's. The guest then sends a confirmation tag bound
 * to the connection's exported keying material, and the host answers with its own 32-byte tag or
 * an empty frame.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "stream/net/control.hpp"
#include "stream/net/framing.hpp"
#include "stream/net/pairing.hpp"
#include "stream/tests/endpoint_support.hpp"

namespace ombrafell_stream::net::testing {
namespace {

using endpoint::Connection;
using endpoint::Stream;

// Success becomes "ok" and failure the error's text, so a whole outcome can be checked with one
// EXPECT_EQ against a string.
std::string text_of(const Status& s) { return s ? std::string("ok") : s.error().to_string(); }

// rfind from position 0 can only match at the start, so this is a prefix test that accepts any
// detail after the framing error's wording.
bool is_framing_error(const std::string& text) { return text.rfind("the other side closed the connection", 0) == 0; }

// A host and a guest with one connection and its control stream, on which the guest has
// sent its pairing Hello.
struct Fixture {
    // Members are built in declaration order: the runtime before the sides that use it, both sides
    // before the link, and the link before the stream that carries the Hello.
    runtime::Runtime rt;
    std::unique_ptr<Side> host = make_side(rt, true);
    std::unique_ptr<Side> guest = make_side(rt, false);
    Linked link = testing::link(*host, *guest);
    StreamEnds control = hello(rt, link);

    static StreamEnds hello(runtime::Runtime& rt, const Linked& link) {
        const std::string body = control::Hello{control::Hello::Pair{"Laptop"}}.encode();
        // The body's size goes in the first of the four length bytes with zeros after it, which
        // holds only for a body under 256 bytes, as this short Hello is.
        std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(body.size()), 0, 0, 0};
        frame.insert(frame.end(), body.begin(), body.end());
        return open_stream(rt, link, frame);
    }
};

// Taking the handles and PIN by value keeps them alive in the coroutine frame after the caller's
// temporaries are gone; the one stream is passed for both of pair's stream arguments.
asio::awaitable<Status> run_pair(Connection c, Stream s, std::string pin, bool is_guest) {
    co_return co_await pairing::pair(std::move(c), s, s, std::move(pin), is_guest);
}

// Both roles at once; the results as text, guest first.
std::pair<std::string, std::string> pair_both(runtime::Runtime& rt, const Linked& link, const StreamEnds& ends,
                                              std::string host_pin, std::string guest_pin) {
    // Both coroutines are spawned before either is waited on, so they run together and waiting on
    // the guest first cannot stall the host.
    auto g = spawn(rt, run_pair(link.guest, ends.guest, std::move(guest_pin), true));
    auto h = spawn(rt, run_pair(link.host, ends.host, std::move(host_pin), false));
    return {text_of(wait(std::move(g))), text_of(wait(std::move(h)))};
}

TEST(Pairing, TheSamePinSucceedsOnBothSidesAndADifferentOneFailsOnBoth) {
    struct Case {
        const char* host_pin;
        const char* guest_pin;
        const char* result;
    };
    // Equal PINs, all zeros included, succeed; a last digit changed, an empty PIN or one extra
    // digit fail, and each failure shows on both sides.
    const Case cases[] = {
        {"123456", "123456", "ok"},
        {"000000", "000000", "ok"},
        {"123456", "123457", "wrong PIN"},
        {"123456", "", "wrong PIN"},
        {"123456", "1234567", "wrong PIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host_pin) + " / " + c.guest_pin);
        Fixture f;
        auto [guest, host] = pair_both(f.rt, f.link, f.control, c.host_pin, c.guest_pin);
        EXPECT_EQ(guest, c.result);
        EXPECT_EQ(host, c.result);
        // The control stream stays open both ways for what follows.
        auto after = spawn(f.rt, [](Stream g, Stream h) -> asio::awaitable<std::string> {
            // The host sends, and then the guest writes a one-byte frame back, to show each
            // direction still carries frames after pairing.
            EXPECT_TRUE(co_await control::send(h, control::Reply{control::Reply::PairAllowed{}}));
            auto reply = co_await control::receive<control::Reply>(g);
            const std::vector<std::uint8_t> one(1, 7);
            EXPECT_TRUE(co_await control::write_frame(g, one));
            auto frame = co_await control::read_frame(h);
            // 99 stands in for a failed read so it cannot match the expected size of 1.
            co_return (reply ? reply->encode() : reply.error().to_string()) + " " +
                std::to_string(frame ? frame->size() : 99);
        }(f.control.guest, f.control.host));
        EXPECT_EQ(wait(std::move(after)), "{\"type\":\"pair-allowed\"} 1");
    }
}

// One side of the exchange written out by hand, to send what a real side never would.
struct HandPeer {
    Connection connection;
    Stream stream;
    spake2::Spake2 spake;

    // The SPAKE2 state uses the PIN and the same identity as pairing, so its message can be
    // finished by a real side.
    HandPeer(Connection c, Stream s, std::string_view pin)
        : connection(std::move(c)), stream(std::move(s)), spake(pin, pairing::spake2_identity) {}

    // Exports 32 bytes under pairing's exporter label; on an export failure or a short result the
    // binding stays all zero and the expectation records the failure.
    pairing::Binding binding() const {
        auto exported = connection.export_keying_material(pairing::exporter_label, 32);
        EXPECT_TRUE(exported.ok());
        pairing::Binding b{};
        if (exported && exported->size() == 32) std::copy(exported->begin(), exported->end(), b.begin());
        return b;
    }
};

TEST(Pairing, TheHostAnswersAGuestTagOfTheWrongLengthOrValueWithAnEmptyFrame) {
    struct Case {
        const char* name;
        int length_change;  // bytes added to or cut from the right tag
        bool flip;          // one bit of the right tag changed
        bool accepted;
    };
    // A length change of -1 gives 31 bytes, +1 appends a zero byte for 33, -32 leaves the tag
    // empty, and flip toggles bit 4 of byte 5; only the unaltered tag is accepted.
    const Case cases[] = {
        {"the right tag", 0, false, true},
        {"31 bytes", -1, false, false},
        {"33 bytes", +1, false, false},
        {"one bit changed", 0, true, false},
        {"empty", -32, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The host runs the real exchange with the same PIN, so the SPAKE2 keys agree and only the
        // tag decides the result.
        auto host = spawn(f.rt, run_pair(f.link.host, f.control.host, "482913", false));
        auto guest = [](HandPeer* peer, Case c) -> asio::awaitable<std::vector<std::uint8_t>> {
            // The guest's order is: send its own SPAKE2 message, read the host's, derive the key,
            // then send its tag.
            EXPECT_TRUE(co_await control::write_frame(peer->stream, peer->spake.message()));
            auto theirs = co_await control::read_frame(peer->stream);
            EXPECT_TRUE(theirs.ok());
            auto key = peer->spake.finish(*theirs);
            EXPECT_TRUE(key.ok());
            const auto binding = peer->binding();
            // true selects the guest's role, as the verify calls below confirm by accepting the
            // host's answer only with false.
            const auto right = pairing::confirmation(*key, true, binding);
            std::vector<std::uint8_t> tag(right.begin(), right.end());
            if (c.length_change < 0) tag.resize(tag.size() - static_cast<std::size_t>(-c.length_change));
            if (c.length_change > 0) tag.push_back(0);
            // Byte 5 exists because flip is set only where the tag keeps its full 32 bytes.
            if (c.flip) tag[5] ^= 0x10;
            EXPECT_TRUE(co_await control::write_frame(peer->stream, tag));
            auto answer = co_await control::read_frame(peer->stream);
            EXPECT_TRUE(answer.ok());
            if (answer && answer->size() == 32) {
                // The host's tag verifies under the host role and fails under the guest's, so the
                // two roles' tags differ for one key and binding.
                EXPECT_TRUE(pairing::verify(*key, false, binding, *answer)) << "made with the host label";
                EXPECT_FALSE(pairing::verify(*key, true, binding, *answer));
            }
            // 99 bytes on a failed read matches neither the accepted 32 nor the refused 0.
            co_return answer ? *answer : std::vector<std::uint8_t>(99);
        };
        // The coroutine holds a raw pointer to peer, so peer must outlive the wait on the next
        // line.
        HandPeer peer(f.link.guest, f.control.guest, "482913");
        auto answer = wait(spawn(f.rt, guest(&peer, c)));
        EXPECT_EQ(answer.size(), c.accepted ? 32u : 0u);
        EXPECT_EQ(text_of(wait(std::move(host))), c.accepted ? "ok" : "wrong PIN");
    }
}

TEST(Pairing, ASpake2MessageThatCannotBeFinishedIsMalformed) {
    std::vector<std::vector<std::uint8_t>> bad;
    {
        // The good message is 33 bytes long, as the 32- and 34-byte variants cut or extend it.
        spake2::Spake2 other("482913", pairing::spake2_identity);
        const auto good = other.message();
        bad.emplace_back(good.begin(), good.end());
        bad.back()[0] = 0x41;                            // another side byte
        bad.emplace_back(good.begin(), good.end() - 1);  // 32 bytes
        bad.emplace_back(good.begin(), good.end());
        bad.back().push_back(0);                         // 34 bytes
        bad.emplace_back();                              // empty
        // 33 bytes of 0xff, with the first byte then set to 0x53.
        std::vector<std::uint8_t> off_curve(33, 0xff);
        off_curve[0] = 0x53;
        bad.push_back(off_curve);
    }
    for (bool real_is_guest : {false, true}) {
        for (std::size_t i = 0; i < bad.size(); ++i) {
            SCOPED_TRACE((real_is_guest ? "guest, case " : "host, case ") + std::to_string(i));
            Fixture f;
            const auto& real = real_is_guest ? f.control.guest : f.control.host;
            const auto& fake = real_is_guest ? f.control.host : f.control.guest;
            auto result = spawn(f.rt, run_pair(real_is_guest ? f.link.guest : f.link.host, real, "482913",
                                               real_is_guest));
            auto faked = spawn(f.rt, [](Stream s, std::vector<std::uint8_t> m) -> asio::awaitable<Status> {
                // Both real roles write their SPAKE2 message before reading, so the fake can
                // always read first; what it reads is discarded.
                co_await control::read_frame(s);
                co_return co_await control::write_frame(s, m);
            }(fake, bad[i]));
            EXPECT_EQ(text_of(wait(std::move(faked))), "ok");
            EXPECT_EQ(text_of(wait(std::move(result))), "malformed pairing message");
        }
    }
}

TEST(Pairing, RandomSpake2MessagesAreRefusedWithoutACrash) {
    // The fake peer ends its stream after its message, so a random point that happens to
    // decode leads to the framing error instead.
    for (int i = 0; i < 6; ++i) {
        Fixture g;
        std::vector<std::uint8_t> m(33);
        randombytes_buf(m.data(), m.size());
        // Even rounds take the same first byte as the off_curve case, and odd rounds leave all 33
        // bytes random.
        if (i % 2 == 0) m[0] = 0x53;
        auto result = spawn(g.rt, run_pair(g.link.host, g.control.host, "482913", false));
        auto faked = spawn(g.rt, [](Stream s, std::vector<std::uint8_t> m) -> asio::awaitable<Status> {
            co_await control::read_frame(s);
            auto w = co_await control::write_frame(s, m);
            // Ending the stream means a random message that happens to be accepted makes the
            // host's next read fail, so the test cannot hang waiting for a tag.
            s.finish();
            co_return w;
        }(g.control.guest, m));
        EXPECT_EQ(text_of(wait(std::move(faked))), "ok");
        const auto text = text_of(wait(std::move(result)));
        EXPECT_TRUE(text == "malformed pairing message" || is_framing_error(text)) << text;
    }
}

TEST(Pairing, APeerThatLeavesAfterTheSpake2MessagesGivesTheFramingError) {
    for (bool real_is_guest : {false, true}) {
        SCOPED_TRACE(real_is_guest ? "guest" : "host");
        Fixture f;
        const auto& real = real_is_guest ? f.control.guest : f.control.host;
        auto result =
            spawn(f.rt, run_pair(real_is_guest ? f.link.guest : f.link.host, real, "482913", real_is_guest));
        // The hand peer takes whichever role the real side does not, with that role's connection
        // and stream.
        HandPeer peer(real_is_guest ? f.link.host : f.link.guest, real_is_guest ? f.control.host : f.control.guest,
                      "482913");
        // An honest SPAKE2 message followed by the end of the stream, so the real side fails while
        // reading the confirmation step.
        auto faked = spawn(f.rt, [](HandPeer* peer) -> asio::awaitable<Status> {
            auto theirs = co_await control::read_frame(peer->stream);
            EXPECT_TRUE(theirs.ok());
            auto w = co_await control::write_frame(peer->stream, peer->spake.message());
            peer->stream.finish();
            co_return w;
        }(&peer));
        EXPECT_EQ(text_of(wait(std::move(faked))), "ok");
        EXPECT_EQ(text_of(wait(std::move(result))), "the other side closed the connection: the stream ended");
    }
}

// Forwards every frame both ways between two streams until either side stops.
asio::awaitable<void> forward(Stream from, Stream to) {
    for (;;) {
        auto frame = co_await control::read_frame(from);
        // A failed read or a failed write ends this direction.
        if (!frame) co_return;
        if (!co_await control::write_frame(to, *frame)) co_return;
    }
}

TEST(Pairing, FramesRelayedBetweenTwoConnectionsDoNotPair) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    // The middle is the host on its link to the guest and the guest on its link to the host, so
    // each real side has its own connection with it.
    auto middle = make_side(rt, true);
    auto guest = make_side(rt, false);
    // The guest believes it talks to the host; the middle speaks to each on its own connection.
    Linked to_middle = link(*middle, *guest);
    Linked to_host = link(*host, *middle);
    const StreamEnds guest_side = Fixture::hello(rt, to_middle);
    const StreamEnds host_side = Fixture::hello(rt, to_host);

    auto relay = spawn(rt, [](Stream a, Stream b) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // With ||, the relay ends when either direction stops and the other is cancelled.
        co_await (forward(a, b) || forward(b, a));
    }(guest_side.host, host_side.guest));
    auto g = spawn(rt, run_pair(to_middle.guest, guest_side.guest, "482913", true));
    auto h = spawn(rt, run_pair(to_host.host, host_side.host, "482913", false));
    // Same PIN on both sides, yet each tag is bound to its own connection's keying material, so
    // both sides report wrong PIN.
    EXPECT_EQ(text_of(wait(std::move(h))), "wrong PIN");
    EXPECT_EQ(text_of(wait(std::move(g))), "wrong PIN");
    // Closing both outer connections makes the relay's reads fail, so the wait on it returns.
    to_middle.guest.close(0, "");
    to_host.host.close(0, "");
    wait(std::move(relay));
}

}  // namespace
}  // namespace ombrafell_stream::net::testing
