// The host's streaming path against a guest built from the network layers, so that the test
// can send what a well-behaved guest never would: repeated and stale gamepad datagrams,
// key events in a gamepad datagram, garbage on the control stream.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "stream/log.hpp"
#include "stream/net/crypto.hpp"
#include "stream/net/framing.hpp"
#include "stream/server/server.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/raw_guest.hpp"
#include "stream/tests/support/server_doubles.hpp"

namespace ombrafell_stream::server {
namespace {

using namespace std::chrono_literals;
using net::control::GuestEvent;
using net::control::Hello;
using net::control::HostEvent;
using net::control::Reply;
using net::crypto::Kind;
using ombrafell_test::RawGuest;
using ombrafell_test::RecordingInputHandler;
using ombrafell_test::SyntheticMedia;
using ombrafell_test::TempDir;

// Upper bound on how long `await_on` blocks the test thread for one coroutine before it records a
// failure.
constexpr auto patience = 30s;

using ombrafell_test::eventually;

// Results need not have a default value to travel through a future.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> work) {
    // The awaited result is moved into the optional, so move-only results such as a freshly opened
    // stream can come back through the future.
    co_return std::optional<T>(co_await std::move(work));
}

// Spawns the work on the guest's executor and blocks the calling thread on the future. On a
// timeout it records a failure and returns an `Error`, so `T` must be constructible from `Error`,
// as the `Result` types used here are.
template <class T>
T await_on(RawGuest& guest, asio::awaitable<T> work) {
    auto f = asio::co_spawn(guest.runtime.executor(), boxed(std::move(work)), asio::use_future);
    if (f.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        return Error("timed out");
    }
    return std::move(*f.get());
}

// The guest's stream request: H.264 only, 360 rows at 30 fps, with an explicit bitrate of 800 kbps
// rather than an automatic one.
net::control::StreamSettings settings() {
    net::control::StreamSettings s;
    s.decodable = {codec::Codec::h264};
    s.height = 360;
    s.fps = 30;
    s.bitrate_kbps = 800;
    return s;
}

// A host with the synthetic pipeline and a recording input handler.
struct Host {
    TempDir dir;
    // Records every start request and pipeline the server creates, and can be told to refuse
    // starts.
    std::shared_ptr<SyntheticMedia> media = std::make_shared<SyntheticMedia>();
    // Records delivered input and left guests, and hands out queued feedback; it stays empty when
    // another handler is passed in.
    std::shared_ptr<RecordingInputHandler> input = std::make_shared<RecordingInputHandler>();
    std::optional<Server> server;

    // Without a handler the recording one is used; when one is passed, `input` and `delivered()`
    // see nothing from the server. The host can encode HEVC and H.264, with HEVC first.
    explicit Host(std::shared_ptr<InputHandler> handler = nullptr) {
        if (!handler) handler = input;
        auto started = Server::start("Host", dir.path(), {codec::Codec::hevc, codec::Codec::h264},
                                     ombrafell_test::synthetic_starter(media), std::move(handler), std::nullopt, 0);
        EXPECT_TRUE(started.ok()) << started.error().to_string();
        server.emplace(started.take());
    }
    // Adds the guest's certificate fingerprint under `name` to the paired devices while holding
    // `peers_mutex`; a failing ASSERT returns only from this helper, not from the test.
    void pair(const RawGuest& guest, const std::string& name = "Guest") {
        auto& inner = *server->inner();
        auto guard = lock(inner.peers_mutex);
        ASSERT_TRUE(inner.peers.add(name, guest.identity.fingerprint).ok());
    }
    Inner& inner() { return *server->inner(); }
    // Copies the ids while `sessions_mutex` is held, so the caller can inspect them after the lock
    // is released.
    std::vector<SessionId> session_ids() {
        auto guard = lock(inner().sessions_mutex);
        std::vector<SessionId> ids;
        for (const auto& [id, s] : inner().sessions) ids.push_back(id);
        return ids;
    }
    // The number of guests the host has registered as streaming; tests wait on it before sending
    // datagrams.
    std::uint64_t streaming() {
        auto guard = lock(inner().streaming_mutex);
        return inner().streaming;
    }
    std::size_t delivered() { return input->delivered().size(); }
};

// A raw guest that asked to stream: its control stream, the host's reply and its media keys.
struct StreamingGuest {
    // The guest-side network stack, with its own runtime, connection and socket.
    RawGuest raw;
    // Set once the bidirectional control stream opens, even if the host then refuses.
    std::optional<net::endpoint::Stream> control;
    // Set only on an accepted reply, so `send_pad` needs `ask` to have been accepted first.
    std::optional<net::crypto::MediaKeys> keys;
    std::optional<net::crypto::Sealer> sealer;

