// The guest's stream against scripted hosts in this process: what the host hears on the
// control stream and as sealed datagrams, what the guest hears back, and how a stream ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <shared_mutex>

#include <asio/detached.hpp>

#include "stream/client/client.hpp"
#include "stream/net/framing.hpp"
#include "stream/tests/endpoint_support.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream::net::control {
// Readable failure messages.
static void PrintTo(const GuestEvent& event, std::ostream* out) { *out << event.encode(); }
// gtest finds these overloads by argument-dependent lookup because they sit in the events' own
// namespace, and it prints each event in its encoded form.
static void PrintTo(const HostEvent& event, std::ostream* out) { *out << event.encode(); }
}  // namespace ombrafell_stream::net::control

namespace ombrafell_stream::client {
namespace {

using net::control::GuestEvent;
using net::control::Hello;
using net::control::HostEvent;
using net::control::Reply;
using net::endpoint::CloseInfo;
using net::endpoint::Connection;
using net::testing::patience;
using net::testing::wait;
using ombrafell_test::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- A scripted host

// Everything the host saw of one guest connection.
struct HostSeen {
    // One datagram the host's socket opened: its kind and opened payload, the exact bytes received
    // so that copies can be compared byte for byte, and the time it was seen, which the copy
    // timing checks need.
    struct Datagram {
        net::crypto::Kind kind;
        net::crypto::Bytes payload;
        net::crypto::Bytes sealed;
        Clock::time_point at;
    };

    // Guards every field below, because the host's coroutine and the socket's receive thread write
    // them while the test thread reads them.
    std::mutex mutex;
    // Notified after each update so that wait_for re-checks its condition.
    std::condition_variable changed;
    bool stream_opened = false;
    std::optional<Hello> hello;
    std::optional<Connection> connection;
    std::optional<net::endpoint::Stream> control;
    std::vector<GuestEvent> events;
    std::optional<CloseInfo> closed;
    // Set only once the host has accepted. Until then the receive callback drops every datagram it
    // gets.
    std::optional<net::crypto::Opener> opener;
    std::vector<Datagram> media;

    // Applies a change under the lock, then wakes every waiter after the lock has been released.
    template <class F>
    void update(F change) {
        {
            std::lock_guard guard(mutex);
            change();
        }
        changed.notify_all();
    }
    // Waits (generously) until the condition holds under the lock.
    template <class P>
    bool wait_for(P condition) {
        std::unique_lock guard(mutex);
        // Returns false when patience runs out first. The tests turn that into a failed assertion
        // rather than a hang.
        return changed.wait_for(guard, patience, condition);
    }
};

// Accepts one connection, reads the Hello and gives the scripted answer. After "accepted"
// it opens the guest's media and records every control event until the stream fails; in
// every case it records how the connection ended.
// What a scripted host does with the guest's media keys just before it answers "accepted".
using BeforeAnswer = std::function<void(const net::crypto::MediaKeys&, const Connection&)>;

// Runs the host's part of one connection as a detached coroutine. Each step publishes what it saw
// through update, so a test can wait for exactly the stage it needs. A failed accept returns
// without recording a close.
asio::awaitable<void> host_script(net::endpoint::Endpoint& ep, std::shared_ptr<HostSeen> seen, Reply answer,
                                  BeforeAnswer before_answer) {
    auto connection = co_await ep.accept();
    if (!connection) co_return;
    seen->update([&] { seen->connection = *connection; });
    // The guest's first bidirectional stream is the control stream. If none comes, the script
    // skips straight to waiting for the close, which is what an unpaired guest looks like.
    auto control = co_await connection->accept_bi();
    if (control) {
        seen->update([&] { seen->stream_opened = true; });
        auto hello = co_await net::control::receive<Hello>(*control);
        if (hello) {
            seen->update([&] { seen->hello = *hello; });
            // Only an Accepted answer leads to media keys and to reading events. Any other answer
            // is sent, and the script then goes straight to waiting for the close.
            const bool accepted = std::holds_alternative<Reply::Accepted>(answer.value);
            if (accepted) {
                // to_host is the key the host opens the guest's datagrams with, so it goes into
                // the opener that the receive callback uses.
                auto keys = net::crypto::MediaKeys::export_keys(*connection);
                EXPECT_TRUE(keys.ok());
                seen->update([&] {
                    seen->opener.emplace(keys->to_host);
                    // Published before the answer goes out, so a test that waits for control can
                    // write host events as soon as the guest has its stream.
                    seen->control = *control;
                });
                // Runs before the answer is sent, so a test can put media on the wire while the
                // guest is still waiting for its reply.
                if (before_answer) before_answer(*keys, *connection);
            }
            auto sent = co_await net::control::send(*control, std::move(answer));
            EXPECT_TRUE(sent.ok());
            // Reads until receive fails, which is how the guest's close or a broken stream ends
            // the loop. The events list is therefore complete before closed is set below.
            while (accepted) {
                auto event = co_await net::control::receive<GuestEvent>(*control);
                if (!event) break;
                seen->update([&] { seen->events.push_back(std::move(*event)); });
            }
        }
    }
    // Reached on every path that had a connection. closed is the last thing recorded, so waiting
    // for it also waits for all earlier updates.
    auto info = co_await connection->async_wait_closed(asio::use_awaitable);
    seen->update([&] { seen->closed = info; });
}

// Owns the host's socket and endpoint. seen is shared with the detached script and with the socket
// callback.
struct ScriptedHost {
    std::unique_ptr<net::testing::Side> side;
    std::shared_ptr<HostSeen> seen = std::make_shared<HostSeen>();

