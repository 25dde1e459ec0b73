// The guest client against host endpoints in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <netinet/in.h>
#include <poll.h>

#include "stream/client/client.hpp"
#include "stream/log.hpp"
#include "stream/tests/endpoint_support.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_test {
namespace {

// A UDP socket bound to `ip` with a port the system chose, and its address.
struct UdpPeer {
    // A raw descriptor that the test closes itself; address is filled in after bind.
    int fd = -1;
    ombrafell_stream::net::socket::Address address;
};

UdpPeer open_udp_peer(const char* ip, int family) {
    // Binds to port 0 so the system picks a free port.
    UdpPeer p{::socket(family, SOCK_DGRAM, 0), {asio::ip::make_address(ip), 0}};
    EXPECT_GE(p.fd, 0);
    EXPECT_EQ(::bind(p.fd, p.address.data(), static_cast<socklen_t>(p.address.size())), 0);
    // getsockname reports the port actually chosen. The address is resized to the length it
    // returns, so an IPv4 peer keeps an IPv4-sized address.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    std::memcpy(p.address.data(), &ss, len);
    p.address.resize(len);
    return p;
}

}  // namespace
}  // namespace ombrafell_test

namespace ombrafell_stream::client {
namespace {

using net::endpoint::CloseInfo;
using net::endpoint::Connection;
using net::testing::patience;
using net::testing::wait;
using ombrafell_test::TempDir;
using namespace std::chrono_literals;

// Creates a client on folder. No hosts.json exists unless a test wrote one first.
std::unique_ptr<Client> make_client(const std::filesystem::path& folder, MediaHandler media = {}) {
    auto made = Client::create(folder, std::move(media));
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    return made.take();
}

void write_hosts(const std::filesystem::path& folder, const std::vector<net::peers::Peer>& list) {
    ombrafell_test::write_file((folder / "hosts.json").string(), net::peers::Peers::to_text(list));
}

// Reads the file back from disk, so the tests check what pairing saved and not only what the
// client holds in memory.
std::vector<net::peers::Peer> read_hosts(const std::filesystem::path& folder) {
    auto loaded = net::peers::Peers::load(folder / "hosts.json");
    EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    return loaded->list();
}

// A host endpoint bound to `where`, accepting connections. The guest may close before the
// host has accepted: the host hands over such connections too, so that the tests see how
// every guest closed whatever the order.
std::unique_ptr<net::testing::Side> make_host(net::runtime::Runtime& rt, const Address& where,
                                              net::endpoint::Options options = {}) {
    // Forced on whatever options the caller passes, so host_sees_close receives every connection,
    // even one the guest has already closed.
    options.deliver_closed = true;
    auto side = std::make_unique<net::testing::Side>();
    side->id = net::identity::Identity::generate().take();
    // Its receive callback ignores every datagram, because these tests need only the host's
    // connections.
    auto s = net::socket::SharedSocket::bind(where, [](std::span<const std::uint8_t>, const Address&) {});
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    side->socket = s.take();
    auto e = net::endpoint::endpoint(rt.executor(), side->socket, side->id, true, std::move(options));
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    side->ep.emplace(e.take());
    return side;
}

// How the host saw the next connection end.
std::future<CloseInfo> host_sees_close(net::runtime::Runtime& rt, net::testing::Side& host) {
    // Accepts the next connection and waits for it to close. A failed accept is reported and
    // yields a default CloseInfo.
    return net::testing::spawn(rt, [](net::endpoint::Endpoint& ep) -> asio::awaitable<CloseInfo> {
        auto accepted = co_await ep.accept();
        EXPECT_TRUE(accepted.ok()) << accepted.error().to_string();
        if (!accepted.ok()) co_return CloseInfo{};
        co_return co_await accepted->async_wait_closed(asio::use_awaitable);
    }(*host.ep));
}

// Every close these tests expect is made by the guest, at application level with code 0. Only the
// reason differs: checked, paired or empty.
void expect_guest_closed(std::future<CloseInfo> seen, std::string_view reason, const std::string& what) {
    const CloseInfo info = wait(std::move(seen));
    EXPECT_EQ(info.kind, CloseInfo::Kind::application) << what;
    EXPECT_TRUE(info.by_peer) << what;
    EXPECT_EQ(info.code, 0u) << what;
    EXPECT_EQ(info.reason, reason) << what;
}

TEST(Client, IsPairedAnswersFromHostsJsonAndClosesWithChecked) {
    net::runtime::Runtime rt;
    // One host serves every case, while each case gets a fresh folder and client.
    auto host = make_host(rt, net::testing::loopback());
    const std::string host_fp = host->id.fingerprint.to_string();
    const std::string other_fp(64, 'a');
    struct Case {
        std::string name;
        std::optional<std::vector<net::peers::Peer>> hosts;  // none: no file
        bool paired;
    };
    // Pairing goes by fingerprint only: a matching name with another fingerprint is not paired,
    // and the host's fingerprint under any name is.
    const std::vector<Case> cases = {
        {"no hosts.json", std::nullopt, false},
        {"the host's name with an older certificate", std::vector<net::peers::Peer>{{"Den", other_fp}}, false},
        {"the host's fingerprint under any name", std::vector<net::peers::Peer>{{"Old", other_fp}, {"Attic", host_fp}},
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.hosts) write_hosts(dir.path(), *c.hosts);
        auto guest = make_client(dir.path());
        // Started before the call; it collects the connection that is_paired opens.
        auto seen = host_sees_close(rt, *host);
        auto answer = guest->is_paired(host->address());
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().to_string();
        EXPECT_EQ(*answer, c.paired) << c.name;
        // Each check closes its connection with the reason "checked", whatever the answer was.
        expect_guest_closed(std::move(seen), "checked", c.name);
    }
}

TEST(Client, ReachesHostsOfBothFamiliesFromOneSocket) {
    net::runtime::Runtime rt;
    TempDir dir;
    auto guest = make_client(dir.path());
    // The guest's socket is IPv6, and the loop below shows that it reaches both an IPv4 and an
    // IPv6 host.
    ASSERT_TRUE(guest->socket()->local_addr()->address().is_v6()) << "one socket for both families";

    auto v4 = make_host(rt, net::testing::loopback());
    auto v6 = make_host(rt, Address(asio::ip::make_address("::1"), 0));
    for (auto* host : {v4.get(), v6.get()}) {
        const std::string where = net::socket::address_text(host->address());
        auto seen = host_sees_close(rt, *host);
        auto answer = guest->is_paired(host->address());
        ASSERT_TRUE(answer.ok()) << where << ": " << answer.error().to_string();
        // With no hosts.json both answers are false; what matters here is that both hosts
        // answered.
        EXPECT_FALSE(*answer) << where;
        expect_guest_closed(std::move(seen), "checked", where);
    }
}

TEST(Client, AHostOfAnotherVersionFailsAtOnceWithTheUpdateMessage) {
    net::runtime::Runtime rt;
    net::endpoint::Options newer;
    // The host offers a different application protocol name, so the handshake cannot agree.
    newer.alpn = "ombrafell/2";
    auto host = make_host(rt, net::testing::loopback(), newer);
    TempDir dir;
    auto guest = make_client(dir.path());
    // Captures log lines during the call, which shows that the guest gave up without retrying.
    logging::Capture capture;
    auto answer = guest->is_paired(host->address());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), different_version_message);
    EXPECT_FALSE(capture.contains("no answer from the host yet")) << "no second attempt";
}

