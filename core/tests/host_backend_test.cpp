// The host backend with the real engine on its fixed port and the recording stand-ins for
// the set-up's outside programs, each test in a private network namespace.
#include "core/own/host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/own/client.hpp"
#include "core/own/driver.hpp"
#include "core/own/network.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/tests/support/engines.hpp"
#include "core/tests/support/host_rig.hpp"
#include "core/tests/support/setup_stand_ins.hpp"
#include "stream/tests/support/eventually.hpp"

namespace ombrafell_core::own::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using backend::Consent;
using backend::ControllerEmulation;

// The `serve` child's arguments after its program, read from /proc.
std::vector<std::string> serve_args() {
    // Anything other than exactly one child returns an empty list, so a missing or doubled engine
    // fails the comparison.
    const auto kids = test::children();
    if (kids.size() != 1) return {};
    const auto text = ombrafell_test::read_file("/proc/" + std::to_string(kids[0]) + "/cmdline");
    std::vector<std::string> out;
    // In /proc cmdline each argument is followed by a NUL. Each substring up to a NUL is one
    // argument, and `at` then steps past that NUL.
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Drops the program path, so the result starts at "--data-dir".
    if (!out.empty()) out.erase(out.begin());
    return out;
}

TEST(HostBackend, PreparesAFreshPc) {
    // Passes without checking anything outside a private network namespace, since the engine binds
    // the fixed port 47910.
    if (!test::in_private_network()) return;
    test::HostRig rig;
    std::vector<Consent> asked;
    // Returning false declines the consent.
    const auto refuse_driver = [&](const Consent& c) {
        asked.push_back(c);
        return false;
    };
    // A declined driver consent stops everything: one question, no setup script, no engine.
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
    // Settings are saved before `prepare`, which reads them into the `serve` arguments.
    ASSERT_TRUE(chosen.save(rig.app_data.path()).ok());
    auto prepared = rig.host.prepare(false, ControllerEmulation::automatic, approve);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    // Approving leads to two questions in order, driver then firewall, both asking for admin
    // rights, met by a single setup script.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].step, Consent::Step::driver);
    EXPECT_EQ(asked[1].step, Consent::Step::firewall);
    EXPECT_TRUE(asked[1].asks_admin);
    EXPECT_EQ(rig.stand_ins.scripts().size(), 1u);
    EXPECT_TRUE(fs::exists(rig.host.marker()));
    // "Den", 30 and the true stay-awake flag appear as `--name Den`, `--max-fps 30` and a bare
    // `--stay-awake`.
    const std::vector<std::string> expected{"--data-dir", (fs::path(rig.app_data.path()) / "stream").string(),
                                            "serve", "--port", "47910", "--controllers", "automatic",
                                            "--name", "Den", "--max-fps", "30", "--stay-awake"};
    EXPECT_EQ(serve_args(), expected);
    const auto first = test::children();

    // Set up now: no more questions, and the same engine goes on.
    asked.clear();
    // With true as the first argument, `prepare` asks nothing, runs no script and keeps the same
    // engine process.
    ASSERT_TRUE(rig.host.prepare(true, ControllerEmulation::automatic, approve).ok());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(test::children(), first);
    EXPECT_EQ(rig.stand_ins.scripts().size(), 1u);
    // Preparing also asked the network worker to open the port.
    EXPECT_NE(network::status().forwarding, network::Forwarding::off) << "port opening reached the network worker";

    // A changed option starts a new engine.
    ASSERT_TRUE(rig.host.prepare(true, ControllerEmulation::xbox, approve).ok());
    EXPECT_NE(test::children(), first);
    // Index 6 is the value after `--controllers`: --data-dir, path, serve, --port, 47910,
    // --controllers, value.
    EXPECT_EQ(serve_args()[6], "xbox");

    // After `stop`, no child is left and the status reports not running.
    ASSERT_TRUE(rig.host.stop().ok());
    EXPECT_TRUE(test::children().empty());
    EXPECT_FALSE(rig.host.status()->running);
}