    // The socket's receive thread may hold the record a little longer than the run-time
    // lives: it keeps no connection.
    ~ScriptedHost() {
        seen->update([&] {
            seen->connection.reset();
            seen->control.reset();
        });
    }

    Address address() const { return side->address(); }
    std::string fingerprint() const { return side->id.fingerprint.to_string(); }
};

// Binds a loopback socket whose receive callback opens each datagram with the host's opener and
// records it, then starts the endpoint and the detached script. Failures are reported through
// EXPECT, and the host is returned anyway.
std::unique_ptr<ScriptedHost> start_host(net::runtime::Runtime& rt, Reply answer, BeforeAnswer before_answer = {}) {
    auto host = std::make_unique<ScriptedHost>();
    host->side = std::make_unique<net::testing::Side>();
    host->side->id = net::identity::Identity::generate().take();
    auto bound = net::socket::SharedSocket::bind(
        net::testing::loopback(), [seen = host->seen](std::span<const std::uint8_t> datagram, const Address&) {
            // Datagrams that arrive before the host has accepted are dropped silently. Once the
            // opener exists, any datagram that does not open fails the test.
            seen->update([&] {
                if (!seen->opener) return;
                auto opened = seen->opener->open(datagram);
                EXPECT_TRUE(opened.ok()) << opened.error().to_string();
                if (!opened) return;
                seen->media.push_back(HostSeen::Datagram{opened->kind, std::move(opened->payload),
                                                         net::crypto::Bytes(datagram.begin(), datagram.end()),
                                                         Clock::now()});
            });
        });
    EXPECT_TRUE(bound.ok()) << bound.error().to_string();
    host->side->socket = bound.take();
    // A guest that closes before the host has accepted is handed over all the same, so the
    // script records how every guest closed whatever the order.
    net::endpoint::Options options;
    options.deliver_closed = true;
    auto ep = net::endpoint::endpoint(rt.executor(), host->side->socket, host->side->id, true, options);
    EXPECT_TRUE(ep.ok()) << ep.error().to_string();
    host->side->ep.emplace(ep.take());
    // Detached, so nothing waits on the script; its results reach the test only through seen.
    asio::co_spawn(rt.executor(), host_script(*host->side->ep, host->seen, std::move(answer), std::move(before_answer)),
                   asio::detached);
    return host;
}

Reply accepted_reply(const net::control::StreamInfo& info) { return Reply{Reply::Accepted{info}}; }

// Fixed values that the tests compare against the guest's info(). Any field changed here changes
// both sides of that comparison.
net::control::StreamInfo sample_info() {
    net::control::StreamInfo info;
    info.host = "Den";
    info.codec = codec::Codec::hevc;
    info.encoder = "libx265";
    info.width = 1280;
    info.height = 720;
    info.fps = 60;
    info.automatic = true;
    info.report_ms = 500;
    return info;
}

net::control::StreamSettings sample_settings() {
    net::control::StreamSettings settings;
    settings.decodable = {codec::Codec::h264, codec::Codec::hevc};
    settings.height = 720;
    settings.fps = 60;
    settings.bitrate_kbps = 20000;
    settings.screen_aspect_milli = 1777;
    return settings;
}

// Writes hosts.json before Client::create, with every listed fingerprint under the name Den, so
// the new client starts with those hosts paired.
std::unique_ptr<Client> make_client(const std::filesystem::path& folder, const std::vector<std::string>& paired,
                                    MediaHandler media = {}) {
    std::vector<net::peers::Peer> list;
    for (const auto& fingerprint : paired) list.push_back({"Den", fingerprint});
    ombrafell_test::write_file((folder / "hosts.json").string(), net::peers::Peers::to_text(list));
    auto made = Client::create(folder, std::move(media));
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    return made.take();
}

// Takes the slot's mutex shared before reading the pointer; writers take it exclusively, as the
// media test in client_test does.
bool has_opener(Client& client) {
    std::shared_lock guard(client.opener_slot()->mutex);
    return client.opener_slot()->opener != nullptr;
}

// Polls the stream until it has ended.
std::string wait_ended(Stream& stream) {
    // Checks every 5 ms until patience runs out. On a time-out it records a failure and returns an
    // empty string, so the caller's own comparison also fails instead of the test hanging.
    const auto start = Clock::now();
    while (Clock::now() - start < patience) {
        if (auto reason = stream.ended()) return *reason;
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the stream did not end";
    return {};
}

void host_says(net::runtime::Runtime& rt, net::endpoint::Stream control, HostEvent event) {
    // The coroutine lambda takes the stream and the event as by-value parameters, so both live in
    // the coroutine frame; captures would not outlive the lambda temporary.
    auto sent = net::testing::spawn(rt, [](net::endpoint::Stream s, HostEvent e) -> asio::awaitable<Status> {
        co_return co_await net::control::send(s, std::move(e));
    }(std::move(control), std::move(event)));
    // Blocks the test thread until the send completes on the runtime, so consecutive calls reach
    // the control stream in order.
    auto status = wait(std::move(sent));
    EXPECT_TRUE(status.ok()) << status.error().to_string();
}

// Builds a pad event for one pad with the given buttons and a non-zero stick value. When timed is
// set it is wrapped as TimedInput with a fixed extra value, which the sending test expects to
// arrive intact.
GuestEvent pad_input(std::uint8_t pad, std::uint32_t buttons, bool timed) {
    input::PadEvent event{pad, input::PadFamily::xbox, input::PadState{}};
    event.state.buttons = buttons;
    event.state.lx = -1200;
    if (timed) return GuestEvent{GuestEvent::TimedInput{event, 777}};
    return GuestEvent{GuestEvent::Input{event}};
}

// A key event for one scan code. down false gives the release that the end-of-stream test sends
// forty of.
GuestEvent key(std::uint16_t scan, bool down) { return GuestEvent{GuestEvent::Input{input::KeyEvent{scan, false, down}}}; }

// ---- Starting

TEST(ClientStream, StartingFollowsTheHostsAnswer) {
    // One runtime serves every case, while each case starts its own host and client so that no
    // state carries over.
    net::runtime::Runtime rt;
    struct Case {
        std::string name;
        Reply answer;
        std::optional<std::string> error;  // none: accepted
    };
    // Only Accepted starts a stream. A rejection's text is passed to the caller unchanged, and
    // either pairing answer turns into unexpected_answer_message.
    const std::vector<Case> cases = {
        {"accepted", accepted_reply(sample_info()), std::nullopt},
        {"rejected", Reply{Reply::Rejected{"this host streams HEVC only; your PC cannot decode it"}},
         "this host streams HEVC only; your PC cannot decode it"},
        {"pair-ready", Reply{Reply::PairReady{"Den"}}, std::string(unexpected_answer_message)},
        {"pair-allowed", Reply{Reply::PairAllowed{}}, std::string(unexpected_answer_message)},
    };
    for (const auto& c : cases) {
        auto host = start_host(rt, c.answer);
        TempDir dir;
        auto guest = make_client(dir.path(), {host->fingerprint()});
        auto stream = guest->stream(host->address(), "Guest PC", sample_settings());
        // The Hello is checked in every case, whatever the answer: the guest asks with its name
        // and the exact settings.
        ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->hello.has_value(); })) << c.name;
        EXPECT_EQ(*host->seen->hello, (Hello{Hello::Stream{"Guest PC", sample_settings()}})) << c.name;

