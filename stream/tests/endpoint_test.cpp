#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "stream/tests/endpoint_support.hpp"

namespace ombrafell_stream::net::testing {
namespace {

using endpoint::CloseInfo;
using endpoint::Connection;
using endpoint::Stream;

// One connection seen from both ends: `guest` is the connecting end and `host` is the accepting
// end.
struct Pair {
    Connection guest;
    Connection host;
};

// Connects guest to host and accepts on the host.
Pair connect(Side& host, Side& guest, std::optional<Address> via = std::nullopt) {
    // The accept is started before the connect so that the host already has a pending accept when
    // the handshake completes.
    auto accepted = host->async_accept(asio::use_future);
    // `via` lets a test send the guest's packets through a Relay. Without it the guest dials the
    // host's own address.
    auto g = wait(guest->async_connect(via.value_or(host.address()), asio::use_future));
    EXPECT_TRUE(g.ok()) << g.error().to_string();
    auto h = wait(std::move(accepted));
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return Pair{g.take(), h.take()};
}

// Makes three connections between the same two sides, and compares each one with the ones before
// it.
TEST(Endpoint, HandshakeGivesEachSideThePeersFingerprintAndTheSameMediaKeys) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    std::set<std::string> seen_keys;
    std::set<endpoint::SessionId> ids;
    for (int i = 0; i < 3; ++i) {
        auto [g, h] = connect(*host, *guest);
        auto gfp = tls::peer_fingerprint(g);
        auto hfp = tls::peer_fingerprint(h);
        ASSERT_TRUE(gfp.ok()) << gfp.error().to_string();
        ASSERT_TRUE(hfp.ok()) << hfp.error().to_string();
        EXPECT_EQ(*gfp, host->id.fingerprint);
        EXPECT_EQ(*hfp, guest->id.fingerprint);
        // The fingerprint the guest reports must equal the fingerprint computed directly from the
        // host's certificate bytes.
        EXPECT_EQ(gfp->to_string(), identity::Fingerprint::of(std::string_view(host->id.cert)).to_string());

        auto gk = tls::export_media_keys(g);
        auto hk = tls::export_media_keys(h);
        ASSERT_TRUE(gk.ok() && hk.ok());
        EXPECT_EQ(gk->to_guest, hk->to_guest);
        EXPECT_EQ(gk->to_host, hk->to_host);
        // The two directions must not share a key.
        EXPECT_NE(gk->to_guest, gk->to_host);
        EXPECT_TRUE(seen_keys.insert(std::string(gk->to_guest.begin(), gk->to_guest.end())).second)
            << "every connection has its own keys";
        // Both ends of each of the three connections go into one set, so all six ids must differ.
        EXPECT_TRUE(ids.insert(g.id()).second);
        EXPECT_TRUE(ids.insert(h.id()).second);
        EXPECT_EQ(g.remote_address(), host->address());
        EXPECT_EQ(h.remote_address(), guest->address());
    }
    // The host counted exactly the three handshakes made in the loop.
    EXPECT_EQ(host->ep->stats().connections_accepted, 3u);
}

TEST(Endpoint, AStreamCarriesAMebibyteBothWays) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    auto [g, h] = connect(*host, *guest);

    // One mebibyte each way, filled from a generator seeded with 7, so every run sends the same
    // bytes.
    std::vector<std::uint8_t> up(1 << 20), down(1 << 20);
    std::mt19937 rng(7);
    for (auto& b : up) b = static_cast<std::uint8_t>(rng());
    for (auto& b : down) b = static_cast<std::uint8_t>(rng());

