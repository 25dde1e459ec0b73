// A host and a guest streaming on 127.0.0.1: the host server with the synthetic pipeline and
// a recording input handler, the guest client with a watch over what it receives; and the
// same between the engine's `serve` and the test guest program, as separate processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

// g++ 12 warns in Asio's own code that a future's completion may be used uninitialized
// (-Wmaybe-uninitialized), as endpoint_support.hpp says.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <asio/use_future.hpp>
#pragma GCC diagnostic pop

#include "stream/client/client.hpp"
#include "stream/client/stream.hpp"
#include "stream/json.hpp"
#include "stream/net/endpoint.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/runtime.hpp"
#include "stream/net/socket.hpp"
#include "stream/server/server.hpp"
#include "stream/server/synthetic_media.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/interactive.hpp"
#include "stream/tests/support/paired_folders.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/renewed_connections.hpp"
#include "stream/tests/support/server_doubles.hpp"
#include "stream/tests/support/stream_watch.hpp"

namespace ombrafell_stream {
namespace {

using namespace std::chrono_literals;
using net::control::GuestEvent;
using net::control::HostEvent;
using ombrafell_test::RecordingInputHandler;
using ombrafell_test::StreamWatch;
using ombrafell_test::SyntheticMedia;
using ombrafell_test::TempDir;
namespace fs = std::filesystem;

constexpr auto patience = 30s;
constexpr std::uint32_t kbps = 1600;
constexpr std::uint16_t fps = 30;

using ombrafell_test::eventually;

net::control::StreamSettings settings() {
    net::control::StreamSettings s;
    s.decodable = {codec::Codec::h264};
    s.height = 360;
    s.fps = fps;
    s.bitrate_kbps = kbps;
    return s;
}

void write_peers(const fs::path& file, const std::string& name, const std::string& fingerprint) {
    ombrafell_test::write_file(file.string(), json::dump(json::Value::array(
                                                  {{{"fingerprint", fingerprint}, {"name", name}}})));
}

struct Host {
    TempDir dir;
    std::shared_ptr<SyntheticMedia> media = std::make_shared<SyntheticMedia>();
    std::shared_ptr<RecordingInputHandler> input = std::make_shared<RecordingInputHandler>();
    std::optional<server::Server> server;

    Host() {
        auto started = server::Server::start("Host", dir.path(), {codec::Codec::hevc, codec::Codec::h264},
                                             ombrafell_test::synthetic_starter(media), input, std::nullopt, 0);
        EXPECT_TRUE(started.ok()) << started.error().to_string();
        server.emplace(started.take());
    }
    net::socket::Address address() const {
        return net::socket::Address(asio::ip::make_address("127.0.0.1"), server->port());
    }
    std::vector<server::SessionId> session_ids() {
        auto& inner = *server->inner();
        auto guard = server::lock(inner.sessions_mutex);
        std::vector<server::SessionId> ids;
        for (const auto& [id, s] : inner.sessions) ids.push_back(id);
        return ids;
    }
};

// A guest device that knows the host (hosts.json) and, unless told otherwise, is known by it.
struct Guest {
    TempDir dir;
    StreamWatch watch;
    std::unique_ptr<client::Client> client;