        if (!c.error) {
            ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().to_string();
            EXPECT_EQ((*stream)->info(), sample_info());
            EXPECT_EQ(net::socket::address_text((*stream)->host_address()),
                      net::socket::address_text(host->address()));
            EXPECT_TRUE(has_opener(*guest)) << "the host's media now reaches the guest";
            EXPECT_FALSE((*stream)->ended().has_value()) << "the stream runs";
            continue;
        }
        // After any refusal the guest installs no opener and drops its connection with application
        // code 0 and an empty reason.
        ASSERT_FALSE(stream.ok()) << c.name;
        EXPECT_EQ(stream.error().to_string(), *c.error) << c.name;
        EXPECT_FALSE(has_opener(*guest)) << c.name;
        // The guest just lets the connection go.
        ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->closed.has_value(); })) << c.name;
        EXPECT_EQ(host->seen->closed->kind, CloseInfo::Kind::application) << c.name;
        EXPECT_EQ(host->seen->closed->code, 0u) << c.name;
        EXPECT_EQ(host->seen->closed->reason, "") << c.name;
    }
}

// A host sends its media as soon as it has answered (the key frame a joining guest starts on),
// while the guest may still be reading the answer: the guest hears the host's media from its
// request on. Here the host's first datagram even comes before the answer.
TEST(ClientStream, TheHostsMediaIsHeardFromTheRequestOn) {
    net::runtime::Runtime rt;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> kinds;
    std::unique_ptr<ScriptedHost> host;
    // host is assigned when start_host returns, which is before the guest connects, so the
    // callback, which runs only after a connection has been accepted, sees it set.
    host = start_host(rt, accepted_reply(sample_info()),
                      [&](const net::crypto::MediaKeys& keys, const Connection& connection) {
                          // Sealed with to_guest, the key the guest opens host media with.
                          net::crypto::Sealer sealer(keys.to_guest);
                          const auto datagram = sealer.seal(net::crypto::Kind::Video, std::vector<std::uint8_t>(40, 7));
                          host->side->socket->send_media(datagram, connection.remote_address());
                          // Holds the answer back until the guest's handler has seen the datagram.
                          // If the guest began opening media only after reading the answer, this
                          // wait would time out and kinds would be empty below.
                          std::unique_lock guard(mutex);
                          changed.wait_for(guard, patience, [&] { return !kinds.empty(); });
                      });
    TempDir dir;
    auto guest = make_client(dir.path(), {host->fingerprint()}, [&](std::uint8_t kind, std::vector<std::uint8_t>) {
        std::lock_guard guard(mutex);
        kinds.push_back(kind);
        changed.notify_all();
    });
    auto stream = guest->stream(host->address(), "Guest PC", sample_settings());
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    // The handler writes kinds on another thread, so the test reads it under the same mutex.
    std::lock_guard guard(mutex);
    EXPECT_EQ(kinds, std::vector<std::uint8_t>{static_cast<std::uint8_t>(net::crypto::Kind::Video)});
}

