// The endpoint under floods and at its bounds: handshakes and connections per source and in
// all, Retry tokens, the newcomers that take another's place, and what a replaced connection
// keeps.
#include <gtest/gtest.h>

#include <random>

#include "stream/tests/endpoint_support.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/renewed_connections.hpp"

namespace ombrafell_stream::net::testing {
namespace {

using endpoint::CloseInfo;
using endpoint::Connection;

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
    auto [g, h] = link(*host, *guest);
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
    auto [g, h] = link(host, *guest);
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
    auto [g, h] = link(*host, *guest);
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
// the oldest handshake that has not moved since its first packet, which leaves the table before
// the newcomer comes in.
TEST(Endpoint, AProvedNewcomerReplacesTheOldestStalledHandshakeWhenTheTableIsFull) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_handshakes = 4;
    o.max_connections = 4;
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
    EXPECT_LE(host->ep->stats().largest_live_connections, 4u) << "a replaced handshake left before its newcomer came";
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

// Handshakes from `stuck` through `relay`, which stalls each after its first handshake-level
// data: one after another, each once the last has stalled, until one comes past its address's
// share and the host refuses it or gives it another's place (at most `limit`). Whether one did.
bool stall_past_the_share(Side& host, Side& stuck, Relay& relay, std::size_t limit,
                          std::vector<std::future<Result<Connection>>>& attempts) {
    relay.stall_after_handshake_data = true;
    const auto past = [](const endpoint::Stats& s) { return s.refused_new + s.handshakes_replaced > 0; };
    while (!past(host->stats()) && attempts.size() <= limit) {
        const auto stalled = relay.stalling.stalled();
        attempts.push_back(stuck->async_connect(relay.address(), asio::use_future));
        if (!wait_stats(host, [&](const endpoint::Stats& s) { return past(s) || relay.stalling.stalled() > stalled; })) {
            return false;
        }
    }
    return past(host->stats());
}

// A sender that answers the host's Retry packets and sends the first packet of its last
// handshake flight, then nothing (its handshakes have heard from it at the handshake level, so
// none gives way to a newcomer from another address), holds its address's share of the proved
// handshakes, no more: a guest from another address gets in at once, in no one's place.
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
    std::vector<std::future<Result<Connection>>> attempts;
    ASSERT_TRUE(stall_past_the_share(*host, *stuck, relay, o.max_handshakes, attempts));
    // One given a stalled one's place comes in just after that one has left.
    EXPECT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) { return s.live_connections == 2; }));
    EXPECT_LE(host->ep->stats().largest_live_connections, 2u);

    const auto replaced = host->ep->stats().handshakes_replaced;
    expect_a_guest_connects(rt, *host);
    EXPECT_EQ(host->ep->stats().handshakes_replaced, replaced);
    give_up(*stuck, attempts);
}

// Connections whose handshake has finished and that their owner has not admitted yet (a guest
// that never says who it is) are bounded per source: one past the bound, while none of them has
// waited long, is closed, and told why, as soon as its handshake finishes; other addresses are
// not held back; once the owner admits one, its address has room again.
TEST(Endpoint, ConnectionsNotYetAdmittedAreBoundedPerSource) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_unadmitted_per_source = 2;
    o.give_way_after = 60s;
    auto host = make_side(rt, true, o);
    auto idle = make_side(rt, false, {}, std::nullopt, another_source("127.0.0.2"));
    std::vector<Linked> held;
    held.push_back(link(*host, *idle));
    held.push_back(link(*host, *idle));
    auto refused = wait(idle->ep->async_connect(host->address(), asio::use_future));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("the host is busy"), std::string::npos) << refused.error().to_string();

    expect_a_guest_connects(rt, *host);
    held[0].host.admit();
    held.push_back(link(*host, *idle));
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
    auto admitted = link(*host, *four);
    admitted.host.admit();
    auto oldest = link(*host, *three);
    auto first = link(*host, *two);
    auto second = link(*host, *two);
    auto last = link(*host, *four);
    ASSERT_EQ(host->ep->stats().live_connections, 5u);

    expect_a_guest_connects(rt, *host);
    const auto info = wait(first.guest.async_wait_closed(asio::use_future));
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.reason, "the host is busy");
    EXPECT_EQ(host->ep->stats().connections_replaced, 1u);
    for (const auto* p : {&admitted, &oldest, &second, &last}) EXPECT_FALSE(p->host.is_closed());
}

// The host's owner: it takes in every connection and keeps it without admitting it, as a peer
// that never says who it is would leave it, except the guest's (when `guest` is given), which
// it admits and hands over. Nothing when the host stops accepting first.
std::future<std::optional<Connection>> admit_the_guest(runtime::Runtime& rt, Side& host, const Side* guest,
                                                       std::shared_ptr<std::vector<Connection>> kept) {
    return spawn(rt, [](endpoint::Endpoint& ep, std::string guest,
                        std::shared_ptr<std::vector<Connection>> kept) -> asio::awaitable<std::optional<Connection>> {
        for (;;) {
            auto c = co_await ep.accept();
            if (!c) co_return std::nullopt;
            const auto who = tls::peer_fingerprint(*c);
            if (who && who->to_string() == guest) {
                c->admit();
                co_return c.take();
            }
            kept->push_back(c.take());
        }
    }(*host.ep, guest ? guest->id.fingerprint.to_string() : std::string(), std::move(kept)));
}