    explicit Guest(Host& host, bool known_by_host = true, bool knows_host = true) {
        auto identity = net::identity::Identity::load_or_create(dir.path());
        EXPECT_TRUE(identity.ok());
        if (knows_host) write_peers(fs::path(dir.path()) / "hosts.json", "Host", host.server->fingerprint());
        if (known_by_host) {
            auto& inner = *host.server->inner();
            auto guard = server::lock(inner.peers_mutex);
            EXPECT_TRUE(inner.peers.add("Guest", identity->fingerprint).ok());
        }
        client = client::Client::create(dir.path(), watch.handler()).take();
    }
    // The stream, or null (after a failure) when none starts.
    std::shared_ptr<client::Stream> started(Host& host) {
        auto s = stream(host);
        EXPECT_TRUE(s.ok()) << (s.ok() ? std::string() : s.error().to_string());
        return s.ok() ? s.take() : nullptr;
    }
    Result<std::shared_ptr<client::Stream>> stream(Host& host) {
        auto s = client->stream(host.address(), "Guest", settings());
        if (s) watch.expect(kbps, (*s)->info().fps);
        return s;
    }
    // Pairs with the PIN, the host's user saying yes.
    Result<std::string> pair(Host& host, const std::string& pin) {
        host.server->offer_pin(pin);
        auto pairing = std::async(std::launch::async, [&] { return client->pair(host.address(), "Guest", pin); });
        EXPECT_TRUE(eventually([&] { return host.server->answer_guest(true); }));
        return pairing.get();
    }
};

GuestEvent input(input::InputEvent event) { return GuestEvent{GuestEvent::Input{std::move(event)}}; }

// Connections from one address of this machine that finish their handshake and never say who
// they are.
struct SilentConnections {
    net::runtime::Runtime runtime{2};
    std::shared_ptr<net::socket::SharedSocket> socket;
    std::optional<net::endpoint::Endpoint> endpoint;
    std::vector<net::endpoint::Connection> held;
    std::optional<Error> refusal;

    explicit SilentConnections(const char* ip) {
        socket = net::socket::SharedSocket::bind(net::socket::Address(asio::ip::make_address(ip), 0),
                                                 [](std::span<const std::uint8_t>, const net::socket::Address&) {})
                     .take();
        endpoint.emplace(net::endpoint::endpoint(runtime.executor(), socket,
                                                 net::identity::Identity::generate().take(), false)
                             .take());
    }
    ~SilentConnections() {
        held.clear();
        endpoint->close(0, "");
        endpoint.reset();
        socket->close();
    }
    // Opens one more; false, keeping why, when the host refuses it.
    bool open(const net::socket::Address& host) {
        auto connecting = endpoint->async_connect(host, asio::use_future);
        if (connecting.wait_for(patience) != std::future_status::ready) {
            refusal = Error("connecting timed out");
            return false;
        }
        auto connection = connecting.get();
        if (!connection) {
            refusal = connection.error();
            return false;
        }
        held.push_back(connection.take());
        return true;
    }
    // Opens up to `count`, one after another, until the host refuses one; how many it holds.
    std::size_t open_up_to(const net::socket::Address& host, std::size_t count) {
        while (held.size() < count && open(host)) {
        }
        return held.size();
    }
    std::size_t open() const {
        return static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](const auto& c) { return !c.is_closed(); }));
    }
    // Whether the host told each of those it closed, and the one it refused, that it is busy.
    bool ended_as_busy() const {
        const auto busy = [](const std::string& why) { return why.find("the host is busy") != std::string::npos; };
        return (!refusal || busy(refusal->to_string())) && std::all_of(held.begin(), held.end(), [&](const auto& c) {
                   const auto info = c.close_info();
                   return !info || (info->by_peer && busy(info->reason));
               });
    }
};

TEST(StreamEndToEnd, TheGuestReassemblesTheFramesTheHostSent) {
    Host host;
    Guest guest(host);
    auto stream = guest.stream(host);
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    const auto& info = (*stream)->info();
    EXPECT_EQ(info.host, "Host");
    EXPECT_EQ(info.codec, codec::Codec::h264);
    EXPECT_EQ(info.encoder, "synthetic");
    EXPECT_EQ(info.height, 360u);
    EXPECT_FALSE(info.shared);

    ASSERT_TRUE(eventually([&] { return guest.watch.frames().size() >= 20; }));
    (*stream)->close();
    const auto frames = guest.watch.frames();
    std::vector<std::uint32_t> keyframes;
    {
        std::lock_guard lock(host.media->mutex);
        keyframes = host.media->keyframe_numbers;
    }
    const std::set<std::uint32_t> sent_as_key(keyframes.begin(), keyframes.end());
    // The host asks for a key frame as the guest joins. A frame already under way as the guest
    // was registered can still come whole before it (parity fills in its first packets).
    const auto first_key = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.keyframe; });
    EXPECT_LE(first_key - frames.begin(), 1);
    // Frames come in the order they were numbered, each of the size and with the bytes that
    // were sent, flagged as it was sent.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i].number);
        EXPECT_TRUE(frames[i].intact);
        EXPECT_EQ(frames[i].size, server::synthetic::frame_size(kbps, info.fps));
        EXPECT_EQ(frames[i].keyframe, sent_as_key.count(frames[i].number) == 1);
        if (i > 0) {
            EXPECT_GT(frames[i].number, frames[i - 1].number);
        }
    }
    EXPECT_LE(frames.back().number, host.media->frames.load());
}

