// The host server in process: start, the stdin operations, pings over a real connection,
// status, ending streams and the shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "stream/net/framing.hpp"
#include "stream/net/identity.hpp"
#include "stream/net/runtime.hpp"
#include "stream/server/server.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/file_size_limit.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/raw_guest.hpp"
#include "stream/tests/support/server_doubles.hpp"

namespace ombrafell_stream::server {
namespace {

using namespace std::chrono_literals;
using net::crypto::Kind;
using net::endpoint::CloseInfo;
using net::endpoint::Connection;
using net::socket::Address;
using ombrafell_test::read_file;
using ombrafell_test::TempDir;
using ombrafell_test::write_file;
namespace fs = std::filesystem;

constexpr auto patience = 30s;
// Two fingerprints of 64 characters each, the length of a fingerprint's text form, used as Ann's
// and Bob's in guests.json.
constexpr const char* fp_a = "abababababababababababababababababababababababababababababababab";
constexpr const char* fp_b = "2222222222222222222222222222222222222222222222222222222222222222";

Address loopback(std::uint16_t port) { return Address(asio::ip::make_address("127.0.0.1"), port); }

using ombrafell_test::eventually;

// Starts a server named "Host" offering hevc then h264, with a fresh synthetic media starter
// unless one is passed and a recording input handler. The port defaults to 0, which lets the
// system pick, and the handler defaults to `handle`.
Result<Server> start(const fs::path& folder, std::uint16_t port = 0, ConnectionHandler handler = handle,
                     MediaStarter starter = {}) {
    if (!starter) starter = ombrafell_test::synthetic_starter(std::make_shared<ombrafell_test::SyntheticMedia>());
    return Server::start("Host", folder, {codec::Codec::hevc, codec::Codec::h264}, std::move(starter),
                         std::make_shared<ombrafell_test::RecordingInputHandler>(), std::nullopt, port,
                         std::move(handler));
}

// What the test's streaming handler registered, in connection order.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<SessionMedia>> media;
    // Takes the lock because the handler appends from the server's threads while the test polls.
    std::size_t size() {
        std::lock_guard lock(mutex);
        return media.size();
    }
};

// Registers a guest the way a streaming session does (media keys, gamepad queue, fan-out
// list, connection list, streaming count, key frame), then waits for the connection to end
// and takes it all back.
asio::awaitable<ombrafell_stream::Status> streaming_session(std::shared_ptr<Registry> registry,
                                                            std::shared_ptr<Inner> inner, Connection connection) {
    // When key export fails the session ends with that error before anything is registered, so
    // nothing has to be taken back.
    auto keys = net::crypto::MediaKeys::export_keys(connection);
    if (!keys) co_return keys.error();
    auto pads = PadChannel::make();
    auto media = std::make_shared<SessionMedia>(connection.remote_address(), pads, *keys);
    inner->fanout->add_session(media);
    {
        auto guard = lock(inner->connections_mutex);
        inner->connections.push_back(connection);
    }
    {
        auto guard = lock(inner->streaming_mutex);
        ++inner->streaming;
    }
    // Asks the fan-out for a key frame now that a new guest is on the list.
    inner->fanout->request_keyframe();
    {
        std::lock_guard guard(registry->mutex);
        registry->media.push_back(media);
    }
    // Suspends until the guest's connection closes, then undoes the registration in the same
    // areas.
    co_await connection.async_wait_closed(asio::use_awaitable);
    inner->fanout->remove_session(media.get());
    {
        auto guard = lock(inner->connections_mutex);
        // Removes by connection id, so only this connection's entry goes.
        std::erase_if(inner->connections, [&](const Connection& c) { return c.id() == connection.id(); });
    }
    {
        auto guard = lock(inner->streaming_mutex);
        // Decrements only while the count is positive, so it never goes below zero here.
        if (inner->streaming > 0) --inner->streaming;
    }
    co_return ombrafell_stream::Status{};
}

// The lambda holds the registry's shared pointer, so the registry lives as long as the handler.
ConnectionHandler streaming_handler(std::shared_ptr<Registry> registry) {
    return [registry](std::shared_ptr<Inner> inner, Connection connection) {
        return streaming_session(registry, std::move(inner), std::move(connection));
    };
}

using Guest = ombrafell_test::RawGuest;

// Threads of this process with that name.
int threads_named(const std::string& name) {
    int count = 0;
    // On Linux each thread has one entry under /proc/self/task, whose comm file holds its name.
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) ++count;
    }
    return count;
}