// ---- Pairing around a given talk

struct TalkLog {
    std::mutex mutex;
    std::string device_name;
    std::string pin;
};

// Records the device name and PIN the client passes, then returns the scripted outcome without
// using the connection.
asio::awaitable<PairTalk> scripted_talk(Connection, std::string device_name, std::string pin, PairTalk outcome,
                                        std::shared_ptr<TalkLog> log) {
    {
        std::lock_guard guard(log->mutex);
        log->device_name = std::move(device_name);
        log->pin = std::move(pin);
    }
    co_return outcome;
}

// Wraps scripted_talk as a PairConversation. outcome and log are captured by value, and the shared
// log lets the test read what the talk received.
PairConversation script(PairTalk outcome, std::shared_ptr<TalkLog> log) {
    return [outcome, log](Connection c, std::string name, std::string pin) {
        return scripted_talk(std::move(c), std::move(name), std::move(pin), outcome, log);
    };
}

TEST(Client, PairingStoresTheAllowedHostAndClosesWithPaired) {
    net::runtime::Runtime rt;
    auto host = make_host(rt, net::testing::loopback());
    const std::string host_fp = host->id.fingerprint.to_string();
    TempDir dir;
    // An existing entry that pairing must keep in place.
    write_hosts(dir.path(), {{"Other", std::string(64, 'b')}});
    auto guest = make_client(dir.path());
    auto log = std::make_shared<TalkLog>();

    auto seen = host_sees_close(rt, *host);
    auto name =
        guest->pair_using(host->address(), "Guest PC", "123456", script(PairTalk{true, std::string("Den")}, log));
    ASSERT_TRUE(name.ok()) << name.error().to_string();
    EXPECT_EQ(*name, "Den");
    expect_guest_closed(std::move(seen), "paired", "allowed");
    EXPECT_EQ(log->device_name, "Guest PC");
    EXPECT_EQ(log->pin, "123456");
    // The new host is appended after the existing entry, under the name the talk returned.
    EXPECT_EQ(read_hosts(dir.path()),
              (std::vector<net::peers::Peer>{{"Other", std::string(64, 'b')}, {"Den", host_fp}}));
    seen = host_sees_close(rt, *host);
    auto known = guest->is_paired(host->address());
    ASSERT_TRUE(known.ok()) << known.error().to_string();
    EXPECT_TRUE(*known) << "the list in memory follows the file";
    expect_guest_closed(std::move(seen), "checked", "checked");

    // The same host under a new name replaces its entry.
    seen = host_sees_close(rt, *host);
    name = guest->pair_using(host->address(), "Guest PC", "654321", script(PairTalk{true, std::string("Den 2")}, log));
    ASSERT_TRUE(name.ok()) << name.error().to_string();
    expect_guest_closed(std::move(seen), "paired", "allowed again");
    // Pairing again keeps the entry's position and changes only its name.
    EXPECT_EQ(read_hosts(dir.path()),
              (std::vector<net::peers::Peer>{{"Other", std::string(64, 'b')}, {"Den 2", host_fp}}));
}