TEST(ClientStream, AHostThatIsNotPairedHearsNothing) {
    net::runtime::Runtime rt;
    auto host = start_host(rt, accepted_reply(sample_info()));
    TempDir dir;
    // A single fingerprint of 64 'c' characters, which differs from the host's generated
    // fingerprint, so the guest finds the host unpaired.
    auto guest = make_client(dir.path(), {std::string(64, 'c')});
    auto stream = guest->stream(host->address(), "Guest PC", sample_settings());
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().to_string(), not_paired_message);
    // The guest closes without opening its control stream, so the script goes straight to
    // recording the close.
    ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->closed.has_value(); }));
    EXPECT_FALSE(host->seen->stream_opened) << "no stream, no Hello";
    EXPECT_EQ(host->seen->closed->kind, CloseInfo::Kind::application);
    EXPECT_EQ(host->seen->closed->code, 0u);
    EXPECT_EQ(host->seen->closed->reason, "");
    EXPECT_FALSE(has_opener(*guest));
}

// Asks the scripted host for a stream; null (after a failure) when none starts.
std::shared_ptr<Stream> start_stream(Client& guest, const ScriptedHost& host) {
    auto started = guest.stream(host.address(), "Guest PC", sample_settings());
    // started.error() is read only on failure.
    EXPECT_TRUE(started.ok()) << (started.ok() ? std::string() : started.error().to_string());
    return started.ok() ? started.take() : nullptr;
}