    // Connects, opens the control stream, sends a stream Hello with `name` and `settings()`, and
    // reads one Reply. Network errors come back as errors; a Rejected reply is returned as a
    // success, so callers must check the variant.
    Result<Reply> ask(std::uint16_t port, std::string name = "Guest") {
        if (auto c = raw.connect(port); !c) return c.error();
        auto opened = await_on(raw, raw.connection->open_bi());
        if (!opened) return opened.error();
        control.emplace(opened.take());
        Hello hello{Hello::Stream{std::move(name), settings()}};
        if (auto sent = await_on(raw, net::control::send(*control, std::move(hello))); !sent) return sent.error();
        auto reply = await_on(raw, net::control::receive<Reply>(*control));
        if (reply && std::holds_alternative<Reply::Accepted>(reply->value)) {
            // Media keys are exported from the established connection; the sealer uses the
            // guest-to-host direction because pad datagrams travel to the host.
            keys.emplace(net::crypto::MediaKeys::export_keys(*raw.connection).take());
            sealer.emplace(keys->to_host);
        }
        return reply;
    }
    // Paired with the host, asks to stream; whether the host accepted.
    bool join(Host& host, const std::string& name = "Guest") {
        // Pairing under the same name first means a refusal here can only come from the start
        // itself.
        host.pair(raw, name);
        auto reply = ask(host.server->port(), name);
        return reply.ok() && std::holds_alternative<Reply::Accepted>(reply->value);
    }
    // Sends one framed event on the control stream; the ASSERT ends only this helper, so the test
    // goes on after a failure.
    void send(const GuestEvent& event) {
        auto sent = await_on(raw, net::control::send(*control, event));
        ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    }
    // Encodes the sequence number and event as a pad datagram, seals it as `Kind::Pad`, and sends
    // it over the raw socket to the host's loopback port. It bypasses the control stream, so
    // stale, duplicate or wrongly typed datagrams reach the host unchanged.
    void send_pad(std::uint16_t port, std::uint64_t seq, const GuestEvent& event) {
        net::control::PadDatagram datagram{seq, event};
        const std::string body = datagram.encode();
        raw.socket->send_media(sealer->seal(Kind::Pad, std::span(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                                  body.size())),
                               ombrafell_test::loopback(port));
    }
    // Reads the next framed HostEvent from the control stream, waiting up to `patience`.
    Result<HostEvent> next_host_event() { return await_on(raw, net::control::receive<HostEvent>(*control)); }
};

// Only the pad index and button mask are set; the rest of the pad state keeps its default.
GuestEvent pad_input(std::uint8_t pad, std::uint32_t buttons) {
    input::PadEvent event;
    event.pad = pad;
    event.state.buttons = buttons;
    return GuestEvent{GuestEvent::Input{event}};
}
// The middle field of the key event is always false in these tests.
GuestEvent key_input(std::uint16_t scan, bool down) { return GuestEvent{GuestEvent::Input{input::KeyEvent{scan, false, down}}}; }

// Another device is paired under the same name the guest gives, so a refusal shows the check goes
// by certificate fingerprint, and the media was never asked to start.
TEST(StreamSession, AnUnpairedDeviceIsRefusedBeforeAnyStreamStarts) {
    Host host;
    StreamingGuest guest;
    // A name that is in guests.json does not help a device whose certificate is not.
    RawGuest other;
    host.pair(other, "Guest");
    auto reply = guest.ask(host.server->port(), "Guest");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    auto* rejected = std::get_if<Reply::Rejected>(&reply->value);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->reason, not_paired_reason);
    // The lock on the synthetic media is held to the end of the test while `requests` is read.
    std::lock_guard lock(host.media->mutex);
    EXPECT_TRUE(host.media->requests.empty());
}

