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

struct Pair {
    Connection guest;
    Connection host;
};

// Connects guest to host and accepts on the host.
Pair connect(Side& host, Side& guest, std::optional<Address> via = std::nullopt) {
    auto accepted = host->async_accept(asio::use_future);
    auto g = wait(guest->async_connect(via.value_or(host.address()), asio::use_future));
    EXPECT_TRUE(g.ok()) << g.error().to_string();
    auto h = wait(std::move(accepted));
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return Pair{g.take(), h.take()};
}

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
        EXPECT_EQ(gfp->to_string(), identity::Fingerprint::of(std::string_view(host->id.cert)).to_string());

        auto gk = tls::export_media_keys(g);
        auto hk = tls::export_media_keys(h);
        ASSERT_TRUE(gk.ok() && hk.ok());
        EXPECT_EQ(gk->to_guest, hk->to_guest);
        EXPECT_EQ(gk->to_host, hk->to_host);
        EXPECT_NE(gk->to_guest, gk->to_host);
        EXPECT_TRUE(seen_keys.insert(std::string(gk->to_guest.begin(), gk->to_guest.end())).second)
            << "every connection has its own keys";
        EXPECT_TRUE(ids.insert(g.id()).second);
        EXPECT_TRUE(ids.insert(h.id()).second);
        EXPECT_EQ(g.remote_address(), host->address());
        EXPECT_EQ(h.remote_address(), guest->address());
    }
    EXPECT_EQ(host->ep->stats().connections_accepted, 3u);
}

TEST(Endpoint, AStreamCarriesAMebibyteBothWays) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
    auto [g, h] = connect(*host, *guest);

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
        auto end = co_await s->read_exact(more);
        EXPECT_FALSE(end.ok());
        if (!end.ok()) {
            EXPECT_EQ(end.error().to_string(), "the stream ended");
        }
        co_return got;
    }(h, up, down));
    EXPECT_TRUE(wait(std::move(guest_side), 120s) == down);
    EXPECT_TRUE(wait(std::move(host_side), 120s) == up);
}

TEST(Endpoint, AnApplicationCloseReasonArrivesExactly) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    auto guest = make_side(rt, false);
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
        CloseInfo seen = wait(other.async_wait_closed(asio::use_future));
        EXPECT_TRUE(seen.by_peer);
        EXPECT_EQ(seen.kind, CloseInfo::Kind::application);
        EXPECT_EQ(seen.code, c.code);
        EXPECT_EQ(seen.reason, c.reason);
        EXPECT_TRUE(other.is_closed());
        auto read = wait(std::move(reader));
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().to_string().find("the peer closed the connection (code " + std::to_string(c.code) + ")"),
                  std::string::npos)
            << read.error().to_string();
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
        g.close(0, "bye");
        out.push_back(text(co_await hc->read_exact(got)));
        co_return out;
    }(g, h));
    auto out = wait(std::move(result));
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
    const Case cases[] = {{"no certificate", no_cert, 116}, {"another ALPN", other_alpn, 120}};
    std::uint64_t failed = 0;
    for (const auto& c : cases) {
        auto guest = make_side(rt, false, c.options);
        auto r = wait(guest->ep->async_connect(host->address(), asio::use_future));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().to_string().find("alert " + std::to_string(c.alert)), std::string::npos)
            << c.name << ": " << r.error().to_string();
        ++failed;
        const auto start = std::chrono::steady_clock::now();
        while (host->ep->stats().handshakes_failed < failed && std::chrono::steady_clock::now() - start < patience) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(host->ep->stats().handshakes_failed, failed) << c.name;
    }
    EXPECT_EQ(host->ep->stats().connections_accepted, 0u);
}