// A guest streaming from a scripted host that accepted it. The stream goes first, then
// the client, then the host.
struct Streaming {
    // Declared first so that it is destroyed last, after every member that uses its executor.
    // Members are destroyed in reverse order, which ends the stream before the client and the
    // host.
    net::runtime::Runtime rt;
    std::unique_ptr<ScriptedHost> host = start_host(rt, accepted_reply(sample_info()));
    TempDir dir;
    std::unique_ptr<Client> guest = make_client(dir.path(), {host->fingerprint()});
    // Null when the host did not accept, which each test checks before using it.
    std::shared_ptr<Stream> stream = start_stream(*guest, *host);
};

// ---- Sending

TEST(ClientStream, PadStatesGoAsNumberedDatagramsWithTwoCopiesOfEachChange) {
    Streaming streaming;
    ASSERT_TRUE(streaming.stream);
    // The binding follows Streaming's member order, so reordering those members would rebind these
    // names.
    auto& [rt, host, dir, guest, stream] = streaming;

    // Two pads alternately; the third datagram repeats pad 0's state (a periodic refresh).
    const std::vector<GuestEvent> sent = {pad_input(0, 0x1000, false), pad_input(1, 0x2000, true),
                                          pad_input(0, 0x1000, true)};
    // Taken before the first send, so the copies' times are measured from no later than that send.
    const auto before = Clock::now();
    for (const auto& event : sent) stream->send(event);
    stream->ping(0x0102030405060708);

    // 1 and 2 go three times each, 3 once, and the ping once.
    ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->media.size() >= 8; }));
    // The extra wait lets any stray further copy arrive before the test checks for exactly eight.
    std::this_thread::sleep_for(300ms);  // long past the last copy
    std::lock_guard guard(host->seen->mutex);
    ASSERT_EQ(host->seen->media.size(), 8u);
    // Groups the pad datagrams by seq. first_order keeps the order in which each seq was first
    // seen, and that order must match the send order.
    std::map<std::uint64_t, std::vector<const HostSeen::Datagram*>> by_seq;
    std::vector<std::uint64_t> first_order;
    for (const auto& d : host->seen->media) {
        if (d.kind == net::crypto::Kind::Ping) {
            EXPECT_EQ(d.payload, (net::crypto::Bytes{8, 7, 6, 5, 4, 3, 2, 1})) << "little-endian";
            continue;
        }
        ASSERT_EQ(d.kind, net::crypto::Kind::Pad);
        auto datagram = net::control::PadDatagram::decode(
            std::string_view(reinterpret_cast<const char*>(d.payload.data()), d.payload.size()));
        ASSERT_TRUE(datagram.ok()) << datagram.error().to_string();
        ASSERT_GE(datagram->seq, 1u);
        ASSERT_LE(datagram->seq, 3u);
        // seq counts from 1 in send order, so seq - 1 indexes the sent events; for example, seq 2
        // must carry pad 1's timed event.
        EXPECT_EQ(datagram->event, sent[datagram->seq - 1]) << "the whole event, timed or not";
        if (by_seq[datagram->seq].empty()) first_order.push_back(datagram->seq);
        by_seq[datagram->seq].push_back(&d);
    }
    EXPECT_EQ(first_order, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(by_seq[1].size(), 3u);
    EXPECT_EQ(by_seq[2].size(), 3u);
    EXPECT_EQ(by_seq[3].size(), 1u) << "an unchanged state gets no copies";
    // Only seq 1 and seq 2 changed state. For each of them, all three arrivals must be identical
    // and spaced out by the timers.
    for (std::uint64_t seq : {1u, 2u}) {
        const auto& copies = by_seq[seq];
        if (copies.size() != 3) continue;
        // Copies are the very same bytes, so the host drops them by seq.
        EXPECT_EQ(copies[1]->sealed, copies[0]->sealed);
        EXPECT_EQ(copies[2]->sealed, copies[0]->sealed);
        // Timers never fire early; the upper bounds only catch a copy that waits for nothing.
        EXPECT_GE(copies[1]->at - before, 15ms) << seq;
        EXPECT_GE(copies[2]->at - before, 40ms) << seq;
        EXPECT_LT(copies[2]->at - before, 10s) << seq;
    }
    EXPECT_TRUE(host->seen->events.empty()) << "no pad state on the control stream";
}