    // Coroutine lambdas take what they use as parameters: captures would die with the lambda.
    auto guest_side = spawn(rt, [](Connection g, const std::vector<std::uint8_t>& up,
                                   const std::vector<std::uint8_t>& down) -> asio::awaitable<std::vector<std::uint8_t>> {
        using namespace asio::experimental::awaitable_operators;
        auto s = co_await g.open_bi();
        EXPECT_TRUE(s.ok());
        // Both ways at once: more than a flow-control window each way.
        std::vector<std::uint8_t> got(down.size());
        // The `&&` operator runs the write and the read together and yields both results as a
        // pair.
        auto [w, r] = co_await (s->write_all(up) && s->read_exact(got));
        EXPECT_TRUE(w.ok()) << w.error().to_string();
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        s->finish();
        std::array<std::uint8_t, 1> more{};
        auto end = co_await s->read_some(more);
        EXPECT_TRUE(end.ok() && *end == 0) << "the end of the stream reads as 0";
        co_return got;
    }(g, up, down));
    auto host_side = spawn(rt, [](Connection h, const std::vector<std::uint8_t>& up,
                                  const std::vector<std::uint8_t>& down) -> asio::awaitable<std::vector<std::uint8_t>> {
        using namespace asio::experimental::awaitable_operators;
        auto s = co_await h.accept_bi();
        EXPECT_TRUE(s.ok());
        std::vector<std::uint8_t> got(up.size());
        auto [w, r] = co_await (s->write_all(down) && s->read_exact(got));
        EXPECT_TRUE(w.ok()) << w.error().to_string();
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        s->finish();
        std::array<std::uint8_t, 1> more{};
        // By contrast, read_exact after the peer's finish fails with "the stream ended", because
        // it cannot fill the one-byte buffer.
        auto end = co_await s->read_exact(more);
        EXPECT_FALSE(end.ok());
        if (!end.ok()) {
            EXPECT_EQ(end.error().to_string(), "the stream ended");
        }
        co_return got;
    }(h, up, down));
    // A limit of 120 s rather than the usual 60 s, for the two mebibytes under sanitizers.
    EXPECT_TRUE(wait(std::move(guest_side), 120s) == down);
    EXPECT_TRUE(wait(std::move(host_side), 120s) == up);
}

TEST(Endpoint, AnApplicationCloseReasonArrivesExactly) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    // Each case closes a fresh connection from one end, with a given code and reason. The reasons
    // cover plain text, UTF-8 bytes and the empty string.
    struct Case {
        bool host_closes;
        std::uint64_t code;
        std::string reason;
    };
    const Case cases[] = {
        {true, 0, "the host stopped sharing"},
        {false, 0, "paired"},
        {false, 42, "checked \xE2\x9C\x93 with UTF-8"},
        {true, 3, ""},
    };
    for (const auto& c : cases) {
        auto [g, h] = connect(*host, *guest);
        Connection& closer = c.host_closes ? h : g;
        Connection& other = c.host_closes ? g : h;
        // A read that is waiting when the close arrives fails with the reason.
        auto reader = spawn(rt, [](Connection other) -> asio::awaitable<Status> {
            auto s = co_await other.accept_bi();
            if (!s) co_return std::move(s).error();
            co_return Status{};
        }(other));
        closer.close(c.code, c.reason);
        // The receiving end sees the code and reason exactly as sent, and by_peer is true.
        CloseInfo seen = wait(other.async_wait_closed(asio::use_future));
        EXPECT_TRUE(seen.by_peer);
        EXPECT_EQ(seen.kind, CloseInfo::Kind::application);
        EXPECT_EQ(seen.code, c.code);
        EXPECT_EQ(seen.reason, c.reason);
        EXPECT_TRUE(other.is_closed());
        auto read = wait(std::move(reader));
        ASSERT_FALSE(read.ok());
        // The waiting accept fails with text that includes the sender's code.
        EXPECT_NE(read.error().to_string().find("the peer closed the connection (code " + std::to_string(c.code) + ")"),
                  std::string::npos)
            << read.error().to_string();
        // The closing end reports its own close with by_peer false and the same reason.
        CloseInfo own = wait(closer.async_wait_closed(asio::use_future));
        EXPECT_FALSE(own.by_peer);
        EXPECT_EQ(own.reason, c.reason);
    }
}