TEST(StreamEndToEnd, InputArrivesOnceInOrderAndRumbleComesBack) {
    Host host;
    Guest guest(host);
    auto stream = guest.stream(host);
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    auto& s = **stream;
    ASSERT_TRUE(eventually([&] { return host.session_ids().size() == 1; }));
    const auto id = host.session_ids().front();
    // Gamepad datagrams count once the host has registered the guest.
    ASSERT_TRUE(eventually([&] { return host.server->status().active_sessions == 1; }));

    const std::vector<input::InputEvent> keys_and_mouse = {
        input::KeyEvent{30, false, true}, input::MouseMoveEvent{100, 200},
        input::MouseButtonEvent{input::MouseButton::right, true}, input::WheelEvent{-120, false},
        input::MouseButtonEvent{input::MouseButton::right, false}, input::KeyEvent{30, false, false}};
    std::vector<input::InputEvent> pads;
    for (std::uint32_t b : {0x1000u, 0x3000u, 0x2000u}) {
        input::PadEvent pad;
        pad.pad = 0;
        pad.state.buttons = b;
        pads.push_back(pad);
    }
    for (std::size_t i = 0; i < keys_and_mouse.size(); ++i) {
        s.send(input(keys_and_mouse[i]));
        if (i < pads.size()) {
            s.send(input(pads[i]));
            std::this_thread::sleep_for(20ms);
        }
    }
    const auto expected = keys_and_mouse.size() + pads.size();
    ASSERT_TRUE(eventually([&] { return host.input->delivered().size() >= expected; }));
    // The copies at +15 and +40 ms have come and gone by now.
    std::this_thread::sleep_for(300ms);
    const auto delivered = host.input->delivered();
    ASSERT_EQ(delivered.size(), expected);
    std::vector<input::InputEvent> got_keys_and_mouse, got_pads;
    for (const auto& d : delivered) {
        EXPECT_EQ(d.guest, id);
        (std::holds_alternative<input::PadEvent>(d.event) ? got_pads : got_keys_and_mouse).push_back(d.event);
    }
    EXPECT_EQ(got_keys_and_mouse, keys_and_mouse);
    EXPECT_EQ(got_pads, pads);

    const HostEvent rumble{HostEvent::Rumble{0, 30000, 12000}};
    host.input->queue_feedback(id, rumble);
    std::optional<HostEvent> seen;
    ASSERT_TRUE(eventually([&] { return (seen = s.poll_event()).has_value(); }));
    EXPECT_EQ(*seen, rumble);
}

TEST(StreamEndToEnd, KeysReleasedJustBeforeClosingStillReachTheHost) {
    Host host;
    Guest guest(host);
    auto stream = guest.stream(host);
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    (*stream)->send(input(input::KeyEvent{42, false, true}));
    (*stream)->send(input(input::KeyEvent{42, false, false}));
    stream->reset();  // the last reference: the stream closes
    ASSERT_TRUE(eventually([&] { return host.session_ids().empty() && host.input->left().size() == 1; }));
    const auto delivered = host.input->delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(std::get<input::KeyEvent>(delivered.back().event), (input::KeyEvent{42, false, false}));
}