TEST(ServerStart, CreatesTheIdentityAndAnswersTheOperations) {
    TempDir dir;
    // Neither folder exists, so start has to create both, along with the identity file.
    const fs::path folder = fs::path(dir.path()) / "new" / "data";
    auto server = start(folder);
    ASSERT_TRUE(server.ok()) << server.error().to_string();

    EXPECT_EQ(server->fingerprint(),
              net::identity::Fingerprint::of(read_file((folder / "identity.der").string())).to_string());
    EXPECT_NE(server->port(), 0);
    EXPECT_TRUE(server->guests().empty());
    EXPECT_EQ(json::dump(server->status().to_json()),
              R"({"active_sessions":0,"live":null,"sessions":[],"stream":null})");
    // The fan-out's parity starts at the tuning default.
    EXPECT_EQ(server->inner()->fanout->parity(), tuning::Tuning::defaults().parity.start_percent);
    EXPECT_TRUE(server->inner()->fanout->has_socket());

    // With no guest waiting, answer_guest returns false.
    EXPECT_FALSE(server->answer_guest(true));
    EXPECT_EQ(server->offer_pin("123456").to_json(), json::Value({{"state", "waiting"}}));
    server->clear_pin();
    EXPECT_FALSE(server->answer_guest(false));
    server->end_streams();  // nothing running: nothing happens
    EXPECT_FALSE(server->inner()->fanout->stopped());
    // Nothing changed the guest list, so no guests.json is written.
    EXPECT_FALSE(fs::exists(folder / "guests.json"));
}

TEST(ServerStart, FailsWithTheFailingStepsError) {
    TempDir dir;
    {
        // A port that is taken.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const auto port = ntohs(a.sin_port);
        auto server = start(dir.path(), port);
        ::close(fd);
        ASSERT_FALSE(server.ok());
        EXPECT_THAT(server.error().to_string(),
                    ::testing::StartsWith("binding UDP 0.0.0.0:" + std::to_string(port) + ": "));
    }
    {
        // A guests.json that cannot be read.
        write_file(dir.path() + "/guests.json", "[{");
        auto server = start(dir.path());
        ASSERT_FALSE(server.ok());
        EXPECT_THAT(server.error().to_string(), ::testing::HasSubstr("guests.json"));
    }
}

TEST(ServerGuests, RemoveGuestComparesBytesAndSavesOnlyWhenSomethingWent) {
    TempDir dir;
    const std::string two = std::string(R"([{"name":"Ann","fingerprint":")") + fp_a +
                            R"("},{"name":"Bob","fingerprint":")" + fp_b + R"("}])";
    const std::string file = dir.path() + "/guests.json";
    write_file(file, two);
    auto server = start(dir.path());
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    ASSERT_EQ(server->guests().size(), 2u);

    // The unknown fingerprints are fp_a missing its first character, 64 'A's (the right length but
    // no byte-for-byte match) and an empty string. Each must give ok(false) and leave the file as
    // it was.
    for (const std::string& unknown : {std::string(fp_a).substr(1), std::string(64, 'A'), std::string()}) {
        auto removed = server->remove_guest(unknown);
        ASSERT_TRUE(removed.ok());
        EXPECT_FALSE(*removed);
    }
    EXPECT_EQ(read_file(file), two);  // untouched

    // Removing Ann returns true, and memory and file both keep only Bob.
    auto removed = server->remove_guest(fp_a);
    ASSERT_TRUE(removed.ok()) << removed.error().to_string();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(server->guests(), (std::vector<net::peers::Peer>{{"Bob", fp_b}}));
    auto stored = net::peers::Peers::load(file);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->list(), server->guests());

    // A removal that cannot be saved (a full disk here) is reported, and the guest stays, in
    // memory as in the file: it is not refused now only to stream again after a restart.
    {
        ombrafell_test::FileSizeLimit full(1);
        auto failed = server->remove_guest(fp_b);
        ASSERT_FALSE(failed.ok());
        EXPECT_THAT(failed.error().to_string(), ::testing::StartsWith("writing " + file + ": "));
    }
    // After the failure Bob is still listed, in memory and in the reloaded file.
    EXPECT_EQ(server->guests(), (std::vector<net::peers::Peer>{{"Bob", fp_b}}));
    EXPECT_EQ(net::peers::Peers::load(file)->list(), server->guests());
}