TEST(Endpoint, StreamEndResetAndLossReachTheReader) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    auto [g, h] = connect(*host, *guest);

    // The sub-cases run in order on one connection. Each result is turned into "ok" or the error
    // text, so the checks below compare strings.
    auto result = spawn(rt, [](Connection g, Connection h) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto text = [](const Status& s) { return s ? std::string("ok") : s.error().to_string(); };
        // A short stream: exact read of more than was sent fails at the end.
        auto a = co_await g.open_bi();
        const std::array<std::uint8_t, 3> three{1, 2, 3};
        co_await a->write_all(three);
        a->finish();
        auto ha = co_await h.accept_bi();
        std::array<std::uint8_t, 2> two{};
        // Three bytes were sent and the stream was finished. The first two-byte read succeeds; the
        // second finds one byte and then the end, so it fails with "the stream ended".
        out.push_back(text(co_await ha->read_exact(two)));
        out.push_back(text(co_await ha->read_exact(two)));
        // A reset stream.
        auto b = co_await g.open_bi();
        co_await b->write_all(three);
        auto hb = co_await h.accept_bi();
        std::array<std::uint8_t, 3> got{};
        out.push_back(text(co_await hb->read_exact(got)));
        b->reset(9);
        out.push_back(text(co_await hb->read_exact(got)));
        // A write after the peer stopped reading fails.
        hb->stop_sending(5);
        // The 300 ms pause comes before the 200,000-byte write. The write's result is discarded
        // and is not one of the five strings checked below.
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::use_awaitable);
        std::vector<std::uint8_t> lots(200'000, 1);
        auto w = co_await hb->write_all(lots);
        (void)w;
        // The connection goes away under a waiting read.
        auto c = co_await g.open_bi();
        co_await c->write_all(three);
        auto hc = co_await h.accept_bi();
        co_await hc->read_exact(got);
        // The guest closes with reason "bye" while the host's read_exact on stream c is still
        // waiting for bytes.
        g.close(0, "bye");
        out.push_back(text(co_await hc->read_exact(got)));
        co_return out;
    }(g, h));
    auto out = wait(std::move(result));
    // There are exactly five results: two from the short stream, two from the reset, and one from
    // the close.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "ok");
    EXPECT_EQ(out[1], "the stream ended");
    EXPECT_EQ(out[2], "ok");
    EXPECT_EQ(out[3], "the peer reset the stream (code 9)");
    EXPECT_EQ(out[4], "the peer closed the connection (code 0): bye");
}

TEST(Endpoint, AReadCanBeCancelledByATimeout) {
    using namespace asio::experimental::awaitable_operators;
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    auto [g, h] = connect(*host, *guest);
    auto result = spawn(rt, [](Connection g, Connection h) -> asio::awaitable<bool> {
        auto s = co_await g.open_bi();
        const std::array<std::uint8_t, 1> one{1};
        co_await s->write_all(one);
        auto hs = co_await h.accept_bi();
        std::array<std::uint8_t, 4> buf{};
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        // Only one byte was sent but four are wanted, so the read cannot finish. The `||` operator
        // yields a variant whose index 1 means the timer completed first and the read was
        // cancelled.
        auto r = co_await (hs->read_exact(buf) || t.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }(g, h));
    EXPECT_TRUE(wait(std::move(result))) << "the timer wins and the read is cancelled";
}

TEST(Endpoint, RefusesAClientWithoutCertificateOrWithAnotherProtocol) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    struct Case {
        const char* name;
        endpoint::Options options;
        std::uint64_t alert;
    };
    endpoint::Options no_cert;
    no_cert.present_certificate = false;
    endpoint::Options other_alpn;
    other_alpn.alpn = "ombrafell/2";
    // Each case must fail with an error whose text contains the given alert number.
    const Case cases[] = {{"no certificate", no_cert, 116}, {"another ALPN", other_alpn, 120}};
    std::uint64_t failed = 0;
    for (const auto& c : cases) {
        auto guest = make_side(rt, false, c.options);
        auto r = wait(guest->ep->async_connect(host->address(), asio::use_future));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().to_string().find("alert " + std::to_string(c.alert)), std::string::npos)
            << c.name << ": " << r.error().to_string();
        ++failed;
        // The host counts a failed handshake on its own, after the guest sees the failure. The
        // loop therefore polls until the counter reaches the number of cases so far, or until
        // `patience` runs out.
        const auto start = std::chrono::steady_clock::now();
        while (host->ep->stats().handshakes_failed < failed && std::chrono::steady_clock::now() - start < patience) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(host->ep->stats().handshakes_failed, failed) << c.name;
    }
    // Neither refused client counts as an accepted connection.
    EXPECT_EQ(host->ep->stats().connections_accepted, 0u);
}