TEST(Endpoint, AnyServerNameIsAccepted) {
    runtime::Runtime rt;
    auto host = make_side(rt, true);
    endpoint::Options named;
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
    for (int i = 0; i < 6; ++i) {
        auto [g, h] = connect(*host, *guest, relay.address());
        auto done = spawn(rt, [](Connection g, Connection h) -> asio::awaitable<void> {
            auto s = co_await g.open_bi();
            std::vector<std::uint8_t> data(100'000, 0x5A);
            co_await s->write_all(data);
            auto hs = co_await h.accept_bi();
            co_await hs->read_exact(data);
            co_await hs->write_all(data);
            co_await s->read_exact(data);
        }(g, h));
        wait(std::move(done));
        g.close(0, "done");
        wait(h.async_wait_closed(asio::use_future));
    }
    EXPECT_GT(relay.datagrams.load(), 100u);
    EXPECT_EQ(relay.without_fixed_bit.load(), 0u);
    EXPECT_LE(relay.largest.load(), socket::receive_buffer_bytes);
    EXPECT_EQ(host->ep->stats().sent_without_fixed_bit, 0u);
    EXPECT_EQ(guest->ep->stats().sent_without_fixed_bit, 0u);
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
    relay.mute = true;
    const auto start = std::chrono::steady_clock::now();
    CloseInfo info = wait(h.async_wait_closed(asio::use_future));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info.kind, CloseInfo::Kind::idle_timeout);
    // About 10 s after the last packet heard, which may precede the silence by up to one
    // keep-alive interval; generous above for a loaded machine.
    EXPECT_GE(took, 8s);
    EXPECT_LE(took, 20s);
    RecordProperty("idle_close_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(wait(g.async_wait_closed(asio::use_future)).kind, CloseInfo::Kind::idle_timeout);
}

TEST(Endpoint, AGuestEndpointAcceptsNothing) {
    runtime::Runtime rt;
    auto guest = make_side(rt, false);
    auto other = make_side(rt, false);
    auto accept = wait(guest->ep->async_accept(asio::use_future));
    ASSERT_FALSE(accept.ok());
    EXPECT_EQ(accept.error().to_string(), "this endpoint does not accept connections");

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
    EXPECT_EQ(r.error().to_string(), "the endpoint was closed");
}

TEST(Endpoint, ADamagedKeyIsRefusedWhenTheEndpointIsBuilt) {
    runtime::Runtime rt;
    auto id = identity::Identity::generate().take();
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
    auto pending = host->ep->async_accept(asio::use_future);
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
    Connection g = p->guest;
    p.reset();  // the host's last handle goes
    CloseInfo info = wait(g.async_wait_closed(asio::use_future));
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.kind, CloseInfo::Kind::application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "");
}

// Junk of every kind at the host's port: it never holds more than the handshake slots, nothing
// sticks, and a real guest still gets in.
TEST(Endpoint, JunkAndHandshakeFloodsCostBoundedResources) {
    runtime::Runtime rt;
    endpoint::Options bounds;
    bounds.max_handshakes = 4;
    auto host = make_side(rt, true, bounds);
    const Address to = host->address();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::mt19937 rng(11);
    auto send = [&](std::vector<std::uint8_t> d) {
        ::sendto(fd, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    };
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> d;
        switch (i % 5) {
            case 0:  // short header, unknown connection
                d.resize(40);
                for (auto& b : d) b = static_cast<std::uint8_t>(rng());
                d[0] = 0x40 | (d[0] & 0x3F);
                break;
            case 1: {  // an Initial of version 1 full of noise
                d.resize(1200);
                for (auto& b : d) b = static_cast<std::uint8_t>(rng());
                d[0] = 0xC0;
                d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
                d[5] = 8;
                d[14] = 8;
                d[23] = 0;  // no token
                break;
            }
            case 2:  // another version
                d.assign(1200, 0);
                d[0] = 0xC0;
                d[4] = 0x2A;
                break;
            case 3:  // oversized
                d.assign(3000, 0xC0);
                break;
            default:  // truncated long header
                d = {0xC0, 0, 0, 0, 1, 20};
        }
        send(std::move(d));
        if (i % 200 == 0) {
            EXPECT_LE(host->ep->stats().live_connections, bounds.max_handshakes);
            std::this_thread::sleep_for(1ms);
        }
    }
    ::close(fd);

    // Guests that never finish their handshake fill the handshake slots, no more.
    auto stuck = make_side(rt, false);
    Relay relay(to);
    relay.drop_from_server = true;
    std::vector<std::future<Result<Connection>>> attempts;
    for (int i = 0; i < 8; ++i) attempts.push_back(stuck->ep->async_connect(relay.address(), asio::use_future));
    const auto start = std::chrono::steady_clock::now();
    // Those past the bounds are asked to prove their address, and never answer.
    const auto turned_away = [&] { return host->ep->stats().refused_new + host->ep->stats().retries_sent; };
    while (turned_away() < 4 && std::chrono::steady_clock::now() - start < patience) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(turned_away(), 4u);
    EXPECT_LE(host->ep->stats().live_connections, 4u);
    // They give up; their closes free the slots.
    stuck->ep->close(0, "");
    for (auto& a : attempts) EXPECT_FALSE(wait(std::move(a)).ok());
    relay.drop_from_server = false;
    while (host->ep->stats().live_connections > 0 && std::chrono::steady_clock::now() - start < patience) {
        std::this_thread::sleep_for(10ms);
    }

    auto guest = make_side(rt, false);
    auto [g, h] = connect(*host, *guest);
    EXPECT_TRUE(tls::peer_fingerprint(h).ok());
    // The junk sent before the guest was routed before it: how much of it the kernel and the
    // socket's queue kept depends on how busy the machine is.
    EXPECT_GT(host->ep->stats().dropped_unknown, 0u) << "the junk reached the endpoint";
    EXPECT_EQ(host->media->load(), 0u) << "junk with the fixed bit never reaches the media handler";
}