TEST(ServerConnections, APairingGuestIsRefusedWhileNoPinIsShown) {
    TempDir dir;
    auto server = start(dir.path());
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    Guest guest;
    ASSERT_TRUE(guest.connect(server->port()).ok());
    // The guest opens a bidirectional stream, and the test blocks on a future for at most the
    // patience.
    auto opened = guest.connection->async_open_bi(asio::use_future);
    ASSERT_EQ(opened.wait_for(patience), std::future_status::ready);
    auto stream = opened.get();
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    net::control::Hello hello{net::control::Hello::Pair{"Den"}};
    // Sends the Hello and reads one Reply. A send error becomes the Result's error, and the whole
    // Result is wrapped in the optional the coroutine returns.
    auto talk = [](net::endpoint::Stream s, net::control::Hello h) -> asio::awaitable<std::optional<Result<net::control::Reply>>> {
        auto sent = co_await net::control::send(s, std::move(h));
        if (!sent) co_return Result<net::control::Reply>(std::move(sent).error());
        co_return co_await net::control::receive<net::control::Reply>(s);
    };
    // The coroutine runs on the guest's executor, and use_future lets the test thread wait with a
    // timeout.
    auto reply = asio::co_spawn(guest.runtime.executor(), talk(*stream, hello), asio::use_future);
    ASSERT_EQ(reply.wait_for(patience), std::future_status::ready);
    // Dereferences the optional; the coroutine always returns a value.
    auto answer = *reply.get();
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    // The pairing request must be refused with this exact message while no PIN is offered.
    EXPECT_EQ(*answer, (net::control::Reply{net::control::Reply::Rejected{
                           "The host is not showing a PIN. Press Host on the host to get one."}}));
}

