// The guest's receiver, control thread and gamepads against the real host server running the
// synthetic pipeline, through a relay that can lose or hold back what the host sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "stream/client/client.hpp"
#include "stream/guest/control.hpp"
#include "stream/guest/receiver.hpp"
#include "stream/json.hpp"
#include "stream/net/identity.hpp"
#include "stream/server/server.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/server_doubles.hpp"
#include "stream/tests/support/udp_relay.hpp"
#include "stream/tests/support/virtual_pads.hpp"

namespace ombrafell_stream::guest {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::eventually;
using ombrafell_test::TempDir;
using ombrafell_test::UdpRelay;

constexpr std::uint32_t kbps = 1600;
constexpr std::uint16_t fps = 30;

struct Host {
    TempDir dir;
    std::shared_ptr<ombrafell_test::SyntheticMedia> media = std::make_shared<ombrafell_test::SyntheticMedia>();
    std::shared_ptr<ombrafell_test::RecordingInputHandler> input =
        std::make_shared<ombrafell_test::RecordingInputHandler>();
    std::optional<server::Server> server;

    Host() {
        auto started = server::Server::start("Host", dir.path(), {codec::Codec::h264},
                                             ombrafell_test::synthetic_starter(media), input, std::nullopt, 0);
        EXPECT_TRUE(started.ok()) << started.error().to_string();
        server.emplace(started.take());
    }
    std::optional<server::SessionStatus> session() const {
        auto status = server->status();
        if (status.sessions.empty()) return std::nullopt;
        return status.sessions.front();
    }
    std::vector<std::uint32_t> keyframes_sent() const {
        std::lock_guard guard(media->mutex);
        return media->keyframe_numbers;
    }
};

// What the render loop does with the frames, short of decoding them: takes them all, checks
// their bytes, and clears "key frame wanted" when a key frame comes.
struct Drain {
    struct Seen {
        std::uint32_t number = 0;
        bool keyframe = false;
        bool repaired = false;
        bool intact = false;
        Instant received;
    };
    std::shared_ptr<Shared> shared;
    bool clears_keyframe_wanted = true;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit Drain(std::shared_ptr<Shared> s, bool clears = true) : shared(std::move(s)), clears_keyframe_wanted(clears) {
        thread = std::thread([this] {
            while (!stop) {
                shared->wake.wait(20ms);
                for (auto& frame : shared->take_frames()) {
                    Seen s{frame.frame_number, frame.keyframe, frame.repaired, true, frame.received};
                    s.intact = frame.data.size() == server::synthetic::frame_size(kbps, fps);
                    for (std::size_t i = 0; s.intact && i < frame.data.size(); ++i) {
                        s.intact = frame.data[i] == server::synthetic::frame_byte(frame.frame_number, i);
                    }
                    if (frame.keyframe && clears_keyframe_wanted) (void)shared->keyframe.end_with(frame.frame_number);
                    std::lock_guard guard(mutex);
                    seen.push_back(s);
                }
            }
        });
    }
    ~Drain() {
        stop = true;
        thread.join();
    }
    std::vector<Seen> frames() {
        std::lock_guard guard(mutex);
        return seen;
    }
};

// A guest paired both ways with the host, reaching it through a relay.
struct Guest {
    TempDir dir;
    std::shared_ptr<Shared> shared =
        std::make_shared<Shared>(windows::window::WakeEvent::create().take(), std::nullopt);
    std::unique_ptr<client::Client> client;
    std::shared_ptr<client::Stream> stream;
    std::vector<std::thread> threads;  // the control thread and any other

    explicit Guest(Host& host, const std::string& name = "Guest") {
        auto identity = net::identity::Identity::load_or_create(dir.path()).take();
        ombrafell_test::write_file(
            (std::filesystem::path(dir.path()) / "hosts.json").string(),
            json::dump(json::Value::array({{{"fingerprint", host.server->fingerprint()}, {"name", "Host"}}})));
        {
            auto& inner = *host.server->inner();
            auto guard = server::lock(inner.peers_mutex);
            EXPECT_TRUE(inner.peers.add(name, identity.fingerprint).ok());
        }
        client = client::Client::create(dir.path(), media_handler(shared)).take();
    }
    ~Guest() { stop(); }

