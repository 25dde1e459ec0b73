// Starting, joining, leaving and stopping the shared stream, with the synthetic pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "stream/log.hpp"
#include "stream/server/rates.hpp"
#include "stream/server/stream_start.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/server_doubles.hpp"

namespace ombrafell_stream::server {
namespace {

using namespace std::chrono_literals;
using codec::Codec;
using net::control::StreamSettings;
using ombrafell_test::SyntheticMedia;
using ombrafell_test::TempDir;

using ombrafell_test::eventually;

// A server's shared state without a socket or endpoint, around the synthetic pipeline.
struct Host {
    // Temporary directory holding the optional tuning file and the peers file.
    TempDir dir;
    std::shared_ptr<SyntheticMedia> media = std::make_shared<SyntheticMedia>();
    // The shared server state, built directly without the network parts.
    std::shared_ptr<Inner> inner;

    // The tuning text is written to `stream-control.toml` before `Inner` is built. Peers are
    // loaded from a `guests.json` that was never written, and the check expects that to succeed.
    // The fanout starts at the shipped parity percentage.
    explicit Host(std::vector<Codec> encodable = {Codec::hevc, Codec::h264}, std::string tuning_text = "",
                  std::optional<std::uint16_t> max_fps = std::nullopt, MediaStarter starter = {}) {
        if (!tuning_text.empty()) {
            ombrafell_test::write_file(dir.path() + "/stream-control.toml", tuning_text);
        }
        // A custom starter replaces the synthetic one; the stop tests wrap the synthetic starter
        // around their own media.
        if (!starter) starter = ombrafell_test::synthetic_starter(media);
        auto peers = net::peers::Peers::load(std::filesystem::path(dir.path()) / "guests.json");
        EXPECT_TRUE(peers.ok());
        const auto shipped = tuning::Tuning::defaults();
        inner = std::make_shared<Inner>("Host", dir.path(), std::move(starter),
                                        std::make_shared<ombrafell_test::RecordingInputHandler>(),
                                        std::make_shared<Fanout>(Clock::now(), shipped.parity.start_percent),
                                        std::move(encodable), peers.take(), max_fps,
                                        fec::ParityControl(parity_settings(shipped.parity)));
    }
    // Stops any pipeline left by the test case, so none outlives its Host, including the per-case
    // Hosts in the loops below.
    ~Host() { stop_media(*inner); }