// guest_name removes control characters, then keeps the first 40 characters, then trims blanks,
// and falls back to "guest" when nothing is left. The no-break space and the ideographic space
// count as blanks.
TEST(ServerConnections, GuestNameLosesControlsIsCutToFortyCharactersThenTrimmed) {
    const std::string forty_a(40, 'a');
    struct Case {
        std::string name;
        std::string cleaned;
    };
    // Worked example: for "\x01 " plus 40 a's plus ESC, removing the two controls leaves a space
    // and 40 a's. The cut keeps the space and 39 a's, and the trim leaves 39 a's.
    const std::vector<Case> cases = {
        {"Den", "Den"},
        {"", "guest"},
        {" \t\n\u00a0\u3000 ", "guest"},
        {"  Den's PC  ", "Den's PC"},
        {forty_a + "bbbbbbbbbb", forty_a},
        // Leading blanks count towards the 40 characters.
        {"   " + forty_a, forty_a.substr(0, 37)},
        {std::string(39, 'x') + " tail", std::string(39, 'x')},
        // Characters, not bytes: 45 two-byte letters keep 40 letters.
        {[] { std::string s; for (int i = 0; i < 45; ++i) s += "\u00e9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 40; ++i) s += "\u00e9"; return s; }()},
        // Control characters go before the cut, and the blanks they hid are trimmed.
        {"Den\x1b[31m\x07's\r\nPC\x7f\u0085", "Den[31m'sPC"},
        {"\x01 " + forty_a + "\x1b", forty_a.substr(0, 39)},
        {std::string(50, '\x1b') + "Den", "Den"},
        {"\t\x01\x02 ", "guest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is traced by its input name, so a failure shows which one.
        EXPECT_EQ(guest_name(c.name), c.cleaned);
    }
}

TEST(ServerDatagrams, PingOverARealConnectionComesBackAsPong) {
    TempDir dir;
    auto registry = std::make_shared<Registry>();
    auto server = start(dir.path(), 0, streaming_handler(registry));
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    Guest guest;
    ASSERT_TRUE(guest.connect(server->port()).ok());
    // Waits until the handler has registered the session, so media below is this guest's.
    ASSERT_TRUE(eventually([&] { return registry->size() == 1; }));
    auto media = registry->media.front();

    // The guest exports the same keys from its own side: to_host seals what it sends, to_guest
    // opens what comes back.
    auto keys = net::crypto::MediaKeys::export_keys(*guest.connection);
    ASSERT_TRUE(keys.ok());
    net::crypto::Sealer to_host(keys->to_host);
    net::crypto::Opener from_host(keys->to_guest);
    const Address host = loopback(server->port());
    const std::vector<std::uint8_t> clock{9, 8, 7, 6, 5, 4, 3, 2};

    const auto& fanout = *server->inner()->fanout;
    // before and after bracket the ping in the fan-out's microsecond clock, so the host's
    // timestamp must fall between them.
    const auto before = fanout.at_us(Clock::now());
    guest.socket->send_media(to_host.seal(Kind::Ping, clock), host);
    auto pong = guest.receive(patience);
    const auto after = fanout.at_us(Clock::now());
    ASSERT_TRUE(pong);
    auto opened = from_host.open(*pong);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->kind, Kind::Pong);
    // The pong payload is 16 bytes: the 8 ping bytes echoed, then the host clock.
    ASSERT_EQ(opened->payload.size(), 16u);
    EXPECT_TRUE(std::equal(clock.begin(), clock.end(), opened->payload.begin()));
    std::uint64_t host_clock = 0;
    // Assembles the host clock little-endian: byte 8+i is shifted left by 8*i bits.
    for (int i = 0; i < 8; ++i) host_clock |= std::uint64_t{opened->payload[8 + i]} << (8 * i);
    EXPECT_GE(host_clock, before);
    EXPECT_LE(host_clock, after);

    // A gamepad datagram goes into that guest's queue.
    const std::vector<std::uint8_t> pad{'{', '}'};
    // A gamepad datagram from the guest's address must land in that session's pad queue.
    guest.socket->send_media(to_host.seal(Kind::Pad, pad), host);
    EXPECT_TRUE(eventually([&] { return media->pads->size() == 1; }));
    EXPECT_EQ(media->pads->try_receive(), pad);

    // The same ping from another address gets nothing, and the guest's sealer is untouched.
    Guest stranger;
    stranger.socket->send_media(to_host.seal(Kind::Ping, clock), host);
    EXPECT_FALSE(stranger.receive(300ms));
    // The guest receives nothing either, so the stranger's ping caused no reply anywhere.
    EXPECT_FALSE(guest.receive(100ms));
    // The counter is still 1 after the single pong, so the stranger's ping sealed nothing under
    // this guest's key.
    EXPECT_EQ(media->sealer.next_counter(), 1u);

    // Video sent through the fan-out reaches the guest under its key.
    server->inner()->fanout->send_video(std::vector<std::uint8_t>(1060, 3));
    auto video = guest.receive(patience);
    ASSERT_TRUE(video);
    opened = from_host.open(*video);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->kind, Kind::Video);
}

TEST(ServerShutdown, ClosesEveryConnectionWithItsReasonWithinASecond) {
    TempDir dir;
    auto registry = std::make_shared<Registry>();
    // take() moves the server out of the Result into an optional, so reset() destroys it at a
    // moment the test times.
    auto server = std::make_optional(start(dir.path(), 0, streaming_handler(registry)).take());
    std::atomic<int> stops{0};
    Guest first, second;
    ASSERT_TRUE(first.connect(server->port()).ok());
    ASSERT_TRUE(second.connect(server->port()).ok());
    ASSERT_TRUE(eventually([&] { return registry->size() == 2; }));
    {
        auto& inner = *server->inner();
        auto guard = lock(inner.running_mutex);
        // Installs a Running whose stop callback counts its calls, so the test sees how often the
        // stream is stopped.
        inner.running = Running{{}, tuning::Tuning::defaults(), [&] { ++stops; }, 0};
    }
    auto status = server->status();
    // Both guests went through the streaming handler, so both count as active sessions.
    EXPECT_EQ(status.active_sessions, 2u);
    // Keeps the fan-out alive so it can be checked after the server is gone.
    auto fanout = server->inner()->fanout;

    const auto started = std::chrono::steady_clock::now();
    // Destroying the server is the shutdown. It must take under a second, stop the stream once,
    // stop the fan-out and close each guest with an application close, code 0 and
    // stopped_sharing_reason.
    server.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(stops.load(), 1);
    EXPECT_TRUE(fanout->stopped());
    for (auto* guest : {&first, &second}) {
        auto info = guest->closed();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->kind, CloseInfo::Kind::application);
        EXPECT_EQ(info->code, 0u);
        EXPECT_EQ(info->reason, stopped_sharing_reason);
    }
}

