/*
 * Drives the command dispatcher through a `CommandRig` with scripted backends and checks, per
 * command, the reply, the backend calls it made, the settings file it left and the log lines it
 * wrote. Replies are compared as whole `Reply` values: a value carries the JSON result, an error a
 * `UiError` as JSON, and malformed arguments give `refused` without the command running. Work that
 * goes on after the answer (the pairing loop, held status polls) is checked by polling with
 * `eventually`.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/ui/shell/tests/support/command_rig.hpp"
#include "stream/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = ombrafell_stream::logging;
using ombrafell_app_test::CommandRig;
using ombrafell_core::backend::Consent;
using Kind = ombrafell_app::shell::Reply::Kind;
using Json = nlohmann::ordered_json;

using ombrafell_app::shell::Reply;
Reply value(std::string text) { return {Kind::value, std::move(text)}; }
Reply failure(std::string text) { return {Kind::error, std::move(text)}; }

std::string settings_file(const CommandRig& rig) { return (rig.backends.folder() / "settings.json").string(); }
// The folder is made only here, so a test that never writes settings starts without a data folder;
// the removal test's "no data folder" case depends on that.
void write_settings(const CommandRig& rig, const std::string& text) {
    fs::create_directories(rig.backends.folder());
    ombrafell_test::write_file(settings_file(rig), text);
}

TEST(Commands, RegisteredInTheFrontEndsOrderWithWhereTheyRun) {
    CommandRig rig;
    // Each pair is a command name and the flag `names()` reports for it; comparing whole vectors
    // also checks the order, so a new command must go in at its matching position.
    const std::vector<std::pair<std::string, bool>> table = {
        {"app_info", true},          {"log_ui", true},          {"licences", true},
        {"remove_from_pc", false},   {"local_addresses", false}, {"host_status", false},
        {"host_network_action", false}, {"host_prepare", false}, {"host_start_pairing", true},
        {"host_stop_pairing", true}, {"host_answer_guest", false}, {"host_guests", false},
        {"host_remove_guest", false}, {"host_stop", false},     {"join_check", false},
        {"join_pair", false},        {"join_stream", true},     {"join_cancel", true},
        {"controllers_list", false}, {"router_ports", true},    {"settings_get", false},
        {"settings_set", false},     {"update_check", false},   {"update_install", false},
        {"update_open_notes", true},
    };
    EXPECT_EQ(rig.dispatcher().names(), table);
}

TEST(Commands, NetworkActionsMatchExactly) {
    CommandRig rig;
    // Only exact, case-sensitive names are accepted: a trailing space, other casing or an empty
    // string gives the `internal` error, not a refusal.
    const std::pair<const char*, Reply> cases[] = {
        {"check-public-ip", value("null")},
        {"retry-forwarding", value("null")},
        {"check-public-ip ", failure(R"({"code":"internal","message":"Unknown network action"})")},
        {"CHECK-PUBLIC-IP", failure(R"({"code":"internal","message":"Unknown network action"})")},
        {"Retry-Forwarding", failure(R"({"code":"internal","message":"Unknown network action"})")},
        {"", failure(R"({"code":"internal","message":"Unknown network action"})")},
    };
    for (const auto& [action, answer] : cases) {
        // The action is quoted in the failure output so the trailing-space case can be told apart.
        EXPECT_EQ(rig.call("host_network_action", Json{{"action", action}}.dump()), answer) << '"' << action << '"';
    }
}

TEST(Commands, HostPrepareAsksForTheFirstConsentNotGiven) {
    using Step = Consent::Step;
    // The expected texts come from `Consent` itself, so the test follows its wording rather than
    // copying it.
    const std::string driver = Consent{Step::driver, true}.explanation();
    const std::string firewall = Consent{Step::firewall, true}.explanation();
    // The expected failure repeats the explanation as both the message and the consent's
    // explanation.
    auto needs = [](std::string_view id, const std::string& text) {
        return failure(Json{{"code", "needs-consent"}, {"message", text}, {"consent", {{"id", id}, {"explanation", text}}}}
                           .dump());
    };
    struct Case {
        const char* name;
        std::vector<Step> missing;
        std::vector<std::string> approved;
        Reply answer;
        std::string log;  // the line after "preparing to host"
    };
    // The command asks for the first missing step whose id is not approved; "unrelated text
    // ignored" shows an approval for a step not missing, or text that is no id, counts for
    // nothing.
    const Case cases[] = {
        {"nothing approved", {Step::driver, Step::firewall}, {}, needs("install-driver", driver),
         "not ready to host code=needs-consent"},
        {"driver approved", {Step::driver, Step::firewall}, {"install-driver"}, needs("open-firewall", firewall),
         "not ready to host code=needs-consent"},
        {"both approved", {Step::driver, Step::firewall}, {"install-driver", "open-firewall"}, value("null"),
         "ready to host"},
        {"unrelated text ignored", {Step::driver}, {"open-firewall", "install the driver"},
         needs("install-driver", driver), "not ready to host code=needs-consent"},
        {"nothing missing", {}, {}, value("null"), "ready to host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        write_settings(rig, R"({"hostControllers":"dual-sense"})");
        rig.backends.missing(c.missing);
        log::Capture capture;
        EXPECT_EQ(rig.call("host_prepare", Json{{"direct", true}, {"approved", c.approved}}.dump()), c.answer);
        // `prepare` runs in every case, even when a consent is missing, and gets the controllers
        // from the saved settings.
        EXPECT_EQ(rig.backends.calls("prepare"), std::vector<std::string>{"prepare direct=true controllers=dual-sense"});
        // The set-up runs only when every missing step was approved, that is when the reply is a
        // value.
        EXPECT_EQ(rig.backends.calls("set-up ran").size(), c.answer.kind == Kind::value ? 1u : 0u);
        std::vector<std::string> lines;
        // Rebuilds each log line of the commands target as its message followed by " key=value"
        // for every field other than "message".
        for (const auto& r : capture.records()) {
            if (r.target != "ombrafell_app::commands") continue;
            std::string line = r.message;
            for (const auto& f : r.fields) {
                if (f.key != "message") line += " " + f.key + "=" + f.value;
            }
            lines.push_back(line);
        }
        std::string approved = "[";
        // Matches the log's list format: {"install-driver", "open-firewall"} gives
        // ["install-driver", "open-firewall"], with ", " between items.
        for (std::size_t i = 0; i < c.approved.size(); ++i) approved += (i ? ", \"" : "\"") + c.approved[i] + "\"";
        approved += "]";
        EXPECT_EQ(lines, (std::vector<std::string>{"preparing to host direct=true approved=" + approved, c.log}));
        EXPECT_FALSE(capture.contains("command failed"));  // a consent asked for is no failure
    }
}

TEST(Commands, HostPrepareFailuresCarryTheirCodeIntoTheLog) {
    CommandRig rig;
    // A refusal that no consent question explains.
    rig.backends.fail("prepare", ombrafell_core::CoreError(ombrafell_core::error::ConsentDenied{"something"}));
    log::Capture capture;
    // A consent refusal keeps its own code and a fixed message; the "something" given to the error
    // does not appear in it.
    EXPECT_EQ(rig.call("host_prepare", R"({"direct":false,"approved":[]})"),
              failure(R"({"code":"consent-denied","message":"cancelled: an action needing consent"})"));
    auto line = capture.find("not ready to host");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("code"), "consent-denied");
    EXPECT_EQ(line[0].field("message"), "cancelled: an action needing consent");

    rig.backends.fail("prepare", ombrafell_core::CoreError(ombrafell_core::error::Failed{"ombrafell-stream", "port taken"}));
    // A `Failed` error's message is built as "<tool> failed: <detail>".
    EXPECT_EQ(rig.call("host_prepare", R"({"direct":false,"approved":[]})").text,
              R"({"code":"failed","message":"ombrafell-stream failed: port taken"})");

    // Missing `approved`, a string instead of a list, a number in the list and a non-boolean
    // `direct` are all refused.
    for (const char* args : {R"({"direct":false})", R"({"direct":false,"approved":"install-driver"})",
                             R"({"direct":false,"approved":[1]})", R"({"direct":"yes","approved":[]})"}) {
        EXPECT_EQ(rig.call("host_prepare", args).kind, Kind::refused) << args;
    }
    // Only the two earlier calls logged their start, so a refused call is turned away before the
    // command's own code runs.
    EXPECT_EQ(capture.find("preparing to host").size(), 2u);  // refused calls never ran
}

TEST(Commands, JoinCheckKeepsTheRecentAndPairedHosts) {
    struct Case {
        const char* address;
        bool paired;
        Reply answer;
        const char* recent;
        const char* paired_hosts;
    };
    // The address is trimmed and lower-cased, then moved to the front of the recent hosts; it is
    // appended to the paired hosts when the backend reports it paired and removed from them when
    // it does not, as the first case shows.
    const Case cases[] = {
        {"192.168.1.20", false, value("false"), R"(["192.168.1.20","living-room.lan"])", "[]"},
        {" Living-Room.lan ", true, value("true"), R"(["living-room.lan","192.168.1.20"])",
         R"(["192.168.1.20","living-room.lan"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        CommandRig rig;
        write_settings(rig, R"({"recentHosts":["living-room.lan","192.168.1.20"],"pairedHosts":["192.168.1.20"]})");
        rig.backends.paired(c.paired);
        EXPECT_EQ(rig.call("join_check", Json{{"address", c.address}}.dump()), c.answer);
        const auto saved = Json::parse(ombrafell_test::read_file(settings_file(rig)));
        EXPECT_EQ(saved["recentHosts"].dump(), c.recent);
        EXPECT_EQ(saved["pairedHosts"].dump(), c.paired_hosts);
        // Each check prepares a client exactly once.
        EXPECT_EQ(rig.backends.calls("client prepare").size(), 1u);
    }
}

TEST(Commands, RefusedAddressOrPinTouchesNoFileAndRunsNoEngine) {
    CommandRig rig;
    const std::string before = R"({"recentHosts":["living-room.lan"]})";
    write_settings(rig, before);
    // A space makes the address invalid; this is the command's own error, not a refusal.
    const Reply bad_address = rig.call("join_check", R"({"address":"living room"})");
    EXPECT_EQ(bad_address.kind, Kind::error);
    EXPECT_EQ(Json::parse(bad_address.text)["code"], "invalid-address");

    // The pairing loop runs; a pairing attempt with a five-digit PIN replaces and ends it.
    ASSERT_EQ(rig.call("host_start_pairing"), value("null"));
    ASSERT_TRUE(ombrafell_test::eventually([&] { return !rig.backends.calls("offer_pin").empty(); }));
    EXPECT_EQ(rig.call("join_pair", R"({"address":"192.168.1.20","pin":"12345"})"),
              failure(R"({"code":"invalid-pin","message":"a PIN must be exactly 6 digits"})"));
    // Even a PIN that fails validation cancels the running loop, so the host is dropped once.
    ASSERT_TRUE(ombrafell_test::eventually([&] { return rig.backends.calls("host dropped").size() == 1; }));
    // The settings file is compared byte for byte with what was written.
    EXPECT_EQ(ombrafell_test::read_file(settings_file(rig)), before);
    EXPECT_TRUE(rig.backends.calls("client").empty());
    EXPECT_TRUE(rig.backends.calls("pair").empty());
    // The loop ended silently: its PIN and nothing else.
    ASSERT_EQ(rig.events().size(), 1u);
    // rfind with position 0 tests that the single event starts with "host-pin ".
    EXPECT_EQ(rig.events()[0].rfind("host-pin ", 0), 0u);
}

TEST(Commands, JoinPairMarksTheHostPaired) {
    CommandRig rig;
    write_settings(rig, R"({"recentHosts":["living-room.lan"]})");
    // The PIN is trimmed and the address lower-cased before the backend sees them.
    EXPECT_EQ(rig.call("join_pair", R"({"address":"Living-Room.lan","pin":" 024680 "})"), value("null"));
    EXPECT_EQ(rig.backends.calls("pair"), std::vector<std::string>{"pair living-room.lan 024680 180s"});
    const auto saved = Json::parse(ombrafell_test::read_file(settings_file(rig)));
    EXPECT_EQ(saved["pairedHosts"].dump(), R"(["living-room.lan"])");
    EXPECT_EQ(saved["recentHosts"].dump(), R"(["living-room.lan"])");

    // A pairing error maps to `pairing-failed`, and the paired hosts keep their earlier contents.
    rig.backends.fail("pair", ombrafell_core::CoreError(ombrafell_core::error::Pairing{"the PIN was wrong"}));
    EXPECT_EQ(Json::parse(rig.call("join_pair", R"({"address":"192.168.1.9","pin":"111111"})").text)["code"],
              "pairing-failed");
    EXPECT_EQ(Json::parse(ombrafell_test::read_file(settings_file(rig)))["pairedHosts"].dump(),
              R"(["living-room.lan"])");
}

TEST(Commands, SettingsSetCleansValidatesAndSaves) {
    CommandRig rig;
    // A display name of only whitespace is saved as null.
    EXPECT_EQ(rig.call("settings_set", R"({"settings":{"displayName":"   ","hostAutoAllow":true}})"), value("null"));
    auto got = rig.call("settings_get");
    ASSERT_EQ(got.kind, Kind::value);
    auto saved = Json::parse(got.text);
    EXPECT_TRUE(saved["displayName"].is_null());
    EXPECT_EQ(saved["hostAutoAllow"], true);
    EXPECT_EQ(Json::parse(ombrafell_test::read_file(settings_file(rig)))["hostAutoAllow"], true);

    // Whitespace is removed inside the name as well as at its ends: the tab between "Den" and "PC"
    // goes too.
    EXPECT_EQ(rig.call("settings_set", R"({"settings":{"displayName":"  Den\tPC  "}})"), value("null"));
    EXPECT_EQ(Json::parse(rig.call("settings_get").text)["displayName"], "DenPC");

    const std::string before = ombrafell_test::read_file(settings_file(rig));
    // An out-of-range frame rate is a settings error from the command, while an unknown codec
    // value or a list where an object belongs is refused before the command runs; none of the
    // three changes the file.
    EXPECT_EQ(rig.call("settings_set", R"({"settings":{"stream":{"fps":361}}})"),
              failure(R"({"code":"invalid-settings","message":"frame rate 361 is out of range"})"));
    EXPECT_EQ(rig.call("settings_set", R"({"settings":{"stream":{"codec":"H264"}}})").kind, Kind::refused);
    EXPECT_EQ(rig.call("settings_set", R"({"settings":[]})").kind, Kind::refused);
    EXPECT_EQ(ombrafell_test::read_file(settings_file(rig)), before);
}

TEST(Commands, RemoveFromPcUndoesTheSetUpThenDeletesTheDataFolder) {
    struct Case {
        const char* name;
        std::optional<ombrafell_core::CoreError> remove_fails;
        bool folder_exists;
        Reply answer;
        bool folder_after;
    };
    using namespace ombrafell_core::error;
    // An unsupported removal counts as nothing to undo, so the folder is still deleted; any other
    // removal error keeps the folder and is returned.
    const Case cases[] = {
        {"no data folder", std::nullopt, false, value("null"), false},
        {"folder deleted", std::nullopt, true, value("null"), false},
        {"nothing to undo here", Unsupported{"removal"}, true, value("null"), false},
        {"the set-up stays", Failed{"powershell", "refused"}, true,
         failure(R"({"code":"failed","message":"powershell failed: refused"})"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        if (c.remove_fails) rig.backends.fail("remove", *c.remove_fails);
        if (c.folder_exists) write_settings(rig, "{}");
        EXPECT_EQ(rig.call("remove_from_pc"), c.answer);
        EXPECT_EQ(fs::exists(rig.backends.folder()), c.folder_after);
        // The removal is attempted once in every case, even when there is no data folder.
        EXPECT_EQ(rig.backends.calls("remove"), std::vector<std::string>{"remove"});
    }
    CommandRig rig;
    // After `shut` the backends have no data folder, so the command fails with that message.
    rig.backends.shut();
    EXPECT_EQ(rig.call("remove_from_pc").text, R"({"code":"failed","message":"could not find a user data directory"})");
}

TEST(Commands, OverlappingCallsBothAnswerFromTheBlockingPool) {
    CommandRig rig;
    ombrafell_core::backend::HostStatus sharing;
    sharing.running = true;
    sharing.active_sessions = 1;
    rig.backends.status(sharing);
    // Both calls are started before either can finish, so the 300 ms delay makes them overlap.
    rig.backends.delay("status", std::chrono::milliseconds(300));
    rig.start("a", "host_status");
    rig.start("b", "host_status");
    ASSERT_TRUE(ombrafell_test::eventually([&] { return rig.backends.calls("status").size() == 2; }));
    ASSERT_TRUE(ombrafell_test::eventually([&] { return rig.answered("a") && rig.answered("b"); }));
    for (const char* id : {"a", "b"}) {
        auto answer = *rig.answered(id);
        ASSERT_EQ(answer.kind, Kind::value) << answer.text;
        EXPECT_EQ(Json::parse(answer.text)["activeSessions"], 1);
    }
    // Every backend call recorded the thread it ran on.
    for (const auto& call : rig.backends.calls()) EXPECT_NE(call.thread, "") << call.what;
}

TEST(Commands, BlockingCommandsNeverWaitForOneAnother) {
    CommandRig rig;
    // Twelve status polls that the engine holds until the end of the test, as a host that
    // does not answer would.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Each status call blocks on the shared future until the test releases it.
    rig.backends.on("status", [released] { released.wait(); });
    constexpr int held = 12;
    for (int i = 0; i < held; ++i) rig.start("status " + std::to_string(i), "host_status");
    // Twelve held jobs starting at once shows that no job waits for a free thread.
    EXPECT_TRUE(ombrafell_test::eventually([&] { return rig.backends.calls("status").size() == held; }))
        << "only " << rig.backends.calls("status").size() << " of the held jobs started";

    // A blocking command asked now starts at once and answers while all of them are held.
    const auto asked = std::chrono::steady_clock::now();
    const Reply settings = rig.call("settings_get");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(settings.kind, Kind::value) << settings.text;
    for (int i = 0; i < held; ++i) EXPECT_FALSE(rig.answered("status " + std::to_string(i))) << i;
    // The time is only printed; the test asserts that the settings call answered while every poll
    // was still held.
    std::fprintf(stderr, "settings_get answered in %lld ms with %d blocking jobs held\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), held);

    // Releasing the future lets all twelve polls finish, and each must answer with a value.
    release.set_value();
    for (int i = 0; i < held; ++i) {
        const std::string id = "status " + std::to_string(i);
        ASSERT_TRUE(ombrafell_test::eventually([&] { return rig.answered(id).has_value(); })) << id;
        EXPECT_EQ(rig.answered(id)->kind, Kind::value) << rig.answered(id)->text;
    }
}

TEST(Commands, HostForwardsAnswerTheirBackendsValues) {
    CommandRig rig;
    // A 64-character id is passed through unchanged in the JSON list.
    rig.backends.guests({{"Kim", std::string(64, 'a')}});
    EXPECT_EQ(rig.call("host_guests"), value(R"([{"name":"Kim","id":")" + std::string(64, 'a') + R"("}])"));
    EXPECT_EQ(rig.call("host_answer_guest", R"({"allow":false})"), value("null"));
    EXPECT_EQ(rig.call("host_remove_guest", R"({"id":"ab"})"), value("null"));
    EXPECT_EQ(rig.call("host_stop"), value("null"));
    EXPECT_EQ(rig.backends.calls("answer_guest"), std::vector<std::string>{"answer_guest false"});
    EXPECT_EQ(rig.backends.calls("remove_guest"), std::vector<std::string>{"remove_guest ab"});
    EXPECT_EQ(rig.backends.calls("stop"), std::vector<std::string>{"stop"});

    // Once the data folder is gone, both host and settings commands fail with the same message.
    rig.backends.shut();
    EXPECT_EQ(rig.call("host_status").text, R"({"code":"failed","message":"could not find a user data directory"})");
    EXPECT_EQ(rig.call("settings_get").text, R"({"code":"failed","message":"could not find a user data directory"})");
}

}  // namespace