TEST(StreamEndToEnd, PingsGetPongsWhoseSamplesRelateTheTwoClocks) {
    Host host;
    Guest guest(host);
    auto stream = guest.stream(host);
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    ASSERT_TRUE(eventually([&] { return host.server->status().active_sessions == 1; }));
    for (int i = 0; i < 10; ++i) {
        (*stream)->ping(guest.watch.now_us());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return guest.watch.samples().size() >= 5; }));
    const auto best = guest.watch.best_sample();
    ASSERT_TRUE(best);
    // Both clocks run in this process: the true offset can be read directly.
    const auto fanout = host.server->inner()->fanout;
    const auto guest_now = static_cast<std::int64_t>(guest.watch.now_us());
    const auto host_now = static_cast<std::int64_t>(fanout->at_us(std::chrono::steady_clock::now()));
    const auto truth = host_now - guest_now;
    EXPECT_LE(std::llabs(best->offset_us - truth), static_cast<long long>(best->rtt_us) + 2000);
}

// Garbage of the video kind from another address at the guest's port, as fast as it can be
// sent, while the guest streams: the guest hears only its host, so the system drops the
// flood before it reaches the socket's buffer, and the stream loses no frame.
TEST(StreamEndToEnd, AFloodAtTheGuestsPortFromAnotherAddressCostsNoFrame) {
    Host host;
    Guest guest(host);
    auto stream = guest.started(host);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(guest.client->hear_only_host().ok());
    ASSERT_TRUE(eventually([&] { return guest.watch.frames().size() >= 5; }));
    const auto port = guest.client->socket()->local_addr()->port();
    // How the stream stands before the flood (a frame under way as the guest joined may have
    // come without its first packets).
    const auto before = guest.watch.frames().size();
    const auto lost_before = guest.watch.lost();

    ombrafell_test::ProcessOptions options;
    options.timeout = 60s;
    const auto flood = ombrafell_test::run_process(
        OMBRAFELL_FLOOD_EXE,
        {"media", std::to_string(port), "--from", "127.0.0.2", "--seconds", "2"}, options);
    ASSERT_EQ(flood.exit_status, 0) << flood.out << flood.err;
    const auto sent = json::parse(flood.out);
    ASSERT_TRUE(sent.ok()) << flood.out;
    EXPECT_GE((*sent)["datagrams"].get<std::uint64_t>(), 35000u);
    const auto during = guest.watch.frames().size();
    ASSERT_TRUE(eventually([&] { return guest.watch.frames().size() >= during + 5; }));
    stream->close();

    const auto frames = guest.watch.frames();
    EXPECT_GE(frames.size(), before + fps);  // two seconds of flood, at least one of stream
    for (std::size_t i = before; i < frames.size(); ++i) EXPECT_EQ(frames[i].number, frames[i - 1].number + 1);
    EXPECT_EQ(guest.watch.lost(), lost_before);
}

TEST(StreamEndToEnd, TwoGuestsShareOneEncodeAndTheHostsCloseReasonEndsTheirStreams) {
    Host host;
    Guest first(host), second(host);
    auto a = first.started(host);
    auto b = second.started(host);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(b->info().shared);
    ASSERT_TRUE(eventually([&] {
        return first.watch.frames().size() >= 5 && second.watch.frames().size() >= 5;
    }));
    {
        std::lock_guard lock(host.media->mutex);
        EXPECT_EQ(host.media->requests.size(), 1u);
    }
    EXPECT_EQ(host.server->status().sessions.size(), 2u);

    host.server->end_streams();
    ASSERT_TRUE(eventually([&] { return a->ended() && b->ended(); }));
    EXPECT_EQ(*a->ended(), server::stopped_sharing_reason);
    EXPECT_EQ(*b->ended(), server::stopped_sharing_reason);
    ASSERT_TRUE(eventually([&] { return host.session_ids().empty(); }));
    auto status = host.server->status();
    EXPECT_EQ(status.active_sessions, 0u);
    EXPECT_TRUE(status.sessions.empty());
    EXPECT_FALSE(status.stream.has_value());
    EXPECT_EQ(host.media->running.load(), 0);
}