TEST(ServerShutdown, LeavesNothingRunning) {
    // Counts from earlier tests are taken first, so only this server's threads are compared.
    const int workers = threads_named("async-worker");
    const int receivers = threads_named("udp-receive");
    TempDir dir;
    {
        auto server = start(dir.path());
        ASSERT_TRUE(server.ok()) << server.error().to_string();
        // A running server adds exactly two async-worker threads and at least one udp-receive
        // thread.
        EXPECT_EQ(threads_named("async-worker"), workers + 2);
        EXPECT_GE(threads_named("udp-receive"), 1);
    }
    // The workers are gone by the time the server's destructor returns.
    EXPECT_EQ(threads_named("async-worker"), workers);
    // The receive thread has let go of everything; it may take a moment to be gone. (Receive
    // threads of earlier tests' sockets may end meanwhile too.)
    EXPECT_TRUE(eventually([&] { return threads_named("udp-receive") <= receivers; }, 5s));
}

TEST(ServerStreams, EndStreamsClosesStreamingGuestsAndStopsTheStreamOnce) {
    TempDir dir;
    auto registry = std::make_shared<Registry>();
    auto server = start(dir.path(), 0, streaming_handler(registry));
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    Guest guest;
    ASSERT_TRUE(guest.connect(server->port()).ok());
    ASSERT_TRUE(eventually([&] { return registry->size() == 1; }));

    std::atomic<int> stops{0};
    auto& inner = *server->inner();
    {
        auto guard = lock(inner.running_mutex);
        inner.running = Running{{}, tuning::Tuning::defaults(), [&] { ++stops; }, 0};
    }
    // end_streams stops the stream once, stops the fan-out and closes the streaming guest with
    // stopped_sharing_reason.
    server->end_streams();
    EXPECT_EQ(stops.load(), 1);
    EXPECT_TRUE(inner.fanout->stopped());
    auto info = guest.closed();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->reason, stopped_sharing_reason);
    // A second call must not run the stop callback again: the count stays 1.
    server->end_streams();
    EXPECT_EQ(stops.load(), 1);
    // The server goes on: a new guest still connects.
    Guest later;
    // A new guest can still connect after the streams end.
    EXPECT_TRUE(later.connect(server->port()).ok());
}