// Waits (generously) until the host's counters satisfy `done`.
template <class P>
bool wait_stats(Side& host, P done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done(host->stats())) {
        if (std::chrono::steady_clock::now() - start > patience) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// `count` connections from `from` through `relay` that never finish: the relay drops
// whatever the host answers.
void start_half_open(Side& from, Relay& relay, int count, std::vector<std::future<Result<Connection>>>& attempts) {
    relay.drop_from_server = true;
    for (int i = 0; i < count; ++i) attempts.push_back(from.ep->async_connect(relay.address(), asio::use_future));
}

// A new guest connects, and the host sees who it is.
void expect_a_guest_connects(runtime::Runtime& rt, Side& host) {
    auto guest = make_side(rt, false);
    auto [g, h] = connect(host, *guest);
    EXPECT_EQ(tls::peer_fingerprint(h)->to_string(), guest->id.fingerprint.to_string());
}

// The half-open side gives up: every one of its attempts fails.
void give_up(Side& stuck, std::vector<std::future<Result<Connection>>>& attempts) {
    stuck->close(0, "");
    for (auto& a : attempts) EXPECT_FALSE(wait(std::move(a)).ok());
}

// Handshakes that start and go silent: one source holds only its share of the slots (those
// past it are asked to prove their address), and each ends at the handshake deadline, long
// before the idle timeout would end it.
TEST(Endpoint, HalfOpenHandshakesAreCappedPerSourceAndEndAtTheDeadline) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_handshakes = 8;
    o.retry_above = 1000;
    o.max_handshakes_per_source = 3;
    o.handshake_timeout = 500ms;
    auto host = make_side(rt, true, o);
    auto stuck = make_side(rt, false);
    Relay relay(host->address(), Address(asio::ip::make_address("127.0.0.2"), 0));
    std::vector<std::future<Result<Connection>>> attempts;
    start_half_open(*stuck, relay, 6, attempts);
    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.retries_sent >= 3; }));
    relay.mute = true;  // not even the Initials' repeats reach the host any more
    const auto silent = std::chrono::steady_clock::now();
    EXPECT_LE(host->ep->stats().live_connections, 3u);

    // Another source gets in meanwhile.
    auto guest = make_side(rt, false);
    auto [g, h] = connect(*host, *guest);
    EXPECT_TRUE(tls::peer_fingerprint(h).ok());

    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.live_connections == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - silent, 8s) << "ended by the idle timeout, not the deadline";
    EXPECT_GE(host->ep->stats().handshakes_failed, 3u);
    stuck->ep->close(0, "");
    for (auto& a : attempts) EXPECT_FALSE(wait(std::move(a)).ok());
}

// Above the retry threshold a newcomer is sent a Retry first: senders that never hear back
// take no slot, and a real guest answers the Retry and connects. A quiet host sends none.
TEST(Endpoint, PilingHandshakesMakeNewcomersProveTheirAddress) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.retry_above = 2;
    o.handshake_timeout = 60s;
    auto host = make_side(rt, true, o);
    auto stuck = make_side(rt, false);
    Relay holding(host->address(), Address(asio::ip::make_address("127.0.0.2"), 0));
    std::vector<std::future<Result<Connection>>> attempts;
    start_half_open(*stuck, holding, 2, attempts);
    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.live_connections == 2; }));
    EXPECT_EQ(host->ep->stats().retries_sent, 0u) << "no Retry below the threshold";

    Relay deaf(host->address(), Address(asio::ip::make_address("127.0.0.3"), 0));
    start_half_open(*stuck, deaf, 20, attempts);
    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.retries_sent >= 20; }));
    EXPECT_EQ(host->ep->stats().live_connections, 2u) << "senders that never hear back take no slot";

    expect_a_guest_connects(rt, *host);
    EXPECT_GE(host->ep->stats().retries_sent, 21u) << "the guest was asked to prove its address too";
    give_up(*stuck, attempts);
}