TEST(HostBackend, FirewallRuleAloneMissing) {
    if (!test::in_private_network()) return;
    test::HostRig rig;
    auto scenario = rig.stand_ins.scenario();
    // Only the firewall rule is missing, so only the firewall consent is asked.
    scenario["tool"]["status"] = 0;  // the driver is installed already
    rig.stand_ins.scenario(scenario);
    std::vector<Consent> asked;
    const auto prepared = rig.host.prepare(false, ControllerEmulation::automatic, [&](const Consent& c) {
        asked.push_back(c);
        return true;
    });
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].step, Consent::Step::firewall);
    const auto scripts = rig.stand_ins.scripts();
    ASSERT_EQ(scripts.size(), 1u);
    // The single script leaves out the certificate import.
    EXPECT_EQ(scripts[0].find("Import-Certificate"), std::string::npos) << scripts[0];
    EXPECT_TRUE(rig.stand_ins.scenario()["rule"].is_object());
    // The marker is not written when the driver step was skipped, though the rule is created and
    // the engine starts.
    EXPECT_FALSE(fs::exists(rig.host.marker()));
    EXPECT_EQ(test::children().size(), 1u);
}

TEST(HostBackend, ChangedSettingsRestartTheEngine) {
    if (!test::in_private_network()) return;
    test::HostRig rig;
    ASSERT_TRUE(rig.prepare(false).ok());
    std::vector<std::string> expected = serve_args();
    // Default settings give seven arguments, with no name, frame-rate or stay-awake options.
    ASSERT_EQ(expected.size(), 7u);
    settings::Settings chosen;
    const struct {
        const char* what;
        std::function<void(settings::Settings&)> change;
        std::vector<std::string> added;
    } cases[] = {
        {"name", [](settings::Settings& s) { s.display_name = "Attic"; }, {"--name", "Attic"}},
        {"frame-rate cap", [](settings::Settings& s) { s.host_max_fps = 45; }, {"--max-fps", "45"}},
        {"stay-awake", [](settings::Settings& s) { s.host_stay_awake = true; }, {"--stay-awake"}},
    };
    // `chosen` keeps each earlier change, so the expected arguments grow cumulatively in the order
    // name, frame-rate cap, stay-awake.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto old = test::children();
        ASSERT_EQ(old.size(), 1u);
        c.change(chosen);
        ASSERT_TRUE(chosen.save(rig.app_data.path()).ok());
        ASSERT_TRUE(rig.prepare(false).ok());
        // The old engine's process is gone, not just replaced in the child list.
        EXPECT_FALSE(test::exists(old[0])) << "the old engine has ended";
        // The new options are added at the end in the order the cases run.
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(serve_args(), expected);
    }
}

TEST(HostBackend, RemovesTheSetUp) {
    if (!test::in_private_network()) return;
    test::HostRig rig;
    ASSERT_TRUE(rig.prepare(false).ok());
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
        // Even the failed removal has stopped the engine, while the marker stays in place.
        EXPECT_TRUE(test::children().empty());
    }
    auto scenario = rig.stand_ins.scenario();
    scenario["elevation"] = true;
    rig.stand_ins.scenario(scenario);
    ASSERT_TRUE(rig.host.remove().ok());
    // A completed removal deletes the engine's "stream" data folder.
    EXPECT_FALSE(fs::exists(fs::path(rig.app_data.path()) / "stream"));
    const auto scripts = rig.stand_ins.scripts();
    ASSERT_GE(scripts.size(), 2u);
    // The driver removal is the script before the last one.
    EXPECT_NE(scripts[scripts.size() - 2].find("'remove'"), std::string::npos);
    EXPECT_TRUE(rig.stand_ins.scenario()["rule"].is_null());

    // Without the marker: only the firewall rule goes.
    ASSERT_TRUE(rig.prepare(false).ok());
    // Without the marker, `remove` runs one script, and it begins with the firewall rule removal;
    // the data folder still goes.
    fs::remove(rig.host.marker());
    const auto before = rig.stand_ins.scripts().size();
    ASSERT_TRUE(rig.host.remove().ok());
    const auto after = rig.stand_ins.scripts();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().find("Remove-NetFirewallRule"), 0u);
    EXPECT_FALSE(fs::exists(fs::path(rig.app_data.path()) / "stream"));
}

// Offers the PIN through the pairing loop while `pair` runs, allowing the guest once it asks.
session::WaitOutcome pair_guest(OwnHost& host, const backend::Pin& pin, const std::function<bool()>& pair) {
    // `pair` runs on another thread while `wait_for_guest` blocks this one, driving the host's PIN
    // offer.
    auto guest = std::async(std::launch::async, pair);
    std::vector<backend::PinOfferState::Kind> seen;
    const auto outcome = session::wait_for_guest(host, pin, {}, [&](const backend::PinOfferState& state) {
        seen.push_back(state.kind);
        if (state.kind == backend::PinOfferState::Kind::asking) {
            // The host's user is simulated from inside the state callback, accepting as soon as
            // the guest asks.
            EXPECT_TRUE(host.answer_guest(true).ok());
        }
    }, {});
    // `get()` joins the guest thread before the references it captured go out of scope.
    EXPECT_TRUE(guest.get()) << "the guest's side of the pairing";
    EXPECT_FALSE(seen.empty());
    if (!seen.empty()) {
        EXPECT_EQ(seen.front(), backend::PinOfferState::Kind::asking) << "the host's user is asked first";
        EXPECT_EQ(seen.back(), backend::PinOfferState::Kind::paired);
    }
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    // On failure an expired outcome with no name is returned, so the caller's comparison with a
    // paired outcome fails.
    return outcome.ok() ? *outcome : session::WaitOutcome{session::WaitOutcome::Kind::expired, {}};
}