TEST(Endpoint, AnyServerNameIsAccepted) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    endpoint::Options named;
    // The guest asks for an arbitrary server name. The host still completes the handshake, which
    // shows in the peer fingerprint it obtains.
    named.server_name = "somewhere.example";
    auto guest = make_side(rt, false, named);
    auto [g, h] = connect(*host, *guest);
    EXPECT_TRUE(tls::peer_fingerprint(h).ok());
}

TEST(Endpoint, NoDatagramBetweenTwoEndpointsHasTheFixedBitClear) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    Relay relay(host->address());
    // Six connections through the relay, each carrying 100,000 bytes each way and then closed,
    // give the relay a large sample of datagrams.
    for (int i = 0; i < 6; ++i) {
        auto [g, h] = connect(*host, *guest, relay.address());
        auto done = spawn(rt, [](Connection g, Connection h) -> asio::awaitable<void> {
            auto s = co_await g.open_bi();
            std::vector<std::uint8_t> data(100'000, 0x5A);
            co_await s->write_all(data);
            auto hs = co_await h.accept_bi();
            // The host reads the guest's bytes into the same buffer and echoes them back.
            co_await hs->read_exact(data);
            co_await hs->write_all(data);
            co_await s->read_exact(data);
        }(g, h));
        wait(std::move(done));
        // The guest closes, and the host's close is awaited, so each round ends before the next
        // connection begins.
        g.close(0, "done");
        wait(h.async_wait_closed(asio::use_future));
    }
    EXPECT_GT(relay.datagrams.load(), 100u);
    // The relay counts any datagram whose first byte lacks 0x40 (or that is empty) as missing the
    // fixed bit. Neither the relay nor either endpoint's own statistics may see one.
    EXPECT_EQ(relay.without_fixed_bit.load(), 0u);
    // No datagram may be larger than what the socket's receive buffer holds.
    EXPECT_LE(relay.largest.load(), socket::receive_buffer_bytes);
    EXPECT_EQ(host->ep->stats().sent_without_fixed_bit, 0u);
    EXPECT_EQ(guest->ep->stats().sent_without_fixed_bit, 0u);
    // The media handlers installed by make_side count datagrams passed to them, so any QUIC packet
    // handed to them would show here.
    EXPECT_EQ(host->media->load(), 0u) << "nothing of QUIC reached a media handler";
    EXPECT_EQ(guest->media->load(), 0u);
}

TEST(Endpoint, ASilentPeerIsClosedByTheIdleTimeout) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    Relay relay(host->address());
    auto [g, h] = connect(*host, *guest, relay.address());
    // Keep-alives hold the connection open while both sides run.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(h.is_closed());
    // From here the relay drops every datagram in both directions, so only the idle timeout can
    // end the connection.
    relay.mute = true;
    const auto start = std::chrono::steady_clock::now();
    CloseInfo info = wait(h.async_wait_closed(asio::use_future));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info.kind, CloseInfo::Kind::idle_timeout);
    // About 10 s after the last packet heard, which may precede the silence by up to one
    // keep-alive interval; generous above for a loaded machine.
    EXPECT_GE(took, 8s);
    EXPECT_LE(took, 20s);
    // Stores the measured delay as a property in the test's report.
    RecordProperty("idle_close_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The guest also sees the idle timeout, because it hears nothing from the host either.
    EXPECT_EQ(wait(g.async_wait_closed(asio::use_future)).kind, CloseInfo::Kind::idle_timeout);
}