    // Whether a stream is recorded as running, read under `running_mutex`.
    bool running() {
        auto guard = lock(inner->running_mutex);
        return inner->running.has_value();
    }
    // Returns a default StartRequest when nothing was started, so callers can compare it without
    // checking first.
    StartRequest last_request() {
        std::lock_guard l(media->mutex);
        return media->requests.empty() ? StartRequest{} : media->requests.back();
    }
};

// A capable guest: 16 CPU threads, 1080 rows at 60 fps, and no bitrate, so the stream's bitrate is
// automatic.
StreamSettings guest(std::vector<Codec> decodable, std::optional<Codec> wanted = std::nullopt) {
    StreamSettings s;
    s.codec = wanted;
    s.decodable = std::move(decodable);
    s.cpu_threads = 16;
    s.height = 1080;
    s.fps = 60;
    return s;
}

// Private IPv4 ranges, link-local, loopback, IPv6 unique-local and link-local addresses, and
// IPv4-mapped private addresses count as local. Just outside 172.16/12, carrier-grade NAT space,
// public and documentation addresses, mapped public addresses and `::2` do not.
TEST(IsLocal, HomeNetworkAddresses) {
    for (const char* a : {"10.1.2.3", "172.31.0.1", "192.168.1.1", "169.254.0.5", "127.0.0.1", "::1", "fd00::1",
                          "fe80::1", "::ffff:192.168.0.2"}) {
        EXPECT_TRUE(is_local(asio::ip::make_address(a))) << a;
    }
    for (const char* a : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "2001:db8::1", "::ffff:8.8.8.8", "::2"}) {
        EXPECT_FALSE(is_local(asio::ip::make_address(a))) << a;
    }
}

// Refused cases must leave nothing running, and started cases must report the codec both in the
// reply and in the request to the media.
TEST(StartMedia, CodecChoicesAndRefusals) {
    const std::string pyro_home = "[codec]\npyrowave = \"home-network\"\npriority = [\"pyrowave\", \"hevc\", \"h264\"]\n";
    const std::string pyro_manual = "[codec]\npyrowave = \"manual\"\npriority = [\"pyrowave\", \"hevc\", \"h264\"]\n";
    const std::string never = "[codec]\nsoftware_av1 = \"never\"\n";
    // A guest that can decode AV1 only in software, with `hw` as its hardware decoders and a
    // chosen thread count.
    auto software = [](std::vector<Codec> hw, std::optional<Codec> wanted, std::uint16_t threads) {
        auto s = guest(std::move(hw), wanted);
        s.software_decodable = {Codec::av1};
        s.cpu_threads = threads;
        return s;
    };
    struct Case {
        const char* what;
        std::vector<Codec> encodable;
        std::string tuning;
        StreamSettings settings;
        bool home;
        std::optional<Codec> codec;  // none: refused with `refusal`
        bool software_decode;
        std::string refusal;
    };
    // The table shows the following. HEVC wins over H.264 by shipped priority. PyroWave set to
    // "home-network" is picked only when `home` is true, and under "manual" it is never picked
    // automatically. A named codec the host cannot encode gets its own refusal. A named AV1 is
    // still granted in software under "never" with 4 threads, but refused with 2 threads. With 2
    // threads, "always" does not make automatic AV1 possible.
    const std::vector<Case> cases{
        {"shipped priority", {Codec::hevc, Codec::h264}, "", guest({Codec::h264, Codec::hevc}), true, Codec::hevc,
         false, ""},
        {"software AV1 the host cannot encode", {Codec::h264, Codec::hevc}, "", software({}, std::nullopt, 16), false,
         std::nullopt, false, "the host and this device have no video codec in common"},
        {"pyrowave at home", {Codec::pyrowave, Codec::hevc}, pyro_home, guest({Codec::pyrowave, Codec::hevc}), true,
         Codec::pyrowave, false, ""},
        {"pyrowave over the internet", {Codec::pyrowave, Codec::hevc}, pyro_home,
         guest({Codec::pyrowave, Codec::hevc}), false, Codec::hevc, false, ""},
        {"pyrowave manual at home", {Codec::pyrowave, Codec::hevc}, pyro_manual,
         guest({Codec::pyrowave, Codec::hevc}), true, Codec::hevc, false, ""},
        {"named codec the host cannot encode", {Codec::h264}, "", guest({Codec::hevc}, Codec::hevc), true,
         std::nullopt, false, "the host's graphics card cannot encode Hevc; choose another codec or Auto"},
        {"named AV1 in software under never", {Codec::av1}, never, software({}, Codec::av1, 4), true, Codec::av1,
         true, ""},
        {"named AV1 on two threads", {Codec::av1}, "", software({}, Codec::av1, 2), false, std::nullopt, false,
         "this device cannot decode Av1; choose another codec or Auto"},
        {"automatic AV1 on two threads", {Codec::av1}, "[codec]\nsoftware_av1 = \"always\"\n",
         software({}, std::nullopt, 2), false, std::nullopt, false,
         "the host and this device have no video codec in common"},
    };
    for (const auto& c : cases) {
        // A fresh Host per case, so one case's tuning and running stream cannot affect the next.
        Host host(c.encodable, c.tuning);
        auto started = start_media(*host.inner, c.settings, c.home);
        if (c.codec) {
            ASSERT_TRUE(started.ok()) << c.what << ": " << started.error().to_string();
            EXPECT_EQ(started->info.codec, *c.codec) << c.what;
            EXPECT_EQ(started->info.software_decode, c.software_decode) << c.what;
            EXPECT_EQ(host.last_request().codec, *c.codec) << c.what;
            EXPECT_TRUE(host.running()) << c.what;
        } else {
            ASSERT_FALSE(started.ok()) << c.what;
            EXPECT_EQ(started.error().to_string(), c.refusal) << c.what;
            EXPECT_FALSE(host.running()) << c.what;
            EXPECT_EQ(host.media->running.load(), 0) << c.what;
        }
    }
}

TEST(StartMedia, FrameRateIsCappedByTheTuningAndTheOption) {
    struct Case {
        std::uint16_t asked;
        std::optional<std::uint16_t> option;
        std::uint32_t fps;
    };
    // 0 is raised to 1 fps, 240 is held to 120 by the shipped tuning, the option lowers that to
    // 60, and a request of 30 stays below the option.
    for (const auto& c : std::vector<Case>{{0, std::nullopt, 1}, {240, std::nullopt, 120}, {240, 60, 60},
                                          {30, 60, 30}}) {
        Host host({Codec::h264}, "", c.option);
        auto s = guest({Codec::h264});
        s.fps = c.asked;
        auto started = start_media(*host.inner, s, true);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        EXPECT_EQ(started->info.fps, c.fps) << c.asked;
        EXPECT_EQ(host.last_request().fps, c.fps) << c.asked;
    }
}

// The stream starts at the parity control's own percentage: the file's start value held
// within its bounds, not the bare start value.
TEST(StartMedia, ParityStartsWithinTheTuningsBounds) {
    struct Case {
        std::string parity;
        std::uint16_t start;
    };
    // 20 lies within the bounds; 90 is cut to a maximum of 40; 1 is raised to a minimum of 8.
    for (const auto& c : std::vector<Case>{{"start_percent = 20\n", 20},
                                          {"start_percent = 90\nmax_percent = 40\n", 40},
                                          {"start_percent = 1\nmin_percent = 8\n", 8}}) {
        SCOPED_TRACE(c.parity);
        Host host({Codec::h264}, std::string(tuning::format_marker) + "\n[parity]\n" + c.parity);
        auto started = start_media(*host.inner, guest({Codec::h264}), true);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        // The fanout was created with the shipped start value, so this shows the start replaced
        // it.
        EXPECT_EQ(host.inner->fanout->parity(), c.start);
    }
}

TEST(StartMedia, DescriptionControlsAndReportInterval) {
    // The tuning file asks for a 5 ms report interval and the reply carries 10.
    Host host({Codec::h264}, "report_ms = 5\n");
    auto started = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    const auto& info = started->info;
    EXPECT_EQ(info.report_ms, 10u);
    EXPECT_EQ(info.host, "Host");
    EXPECT_EQ(info.encoder, "synthetic");
    // The guest asked only for 1080 rows, so the width comes from what the pipeline reports.
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_TRUE(info.automatic);
    EXPECT_FALSE(info.shared);
    const auto shipped = tuning::Tuning::defaults();
    // The starting bitrate for H.264 at home at 1080 rows and 60 fps, from the shipped bitrate
    // tuning; the start request and the fanout must both carry it.
    const auto start = tuning::first_bitrate_kbps(shipped.bitrate, Codec::h264, true, 1080, 60);
    EXPECT_EQ(host.last_request(), (StartRequest{1080, 60, start, Codec::h264}));
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(), start);
    EXPECT_EQ(host.inner->fanout->height(), 0u);
    EXPECT_FALSE(host.inner->fanout->stopped());
    {
        auto guard = lock(host.inner->resolution_mutex);
        EXPECT_TRUE(host.inner->resolution.has_value());
    }
    auto guard = lock(host.inner->running_mutex);
    // The ceiling uses the full 1920 by 1080 at 60 fps.
    EXPECT_EQ(host.inner->running->ceiling_kbps,
              tuning::max_kbps(shipped.bitrate, Codec::h264, 1920, 1080, 60));
}