TEST(HostBackend, PairsGuestsAndReportsTheirStream) {
    if (!test::in_private_network()) return;
    test::HostRig rig;
    ASSERT_TRUE(rig.prepare(false).ok());
    ombrafell_test::TempDir ana, bea_app;
    // The engine's pair command runs with HOME in a temporary folder.
    const std::map<std::string, std::string> env{{"HOME", ana.path()}};

    // One guest pairs with the engine's own command, one through the app's client backend.
    auto outcome = pair_guest(rig.host, *pin::Pin::parse("246810"), [&] {
        ombrafell_test::ProcessOptions options;
        options.env = env;
        options.timeout = 120s;
        // The engine's own `pair` command, with Ana's data folder, the offered PIN and her name.
        const auto r = ombrafell_test::run_process(
            OMBRAFELL_STREAM_EXE, {"--data-dir", ana.path(), "pair", "127.0.0.1", "--pin", "246810", "--name", "Ana"},
            options);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        return r.exit_status == 0;
    });
    // The outcome carries the name the guest gave.
    EXPECT_EQ(outcome, (session::WaitOutcome{session::WaitOutcome::Kind::paired, "Ana"}));
    settings::Settings bea_settings;
    bea_settings.display_name = "Bea";
    ASSERT_TRUE(bea_settings.save(bea_app.path()).ok());
    const auto host_address = *address::HostAddress::parse("127.0.0.1");
    client::OwnClient bea(bea_app.path());
    outcome = pair_guest(rig.host, *pin::Pin::parse("135790"), [&] {
        // Bea pairs through `OwnClient` with the same PIN the host offers and a 120 s limit.
        const auto paired = bea.pair(host_address, *pin::Pin::parse("135790"), 120s, {});
        EXPECT_TRUE(paired.ok()) << paired.error().message();
        return paired.ok();
    });
    EXPECT_EQ(outcome, (session::WaitOutcome{session::WaitOutcome::Kind::paired, "Bea"}));
    // Bea's side records the pairing too.
    const auto bea_paired = bea.is_paired(host_address);
    ASSERT_TRUE(bea_paired.ok()) << bea_paired.error().message();
    EXPECT_TRUE(*bea_paired);
    auto guests = rig.host.guests();
    ASSERT_TRUE(guests.ok()) << guests.error().message();
    // Guests are listed in pairing order. Their ids are kept for the removals below.
    ASSERT_EQ(guests->size(), 2u);
    EXPECT_EQ((*guests)[0].name, "Ana");
    EXPECT_EQ((*guests)[1].name, "Bea");
    const auto ana_id = (*guests)[0].id;
    const auto bea_id = (*guests)[1].id;

    // Ana streams synthetic frames; the status shows her session with the engine's values.
    auto stream = std::async(std::launch::async, [&] {
        ombrafell_test::ProcessOptions options;
        options.env = env;
        options.timeout = 120s;
        // The test guest streams for up to 90 seconds at 360 lines, 30 fps and 2000 kbps, and
        // waits until the host ends the stream.
        return ombrafell_test::run_process(OMBRAFELL_TEST_GUEST_EXE,
                                           {"127.0.0.1", "--data-dir", ana.path(), "--name", "Ana", "--seconds", "90",
                                            "--height", "360", "--fps", "30", "--kbps", "2000", "--until-ended"},
                                           options);
    });
    backend::HostStatus status;
    // Polls the status for up to 60 s until there is one live session. The last snapshot stays in
    // `status` for the checks after `stop`.
    const bool streaming = ombrafell_test::eventually(
        [&] {
            auto s = rig.host.status();
            if (!s.ok()) return false;
            status = *s;
            return status.active_sessions == 1 && status.live && status.sessions.size() == 1;
        },
        60s);
    ASSERT_TRUE(streaming) << "no streaming session in the host's status: " << nlohmann::ordered_json(status).dump();
    EXPECT_TRUE(status.running);
    const auto& session = status.sessions[0];
    EXPECT_EQ(session.guest, "Ana");
    EXPECT_NE(session.address.find("127.0.0.1"), std::string::npos) << session.address;
    EXPECT_EQ(session.asked_height, 360u);
    EXPECT_EQ(session.asked_fps, 30u);
    EXPECT_EQ(session.asked_bitrate_kbps, 2000u);
    // These are the codecs the guest listed as decodable in its request.
    EXPECT_EQ(session.hardware_codecs, (std::vector<std::string>{"h264", "hevc"}));

    // Paired guests can be removed while sharing.
    ASSERT_TRUE(rig.host.remove_guest(bea_id).ok());
    guests = rig.host.guests();
    ASSERT_TRUE(guests.ok());
    EXPECT_EQ(*guests, (std::vector<backend::Guest>{{"Ana", ana_id}}));
    // Removing the same id again fails with the engine's message naming the id.
    auto again = rig.host.remove_guest(bea_id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "ombrafell-stream failed: no paired guest with id " + bea_id);

    // Stopping ends the stream; the guests are then read and changed by the offline command.
    ASSERT_TRUE(rig.host.stop().ok());
    const auto streamed = stream.get();
    ASSERT_EQ(streamed.exit_status, 0) << streamed.out << streamed.err;
    // The guest's first output line is JSON whose "stream" object describes what it received.
    const auto first_line = streamed.out.substr(0, streamed.out.find('\n'));
    const auto info = process::Json::parse(first_line)["stream"];
    // `app` is "encoder WxH" and matches what the guest saw.
    EXPECT_EQ(status.app, fmt::format("{} {}x{}", info["encoder"].get<std::string>(), info["width"].get<int>(),
                                      info["height"].get<int>()));
    EXPECT_EQ(status.live->encoder, info["encoder"]);
    EXPECT_EQ(status.live->height, info["height"].get<std::uint32_t>());
    EXPECT_TRUE(test::children().empty());
    // With no engine running, the guests come from the offline command and only Ana is left.
    guests = rig.host.guests();
    ASSERT_TRUE(guests.ok()) << guests.error().message();
    EXPECT_EQ(*guests, (std::vector<backend::Guest>{{"Ana", ana_id}}));
    // An unknown id is also an error in the offline command.
    const auto unknown = rig.host.remove_guest("00ff");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "ombrafell-stream failed: no paired guest with id 00ff");
    ASSERT_TRUE(rig.host.remove_guest(ana_id).ok());
    EXPECT_TRUE(rig.host.guests()->empty());
    EXPECT_TRUE(test::children().empty());
}