TEST(Endpoint, AGuestEndpointAcceptsNothing) {
    runtime::Runtime rt;
    auto guest = make_side(rt, false);
    auto other = make_side(rt, false);
    // A guest endpoint fails an accept at once with its own message instead of leaving it pending.
    auto accept = wait(guest->ep->async_accept(asio::use_future));
    ASSERT_FALSE(accept.ok());
    EXPECT_EQ(accept.error().to_string(), "this endpoint does not accept connections");

    // The guest has no connection for these packets, so it drops them as unknown and creates no
    // connection. The attempt stays pending until the connecting endpoint itself is closed.
    auto attempt = other->ep->async_connect(guest->address(), asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    while (guest->ep->stats().dropped_unknown == 0 && std::chrono::steady_clock::now() - start < patience) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(guest->ep->stats().dropped_unknown, 0u);
    EXPECT_EQ(guest->ep->stats().live_connections, 0u);
    other->ep->close(0, "");
    auto r = wait(std::move(attempt));
    ASSERT_FALSE(r.ok());
    // The pending connect fails with "was closed", which differs from the "is closed" text an
    // accept gets in ClosingTheEndpointEndsItsConnectionsWithTheReason.
    EXPECT_EQ(r.error().to_string(), "the endpoint was closed");
}

TEST(Endpoint, ADamagedKeyIsRefusedWhenTheEndpointIsBuilt) {
    runtime::Runtime rt;
    auto id = identity::Identity::generate().take();
    // The key text is not PKCS#8, so building an endpoint fails in both roles. The first entry of
    // the error chain names the certificate-loading step.
    id.key = "not a PKCS#8 key";
    auto s = socket::SharedSocket::bind(loopback(), [](std::span<const std::uint8_t>, const Address&) {}).take();
    for (bool server : {true, false}) {
        auto e = endpoint::endpoint(rt.executor(), s, id, server);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().chain().front(), "loading this device's certificate");
    }
    s->close();
}

TEST(Endpoint, ClosingTheEndpointEndsItsConnectionsWithTheReason) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    auto [g, h] = connect(*host, *guest);
    // An accept that is still pending when the endpoint closes fails as well.
    auto pending = host->ep->async_accept(asio::use_future);
    // The connection g was established before the close, yet it receives the endpoint's close
    // reason.
    host->ep->close(0, "the host stopped sharing");
    CloseInfo info = wait(g.async_wait_closed(asio::use_future));
    EXPECT_EQ(info.reason, "the host stopped sharing");
    auto r = wait(std::move(pending));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "the endpoint is closed");
}

TEST(Endpoint, DroppingTheLastHandleClosesWithCodeZero) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    std::optional<Pair> p = connect(*host, *guest);
    // A copy of the guest handle keeps the guest end alive after the Pair is destroyed.
    Connection g = p->guest;
    p.reset();  // the host's last handle goes
    // Once the host's last handle is gone, the guest sees an application close from the peer with
    // code 0 and an empty reason.
    CloseInfo info = wait(g.async_wait_closed(asio::use_future));
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.kind, CloseInfo::Kind::application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "");
}

TEST(Tls, LabelsTransportAndVerifier) {
    EXPECT_EQ(tls::to_guest_label.size(), 25u);
    EXPECT_EQ(tls::to_host_label.size(), 24u);
    EXPECT_NE(tls::to_guest_label, tls::to_host_label);
    auto t = tls::transport();
    // These are the idle timeout and keep-alive interval that ASilentPeerIsClosedByTheIdleTimeout
    // depends on.
    EXPECT_EQ(t->max_idle_timeout, 10'000ms);
    EXPECT_EQ(t->keep_alive_interval, 1'000ms);
    EXPECT_NE(tls::transport(), t) << "a new object per call";
    tls::AnyCert verifier;
    EXPECT_TRUE(verifier.client_auth_mandatory());
    EXPECT_TRUE(verifier.authority_hints().empty());
    // rfind with a start position of 0 returns 0 only when the text begins with "AnyCert".
    EXPECT_EQ(verifier.debug_text().rfind("AnyCert", 0), 0u);
    EXPECT_NE(std::find(verifier.signature_algorithms().begin(), verifier.signature_algorithms().end(),
                        std::string("ECDSA-SECP256R1-SHA256")),
              verifier.signature_algorithms().end())
        << verifier.debug_text();
}

}  // namespace
}  // namespace ombrafell_stream::net::testing