TEST(StreamEndToEnd, WhenBothGuestsLeaveTheSharedPipelineStops) {
    Host host;
    Guest first(host), second(host);
    auto a = first.started(host);
    auto b = second.started(host);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return host.session_ids().size() == 2; }));
    a->close();
    ASSERT_TRUE(eventually([&] { return host.session_ids().size() == 1; }));
    EXPECT_EQ(host.media->running.load(), 1);
    b->close();
    ASSERT_TRUE(eventually([&] { return host.session_ids().empty(); }));
    EXPECT_TRUE(eventually([&] { return host.media->running.load() == 0; }));
    auto status = host.server->status();
    EXPECT_TRUE(status.sessions.empty());
    EXPECT_FALSE(status.stream.has_value());
}

// Connections from one address that finish their handshake and never send their Hello (one
// after another, each as soon as the last is in, up to the host's whole table) hold that
// address's share of the host's connections, no more: past it, each takes the place of one of
// its own that has waited longer, or is refused, and the host tells the one that goes that it is
// busy. A guest from another address pairs and streams while the host still holds every one of
// those left, none of which gives way to it. The streaming guest's own connection, taken in by
// its Hello, leaves its address room for as many more.
TEST(StreamEndToEnd, ConnectionsThatNeverSendTheirHelloHoldOnlyTheirAddresssShare) {
    Host host;
    const net::endpoint::Options bounds;
    SilentConnections silent("127.0.0.2");
    EXPECT_GE(silent.open_up_to(host.address(), bounds.max_connections), bounds.max_unadmitted_per_source);
    ASSERT_TRUE(eventually([&] { return silent.open() <= bounds.max_unadmitted_per_source; }));
    EXPECT_TRUE(silent.ended_as_busy());
    const auto held = silent.open();

    Guest guest(host, /*known_by_host=*/false, /*knows_host=*/false);
    auto paired = guest.pair(host, "314159");
    ASSERT_TRUE(paired.ok()) << paired.error().to_string();
    auto stream = guest.started(host);
    ASSERT_TRUE(stream);
    EXPECT_EQ(silent.open(), held) << "the guest waited for the host to let some of them go";

    SilentConnections neighbour("127.0.0.1");
    EXPECT_EQ(neighbour.open_up_to(host.address(), bounds.max_unadmitted_per_source),
              bounds.max_unadmitted_per_source);
    stream->close();
}

// Connections from the guest's own address (a neighbour behind the same NAT, or a forged source)
// that never send their Hello: more than the address's share, each opened again as soon as the
// host closes it. Once they have waited longer than a real guest takes to send its Hello, the
// guest pairs, and then streams, each at its first attempt.
TEST(StreamEndToEnd, AGuestPairsAndStreamsPastConnectionsHeldFromItsOwnAddress) {
    Host host;
    const net::endpoint::Options bounds;
    const auto share = bounds.max_unadmitted_per_source;
    ombrafell_test::RenewedConnections holder("127.0.0.1", host.address(), share + 2);
    ASSERT_TRUE(eventually([&] { return holder.held() == share && holder.refused() >= 1; }));
    std::this_thread::sleep_for(bounds.give_way_after);  // what makes them give way: they have waited

    Guest guest(host, /*known_by_host=*/false, /*knows_host=*/false);
    auto paired = guest.pair(host, "271828");
    ASSERT_TRUE(paired.ok()) << paired.error().to_string();
    std::this_thread::sleep_for(bounds.give_way_after);  // those that took the places given up have waited too
    auto stream = guest.started(host);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(eventually([&] { return guest.watch.frames().size() >= 5; }));
    EXPECT_GE(holder.closed(), 2u) << "the guest came in twice in the place of one of them";
    stream->close();
}