TEST(HostBackend, StatusWithoutSharing) {
    if (!test::in_private_network()) return;
    test::HostRig rig;
    auto status = rig.host.status();
    ASSERT_TRUE(status.ok());
    // The engine file exists, so the status reports installed; asking does not start an engine.
    EXPECT_TRUE(status->installed);
    EXPECT_FALSE(status->running);
    EXPECT_TRUE(test::children().empty());
    // With the engine file deleted, `installed` turns false.
    fs::remove(rig.stand_ins.engine());
    EXPECT_FALSE(rig.host.status()->installed);
}


// The engine's `guests` run while nothing is shared: a crash or a hang is an error, never an
// empty list or an unknown guest.
TEST(ScriptedHost, OfflineGuestRuns) {
    using test::Json;
    // The same answer for the list and the removal.
    const Json listed = {{"out", R"({"event":"guests","guests":[{"name":"Ana","fingerprint":"aa"}],"removed":true})"}};
    // A crash is reported with its signal number, a silent exit with its exit status.
    const std::string crashed = "ombrafell-stream failed: the streaming program ended unexpectedly (signal 11)";
    // Each case's steps are played for both runs, the listing and the removal. A crash after a
    // complete answer is still an error for both.
    const struct {
        const char* name;
        Json steps;
        std::string guests;   // what `guests` gives: the names, or the error
        std::string removal;  // what `remove_guest` gives: "ok", or the error
    } cases[] = {
        {"a list, then a removal", Json::array({listed}), "Ana", "ok"},
        {"a crash after the answer", Json::array({listed, {{"signal", SIGSEGV}}}), crashed, crashed},
        {"a failure without a word", Json::array({{{"exit", 1}}}),
         "ombrafell-stream failed: the streaming program ended unexpectedly (exit status 1)",
         "ombrafell-stream failed: the streaming program ended unexpectedly (exit status 1)"},
        {"the engine's own error",
         Json::array({{{"out", R"({"event":"error","message":"guests.json is not valid"})"}}, {{"exit", 1}}}),
         "ombrafell-stream failed: guests.json is not valid", "ombrafell-stream failed: guests.json is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedEngine engine(Json{{"guests", c.steps}});
        // Nothing is being shared, so both calls go through the offline `guests` run.
        OwnHost host(engine.app_data());
        const auto guests = host.guests();
        std::string names;
        if (guests) {
            for (const auto& g : *guests) names += g.name;
        }
        // Compares the concatenated names, or the error text when the listing failed.
        EXPECT_EQ(guests ? names : guests.error().message(), c.guests);
        const auto removal = host.remove_guest("aa");
        EXPECT_EQ(removal ? "ok" : removal.error().message(), c.removal);
        EXPECT_TRUE(test::children().empty());
    }
    // A hang after a complete answer still fails at the limit and leaves no child.
    test::ScriptedEngine hung(Json{{"guests", Json::array({listed, {{"hang", true}}})}});
    const auto timed_out = offline_guests(hung.app_data(), std::nullopt, 300ms);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(), "the streaming program did not finish within 300ms");
    EXPECT_TRUE(test::children().empty());
}