TEST(Client, AFailedPairingKeepsHostsJsonAndClosesAsFarAsItGot) {
    net::runtime::Runtime rt;
    auto host = make_host(rt, net::testing::loopback());
    struct Case {
        std::string name;
        PairTalk talk;
        std::string reason;  // the close reason the host sees
    };
    // When the talk's first field is true, the guest still closes with "paired"; when it is false,
    // the close reason is empty. In both cases the error text reaches the caller unchanged.
    const std::vector<Case> cases = {
        {"wrong PIN", PairTalk{true, Error("wrong PIN")}, "paired"},
        {"refused by the host's user", PairTalk{true, Error("the host refused")}, "paired"},
        {"rejected before the PIN exchange", PairTalk{false, Error("the host is not pairing")}, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::vector<net::peers::Peer> before{{"Other", std::string(64, 'b')}};
        write_hosts(dir.path(), before);
        auto guest = make_client(dir.path());
        auto seen = host_sees_close(rt, *host);
        auto name = guest->pair_using(host->address(), "Guest PC", "123456",
                                      script(c.talk, std::make_shared<TalkLog>()));
        ASSERT_FALSE(name.ok()) << c.name;
        EXPECT_EQ(name.error().to_string(), c.talk.host.error().to_string()) << c.name;
        expect_guest_closed(std::move(seen), c.reason, c.name);
        // A failed pairing writes nothing, so the file still holds only the earlier entry.
        EXPECT_EQ(read_hosts(dir.path()), before) << c.name;
        auto checked = host_sees_close(rt, *host);
        auto known = guest->is_paired(host->address());
        ASSERT_TRUE(known.ok()) << c.name;
        EXPECT_FALSE(*known) << c.name;
        expect_guest_closed(std::move(checked), "checked", c.name);
    }
}

// ---- Media datagrams

TEST(Client, OnlyDatagramsFromTheHostThatOpenWithTheStreamsKeyReachTheHandler) {
    // Shared with the handler, which runs on the receive thread. marker is set when the end
    // payload arrives.
    struct Got {
        std::mutex mutex;
        std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> list;
        std::promise<void> marker;
    };
    auto got = std::make_shared<Got>();
    TempDir dir;
    auto guest = make_client(dir.path(), [got](std::uint8_t kind, std::vector<std::uint8_t> payload) {
        std::lock_guard guard(got->mutex);
        // The end payload marks the last datagram. Datagrams are taken in order, so once the
        // marker is set, everything sent before it has been dealt with.
        const bool last = payload == std::vector<std::uint8_t>{'e', 'n', 'd'};
        got->list.emplace_back(kind, std::move(payload));
        if (last) got->marker.set_value();
    });

    // Two distinct keys: key is the stream's key, and other is a wrong one.
    net::crypto::Key key{};
    key.fill(7);
    net::crypto::Key other{};
    other.fill(9);
    net::crypto::Sealer sealer(key);
    net::crypto::Sealer stranger(other);

    // The host, and a stranger on the same machine that knows the key.
    const ombrafell_test::UdpPeer host = ombrafell_test::open_udp_peer("127.0.0.1", AF_INET);
    const ombrafell_test::UdpPeer stranger_socket = ombrafell_test::open_udp_peer("127.0.0.1", AF_INET);
    // Datagrams go to the guest's socket port on IPv4 loopback.
    const Address to(asio::ip::make_address("127.0.0.1"), guest->socket()->local_addr()->port());
    auto send_from = [&](const ombrafell_test::UdpPeer& from, const std::vector<std::uint8_t>& bytes) {
        ::sendto(from.fd, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    };
    auto send = [&](const std::vector<std::uint8_t>& bytes) { send_from(host, bytes); };
    const std::vector<std::uint8_t> early{'e', 'a', 'r', 'l', 'y'};
    const std::vector<std::uint8_t> audio{1, 2, 3, 4};
    const std::vector<std::uint8_t> end{'e', 'n', 'd'};

    // Before a stream is accepted there is no key: a datagram is dropped, and once the key is
    // there the first datagram that reaches the handler is the next authentic one.
    send(sealer.seal(net::crypto::Kind::Video, early));
    // The receive thread takes datagrams in order: once the endpoint has seen a QUIC-looking
    // datagram sent after it, the early one has been dealt with.
    send({0x40, 0x00, 0x00});
    const auto start = std::chrono::steady_clock::now();
    // Polls the endpoint's count until the QUIC-looking datagram has been counted.
    while (guest->endpoint().stats().datagrams_received == 0 && std::chrono::steady_clock::now() - start < patience) {
        std::this_thread::sleep_for(5ms);
    }
    // Exactly one is counted, because the sealed media datagram sent earlier never reached the
    // endpoint's count.
    ASSERT_EQ(guest->endpoint().stats().datagrams_received, 1u);
    {
        // Installs the opener and the host's address under the exclusive lock.
        std::unique_lock write(guest->opener_slot()->mutex);
        guest->opener_slot()->opener = std::make_unique<net::crypto::Opener>(key);
        guest->opener_slot()->host = host.address;
    }
    send(stranger.seal(net::crypto::Kind::Video, early));  // another key
    send({0x01, 0x02});                                     // too short
    send_from(stranger_socket, sealer.seal(net::crypto::Kind::Video, early));  // not from the host
    // Only this datagram and the next are authentic, so the handler must receive exactly the audio
    // and then the end marker.
    send(sealer.seal(net::crypto::Kind::Audio, audio));
    send(sealer.seal(net::crypto::Kind::Pong, end));
    ASSERT_EQ(got->marker.get_future().wait_for(patience), std::future_status::ready);
    ::close(host.fd);
    ::close(stranger_socket.fd);

    std::lock_guard guard(got->mutex);
    ASSERT_EQ(got->list.size(), 2u);
    // Kinds arrive as plain numbers and are compared with the values the test expects for the
    // Audio and Pong datagrams.
    EXPECT_EQ(got->list[0].first, 2);
    EXPECT_EQ(got->list[0].second, audio);
    EXPECT_EQ(got->list[1].first, 4);
}

}  // namespace
}  // namespace ombrafell_stream::client