TEST(ClientStream, EverythingButPadStatesTravelsOnTheControlStreamInOrder) {
    Streaming streaming;
    ASSERT_TRUE(streaming.stream);
    auto& [rt, host, dir, guest, stream] = streaming;

    // A report with arbitrary fields, checked only for arriving whole and in its place.
    fec::LinkReport report;
    report.period_ms = 1000;
    report.frames = 60;
    report.delay_us = 1500;
    const std::vector<GuestEvent> sent = {
        key(0x1e, true),
        GuestEvent{GuestEvent::Input{input::PadRemovedEvent{1}}},
        GuestEvent{GuestEvent::TimedInput{input::PadRemovedEvent{0}, 12345}},
        GuestEvent{GuestEvent::Keyframe{}},
        GuestEvent{GuestEvent::Report{report}},
        GuestEvent{GuestEvent::TimedInput{input::MouseButtonEvent{input::MouseButton::back, true}, 99}},
    };
    for (const auto& event : sent) stream->send(event);
    ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->events.size() >= sent.size(); }));
    std::lock_guard guard(host->seen->mutex);
    // The whole list must match in order, because key, pad-removal, keyframe, report and mouse
    // events all share the one control stream.
    EXPECT_EQ(host->seen->events, sent);
    EXPECT_TRUE(host->seen->media.empty()) << "pad-removed is no datagram";
}

// Key releases handed over just before the end must reach the host, or its keys stay held.
TEST(ClientStream, ControlEventsHandedOverBeforeTheEndReachTheHost) {
    net::runtime::Runtime rt;
    // Both ways of ending must flush what was handed over: dropping the last shared_ptr and
    // calling close.
    for (const bool release : {false, true}) {
        const std::string how = release ? "last reference released" : "closed";
        auto host = start_host(rt, accepted_reply(sample_info()));
        TempDir dir;
        auto guest = make_client(dir.path(), {host->fingerprint()});
        auto stream = start_stream(*guest, *host);
        ASSERT_TRUE(stream);

        std::vector<GuestEvent> sent;
        // Forty key releases, queued just ahead of the end.
        for (std::uint16_t scan = 1; scan <= 40; ++scan) sent.push_back(key(scan, false));
        for (const auto& event : sent) stream->send(event);
        if (release) {
            stream.reset();
        } else {
            stream->close();
        }
        // closed is recorded only after the script's read loop has stopped, so once it is set the
        // events list is final.
        ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->closed.has_value(); })) << how;
        std::lock_guard guard(host->seen->mutex);
        EXPECT_EQ(host->seen->events, sent) << how;
        EXPECT_EQ(host->seen->closed->kind, CloseInfo::Kind::application) << how;
        // Either way, the guest closes the connection with stream_close_reason.
        EXPECT_EQ(host->seen->closed->reason, stream_close_reason) << how;
    }
}

// ---- Host events and the end