    Status start(std::uint16_t port) {
        net::control::StreamSettings settings;
        settings.decodable = {codec::Codec::h264};
        settings.height = 360;
        settings.fps = fps;
        settings.bitrate_kbps = kbps;
        stream = OMB_TRY(client->stream(net::socket::Address(asio::ip::make_address("127.0.0.1"), port), "Guest",
                                        settings));
        threads.push_back(OMB_TRY(start_control(stream, shared)));
        return {};
    }
    void stop() {
        shared->running = false;
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
        if (stream) stream->close();
    }
};

// Passes everything at once but the video datagrams whose position among the video sent is
// in the set.
UdpRelay::Rule drop_video(std::set<std::uint64_t> positions) {
    auto count = std::make_shared<std::uint64_t>(0);
    return [count, positions = std::move(positions)](std::span<const std::uint8_t> d)
               -> std::optional<std::chrono::milliseconds> {
        if (ombrafell_test::is_quic(d) || ombrafell_test::media_kind(d) != video_kind) return 0ms;
        if (positions.count((*count)++)) return std::nullopt;
        return 0ms;
    };
}

TEST(GuestStream, ReceiverRebuildsFramesAndCountsWhatTheNetworkLost) {
    Host host;
    // Single datagrams (parity makes up for them) and then a long run: whole frames vanish.
    std::set<std::uint64_t> dropped = {60, 75, 90};
    for (std::uint64_t i = 150; i < 250; ++i) dropped.insert(i);
    UdpRelay relay(host.server->port(), drop_video(dropped));
    Guest guest(host);
    Drain drain(guest.shared);
    ASSERT_TRUE(guest.start(relay.port()).ok());

    // Well past the losses.
    ASSERT_TRUE(eventually([&] { return guest.shared->video_bytes.load() > 400 * 1060; }));
    ASSERT_TRUE(eventually([&] { return drain.frames().size() >= 2 && drain.frames().back().number > 60; }));
    const auto frames = drain.frames();

    // Every frame that came is whole, and the numbers missing between the first and the last
    // are exactly the frames counted lost.
    std::uint64_t repaired = 0;
    for (const auto& f : frames) {
        EXPECT_TRUE(f.intact) << f.number;
        repaired += f.repaired ? 1 : 0;
    }
    const std::uint64_t span = frames.back().number - frames.front().number + 1;
    EXPECT_EQ(guest.shared->frames_lost.load(), span - frames.size());
    EXPECT_GE(guest.shared->frames_lost.load(), 5u);
    EXPECT_GE(repaired, 1u);

    // The reports reach the host's status: once nothing more is lost, its figures and the
    // guest's agree.
    EXPECT_TRUE(eventually([&] {
        auto s = host.session();
        return s && s->lost == guest.shared->frames_lost.load() && s->repaired == repaired && s->frames > 0 &&
               s->arrived_kbps > 0;
    })) << (host.session() ? host.session()->to_json().dump() : "no session");
}

TEST(GuestStream, ABrokenPictureAsksTheHostForKeyFramesAtItsPace) {
    Host host;
    UdpRelay relay(host.server->port(), drop_video({}));
    Guest guest(host);
    // Nobody clears the flag: the picture stays broken.
    Drain drain(guest.shared, false);
    ASSERT_TRUE(guest.start(relay.port()).ok());
    ASSERT_TRUE(eventually([&] { return !drain.frames().empty(); }));
    const auto before = host.keyframes_sent().size();
    const auto started = Clock::now();
    std::this_thread::sleep_for(1s);
    const auto after = host.keyframes_sent().size();
    const auto elapsed = Clock::now() - started;
    // One request every 200 ms, each answered with the next frame as a key frame.
    const auto most = static_cast<std::size_t>(elapsed / keyframe_request_interval) + 2;
    EXPECT_GE(after - before, 2u);
    EXPECT_LE(after - before, most);
}

TEST(GuestStream, AGuestJoiningARunningStreamGetsAWholePictureSoon) {
    Host host;
    // A first guest keeps the stream running.
    Guest first(host, "First");
    Drain first_drain(first.shared);
    ASSERT_TRUE(first.start(host.server->port()).ok());
    ASSERT_TRUE(eventually([&] { return !first_drain.frames().empty(); }));

    // The host's control answers come 40 ms late, longer than a frame interval, while its
    // media comes at once: the key frame that greets a joining guest arrives before the guest
    // holds the stream's key, and only the control thread's request brings a picture. A join
    // stalled by a loaded machine is tried again: the request has to bring a whole picture
    // within half a second of the join at least once.
    std::vector<std::chrono::milliseconds> waits;
    std::vector<bool> greeting_missed;
    for (int attempt = 0; attempt < 3 && (waits.empty() || waits.back() >= 500ms); ++attempt) {
        UdpRelay relay(host.server->port(), [](std::span<const std::uint8_t> d) -> std::optional<std::chrono::milliseconds> {
            return ombrafell_test::is_quic(d) ? 40ms : 0ms;
        });
        Guest guest(host, "Joining " + std::to_string(attempt));
        Drain drain(guest.shared);
        const auto keys_before = host.keyframes_sent().size();
        ASSERT_TRUE(guest.start(relay.port()).ok());
        const auto accepted = Clock::now();
        ASSERT_TRUE(eventually([&] {
            auto frames = drain.frames();
            return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.keyframe; });
        }));
        const auto frames = drain.frames();
        const auto first_key = *std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.keyframe; });
        EXPECT_TRUE(first_key.intact);
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(first_key.received - accepted));
        const auto keys = host.keyframes_sent();
        greeting_missed.push_back(keys.size() > keys_before && keys[keys_before] != first_key.number);
    }
    std::string figures;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        figures += std::to_string(waits[i].count()) + (greeting_missed[i] ? " ms, greeting key missed; " : " ms; ");
    }
    RecordProperty("whole_picture_after_join", figures);
    EXPECT_LT(*std::min_element(waits.begin(), waits.end()), 500ms) << figures;
}