TEST(ServerStatus, RunningStreamLiveValuesAndLongestConnectedFirst) {
    TempDir dir;
    auto server = start(dir.path());
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    auto& inner = *server->inner();
    net::control::StreamInfo info;
    info.host = "Host";
    info.codec = codec::Codec::hevc;
    info.encoder = "synthetic";
    info.width = 1920;
    info.height = 1080;
    info.fps = 60;
    {
        auto guard = lock(inner.running_mutex);
        inner.running = Running{info, tuning::Tuning::defaults(), [] {}, 20000};
    }
    // Height 720, 8000 kbps and relief set on the fan-out feed the live values.
    inner.fanout->swap_height(720);
    inner.fanout->swap_bitrate_kbps(8000);
    inner.fanout->swap_relief(true);
    {
        auto guard = lock(inner.sessions_mutex);
        const auto now = Clock::now();
        std::uint64_t id = 1;
        // Sessions are inserted with ids 1 to 3 as five, three hundred and forty. Status lists
        // them oldest connection first, so the order changes.
        for (auto [name, ago] : {std::pair{"five", 5s}, std::pair{"three hundred", 300s}, std::pair{"forty", 40s}}) {
            SessionStatus s;
            s.guest = name;
            s.made = now - ago;
            inner.sessions[id++] = s;
        }
    }
    {
        auto guard = lock(inner.streaming_mutex);
        // active_sessions reports this streaming count, not the number of session records.
        inner.streaming = 3;
    }
    auto status = server->status();
    EXPECT_EQ(status.active_sessions, 3u);
    ASSERT_TRUE(status.stream);
    EXPECT_EQ(*status.stream, info);
    ASSERT_TRUE(status.live);
    // A height of 720 scales 1920x1080 to 1280x720, and relief halves 60 fps to 30. The bitrate
    // comes from the fan-out and the parity is read back from it.
    EXPECT_EQ(*status.live, (Live{1280, 720, 30, 8000, inner.fanout->parity(), true}));
    ASSERT_EQ(status.sessions.size(), 3u);
    EXPECT_EQ(status.sessions[0].guest, "three hundred");
    EXPECT_EQ(status.sessions[1].guest, "forty");
    EXPECT_EQ(status.sessions[2].guest, "five");
    // made is 300 seconds ago, so at least 300 whole seconds are reported.
    EXPECT_GE(status.sessions[0].connected_secs, 300u);

    const auto j = status.to_json();
    EXPECT_EQ(j["live"]["width"], 1280);
    // queue_ms is written as a floating-point number even when zero, and each session's JSON has
    // 12 keys.
    EXPECT_EQ(j["sessions"][0]["queue_ms"].dump(), "0.0");
    EXPECT_EQ(j["stream"]["codec"], "hevc");
    EXPECT_EQ(j["sessions"][0].size(), 12u);
}

// The width is scaled to the cell height: 1366x768 at 648 high expects 1152, since 1366×648/768 is
// 1152.56. A cell height of 0 keeps the description's size. Relief halves fps rounding down, 59 to
// 29. A height of 0 gives 0x0 with no cells, and 6400 wide (1280×5) with cells 5 high.
TEST(ServerStatus, LiveValuesFromTheDescriptionAndTheCells) {
    struct Case {
        std::uint32_t width, height, fps, cell_height;
        bool relief;
        std::uint32_t live_width, live_height, live_fps;
    };
    for (const auto& c : std::vector<Case>{
             {1920, 1080, 60, 720, false, 1280, 720, 60},
             {1366, 768, 60, 648, false, 1152, 648, 60},
             {1920, 1080, 60, 0, true, 1920, 1080, 30},
             {1920, 1080, 59, 0, true, 1920, 1080, 29},
             {1280, 0, 30, 0, false, 0, 0, 30},
             {1280, 0, 30, 5, false, 6400, 5, 30},
         }) {
        net::control::StreamInfo info;
        info.width = c.width;
        info.height = c.height;
        info.fps = static_cast<std::uint16_t>(c.fps);
        // The 1 and 2 are the bitrate and parity, which live_values passes straight into Live.
        const auto live = live_values(info, c.cell_height, 1, 2, c.relief);
        EXPECT_EQ(live, (Live{c.live_width, c.live_height, c.live_fps, 1, 2, c.relief}))
            << c.width << "x" << c.height << " at " << c.cell_height;
    }
}

}  // namespace
}  // namespace ombrafell_stream::server