// A guest-given bitrate turns automatic rate off. Even after rate control is added, a report with
// 2 of 6 frames lost changes nothing: no rate state, the same bitrate, no relief.
TEST(StartMedia, FixedBitrateStartsAsGivenWithoutResolutionOrRateControl) {
    Host host({Codec::h264});
    auto s = guest({Codec::h264});
    s.bitrate_kbps = 50000;
    auto started = start_media(*host.inner, s, false);
    ASSERT_TRUE(started.ok());
    EXPECT_FALSE(started->info.automatic);
    EXPECT_EQ(host.last_request().bitrate_kbps, 50000u);
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(), 50000u);
    {
        auto guard = lock(host.inner->resolution_mutex);
        EXPECT_FALSE(host.inner->resolution.has_value());
    }
    add_rate_control(*host.inner, 1, true);
    fec::LinkReport report;
    report.period_ms = 100;
    report.frames = 6;
    report.lost = 2;
    report.bytes = 10;
    on_report(*host.inner, 1, report);
    auto guard = lock(host.inner->rates_mutex);
    EXPECT_TRUE(host.inner->rates.empty());
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(), 50000u);
    EXPECT_FALSE(host.inner->fanout->relief());
}

// With no height and not at home, the start bitrate is the internet start value, raised to the
// minimum if it is lower.
TEST(StartMedia, HeightZeroStartsAtTheStartValue) {
    Host host({Codec::h264});
    auto s = guest({Codec::h264});
    s.height = 0;
    ASSERT_TRUE(start_media(*host.inner, s, false).ok());
    const auto shipped = tuning::Tuning::defaults();
    EXPECT_EQ(host.last_request().bitrate_kbps,
              std::max(shipped.bitrate.start_internet_kbps, shipped.bitrate.min_kbps));
}