// A start the media refuses becomes a Rejected reply carrying the whole error chain, and no guest
// is left counted as streaming.
TEST(StreamSession, AFailingStartIsTheRefusalWithItsWholeChain) {
    Host host;
    host.media->refuse = true;
    StreamingGuest guest;
    host.pair(guest.raw);
    auto reply = guest.ask(host.server->port());
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    auto* rejected = std::get_if<Reply::Rejected>(&reply->value);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->reason, "starting the stream: the synthetic pipeline refused to start");
    EXPECT_EQ(host.streaming(), 0u);
}

// Trace: seq 1 is taken (1 delivered). Its copy is dropped and seq 3 is taken (2). Seq 2 is older
// than 3, and seq 4 and 5 are not pad input, so all three are dropped, while the key sent on the
// control stream is taken (3). The unplug goes over the control stream (4). Seq 6 for the
// unplugged pad 0 is refused, and seq 7 for pad 1 is taken (5).
TEST(StreamSession, GamepadDatagramsPassTheGateOnceAndInOrder) {
    Host host;
    StreamingGuest guest;
    ASSERT_TRUE(guest.join(host));
    const auto port = host.server->port();
    // Datagrams count once the host has registered the guest, just after "accepted".
    ASSERT_TRUE(eventually([&] { return host.streaming() == 1; }));

    // Each step waits until the host has acted, so that the two paths cannot overtake.
    guest.send_pad(port, 1, pad_input(0, 0x1000));
    // The wait also makes sure seq 1 has been taken before its copy is sent.
    ASSERT_TRUE(eventually([&] { return host.delivered() == 1; }));
    guest.send_pad(port, 1, pad_input(0, 0x1000));  // a copy
    guest.send_pad(port, 3, pad_input(0, 0x2000));
    ASSERT_TRUE(eventually([&] { return host.delivered() == 2; }));
    guest.send_pad(port, 2, pad_input(0, 0x4000));             // older than the last one taken
    guest.send_pad(port, 4, key_input(30, true));              // a key has no place in a pad datagram
    // A key-frame request inside a pad datagram is not delivered as input.
    guest.send_pad(port, 5, GuestEvent{GuestEvent::Keyframe{}});
    guest.send(key_input(30, true));  // the same key on the control stream is delivered
    ASSERT_TRUE(eventually([&] { return host.delivered() == 3; }));

    // After an unplug, the pad's datagrams are refused for a while; other pads go on.
    guest.send(GuestEvent{GuestEvent::Input{input::PadRemovedEvent{0}}});
    ASSERT_TRUE(eventually([&] { return host.delivered() == 4; }));
    guest.send_pad(port, 6, pad_input(0, 0x8000));
    guest.send_pad(port, 7, pad_input(1, 0x0001));
    ASSERT_TRUE(eventually([&] { return host.delivered() == 5; }));
    // Gives any datagram that was wrongly accepted time to arrive before the exact count below is
    // checked.
    std::this_thread::sleep_for(100ms);

    const auto delivered = host.input->delivered();
    ASSERT_EQ(delivered.size(), 5u);
    const auto& first = std::get<input::PadEvent>(delivered[0].event);
    EXPECT_EQ(first.state.buttons, 0x1000u);
    EXPECT_EQ(std::get<input::PadEvent>(delivered[1].event).state.buttons, 0x2000u);
    EXPECT_EQ(std::get<input::KeyEvent>(delivered[2].event), (input::KeyEvent{30, false, true}));
    EXPECT_EQ(std::get<input::PadRemovedEvent>(delivered[3].event).pad, 0);
    const auto& last = std::get<input::PadEvent>(delivered[4].event);
    EXPECT_EQ(last.pad, 1);
    const auto ids = host.session_ids();
    ASSERT_EQ(ids.size(), 1u);
    // Every delivery is tagged with the one session's id, whichever path it came in by.
    for (const auto& d : delivered) EXPECT_EQ(d.guest, ids.front());
}