// Connections from the guest's own address (a neighbour behind the same NAT, or a sender that
// forges the guest's address) that never say who they are: more than the address's share, each
// opened again as soon as the host closes it. Once they have waited longer than a real guest
// takes to say who it is, the guest gets in at its first attempt, in the place of the one that
// has waited longest, and is admitted.
TEST(Endpoint, AGuestGetsInPastConnectionsNotYetAdmittedFromItsOwnAddress) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_unadmitted_per_source = 3;
    o.give_way_after = 500ms;  // the owner admits the guest well within it
    auto host = make_side(rt, true, o);
    auto guest = make_side(rt, false);
    auto kept = std::make_shared<std::vector<Connection>>();
    auto admitted = admit_the_guest(rt, *host, guest.get(), kept);
    ombrafell_test::RenewedConnections holder("127.0.0.1", host->address(), o.max_unadmitted_per_source + 2);
    ASSERT_TRUE(ombrafell_test::eventually([&] { return holder.held() == 3 && holder.refused() >= 1; }));
    std::this_thread::sleep_for(o.give_way_after);  // what makes them give way: they have waited

    auto g = wait(guest->ep->async_connect(host->address(), asio::use_future));
    ASSERT_TRUE(g.ok()) << g.error().to_string();
    const auto h = wait(std::move(admitted));
    ASSERT_TRUE(h);
    EXPECT_GE(host->ep->stats().connections_replaced, 1u);
}

// Proved handshakes from the guest's own address that go no further, more than the address's
// share: the guest's proved Initial takes the place of one that has stalled (its peer sent the
// first packet of its last flight and no more) or, of those whose peers never answered, of the
// one that has waited longest, once it has waited longer than a real handshake takes. The guest
// connects at its first attempt.
TEST(Endpoint, AGuestGetsInPastProvedHandshakesHeldFromItsOwnAddress) {
    for (const bool answering : {true, false}) {
        SCOPED_TRACE(answering ? "stalled after their first handshake data" : "never answering");
        runtime::Runtime rt;
        endpoint::Options o;
        o.retry_above = 0;  // every newcomer proves its address first
        o.max_proved_handshakes_per_source = 2;
        o.handshake_timeout = 60s;
        o.give_way_after = 500ms;
        auto host = make_side(rt, true, o);
        auto bulky = ombrafell_test::bulky_identity();
        ASSERT_TRUE(bulky.ok()) << bulky.error().to_string();
        auto stuck = make_side(rt, false, {}, bulky.take());
        Relay relay(host->address(), loopback());  // the guest's address, another port
        std::vector<std::future<Result<Connection>>> attempts;
        if (answering) {
            ASSERT_TRUE(stall_past_the_share(*host, *stuck, relay, 6, attempts));
        } else {
            relay.only_retry_from_server = true;
            for (int i = 0; i < 3; ++i) attempts.push_back(stuck->ep->async_connect(relay.address(), asio::use_future));
            ASSERT_TRUE(wait_stats(*host, [](const endpoint::Stats& s) {
                return s.refused_new >= 1 && s.live_connections == 2;
            }));
            std::this_thread::sleep_for(o.give_way_after);  // what makes them give way: they have waited
        }

        const auto replaced = host->ep->stats().handshakes_replaced;
        expect_a_guest_connects(rt, *host);
        EXPECT_GT(host->ep->stats().handshakes_replaced, replaced);
        give_up(*stuck, attempts);
    }
}

// A small table that proved newcomers keep filling: each takes the place of the oldest
// connection not yet admitted, whose peer, told that the host is busy, says no more. The one
// replaced leaves the table before its newcomer comes in, keeping only its close, so at no
// moment do more connections than the bound hold their state.
TEST(Endpoint, NewcomersThatReplaceConnectionsNeverTakeTheTablePastItsBound) {
    runtime::Runtime rt;
    endpoint::Options o;
    o.max_connections = 4;
    o.retry_above = 0;  // every newcomer proves its address first
    auto host = make_side(rt, true, o);
    auto kept = std::make_shared<std::vector<Connection>>();
    auto owner = admit_the_guest(rt, *host, nullptr, kept);
    auto newcomers = make_side(rt, false);
    std::vector<Connection> opened;
    for (int i = 0; i < 60; ++i) {
        auto c = wait(newcomers->ep->async_connect(host->address(), asio::use_future));
        ASSERT_TRUE(c.ok()) << i << ": " << c.error().to_string();
        opened.push_back(c.take());
    }
    const auto s = host->ep->stats();
    EXPECT_EQ(s.connections_replaced, 56u);
    EXPECT_EQ(s.refused_new, 0u);
    EXPECT_LE(s.largest_live_connections, o.max_connections);
    EXPECT_EQ(s.largest_live_connections, o.max_connections);
    host->ep->close(0, "");
    EXPECT_FALSE(wait(std::move(owner)));  // the owner's loop has ended with the endpoint
}

}  // namespace
}  // namespace ombrafell_stream::net::testing
