// The host backend with the real engine on its fixed port and the recording stand-ins for
// the set-up's outside programs, each test in a private network namespace.
#include "core/own/host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/own/driver.hpp"
#include "core/settings.hpp"
#include "core/tests/support/engines.hpp"
#include "core/tests/support/setup_stand_ins.hpp"

namespace ombrafell_core::own::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using backend::Consent;
using backend::ControllerEmulation;

// The app beside the real engine and the stand-ins, with synthetic frames for `serve`.
struct Rig {
    test::SetupStandIns stand_ins;
    ombrafell_test::TempDir app_data;
    OwnHost host{app_data.path()};

    Rig() {
        fs::create_symlink(OMBRAFELL_STREAM_EXE, stand_ins.engine());
        ::setenv("OMBRAFELL_MEDIA", "synthetic", 1);
    }
    ~Rig() {
        (void)host.stop();
        ::unsetenv("OMBRAFELL_MEDIA");
    }

    // The `serve` child's arguments after its program, read from /proc.
    std::vector<std::string> serve_args() const {
        const auto kids = test::children();
        if (kids.size() != 1) return {};
        const auto text = ombrafell_test::read_file("/proc/" + std::to_string(kids[0]) + "/cmdline");
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\0', at);
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        if (!out.empty()) out.erase(out.begin());
        return out;
    }
};

TEST(HostBackend, PreparesAFreshPc) {
    if (!test::in_private_network()) return;
    Rig rig;
    std::vector<Consent> asked;
    const auto refuse_driver = [&](const Consent& c) {
        asked.push_back(c);
        return false;
    };
    auto refused = rig.host.prepare(false, ControllerEmulation::automatic, refuse_driver);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "cancelled: installing the virtual gamepad driver");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].step, Consent::Step::driver);
    EXPECT_TRUE(asked[0].asks_admin);
    EXPECT_TRUE(rig.stand_ins.scripts().empty());
    EXPECT_TRUE(test::children().empty());

    asked.clear();
    const auto approve = [&](const Consent& c) {
        asked.push_back(c);
        return true;
    };
    settings::Settings chosen;
    chosen.display_name = "Den";
    chosen.host_max_fps = 30;
    chosen.host_stay_awake = true;
    ASSERT_TRUE(chosen.save(rig.app_data.path()).ok());
    auto prepared = rig.host.prepare(false, ControllerEmulation::automatic, approve);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].step, Consent::Step::driver);
    EXPECT_EQ(asked[1].step, Consent::Step::firewall);
    EXPECT_TRUE(asked[1].asks_admin);
    EXPECT_EQ(rig.stand_ins.scripts().size(), 1u);
    EXPECT_TRUE(fs::exists(rig.host.marker()));
    const std::vector<std::string> expected{"--data-dir", (fs::path(rig.app_data.path()) / "stream").string(),
                                            "serve", "--port", "47910", "--controllers", "automatic",
                                            "--name", "Den", "--max-fps", "30", "--stay-awake"};
    EXPECT_EQ(rig.serve_args(), expected);
    const auto first = test::children();

    // Set up now: no more questions, and the same engine goes on.
    asked.clear();
    ASSERT_TRUE(rig.host.prepare(true, ControllerEmulation::automatic, approve).ok());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(test::children(), first);
    EXPECT_EQ(rig.stand_ins.scripts().size(), 1u);

    // A changed option starts a new engine.
    ASSERT_TRUE(rig.host.prepare(true, ControllerEmulation::xbox, approve).ok());
    EXPECT_NE(test::children(), first);
    EXPECT_EQ(rig.serve_args()[6], "xbox");

    ASSERT_TRUE(rig.host.stop().ok());
    EXPECT_TRUE(test::children().empty());
    EXPECT_FALSE(rig.host.status()->running);
}