// The pipeline's refusal comes back behind "starting the stream:", and no running stream is
// recorded.
TEST(StartMedia, FailedPipelineIsReportedInContextAndRecordsNothing) {
    Host host({Codec::h264});
    host.media->refuse = true;
    auto started = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "starting the stream: the synthetic pipeline refused to start");
    EXPECT_FALSE(host.running());
}

// A later guest gets the running stream whatever codec, frame rate or height it asked for, as long
// as it can decode that codec. Its info equals the first guest's apart from `shared`. A guest that
// cannot decode the running codec is refused without a second start request.
TEST(StartMedia, LaterGuestsJoinWithTheRunningCodecOrAreRefused) {
    Host host({Codec::hevc, Codec::h264, Codec::av1});
    auto first = start_media(*host.inner, guest({Codec::hevc}), true);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->info.codec, Codec::hevc);

    auto s = guest({Codec::hevc, Codec::av1}, Codec::av1);
    s.fps = 30;
    s.height = 720;
    auto second = start_media(*host.inner, s, false);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->stream, first->stream);
    auto expected = first->info;
    expected.shared = true;
    EXPECT_EQ(second->info, expected);

    auto third = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().to_string(),
              "the host is already streaming Hevc to another guest, which this device cannot decode");
    EXPECT_EQ(host.media->requests.size(), 1u);
    EXPECT_TRUE(host.running());
    EXPECT_EQ(host.media->running.load(), 1);
}

// `leave_media` returns true only when the leave stopped the pipeline.
TEST(StreamMembers, AJoinDuringTheLastLeaveKeepsTheStreamRunning) {
    Host host({Codec::h264});
    auto first = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_TRUE(first.ok());
    // The newcomer counts from the moment its join succeeded, before it was told.
    auto second = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(leave_media(*host.inner, first->stream));
    EXPECT_TRUE(host.running());
    const auto frames = host.media->frames.load();
    // Frames keep advancing after the first guest left, so the pipeline really kept running.
    EXPECT_TRUE(eventually([&] { return host.media->frames.load() > frames + 2; }));
    EXPECT_TRUE(leave_media(*host.inner, second->stream));
    EXPECT_FALSE(host.running());
    EXPECT_EQ(host.media->running.load(), 0);
}

// A start whose only member leaves at once tears everything down, including marking the fanout
// stopped.
TEST(StreamMembers, AStartWhoseAcceptedFailedLeavesNoPipeline) {
    Host host({Codec::h264});
    auto started = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_TRUE(started.ok());
    // "accepted" could not be sent: the guest leaves as it would at the end of its stream.
    EXPECT_TRUE(leave_media(*host.inner, started->stream));
    EXPECT_FALSE(host.running());
    EXPECT_EQ(host.media->running.load(), 0);
    EXPECT_TRUE(host.inner->fanout->stopped());
}

// A leave naming a stream the host already stopped does nothing to the stream that replaced it and
// returns false.
TEST(StreamMembers, ALeaveFromAStreamTheHostStoppedLeavesTheNextOneAlone) {
    Host host({Codec::h264});
    auto old = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_TRUE(old.ok());
    stop_media(*host.inner);
    auto next = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(leave_media(*host.inner, old->stream));
    EXPECT_TRUE(host.running());
    EXPECT_EQ(host.media->running.load(), 1);
}

