// What link reports decide for the shared stream, and the host's status.
#include <gtest/gtest.h>

#include <limits>

#include "stream/log.hpp"
#include "stream/server/rates.hpp"
#include "stream/server/stream_start.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/server_doubles.hpp"

namespace ombrafell_stream::server {
namespace {

using codec::Codec;
using net::control::StreamSettings;
using ombrafell_test::TempDir;

// Builds an Inner in a fresh temporary directory, with synthetic media, a recording input handler
// and a fanout that starts at the shipped parity percent. Optional tuning text is written to
// stream-control.toml before Inner is built.
struct Host {
    TempDir dir;
    std::shared_ptr<ombrafell_test::SyntheticMedia> media = std::make_shared<ombrafell_test::SyntheticMedia>();
    std::shared_ptr<Inner> inner;

    explicit Host(std::vector<Codec> encodable = {Codec::h264}, std::string tuning_text = "") {
        if (!tuning_text.empty()) ombrafell_test::write_file(dir.path() + "/stream-control.toml", tuning_text);
        // The fresh directory has no guests.json, and the test still expects loading to succeed.
        auto peers = net::peers::Peers::load(std::filesystem::path(dir.path()) / "guests.json");
        EXPECT_TRUE(peers.ok());
        const auto shipped = tuning::Tuning::defaults();
        inner = std::make_shared<Inner>("Host", dir.path(), ombrafell_test::synthetic_starter(media),
                                        std::make_shared<ombrafell_test::RecordingInputHandler>(),
                                        std::make_shared<Fanout>(Clock::now(), shipped.parity.start_percent),
                                        std::move(encodable), peers.take(), std::nullopt,
                                        fec::ParityControl(parity_settings(shipped.parity)));
    }
    // Also runs when start was never called, as in the status tests, so stop_media is expected to
    // accept a stream that is not running.
    ~Host() { stop_media(*inner); }

    // An ASSERT inside a helper only returns from the helper, so the calling test keeps going
    // after a failed start.
    void start(StreamSettings settings) {
        auto started = start_media(*inner, settings, true);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
    }
    // Writes the record under sessions_mutex with the same lock the code under test uses. Reusing
    // an id replaces the record.
    void add_session(SessionId id) {
        auto guard = lock(inner->sessions_mutex);
        inner->sessions[id] = new_session_status("guest", net::socket::Address(asio::ip::make_address("::1"), 9),
                                                 true, {}, {});
    }
    // Returns a copy taken under the lock. at() throws for an id that has no record.
    SessionStatus session(SessionId id) {
        auto guard = lock(inner->sessions_mutex);
        return inner->sessions.at(id);
    }
};

// Leaves codec at its default value; the pyrowave test sets it explicitly.
StreamSettings automatic(Codec c) {
    StreamSettings s;
    s.decodable = {c};
    s.cpu_threads = 8;
    s.height = 1080;
    s.fps = 60;
    return s;
}

// The fanout bitrate follows the lowest rate among the controls. Removing the 8000 control raises
// it to 20000. With no controls at all, the bitrate is kept and relief is turned off.
TEST(ApplyRates, TheSlowestGuestSetsTheBitrate) {
    Host host;
    const auto tuning = tuning::for_rate_control(tuning::Tuning::defaults().bitrate, Codec::h264);
    {
        auto guard = lock(host.inner->rates_mutex);
        host.inner->rates.emplace(1, rate::RateControl(tuning, 20000, 100000, 0));
        host.inner->rates.emplace(2, rate::RateControl(tuning, 8000, 100000, 0));
    }
    apply_rates(*host.inner);
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(), 8000u);
    EXPECT_FALSE(host.inner->fanout->relief());