TEST(ClientStream, HostEventsArriveInOrderAndTheHostsCloseReasonEndsTheStream) {
    net::runtime::Runtime rt;
    struct Case {
        std::string name;
        std::string close_reason;
        std::string ended;
    };
    // The second case puts an invalid UTF-8 byte into the close reason. The stream reports that
    // reason with the byte replaced, as the expected text shows.
    const std::vector<Case> cases = {
        {"plain", "Den stopped sharing", "Den stopped sharing"},
        {"invalid bytes", "bad \xff end", "bad \xef\xbf\xbd end"},
    };
    for (const auto& c : cases) {
        auto host = start_host(rt, accepted_reply(sample_info()));
        TempDir dir;
        auto guest = make_client(dir.path(), {host->fingerprint()});
        auto stream = start_stream(*guest, *host);
        ASSERT_TRUE(stream);
        // Nothing is queued before the host speaks.
        EXPECT_FALSE(stream->poll_event().has_value()) << c.name;

        // Waits for the control stream so that host_says has something to write on.
        ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->control.has_value(); }));
        const HostEvent rumble{HostEvent::Rumble{1, 1000, 65535}};
        const HostEvent ending{HostEvent::Ending{"the host is shutting down"}};
        host_says(rt, *host->seen->control, rumble);
        host_says(rt, *host->seen->control, ending);
        // Once the ending has come through, the close follows.
        std::vector<HostEvent> got;
        const auto start = Clock::now();
        // Polls until both events have arrived or patience runs out; any shortfall shows in the
        // comparison below.
        while (got.size() < 2 && Clock::now() - start < patience) {
            if (auto event = stream->poll_event()) {
                got.push_back(*event);
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        EXPECT_EQ(got, (std::vector<HostEvent>{rumble, ending})) << c.name;

        // Events still queued when the host closes are returned first, then nothing.
        host_says(rt, *host->seen->control, rumble);
        // Closes with code 0 and the case's reason, which the guest reports as how the stream
        // ended.
        host->seen->connection->close(0, c.close_reason);
        EXPECT_EQ(wait_ended(*stream), c.ended) << c.name;
        EXPECT_EQ(stream->poll_event(), rumble) << c.name;
        EXPECT_FALSE(stream->poll_event().has_value()) << c.name;

        // After the end nothing blocks and nothing fails.
        stream->send(key(0x1e, false));
        stream->send(pad_input(0, 0, false));
        stream->ping(1);
        stream->close();
        EXPECT_EQ(stream->ended(), c.ended) << c.name;
    }
}

// A broken control stream ends the stream with the reading error while the connection stays
// up; what came before the fault is still delivered.
TEST(ClientStream, AFaultyControlStreamEndsTheStreamWithTheReadingError) {
    net::runtime::Runtime rt;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;  // written raw after a good rumble
        bool finish;                      // then end the host's sending side
        std::string ended_prefix;
    };
    // g++ 12 wrongly warns that libstdc++'s vector copies past its storage when it grows
    // (-Warray-bounds, or -Wstringop-overread once that is off; optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    auto frame = [](std::string_view body) {
        // The frame is a four-byte little-endian length with only the low byte set, followed by
        // the body, so bodies here must be shorter than 256 bytes.
        std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(body.size()), 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
#pragma GCC diagnostic pop
    // The "too large" case sends only a header whose length, read little-endian, is 0x70 +
    // 0x11*256 + 0x01*65536 = 70000, and no body, so the guest fails on the header alone.
    const std::vector<Case> cases = {
        {"malformed", frame(R"({"type":"confetti"})"), false, "malformed control message: "},
        {"too large", {0x70, 0x11, 0x01, 0x00}, false, "control message too large (70000 bytes)"},
        {"stream ended", {}, true, "the other side closed the connection"},
    };
    for (const auto& c : cases) {
        auto host = start_host(rt, accepted_reply(sample_info()));
        TempDir dir;
        auto guest = make_client(dir.path(), {host->fingerprint()});
        auto stream = start_stream(*guest, *host);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->control.has_value(); }));
        const HostEvent rumble{HostEvent::Rumble{0, 10, 20}};
        host_says(rt, *host->seen->control, rumble);

        auto written = net::testing::spawn(
            rt, [](net::endpoint::Stream s, std::vector<std::uint8_t> bytes, bool finish) -> asio::awaitable<Status> {
                if (!bytes.empty()) {
                    auto status = co_await s.write_all(bytes);
                    if (!status) co_return status;
                }
                if (finish) co_return co_await s.async_finish(asio::use_awaitable);
                co_return Status{};
            }(*host->seen->control, c.bytes, c.finish));
        ASSERT_TRUE(wait(std::move(written)).ok()) << c.name;

        const std::string reason = wait_ended(*stream);
        // rfind with position 0 can only match at the start, so this checks that the reason begins
        // with the prefix. The malformed case's detail after the prefix is not fixed.
        EXPECT_EQ(reason.rfind(c.ended_prefix, 0), 0u) << c.name << ": " << reason;
        // The rumble sent before the fault is still delivered, and nothing after it.
        EXPECT_EQ(stream->poll_event(), rumble) << c.name;
        EXPECT_FALSE(stream->poll_event().has_value()) << c.name;
        EXPECT_FALSE(host->seen->connection->is_closed()) << c.name << ": the guest closes when it is told to";
    }
}