// Feedback queued on the input handler reaches the guest as a HostEvent on the control stream; a
// link report appears in the session status; a key-frame request reaches the media.
TEST(StreamSession, FeedbackReachesTheGuestAndReportsAndKeyFramesAreApplied) {
    Host host;
    StreamingGuest guest;
    ASSERT_TRUE(guest.join(host));
    ASSERT_TRUE(eventually([&] { return host.session_ids().size() == 1; }));
    const SessionId id = host.session_ids().front();

    const HostEvent rumble{HostEvent::Rumble{2, 1000, 65535}};
    host.input->queue_feedback(id, rumble);
    auto seen = guest.next_host_event();
    ASSERT_TRUE(seen.ok()) << seen.error().to_string();
    EXPECT_EQ(*seen, rumble);
    // More than ten feedback reads show the host keeps polling the handler after it has forwarded
    // the queued event.
    EXPECT_TRUE(eventually([&] { return host.input->feedback_calls() > 10; }));

    fec::LinkReport report;
    report.period_ms = 1000;
    report.frames = 30;
    report.lost = 2;
    guest.send(GuestEvent{GuestEvent::Report{report}});
    // The frames and lost counts from the guest's report show up in that session's status entry.
    EXPECT_TRUE(eventually([&] {
        auto status = host.server->status();
        return status.sessions.size() == 1 && status.sessions.front().frames == 30 &&
               status.sessions.front().lost == 2;
    }));

    // Taken before sending, so only a rise caused by this request passes the check.
    const auto keyframes = host.media->keyframes.load();
    guest.send(GuestEvent{GuestEvent::Keyframe{}});
    EXPECT_TRUE(eventually([&] { return host.media->keyframes.load() > keyframes; }));
}

// A well-formed frame whose JSON names no known event ends the session, and every piece the
// session held is taken down.
TEST(StreamSession, GarbageOnTheControlStreamEndsTheSessionAndEverythingIsUndone) {
    Host host;
    StreamingGuest guest;
    ASSERT_TRUE(guest.join(host));
    ASSERT_TRUE(eventually([&] { return host.streaming() == 1; }));
    const SessionId id = host.session_ids().front();
    EXPECT_EQ(host.inner().fanout->sessions()->size(), 1u);

    // The raw frame is written with `write_frame`, skipping event encoding, so the host receives a
    // type it cannot parse.
    const std::string garbage = "{\"type\":\"no-such-event\"}";
    auto written = await_on(guest.raw, net::control::write_frame(*guest.control,
                                                                 std::span(reinterpret_cast<const std::uint8_t*>(
                                                                               garbage.data()),
                                                                           garbage.size())));
    ASSERT_TRUE(written.ok());

    // Both the streaming count and the session table must empty, since they are separate records.
    ASSERT_TRUE(eventually([&] { return host.streaming() == 0 && host.session_ids().empty(); }));
    EXPECT_TRUE(eventually([&] { return host.media->running.load() == 0; }));
    EXPECT_TRUE(host.inner().fanout->sessions()->empty());
    // The handler is told exactly once that this session left.
    EXPECT_EQ(host.input->left(), std::vector<SessionId>{id});
    {
        auto guard = lock(host.inner().connections_mutex);
        EXPECT_TRUE(host.inner().connections.empty());
    }
    auto status = host.server->status();
    EXPECT_EQ(status.active_sessions, 0u);
    EXPECT_FALSE(status.stream.has_value());
}

// Takes its time: every input and the first feedback read take 25 ms.
class SlowInput final : public InputHandler {
public:
    void input(SessionId, const input::InputEvent&) override {
        std::this_thread::sleep_for(25ms);
        ++inputs;
    }
    void guest_left(SessionId) override {}
    std::vector<HostEvent> feedback(SessionId) override {
        // `exchange` returns the previous value, so only the first feedback read sleeps; later
        // reads return at once with nothing.
        if (!slowed.exchange(true)) std::this_thread::sleep_for(25ms);
        return {};
    }
    // Counts finished `input` calls; each one is counted only after its 25 ms sleep.
    std::atomic<int> inputs{0};
    std::atomic<bool> slowed{false};
};