    // The capture starts after the first apply, so it holds only the 8000 to 20000 change.
    logging::Capture capture;
    {
        auto guard = lock(host.inner->rates_mutex);
        host.inner->rates.erase(2);
    }
    apply_rates(*host.inner);
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(), 20000u);
    const auto changed = capture.find("bitrate changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field("from"), "8000");
    EXPECT_EQ(changed[0].field("to"), "20000");

    // Without any control the bitrate stays and frame skipping is off.
    host.inner->fanout->swap_relief(true);
    {
        auto guard = lock(host.inner->rates_mutex);
        host.inner->rates.clear();
    }
    apply_rates(*host.inner);
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(), 20000u);
    EXPECT_FALSE(host.inner->fanout->relief());
}

TEST(ApplyRates, OneGuestInReliefSkipsFramesForAll) {
    Host host;
    const auto tuning = tuning::for_rate_control(tuning::Tuning::defaults().bitrate, Codec::h264);
    // The byte counts below equal 20000 kbps over each 100 ms period: 20000 × 100 / 8 = 250000
    // bytes.
    rate::RateControl relieved(tuning, 20000, 37324, 0);
    std::uint64_t at = 100;
    for (double queue_ms : {0.0, 50.0, 50.0}) {
        rate::Report r;
        r.period_ms = 100;
        r.frames = 6;
        r.bytes = 20000 * 100 / 8;
        // A fixed 7 s delay plus 0, 50 and 50 ms of queueing. The test only depends on this
        // sequence ending with relief on, which the next line asserts.
        r.delay_us = 7'000'000 + static_cast<std::int64_t>(queue_ms * 1000);
        relieved.update(r, at);
        at += 100;
    }
    ASSERT_TRUE(relieved.relief_on());
    {
        auto guard = lock(host.inner->rates_mutex);
        // The other control stays out of relief, yet one relieved control turns frame skipping on
        // for the whole fanout. This is logged once with relief=true.
        host.inner->rates.emplace(1, relieved);
        host.inner->rates.emplace(2, rate::RateControl(tuning, 20000, 37324, 0));
    }
    logging::Capture capture;
    apply_rates(*host.inner);
    EXPECT_TRUE(host.inner->fanout->relief());
    const auto skipping = capture.find("frame skipping");
    ASSERT_EQ(skipping.size(), 1u);
    EXPECT_EQ(skipping[0].field("relief"), "true");
}

TEST(AddRateControl, HomeAndInternetGuestsStartApartAndTheEncoderTakesTheLower) {
    Host host;
    host.start(automatic(Codec::h264));
    const auto shipped = tuning::Tuning::defaults().bitrate;
    std::uint32_t ceiling = 0;
    {
        auto guard = lock(host.inner->running_mutex);
        ceiling = host.inner->running->ceiling_kbps;
    }
    // The max keeps the upper bound at or above min_kbps, because std::clamp requires the low
    // bound not to exceed the high bound when the ceiling is small.
    auto held = [&](std::uint32_t v) { return std::clamp(v, shipped.min_kbps, std::max(ceiling, shipped.min_kbps)); };
    add_rate_control(*host.inner, 1, true);
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(), held(shipped.start_lan_kbps));
    // The guest added with false gets the internet starting rate. The encoder then runs at the
    // lower of the two held rates.
    add_rate_control(*host.inner, 2, false);
    EXPECT_EQ(host.inner->fanout->bitrate_kbps(),
              std::min(held(shipped.start_lan_kbps), held(shipped.start_internet_kbps)));
    // The resolution control made its first decision.
    EXPECT_NE(host.inner->fanout->height(), 0u);
}

TEST(AddRateControl, APyroWaveControlKeepsThePyroWaveFloor) {
    // Pyrowave is the only codec this host can encode.
    Host host({Codec::pyrowave});
    auto settings = automatic(Codec::pyrowave);
    settings.codec = Codec::pyrowave;  // under the shipped "manual" policy only when named
    host.start(settings);
    add_rate_control(*host.inner, 1, false);
    // The lock is held until the end of the test.
    auto guard = lock(host.inner->rates_mutex);
    ASSERT_EQ(host.inner->rates.size(), 1u);
    EXPECT_EQ(host.inner->rates.at(1).floor_kbps(), tuning::Tuning::defaults().bitrate.min_pyrowave_kbps);
}