// `stop` lets go of the host's lock before its engine has ended, and a `prepare` at once
// waits for that engine to go instead of starting a second one beside it on its port.
TEST(ScriptedHost, PrepareRightAfterStopWaitsForTheOldEngine) {
    if (!test::in_private_network()) return;
    using test::Json;
    test::ScriptedEngine engine(Json::object());
    const Json ready = {{"out", R"({"event":"ready","port":47910,"fingerprint":"ab"})"}};
    // On `quit`, the engine waits 1000 ms before exiting 0, so it outlives `stop`'s release of the
    // lock.
    const Json slow_quit = {{"quit", Json::array({{{"delay_ms", 1000}, {"exit", 0}}})}};
    // The serve run prints `ready` on port 47910 and answers `quit` slowly.
    engine.script(Json{{"serve", Json::array({{{"port", engine.folder() + "/port"}}, ready, {{"serve", slow_quit}}})}});
    test::SetupStandIns stand_ins;
    engine.install_in(stand_ins.app());
    // Starts from a set-up PC, with the rule and the driver already present.
    auto installed = test::SetupStandIns::fresh_pc();
    installed["rule"] = {{"name", driver::rule_name}};
    installed["tool"]["status"] = 0;
    stand_ins.scenario(installed);
    OwnHost host(engine.app_data());
    const auto go_ahead = [](const Consent&) { return true; };
    ASSERT_TRUE(host.prepare(false, ControllerEmulation::automatic, go_ahead).ok());

    // `stop` runs on another thread because it blocks until the old engine exits.
    auto stopped = std::async(std::launch::async, [&] { return host.stop(); });
    // The old engine has the `quit`: `stop` has let go of the lock and waits for the engine.
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        for (const auto& r : engine.records("line")) {
            if (r["line"].get<std::string>().find("quit") != std::string::npos) return true;
        }
        return false;
    }));
    // This `prepare` must wait for the old engine to exit rather than start a second one on the
    // same port.
    const auto prepared = host.prepare(false, ControllerEmulation::automatic, go_ahead);
    EXPECT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_TRUE(stopped.get().ok());
    // Only the new engine runs afterwards.
    EXPECT_EQ(test::children().size(), 1u);
    EXPECT_TRUE(host.status()->running);
    EXPECT_TRUE(host.stop().ok());
}

TEST(HostBackend, PinStatesFromTheEngine) {
    using backend::PinOfferState;
    // A non-string guest becomes "guest", and `paired` also names "guest". A missing or negative
    // pause becomes 30 seconds. An unknown or missing state is `waiting`.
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
    // A reply with a `status` object counts as running. `app` is built from the stream's encoder,
    // width and height.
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
    // A negative frame count becomes 0, a negative bitrate becomes no value, and non-string
    // decodable entries are dropped.
    EXPECT_EQ(ana.frames, 0u);
    EXPECT_EQ(ana.asked_codec, "hevc");
    EXPECT_EQ(ana.asked_height, 720u);
    EXPECT_EQ(ana.asked_bitrate_kbps, std::nullopt);
    EXPECT_EQ(ana.hardware_codecs, (std::vector<std::string>{"h264", "av1"}));
    // An empty session object gives a session with guest "guest" and every other field at its
    // default.
    EXPECT_EQ(status.sessions[1], backend::GuestSession{.guest = "guest"});
}

}  // namespace
}  // namespace ombrafell_core::own::host