TEST(StreamEndToEnd, PairingIsCheckedOnBothSides) {
    Host host;
    // The guest does not know the host: nothing is asked of it.
    Guest stranger(host, /*known_by_host=*/true, /*knows_host=*/false);
    auto refused = stranger.stream(host);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "this device is not paired with that host; pair it with a PIN first");
    // The host does not know the guest: its refusal, and no stream is started.
    Guest unknown(host, /*known_by_host=*/false);
    refused = unknown.stream(host);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), server::not_paired_reason);
    std::lock_guard lock(host.media->mutex);
    EXPECT_TRUE(host.media->requests.empty());
}

// ---- As processes

TEST(StreamProcesses, TheTestGuestStreamsFromServeWithTheSyntheticPipeline) {
    TempDir dir;
    const fs::path host_data = fs::path(dir.path()) / "host";
    const fs::path guest_data = fs::path(dir.path()) / "guest";
    ASSERT_TRUE(ombrafell_test::pair_folders(host_data, guest_data));

    ombrafell_test::InteractiveProcess serve(
        ombrafell_test::engine_path(), {"--data-dir", host_data.string(), "serve", "--port", "0", "--name", "Host"},
        {{"HOME", dir.path()}, {"OMBRAFELL_MEDIA", "synthetic"}});
    auto ready = serve.read_line(patience);
    ASSERT_TRUE(ready) << serve.err();
    auto ready_value = json::parse(*ready);
    ASSERT_TRUE(ready_value.ok()) << *ready;
    const auto port = ready_value->value("port", 0);

    ombrafell_test::ProcessOptions options;
    options.env = {{"HOME", dir.path()}};
    options.timeout = 60s;
    auto guest = ombrafell_test::run_process(OMBRAFELL_TEST_GUEST_EXE,
                                             {"127.0.0.1:" + std::to_string(port), "--data-dir", guest_data.string(),
                                              "--seconds", "1.5", "--input"},
                                             options);
    ASSERT_EQ(guest.exit_status, 0) << guest.out << guest.err;
    std::vector<json::Value> lines;
    std::istringstream out(guest.out);
    for (std::string line; std::getline(out, line);) {
        auto v = json::parse(line);
        ASSERT_TRUE(v.ok()) << line;
        lines.push_back(*v);
    }
    ASSERT_EQ(lines.size(), 2u) << guest.out;
    EXPECT_EQ(lines[0]["event"], "streaming");
    EXPECT_EQ(lines[0]["stream"]["encoder"], "synthetic");
    const auto& received = lines[1];
    EXPECT_EQ(received["event"], "received");
    EXPECT_GE(received["frames"].get<std::uint64_t>(), 10u);
    EXPECT_EQ(received["intact"], received["frames"]);
    EXPECT_GE(received["keyframes"].get<std::uint64_t>(), 1u);
    EXPECT_GE(received["pongs"].get<std::uint64_t>(), 1u);
    // A close of the guest's own is told in the network layer's words.
    ASSERT_TRUE(received["ended"].is_string()) << guest.out;
    EXPECT_NE(received["ended"].get<std::string>().find("the guest closed the stream"), std::string::npos);

    // The host is back to no stream.
    bool idle = eventually([&] {
        serve.write("{\"id\":1,\"cmd\":\"status\"}\n");
        auto reply = serve.read_line(patience);
        if (!reply) return true;
        auto v = json::parse(*reply);
        return v.ok() && (*v)["status"]["sessions"].empty() && (*v)["status"]["stream"].is_null();
    });
    EXPECT_TRUE(idle);
    serve.write("{\"id\":2,\"cmd\":\"quit\"}\n");
    EXPECT_TRUE(serve.read_line(patience));
    EXPECT_EQ(serve.wait(patience), 0);
}

}  // namespace
}  // namespace ombrafell_stream