TEST(HostBackend, RemovesTheSetUp) {
    if (!test::in_private_network()) return;
    Rig rig;
    ASSERT_TRUE(rig.host.prepare(false, ControllerEmulation::automatic, [](const Consent&) { return true; }).ok());
    ASSERT_TRUE(fs::exists(rig.host.marker()));
    {
        SCOPED_TRACE("declined: nothing deleted");
        auto scenario = rig.stand_ins.scenario();
        scenario["elevation"] = false;
        rig.stand_ins.scenario(scenario);
        const auto removed = rig.host.remove();
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().message(), "remove gamepad driver failed: it failed or was declined (exit code 1)");
        EXPECT_TRUE(fs::exists(rig.host.marker()));
        EXPECT_TRUE(test::children().empty());
    }
    auto scenario = rig.stand_ins.scenario();
    scenario["elevation"] = true;
    rig.stand_ins.scenario(scenario);
    ASSERT_TRUE(rig.host.remove().ok());
    EXPECT_FALSE(fs::exists(fs::path(rig.app_data.path()) / "stream"));
    const auto scripts = rig.stand_ins.scripts();
    ASSERT_GE(scripts.size(), 2u);
    EXPECT_NE(scripts[scripts.size() - 2].find("'remove'"), std::string::npos);
    EXPECT_TRUE(rig.stand_ins.scenario()["rule"].is_null());

    // Without the marker: only the firewall rule goes.
    ASSERT_TRUE(rig.host.prepare(false, ControllerEmulation::automatic, [](const Consent&) { return true; }).ok());
    fs::remove(rig.host.marker());
    const auto before = rig.stand_ins.scripts().size();
    ASSERT_TRUE(rig.host.remove().ok());
    const auto after = rig.stand_ins.scripts();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().find("Remove-NetFirewallRule"), 0u);
    EXPECT_FALSE(fs::exists(fs::path(rig.app_data.path()) / "stream"));
}

TEST(HostBackend, StatusWithoutSharing) {
    if (!test::in_private_network()) return;
    Rig rig;
    auto status = rig.host.status();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->installed);
    EXPECT_FALSE(status->running);
    EXPECT_TRUE(test::children().empty());
    fs::remove(rig.stand_ins.engine());
    EXPECT_FALSE(rig.host.status()->installed);
}


TEST(HostBackend, PinStatesFromTheEngine) {
    using backend::PinOfferState;
    const std::pair<const char*, PinOfferState> cases[] = {
        {R"({"state":"asking","guest":"Ana"})", PinOfferState::asking("Ana")},
        {R"({"state":"asking","guest":7})", PinOfferState::asking("guest")},
        {R"({"state":"paired"})", PinOfferState::paired("guest")},
        {R"({"state":"paused","seconds":12})", PinOfferState::paused(12)},
        {R"({"state":"paused"})", PinOfferState::paused(30)},
        {R"({"state":"paused","seconds":-1})", PinOfferState::paused(30)},
        {R"({"state":"renew"})", PinOfferState::renew()},
        {R"({"state":"waiting"})", PinOfferState::waiting()},
        {R"({"state":"other"})", PinOfferState::waiting()},
        {R"({})", PinOfferState::waiting()},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(pin_state(process::Json::parse(reply)), expected) << reply;
}

TEST(HostBackend, StatusFromTheEngine) {
    const auto reply = process::Json::parse(R"({"status":{"active_sessions":1,
        "stream":{"encoder":"h264_vulkan","codec":"h264","width":1920,"height":1080,"automatic":true},
        "live":{"width":1920,"height":1080,"fps":60,"bitrate_kbps":8000,"parity_percent":10,"frame_skipping":1},
        "sessions":[{"guest":"Ana","address":"127.0.0.1","shared":true,"queue_ms":2.5,"frames":-3,
                     "asked":{"codec":"hevc","height":720,"bitrate_kbps":-1,"decodable":["h264",5,"av1"]}},
                    {}]}})");
    const auto status = host_status(reply);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.active_sessions, 1u);
    EXPECT_EQ(status.app, "h264_vulkan 1920x1080");
    ASSERT_TRUE(status.live.has_value());
    EXPECT_EQ(*status.live, (backend::LiveStream{"h264", "h264_vulkan", 1920, 1080, 60, 8000, true, 10, false}));
    ASSERT_EQ(status.sessions.size(), 2u);
    const auto& ana = status.sessions[0];
    EXPECT_EQ(ana.guest, "Ana");
    EXPECT_TRUE(ana.shared);
    EXPECT_EQ(ana.queue_ms, 2.5);
    EXPECT_EQ(ana.frames, 0u);
    EXPECT_EQ(ana.asked_codec, "hevc");
    EXPECT_EQ(ana.asked_height, 720u);
    EXPECT_EQ(ana.asked_bitrate_kbps, std::nullopt);
    EXPECT_EQ(ana.hardware_codecs, (std::vector<std::string>{"h264", "av1"}));
    EXPECT_EQ(status.sessions[1], backend::GuestSession{.guest = "guest"});
}

}  // namespace
}  // namespace ombrafell_core::own::host