namespace ombrafell_stream::net::socket {
namespace {

// The client's socket: one IPv6 wildcard socket that IPv4 peers reach and are heard from
// under their plain IPv4 addresses.
TEST(DualStackSocket, IPv4PeersAreHeardAndReachedUnderTheirOwnAddresses) {
    // Shared with the receive callback; two is set once the second datagram has been heard.
    struct Heard {
        std::mutex mutex;
        std::vector<Address> from;
        std::promise<void> two;
    };
    auto heard = std::make_shared<Heard>();
    // Bound to the IPv6 wildcard on a port the system picks.
    auto bound = SharedSocket::bind(Address(asio::ip::udp::v6(), 0),
                                    [heard](std::span<const std::uint8_t>, const Address& from) {
                                        std::lock_guard guard(heard->mutex);
                                        heard->from.push_back(from);
                                        if (heard->from.size() == 2) heard->two.set_value();
                                    });
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    auto socket = bound.take();
    const std::uint16_t port = socket->local_addr()->port();

    const auto v4 = ombrafell_test::open_udp_peer("127.0.0.1", AF_INET);
    const auto v6 = ombrafell_test::open_udp_peer("::1", AF_INET6);
    const std::uint8_t media[] = {0x01, 0x02};
    // The IPv4 peer sends first, so it is expected first below.
    for (const auto& [peer, to] : {std::pair{v4, Address(asio::ip::make_address("127.0.0.1"), port)},
                                   std::pair{v6, Address(asio::ip::make_address("::1"), port)}}) {
        ::sendto(peer.fd, media, sizeof media, 0, to.data(), static_cast<socklen_t>(to.size()));
    }
    ASSERT_EQ(heard->two.get_future().wait_for(testing::patience), std::future_status::ready);
    {
        std::lock_guard guard(heard->mutex);
        // The IPv4 peer must be heard under its own IPv4 address, the same one open_udp_peer read
        // back from getsockname.
        EXPECT_EQ(address_text(heard->from[0]), address_text(v4.address));
        EXPECT_EQ(address_text(heard->from[1]), address_text(v6.address));
    }

    // Sending to either peer by the address it was heard from.
    for (const auto& peer : {v4, v6}) {
        // Replies to the address each peer was heard from; poll then waits up to 60 seconds for
        // the two-byte datagram.
        socket->send_media(media, peer.address);
        pollfd p{peer.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60'000), 1) << address_text(peer.address);
        std::uint8_t got[16];
        EXPECT_EQ(::recv(peer.fd, got, sizeof got, 0), 2) << address_text(peer.address);
        ::close(peer.fd);
    }
    socket->close();
}

}  // namespace
}  // namespace ombrafell_stream::net::socket