// Handshakes held open from the guest's own address (a neighbour behind the same NAT, or a
// sender that forges the guest's address) take that address's share of the slots: the guest
// is asked to prove its address instead of being ignored, and once it has, it gets in.
TEST(Endpoint, AGuestGetsInPastHandshakesHeldFromItsOwnAddress) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_handshakes_per_source = 2;
    o.handshake_timeout = 60s;
    auto host = make_side(rt, true, o);
    auto stuck = make_side(rt, false);
    Relay relay(host->address(), loopback());  // the guest's address, another port
    std::vector<std::future<Result<Connection>>> attempts;
    start_half_open(*stuck, relay, 4, attempts);
    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.live_connections == 2 && s.retries_sent >= 2; }));

    expect_a_guest_connects(rt, *host);
    EXPECT_EQ(host->ep->stats().refused_new, 0u);
    give_up(*stuck, attempts);
}

// A sender that hears the host's Retry packets (so it passes the address check) and nothing
// after fills the handshake table. A newcomer that has proved its address takes the place of
// the oldest handshake that has not moved since its first packet.
TEST(Endpoint, AProvedNewcomerReplacesTheOldestStalledHandshakeWhenTheTableIsFull) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_handshakes = 4;
    o.retry_above = 0;  // every newcomer proves its address first
    o.handshake_timeout = 60s;
    auto host = make_side(rt, true, o);
    auto stuck = make_side(rt, false);
    Relay relay(host->address(), Address(asio::ip::make_address("127.0.0.2"), 0));
    relay.only_retry_from_server = true;
    std::vector<std::future<Result<Connection>>> attempts;
    for (int i = 0; i < 6; ++i) attempts.push_back(stuck->ep->async_connect(relay.address(), asio::use_future));
    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) {
        return s.handshakes_replaced >= 2 && s.live_connections == 4;
    }));

    expect_a_guest_connects(rt, *host);
    EXPECT_GE(host->ep->stats().handshakes_replaced, 3u);
    EXPECT_EQ(host->ep->stats().refused_new, 0u);
    give_up(*stuck, attempts);
}

// A guest's handshake that has begun and waits for the host's reply is not the one a burst of
// proved newcomers takes the place of: the sender holding the most slots gives up its own.
TEST(Endpoint, AGuestsHandshakeWaitingForItsReplyOutlastsABurstOfProvedNewcomers) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_handshakes = 4;
    o.retry_above = 0;
    o.handshake_timeout = 60s;
    auto host = make_side(rt, true, o);
    auto accepted = host->ep->async_accept(asio::use_future);
    auto guest = make_side(rt, false);
    Relay slow(host->address(), Address(asio::ip::make_address("127.0.0.3"), 0));
    slow.only_retry_from_server = true;  // the host's reply is still on its way
    auto joining = guest->ep->async_connect(slow.address(), asio::use_future);
    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.live_connections == 1; }));

    auto stuck = make_side(rt, false);
    Relay relay(host->address(), Address(asio::ip::make_address("127.0.0.2"), 0));
    relay.only_retry_from_server = true;
    relay.client_datagrams_left = 16;  // each attempt's Initial and its Initial with the token; no resends
    std::vector<std::future<Result<Connection>>> attempts;
    for (int i = 0; i < 8; ++i) attempts.push_back(stuck->ep->async_connect(relay.address(), asio::use_future));
    ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.handshakes_replaced >= 5; }));

    slow.only_retry_from_server = false;
    auto g = wait(std::move(joining));
    ASSERT_TRUE(g.ok()) << g.error().to_string();
    auto h = wait(std::move(accepted));
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    EXPECT_EQ(tls::peer_fingerprint(*h)->to_string(), guest->id.fingerprint.to_string());
    EXPECT_EQ(host->ep->stats().handshakes_replaced, 5u) << "the guest's handshake went on; it did not start again";
    give_up(*stuck, attempts);
}

Address another_source(const char* ip) { return Address(asio::ip::make_address(ip), 0); }