TEST(OnReport, CountersQueueingDelayAndParity) {
    Host host;
    host.add_session(1);
    struct Step {
        std::optional<std::int64_t> delay_us;
        double queue_ms;
    };
    // Queueing is measured against the smallest delay seen so far. 45000 − 30000 µs gives 15 ms, a
    // missing delay keeps 15, and 20000 sets a new low that reads 0.
    for (const auto& s : std::vector<Step>{{30000, 0}, {45000, 15}, {std::nullopt, 15}, {20000, 0}}) {
        fec::LinkReport r;
        r.period_ms = 100;
        r.frames = 6;
        r.repaired = 1;
        r.bytes = 125000;
        r.delay_us = s.delay_us;
        on_report(*host.inner, 1, r);
        EXPECT_DOUBLE_EQ(host.session(1).queue_ms, s.queue_ms);
    }
    auto record = host.session(1);
    // Four reports of 6 frames and 1 repair give 24 and 4. The arrival rate is 125000 bytes × 8 /
    // 100 ms = 10000 kbps.
    EXPECT_EQ(record.frames, 24u);
    EXPECT_EQ(record.repaired, 4u);
    EXPECT_EQ(record.arrived_kbps, 10000u);

    // A period without a length keeps the last rate; a huge count saturates.
    fec::LinkReport empty;
    // The empty report has a period of 0 and no bytes, so the rate is not recomputed and stays at
    // 10000.
    on_report(*host.inner, 1, empty);
    EXPECT_EQ(host.session(1).arrived_kbps, 10000u);
    fec::LinkReport huge;
    huge.period_ms = 1;
    huge.bytes = std::numeric_limits<std::uint64_t>::max();
    huge.delay_us = std::numeric_limits<std::int64_t>::max();
    // The maximum byte count over 1 ms exceeds 32 bits of kbps, so the rate is clamped to the
    // largest uint32. The maximum delay still gives a positive queue.
    on_report(*host.inner, 1, huge);
    EXPECT_EQ(host.session(1).arrived_kbps, std::numeric_limits<std::uint32_t>::max());
    EXPECT_GT(host.session(1).queue_ms, 0.0);

    // Lost frames raise the shared parity, also from a guest without a record.
    const auto before = host.inner->fanout->parity();
    fec::LinkReport lossy;
    lossy.period_ms = 100;
    lossy.lost = 2;
    // Guest 7 has no session record, yet the report still changes the shared parity.
    on_report(*host.inner, 7, lossy);
    EXPECT_GT(host.inner->fanout->parity(), before);
}

TEST(Status, NothingRunning) {
    Host host;
    // With nothing started and no sessions added, stream and live are empty and serialize as JSON
    // null.
    const auto status = assemble_status(*host.inner);
    EXPECT_EQ(status.active_sessions, 0u);
    EXPECT_FALSE(status.stream);
    EXPECT_FALSE(status.live);
    EXPECT_TRUE(status.sessions.empty());
    const auto j = status.to_json();
    EXPECT_TRUE(j["stream"].is_null());
    EXPECT_TRUE(j["live"].is_null());
}

TEST(Status, SessionRecordAddress) {
    // IPv6 addresses are bracketed and keep their zone. IPv4 addresses are written plainly.
    auto v6 = new_session_status("Den", net::socket::Address(asio::ip::make_address("fe80::1%1"), 4000), true,
                                 net::control::StreamInfo{}, StreamSettings{});
    EXPECT_EQ(v6.address, "[fe80::1%1]:4000");
    auto v4 = new_session_status("Den", net::socket::Address(asio::ip::make_address("10.0.0.2"), 4000), true,
                                 net::control::StreamInfo{}, StreamSettings{});
    EXPECT_EQ(v4.address, "10.0.0.2:4000");
    EXPECT_EQ(v4.guest, "Den");
}

}  // namespace
}  // namespace ombrafell_stream::server