TEST(GuestStream, LocalPadsReachTheHostAndItsRumbleReachesThem) {
    Host host;
    UdpRelay relay(host.server->port(), drop_video({}));
    Guest guest(host);
    auto pads = std::make_unique<ombrafell_test::VirtualPads>();
    const int xbox = pads->plug("Xbox pad", 0x045E, 0x0B13);
    const int kept = pads->plug("Kept pad", 0x054C, 0x0CE6);
    ASSERT_GE(xbox, 0);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(guest.start(relay.port()).ok());
    auto rumble = pads::RumbleQueue::make();
    auto controllers = start_controllers(rumble, {"054c:0ce6"}, guest.shared, guest.stream);
    ASSERT_TRUE(controllers.ok());
    guest.threads.push_back(controllers.take());

    auto delivered_pads = [&] {
        std::vector<input::InputEvent> out;
        for (const auto& d : host.input->delivered()) {
            if (std::holds_alternative<input::PadEvent>(d.event) || std::holds_alternative<input::PadRemovedEvent>(d.event))
                out.push_back(d.event);
        }
        return out;
    };
    auto last_state = [&]() -> std::optional<input::PadEvent> {
        auto all = delivered_pads();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (const auto* p = std::get_if<input::PadEvent>(&*it)) return *p;
        }
        return std::nullopt;
    };
    pads->set_button(xbox, 0, true);
    pads->set_axis(xbox, 1, -32768);
    pads->set_axis(xbox, 5, 16384);
    ASSERT_TRUE(eventually([&] {
        auto s = last_state();
        return s && s->state.buttons == input::buttons::a && s->state.ly == 32767 && s->state.rt == 127;
    }));

    // The host's rumble, handed on as the render loop does.
    ASSERT_TRUE(eventually([&] { return host.server->status().active_sessions == 1; }));
    auto id = host.server->status().sessions.size();
    ASSERT_EQ(id, 1u);
    {
        auto& inner = *host.server->inner();
        auto guard = server::lock(inner.sessions_mutex);
        host.input->queue_feedback(inner.sessions.begin()->first,
                                   net::control::HostEvent{net::control::HostEvent::Rumble{0, 40000, 9000}});
    }
    std::optional<net::control::HostEvent> event;
    ASSERT_TRUE(eventually([&] { return (event = guest.stream->poll_event()).has_value(); }));
    const auto& r = std::get<net::control::HostEvent::Rumble>(event->value);
    rumble->push(pads::RumbleCommand{r.pad, r.low, r.high});
    const auto record = pads->record(xbox);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(record->mutex);
        return !record->rumbles.empty();
    }));
    {
        std::lock_guard guard(record->mutex);
        EXPECT_EQ(record->rumbles.front(), (ombrafell_test::VirtualPads::Rumble{40000, 9000}));
    }

    pads->unplug(xbox);
    ASSERT_TRUE(eventually([&] {
        auto all = delivered_pads();
        return !all.empty() && all.back() == input::InputEvent{input::PadRemovedEvent{0}};
    }));
    pads.reset();
    guest.stop();
    // The kept pad was never sent.
    for (const auto& e : delivered_pads()) {
        if (const auto* p = std::get_if<input::PadEvent>(&e)) {
            EXPECT_EQ(p->pad, 0);
        }
    }
}

}  // namespace
}  // namespace ombrafell_stream::guest