TEST(ClientStream, ClosingTwiceClosesOnce) {
    Streaming streaming;
    ASSERT_TRUE(streaming.stream);
    auto& [rt, host, dir, guest, stream] = streaming;

    // The second close must do nothing further.
    stream->close();
    stream->close();
    const std::string reason = wait_ended(*stream);
    // Uses find rather than equality, because the reason only has to contain stream_close_reason.
    EXPECT_NE(reason.find(stream_close_reason), std::string::npos) << reason;
    // Dropping the stream after it has closed leaves the host's record showing the guest's own
    // close with code 0 and stream_close_reason.
    stream.reset();
    ASSERT_TRUE(host->seen->wait_for([&] { return host->seen->closed.has_value(); }));
    std::lock_guard guard(host->seen->mutex);
    EXPECT_EQ(host->seen->closed->kind, CloseInfo::Kind::application);
    EXPECT_TRUE(host->seen->closed->by_peer);
    EXPECT_EQ(host->seen->closed->code, 0u);
    EXPECT_EQ(host->seen->closed->reason, stream_close_reason);
}

// No media key outlives its stream, and a stream that ends leaves a later stream's key alone.
TEST(ClientStream, TheStreamsMediaKeyGoesWithIt) {
    net::runtime::Runtime rt;
    // Two hosts and one client that trusts both, so that two streams can run at once from the same
    // socket.
    auto first_host = start_host(rt, accepted_reply(sample_info()));
    auto second_host = start_host(rt, accepted_reply(sample_info()));
    TempDir dir;
    auto guest = make_client(dir.path(), {first_host->fingerprint(), second_host->fingerprint()});

    auto first = guest->stream(first_host->address(), "Guest PC", sample_settings());
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    auto second = guest->stream(second_host->address(), "Guest PC", sample_settings());
    ASSERT_TRUE(second.ok()) << second.error().to_string();

    // first and second are results holding shared_ptrs, and reset() drops each stream through
    // them.
    first->reset();
    EXPECT_TRUE(has_opener(*guest)) << "the later stream keeps its key";
    second->reset();
    // With both streams gone, no opener remains.
    EXPECT_FALSE(has_opener(*guest));
}

// A request that starts no stream leaves the running stream's media reaching the guest, and
// that stream's end still takes its key away.
TEST(ClientStream, ARefusedRequestLeavesTheRunningStreamsMediaFlowing) {
    net::runtime::Runtime rt;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> heard;
    // Set from the host's script in before_answer and read on the test thread, so both are only
    // touched under mutex.
    std::unique_ptr<net::crypto::Sealer> running_sealer;
    Address guest_address;
    auto running_host = start_host(rt, accepted_reply(sample_info()),
                                   [&](const net::crypto::MediaKeys& keys, const Connection& connection) {
                                       std::lock_guard guard(mutex);
                                       running_sealer = std::make_unique<net::crypto::Sealer>(keys.to_guest);
                                       guest_address = connection.remote_address();
                                   });
    // A second host that always rejects.
    auto refusing_host = start_host(rt, Reply{Reply::Rejected{"this host is not sharing"}});
    TempDir dir;
    auto guest = make_client(dir.path(), {running_host->fingerprint(), refusing_host->fingerprint()},
                             [&](std::uint8_t, std::vector<std::uint8_t> payload) {
                                 std::lock_guard guard(mutex);
                                 heard.push_back(std::move(payload));
                                 changed.notify_all();
                             });
    auto running = guest->stream(running_host->address(), "Guest PC", sample_settings());
    ASSERT_TRUE(running.ok()) << running.error().to_string();

    // The refused request must neither replace nor clear the opener that the running stream
    // installed.
    auto refused = guest->stream(refusing_host->address(), "Guest PC", sample_settings());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "this host is not sharing");

    const std::vector<std::uint8_t> payload(40, 9);
    {
        std::lock_guard guard(mutex);
        // Sent from the running host's socket to the guest's address as that host saw it, so the
        // datagram comes from the stream's own host.
        running_host->side->socket->send_media(running_sealer->seal(net::crypto::Kind::Video, payload),
                                               guest_address);
    }
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, patience, [&] { return !heard.empty(); }))
            << "the running stream's media no longer reaches the guest";
        EXPECT_EQ(heard, std::vector<std::vector<std::uint8_t>>{payload});
    }
    running->reset();
    EXPECT_FALSE(has_opener(*guest)) << "the running stream's end takes its key away";
}

}  // namespace
}  // namespace ombrafell_stream::client