// A sender that answers the host's Retry packets and sends the first packet of its last
// handshake flight, then nothing (its handshakes have heard from it at the handshake level, so
// none gives way to a newcomer), holds its address's share of the proved handshakes, no more:
// a guest from another address gets in at once.
TEST(Endpoint, ProvedHandshakesThatStallAreBoundedPerSource) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_handshakes = 6;
    o.retry_above = 0;  // every newcomer proves its address first
    o.max_proved_handshakes_per_source = 2;
    o.handshake_timeout = 60s;
    auto host = make_side(rt, true, o);
    auto bulky = ombrafell_test::bulky_identity();
    ASSERT_TRUE(bulky.ok()) << bulky.error().to_string();
    auto stuck = make_side(rt, false, {}, bulky.take());
    Relay relay(host->address(), another_source("127.0.0.2"));
    relay.stall_after_handshake_data = true;
    // One after another, each once the last has stalled, until the host refuses one.
    std::vector<std::future<Result<Connection>>> attempts;
    while (host->ep->stats().refused_new == 0 && attempts.size() <= o.max_handshakes) {
        const auto stalled = relay.stalling.stalled();
        attempts.push_back(stuck->ep->async_connect(relay.address(), asio::use_future));
        ASSERT_TRUE(wait_stats(*host, [&](const endpoint::Stats& s) {
            return s.refused_new > 0 || relay.stalling.stalled() > stalled;
        }));
    }
    EXPECT_EQ(relay.stalling.stalled(), 2u);
    EXPECT_EQ(host->ep->stats().live_connections, 2u);

    expect_a_guest_connects(rt, *host);
    EXPECT_EQ(host->ep->stats().handshakes_replaced, 0u);
    give_up(*stuck, attempts);
}

// Connections whose handshake has finished and that their owner has not admitted yet (a guest
// that never says who it is) are bounded per source: one past the bound is closed, and told why,
// as soon as its handshake finishes; other addresses are not held back; once the owner admits
// one, its address has room again.
TEST(Endpoint, ConnectionsNotYetAdmittedAreBoundedPerSource) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_unadmitted_per_source = 2;
    auto host = make_side(rt, true, o);
    auto idle = make_side(rt, false, {}, std::nullopt, another_source("127.0.0.2"));
    std::vector<Pair> held;
    held.push_back(connect(*host, *idle));
    held.push_back(connect(*host, *idle));
    auto refused = wait(idle->ep->async_connect(host->address(), asio::use_future));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("the host is busy"), std::string::npos) << refused.error().to_string();

    expect_a_guest_connects(rt, *host);
    held[0].host.admit();
    held.push_back(connect(*host, *idle));
    EXPECT_EQ(host->ep->stats().refused_new, 1u);
    for (const auto& p : held) EXPECT_FALSE(p.host.is_closed());
}

// A connection table full of connections not yet admitted: a newcomer takes the place of the
// oldest connection of the address holding the most (not the oldest of all), which is told why;
// connections that were admitted are never the ones to give way.
TEST(Endpoint, ANewcomerReplacesTheOldestConnectionNotYetAdmittedOfTheAddressHoldingTheMost) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_connections = 5;
    o.max_unadmitted_per_source = 2;
    auto host = make_side(rt, true, o);
    auto two = make_side(rt, false, {}, std::nullopt, another_source("127.0.0.2"));
    auto three = make_side(rt, false, {}, std::nullopt, another_source("127.0.0.3"));
    auto four = make_side(rt, false, {}, std::nullopt, another_source("127.0.0.4"));
    auto admitted = connect(*host, *four);
    admitted.host.admit();
    auto oldest = connect(*host, *three);
    auto first = connect(*host, *two);
    auto second = connect(*host, *two);
    auto last = connect(*host, *four);
    ASSERT_EQ(host->ep->stats().live_connections, 5u);

    expect_a_guest_connects(rt, *host);
    const auto info = wait(first.guest.async_wait_closed(asio::use_future));
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.reason, "the host is busy");
    EXPECT_EQ(host->ep->stats().connections_replaced, 1u);
    for (const auto* p : {&admitted, &oldest, &second, &last}) EXPECT_FALSE(p->host.is_closed());
}

TEST(Tls, LabelsTransportAndVerifier) {
    EXPECT_EQ(tls::to_guest_label.size(), 25u);
    EXPECT_EQ(tls::to_host_label.size(), 24u);
    EXPECT_NE(tls::to_guest_label, tls::to_host_label);
    auto t = tls::transport();
    EXPECT_EQ(t->max_idle_timeout, 10'000ms);
    EXPECT_EQ(t->keep_alive_interval, 1'000ms);
    EXPECT_NE(tls::transport(), t) << "a new object per call";
    tls::AnyCert verifier;
    EXPECT_TRUE(verifier.client_auth_mandatory());
    EXPECT_TRUE(verifier.authority_hints().empty());
    EXPECT_EQ(verifier.debug_text().rfind("AnyCert", 0), 0u);
    EXPECT_NE(std::find(verifier.signature_algorithms().begin(), verifier.signature_algorithms().end(),
                        std::string("ECDSA-SECP256R1-SHA256")),
              verifier.signature_algorithms().end())
        << verifier.debug_text();
}

}  // namespace
}  // namespace ombrafell_stream::net::testing