// A leave whose stop takes a while must not end the stream started during it. The old pipeline
// ends, exactly one runs afterwards, and the new fanout is not stopped.
TEST(StreamStop, AStartDuringASlowStopEndsTheOldPipeline) {
    auto media = std::make_shared<SyntheticMedia>();
    auto synthetic = ombrafell_test::synthetic_starter(media);
    std::atomic<bool> in_stop{false};
    // The pipeline's stop is slow to begin waiting: the old pipeline has not yet looked at
    // the stop flag when the next start comes in.
    MediaStarter slow = [&, synthetic](const StartRequest& r, std::shared_ptr<Fanout> f) -> Result<MediaHandle> {
        // Any refusal from the synthetic starter is returned unchanged.
        auto handle = OMB_TRY(synthetic(r, f));
        // The original stop is captured by value and called after the delay.
        handle.stop = [&in_stop, stop = handle.stop] {
            in_stop = true;
            std::this_thread::sleep_for(300ms);
            stop();
        };
        return handle;
    };
    Host host({Codec::h264}, "", std::nullopt, slow);
    // The Host's helpers are pointed at the media that the wrapped starter records into, instead
    // of the Host's own.
    host.media = media;
    // One frame a second: the old pipeline sleeps through the next start.
    auto slow_guest = guest({Codec::h264});
    slow_guest.fps = 1;
    auto first = start_media(*host.inner, slow_guest, true);
    ASSERT_TRUE(first.ok());
    // The leave runs on its own thread because its stop blocks for 300 ms.
    auto leaving = std::async(std::launch::async, [&] { return leave_media(*host.inner, first->stream); });
    ASSERT_TRUE(eventually([&] { return in_stop.load(); }));
    auto second = start_media(*host.inner, guest({Codec::h264}), true);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_NE(second->stream, first->stream);
    ASSERT_EQ(leaving.wait_for(30s), std::future_status::ready);
    // The leave still ended the old stream, so it returns true.
    EXPECT_TRUE(leaving.get());
    EXPECT_EQ(media->running.load(), 1);
    EXPECT_FALSE(host.inner->fanout->stopped());
    EXPECT_TRUE(host.running());
}

// While a start is stuck in the starter, both a status request and a stop must finish within 15 s.
// The stop asked for meanwhile then turns the late start into a refusal and ends the pipeline it
// created.
TEST(StreamStop, AStarterThatNeverReportsDoesNotHoldStatusOrStop) {
    std::promise<void> release;
    // A shared future, so the copies of the starter lambda can all wait on the same release.
    auto released = release.get_future().share();
    auto media = std::make_shared<SyntheticMedia>();
    auto synthetic = ombrafell_test::synthetic_starter(media);
    std::atomic<bool> in_starter{false};
    MediaStarter stuck = [&, synthetic, released](const StartRequest& r,
                                                  std::shared_ptr<Fanout> f) -> Result<MediaHandle> {
        in_starter = true;
        released.wait();
        return synthetic(r, f);
    };
    Host host({Codec::h264}, "", std::nullopt, stuck);
    // The start runs on its own thread because it blocks in the starter until it is released.
    auto starting = std::async(std::launch::async, [&] { return start_media(*host.inner, guest({Codec::h264}), true); });
    ASSERT_TRUE(eventually([&] { return in_starter.load(); }));

    const auto began = std::chrono::steady_clock::now();
    auto status = std::async(std::launch::async, [&] { return assemble_status(*host.inner); });
    auto stopping = std::async(std::launch::async, [&] { stop_media(*host.inner); });
    ASSERT_EQ(status.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(stopping.wait_for(15s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    // A start still in progress is not reported as a running stream.
    EXPECT_FALSE(status.get().stream.has_value());

    // Once the pipeline does start, the stop asked for meanwhile ends it.
    release.set_value();
    auto started = starting.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "starting the stream: the host stopped sharing");
    EXPECT_EQ(media->running.load(), 0);
    EXPECT_FALSE(host.running());
}

}  // namespace
}  // namespace ombrafell_stream::server