// A 25 ms delivery or feedback read must produce a warning with its `took_ms`. The check against
// 20 leaves some margin below the 25 ms sleep.
TEST(StreamSession, SlowInputDeliveryAndFeedbackReadsAreReported) {
    logging::Capture capture;
    auto slow = std::make_shared<SlowInput>();
    Host host(slow);
    StreamingGuest guest;
    ASSERT_TRUE(guest.join(host));
    // Only timed input is watched; plain input is delivered just the same.
    guest.send(GuestEvent{GuestEvent::TimedInput{input::KeyEvent{30, false, true}, 1234}});
    // The plain key is also delivered, but no warning is expected for it, as shown by the count of
    // one below.
    guest.send(key_input(30, false));
    ASSERT_TRUE(eventually([&] { return slow->inputs.load() == 2; }));
    ASSERT_TRUE(eventually([&] { return capture.contains("reading controller feedback was slow"); }));

    const auto slow_input = capture.find("delivering input was slow");
    ASSERT_EQ(slow_input.size(), 1u);
    // `value_or("0")` turns a missing `took_ms` field into a failed comparison instead of an
    // exception from `stoi`.
    EXPECT_GE(std::stoi(slow_input.front().field("took_ms").value_or("0")), 20);
    EXPECT_EQ(slow_input.front().level, logging::Level::warn);
    const auto slow_feedback = capture.find("reading controller feedback was slow");
    EXPECT_GE(std::stoi(slow_feedback.front().field("took_ms").value_or("0")), 20);
}

// The second guest joins the first guest's stream instead of starting its own, and the pipeline
// keeps running until neither guest is left.
TEST(StreamSession, TwoGuestsShareOneEncodeUntilTheLastLeaves) {
    Host host;
    StreamingGuest first, second;
    host.pair(first.raw, "First");
    host.pair(second.raw, "Second");
    auto a = first.ask(host.server->port(), "First");
    ASSERT_TRUE(a.ok() && std::holds_alternative<Reply::Accepted>(a->value));
    auto b = second.ask(host.server->port(), "Second");
    ASSERT_TRUE(b.ok() && std::holds_alternative<Reply::Accepted>(b->value));
    // Only the guest that joined a running stream is told it is shared.
    EXPECT_FALSE(std::get<Reply::Accepted>(a->value).info.shared);
    EXPECT_TRUE(std::get<Reply::Accepted>(b->value).info.shared);
    ASSERT_TRUE(eventually([&] { return host.streaming() == 2; }));
    {
        std::lock_guard lock(host.media->mutex);
        // A single start request shows one encode serves both guests.
        EXPECT_EQ(host.media->requests.size(), 1u);
    }
    EXPECT_EQ(host.server->status().sessions.size(), 2u);

    // The first leaves: the stream goes on for the second.
    first.raw.connection->close(0, "bye");
    ASSERT_TRUE(eventually([&] { return host.streaming() == 1 && host.session_ids().size() == 1; }));
    // Gives a wrongful stop time to happen before the media's running count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.media->running.load(), 1);
    EXPECT_EQ(host.server->status().sessions.size(), 1u);
    EXPECT_EQ(host.server->status().sessions.front().guest, "Second");

    second.raw.connection->close(0, "bye");
    ASSERT_TRUE(eventually([&] { return host.streaming() == 0 && host.session_ids().empty(); }));
    // Only the last leave stops the pipeline, and the status then shows neither sessions nor a
    // stream.
    EXPECT_TRUE(eventually([&] { return host.media->running.load() == 0; }));
    auto status = host.server->status();
    EXPECT_TRUE(status.sessions.empty());
    EXPECT_FALSE(status.stream.has_value());
}

}  // namespace
}  // namespace ombrafell_stream::server
