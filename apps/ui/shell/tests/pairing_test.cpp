/*
 * Drives the shell's commands through a CommandRig to check the host pairing loop and the join
 * stream thread: which events reach the page, in what order, and which backend calls they cause.
 * Each test builds a fresh rig, scripts the BackendDouble's answers, failures and hooks, calls
 * commands by name, and then polls with eventually, because the loop and the stream run on threads
 * of their own. A loop is treated as finished once its host backend records "host dropped", so the
 * events read after that are final. A first test fixes the exact JSON text, key order included, of
 * the records the page reads.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/ui/shell/operations.hpp"
#include "apps/ui/shell/tests/support/command_rig.hpp"
#include "apps/ui/shell/tests/support/regex.hpp"
#include "stream/log.hpp"

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
namespace log = ombrafell_stream::logging;
using ombrafell_app_test::CommandRig;
using ombrafell_core::CoreError;
using ombrafell_core::backend::PinOfferState;
using Kind = ombrafell_app::shell::Reply::Kind;
using Json = nlohmann::ordered_json;

// Matches a whole host-pin event line: exactly six digits, then validSeconds of 180, in that key
// order. regex_match needs the entire string to match, so any extra payload field fails it.
const std::regex pin_event(R"(host-pin \{"pin":"[0-9]{6}","validSeconds":180\})");

bool is_pin(const std::string& event) { return std::regex_match(event, pin_event); }

// Waits until the pairing thread has let go of its backend (it has ended).
bool loops_ended(const CommandRig& rig, std::size_t count) {
    // Each Host the backend double makes records "host dropped" when it is destroyed, so the count
    // of those records is the number of host backends released. The >= keeps later drops from
    // failing the check, and the result is false if the count never arrives.
    return ombrafell_test::eventually([&] { return rig.backends.calls("host dropped").size() >= count; });
}

// Each record is dumped through ordered_json and compared as text. This checks both the key order
// and that an absent error is left out entirely: a StreamEndedEvent with no error dumps only
// "reason".
TEST(Records, WrittenWithTheirKeysInOrderAsThePageReadsThem) {
    using ombrafell_app::commands::AppInfo;
    using ombrafell_app::commands::PinEvent;
    using ombrafell_app::commands::StreamEndedEvent;
    using Reason = StreamEndedEvent::Reason;
    const std::pair<Json, std::string> cases[] = {
        {Json(PinEvent{"024680"}), R"({"pin":"024680","validSeconds":180})"},
        {Json(StreamEndedEvent{Reason::closed, std::nullopt}), R"({"reason":"closed"})"},
        {Json(StreamEndedEvent{Reason::cancelled, std::nullopt}), R"({"reason":"cancelled"})"},
        {Json(StreamEndedEvent{Reason::failed, ombrafell_app::error::UiError::internal("gone")}),
         R"({"reason":"failed","error":{"code":"internal","message":"gone"}})"},
        {Json(AppInfo{"0.0.2", false}), R"({"version":"0.0.2","demo":false})"},
        {Json(ombrafell_app::commands::app_info()), R"({"version":"0.0.2","demo":false})"},
    };
    // EXPECT_EQ carries on after a mismatch, so every failing case is reported.
    for (const auto& [record, text] : cases) EXPECT_EQ(record.dump(), text);
}

// Starting twice must end the first loop (one "host dropped") and give exactly two PIN events, one
// per loop, with no failure or ended event from the loop that was replaced.
TEST(PairingLoop, ANewStartEndsTheLoopBeforeItSilently) {
    CommandRig rig;
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    // The start command answers null at once while the loop runs in the background, so the test
    // waits for a first offer; the second start then replaces a loop that is mid-cycle.
    ASSERT_TRUE(ombrafell_test::eventually([&] { return !rig.backends.calls("offer_pin").empty(); }));
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    ASSERT_TRUE(loops_ended(rig, 1));
    ASSERT_TRUE(rig.events_reach(2));
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(is_pin(events[0]) && is_pin(events[1])) << events[0] << " " << events[1];
    // The second loop offers its own PIN.
    const std::string second = Json::parse(events[1].substr(9))["pin"];
    EXPECT_TRUE(ombrafell_test::eventually([&] {
        // Offers are recorded as "offer_pin <digits> <name>", so a prefix match on the second PIN
        // shows the second loop offered it.
        const auto offers = rig.backends.calls("offer_pin " + second);
        return !offers.empty();
    }));
}

TEST(PairingLoop, StoppingWhileItWaitsSendsNoFailure) {
    // Both stop commands are run against the same scenario, each with a fresh rig; SCOPED_TRACE
    // tags any failure with the command used.
    for (const char* stop : {"host_stop", "host_stop_pairing"}) {
        SCOPED_TRACE(stop);
        CommandRig rig;
        ASSERT_EQ(rig.call("host_start_pairing").text, "null");
        // The default script answers waiting to every offer, so two offers mean the PIN is out and
        // the loop is polling again when the stop comes.
        ASSERT_TRUE(ombrafell_test::eventually([&] { return rig.backends.calls("offer_pin").size() >= 2; }));
        EXPECT_EQ(rig.call(stop).text, "null");
        ASSERT_TRUE(loops_ended(rig, 1));
        const auto events = rig.events();
        // Only the PIN event is expected: stopping a waiting loop sends nothing more.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(is_pin(events[0]));
    }
}

// Each case scripts the offer answers and the settings, runs the loop until the expected events
// after the first PIN have come, and then stops it. It checks those events, the guest name sent
// with the first offer, whether the loop answered the guest itself, and whether a notice window
// opened with attention asked on main.
TEST(PairingLoop, CyclesAndTheirEvents) {
    const auto asking = PinOfferState::asking("Kim");
    const auto paired = PinOfferState::paired("Kim");
    const auto waiting = PinOfferState::waiting();
    struct Case {
        const char* name;
        // The double answers successive offer_pin calls with these in turn, repeating the last.
        std::vector<ombrafell_core::Result<PinOfferState>> offers;
        bool auto_allow;
        // The guest count sets the expected default name as guest-<count+1>: 0 gives guest-1, 1
        // gives guest-2, 2 gives guest-3.
        std::size_t guests;
        std::vector<std::string> events;  // after the first host-pin, up to the next one ("PIN")
        std::string default_name;
        bool answered;   // the loop approved the guest itself
        bool noticed;    // a join-request notice with attention on the main window
    };
    // With auto-allow, two asking answers give no host-asking event but one answer_guest call;
    // without it, asking gives the host-asking event and the notice instead. The renew case
    // expects only a fresh PIN, with no event of its own.
    const Case cases[] = {
        {"a guest pairs", {waiting, paired, waiting}, false, 0, {"host-paired \"Kim\"", "PIN"}, "guest-1", false, false},
        {"asks without auto-allow", {asking, paired, waiting}, false, 2,
         {"host-asking \"Kim\"", "host-paired \"Kim\"", "PIN"}, "guest-3", false, true},
        {"auto-allow", {waiting, asking, asking, paired, waiting}, true, 1, {"host-paired \"Kim\"", "PIN"}, "guest-2",
         true, false},
        {"paused", {PinOfferState::paused(30), paired, waiting}, false, 0, {"host-paused 30", "host-paired \"Kim\"", "PIN"},
         "guest-1", false, false},
        {"renew asked", {waiting, PinOfferState::renew(), waiting}, false, 0, {"PIN"}, "guest-1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        // The double gives the folder path but does not make it, so the folder is created before
        // settings.json is written there.
        fs::create_directories(rig.backends.folder());
        // hostAutoAllow is set only for the auto-allow case; every other case writes an empty
        // object.
        ombrafell_test::write_file((rig.backends.folder() / "settings.json").string(),
                                   c.auto_allow ? R"({"hostAutoAllow":true})" : "{}");
        // A main window has to exist: the notice case checks that the notice is the second window
        // and that attention goes to main.
        ASSERT_TRUE(rig.shell->create_window({"main", "index.html", "Ombrafell", 0, 0, 1280, 800, false}));
        rig.backends.offers(c.offers);
        rig.backends.guests(std::vector<ombrafell_core::backend::Guest>(c.guests, {"G", "id"}));
        ASSERT_EQ(rig.call("host_start_pairing").text, "null");
        // Waits for the first PIN plus the expected events. Each expected list ends with the next
        // PIN, so the loop has gone all the way round.
        ASSERT_TRUE(rig.events_reach(c.events.size() + 1));
        EXPECT_EQ(rig.call("host_stop_pairing").text, "null");
        ASSERT_TRUE(loops_ended(rig, 1));
        auto events = rig.events();
        ASSERT_GE(events.size(), c.events.size() + 1);
        EXPECT_TRUE(is_pin(events[0])) << events[0];
        // Drops the first PIN and truncates to the expected length, so events the loop sends
        // before the stop lands are ignored. PINs are then replaced by "PIN" because their digits
        // are random.
        events.erase(events.begin());
        events.resize(c.events.size());
        for (auto& e : events) {
            if (is_pin(e)) e = "PIN";
        }
        EXPECT_EQ(events, c.events);
        const auto offers = rig.backends.calls("offer_pin");
        ASSERT_FALSE(offers.empty());
        // An offer record is "offer_pin " (10 characters), six digits and a space, 17 in all;
        // substr(17) is therefore the guest name.
        EXPECT_EQ(offers[0].substr(17), c.default_name);
        EXPECT_EQ(rig.backends.calls("answer_guest").size(), c.answered ? 1u : 0u);
        const auto windows = rig.shell->windows();
        // The title in the notice address is percent-encoded, with each space as %20.
        const bool noticed = windows.size() == 2 && windows[1].label == "notice" &&
                             windows[1].address.find("title=Kim%20wants%20to%20join") != std::string::npos;
        EXPECT_EQ(noticed, c.noticed);
        EXPECT_EQ(rig.shell->attention(), c.noticed ? std::vector<std::string>{"main"} : std::vector<std::string>{});
        for (const auto& call : rig.backends.calls()) {
            // The loop runs on a thread of its own, not on the command's.
            if (call.what.rfind("offer_pin", 0) == 0) {
                // Every offer_pin has to come from a thread whose name does not start with
                // "async".
                EXPECT_EQ(call.thread.rfind("async", 0), std::string::npos);
            }
        }
    }
}

// With a 50 ms validity the PIN expires quickly. Three events that are all PINs show that each
// expiry brings only a new PIN, never an ended or failure event.
TEST(PairingLoop, AnExpiredPinIsFollowedByANewPinAlone) {
    auto waits = CommandRig::quick();
    waits.pin_valid = 50ms;
    CommandRig rig(waits);
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    ASSERT_TRUE(rig.events_reach(3));
    rig.call("host_stop_pairing");
    ASSERT_TRUE(loops_ended(rig, 1));
    const auto events = rig.events();
    for (const auto& e : events) EXPECT_TRUE(is_pin(e)) << e;
    EXPECT_NE(events[0], events[1]);  // a fresh PIN (equal by chance once in a million)
}

TEST(PairingLoop, AnOfferThatEndsAfterCancellationShowsNoFurtherPin) {
    CommandRig rig;
    // Answers for this case: the first offer waits and the second pairs.
    rig.backends.offers({PinOfferState::waiting(), PinOfferState::paired("Kim"), PinOfferState::waiting()});
    // The host user stops pairing while the second offer is with the engine, which then
    // answers that a guest paired.
    int offers = 0;
    rig.backends.on("offer_pin", [&] {
        // Hooks run inside the offer before its answer returns, so the cancel happens while the
        // second offer is still in progress.
        if (++offers == 2) rig.setup.state->cancel();
    });
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    ASSERT_TRUE(loops_ended(rig, 1));
    const auto events = rig.events();
    // The pairing that arrives after the cancel is still reported, but no new PIN follows it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(is_pin(events[0]));
    EXPECT_EQ(events[1], "host-paired \"Kim\"");
    EXPECT_EQ(rig.backends.calls("offer_pin").size(), 2u);
    // A single guests call, together with exactly two offers, shows the loop made no further offer
    // after the pairing.
    EXPECT_EQ(rig.backends.calls("guests").size(), 1u);
}

TEST(PairingLoop, AnOfferThatFailsBecauseHostingStoppedSendsNoFailure) {
    CommandRig rig;
    // The host user stops hosting while an offer is with the engine, which then answers
    // that it is not sharing any more.
    rig.backends.on("offer_pin", [&] {
        rig.setup.state->cancel();
        // The failure is set inside the hook, and enter reads failures only after the hook has
        // run, so this same offer already fails. A failure that comes after cancellation must not
        // reach the page as an event.
        rig.backends.fail("offer_pin", CoreError(ombrafell_core::error::Failed{"ombrafell-stream", "not sharing"}));
    });
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    ASSERT_TRUE(loops_ended(rig, 1));
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(is_pin(events[0]));
}

// The second offer fails. The loop sends host-pairing-failed carrying the error's code and
// message, and logs "command failed" once. After shut, a new start fails at once with the
// data-folder error as its reply instead of null.
TEST(PairingLoop, FailuresEndTheLoopWithTheirError) {
    CommandRig rig;
    rig.backends.offers({PinOfferState::waiting(),
                         CoreError(ombrafell_core::error::Failed{"ombrafell-stream", "this PC is not sharing right now"})});
    // Capture collects log records from here on, so only this test's log lines are counted.
    log::Capture capture;
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    ASSERT_TRUE(loops_ended(rig, 1));
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1],
              R"(host-pairing-failed {"code":"failed","message":"ombrafell-stream failed: this PC is not sharing right now"})");
    EXPECT_EQ(capture.find("command failed").size(), 1u);

    rig.backends.shut();
    // This failure comes back synchronously as the reply text, not as an event.
    EXPECT_EQ(rig.call("host_start_pairing").text, R"({"code":"failed","message":"could not find a user data directory"})");
}

// The first PIN's emit fails. The loop logs one warning and keeps offering. After heal, a new
// script pairs, and the first recorded event is host-paired, because the failed emit recorded
// nothing.
TEST(PairingLoop, AFailedEventSendIsLoggedOnceAndTheLoopGoesOn) {
    CommandRig rig;
    rig.backends.offers({PinOfferState::waiting()});
    rig.shell->fail("emit");
    log::Capture capture;
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    // Two offers show the loop went on past the failed send.
    ASSERT_TRUE(ombrafell_test::eventually([&] { return rig.backends.calls("offer_pin").size() >= 2; }));
    rig.shell->heal("emit");
    // offers() resets the offer count, so the very next offer answers paired.
    rig.backends.offers({PinOfferState::paired("Kim"), PinOfferState::waiting()});
    ASSERT_TRUE(rig.events_reach(2));
    EXPECT_EQ(rig.events()[0], "host-paired \"Kim\"");
    const auto warns = capture.find("could not notify the UI");
    // Only the one failed host-pin send is logged; the warning names the event and the shell's
    // error.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::warn);
    EXPECT_EQ(warns[0].target, "ombrafell_app::commands");
    EXPECT_EQ(warns[0].field("event"), "host-pin");
    EXPECT_EQ(warns[0].field("error"), "the page is gone");
}

// Runs join_stream to one address for each ending and expects a single join-stream-ended event: a
// plain close, a join_cancel, a stream failing with Cancelled (reported as cancelled, not failed),
// an unreachable error, and a prepare failure. It also checks that the saved settings reach stream
// as its options, and that stream is never called when prepare fails.
TEST(JoinThread, EndingsAndTheirEvents) {
    using namespace ombrafell_core::error;
    struct Case {
        const char* name;
        std::optional<CoreError> prepare_fails, stream_fails;
        bool cancel;
        std::string event;
    };
    const Case cases[] = {
        {"closed", std::nullopt, std::nullopt, false, R"(join-stream-ended {"reason":"closed"})"},
        {"cancelled", std::nullopt, std::nullopt, true, R"(join-stream-ended {"reason":"cancelled"})"},
        {"failed as cancelled", std::nullopt, Cancelled{}, false, R"(join-stream-ended {"reason":"cancelled"})"},
        {"unreachable", std::nullopt, Unreachable{"192.168.1.20"},
         false,
         R"(join-stream-ended {"reason":"failed","error":{"code":"unreachable","message":")" +
             CoreError(Unreachable{"192.168.1.20"}).message() + R"("}})"},
        {"prepare failed", Failed{"ombrafell-stream", "broken"}, std::nullopt, false,
         R"(join-stream-ended {"reason":"failed","error":{"code":"failed","message":"ombrafell-stream failed: broken"}})"},
    };
    // The saved stream settings reach the stream run as its options.
    ombrafell_core::backend::StreamOptions saved;
    // These mirror the settings.json written below. performanceOverlay true becomes statistics,
    // and cutBlackBars false becomes keep_black_bars true.
    saved.unshared_controllers = {"045e:02ea"};
    saved.fps = 90;
    saved.bitrate_kbps = 20000;
    saved.resolution = std::pair<std::uint32_t, std::uint32_t>{1280, 720};
    saved.statistics = true;
    saved.keep_black_bars = true;
    saved.display_mode = ombrafell_core::backend::DisplayMode::windowed;
    saved.vsync = false;
    saved.codec = ombrafell_core::backend::VideoCodec::hevc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRig rig;
        fs::create_directories(rig.backends.folder());
        ombrafell_test::write_file((rig.backends.folder() / "settings.json").string(),
                                   R"({"stream":{"optimizeAutomatically":false,"fps":90,"bitrateKbps":20000,)"
                                   R"("resolution":[1280,720],"performanceOverlay":true,"cutBlackBars":false,)"
                                   R"("displayMode":"windowed","vsync":false,"codec":"hevc",)"
                                   R"("unsharedControllers":["045e:02ea"]}})");
        if (c.prepare_fails) rig.backends.fail("prepare", *c.prepare_fails);
        if (c.stream_fails) rig.backends.fail("stream", *c.stream_fails);
        // runs_until_cancelled keeps the stream polling its token, so join_cancel has a running
        // stream to end.
        if (c.cancel) rig.backends.stream(ombrafell_app_test::BackendDouble::Stream::runs_until_cancelled);
        ASSERT_EQ(rig.call("join_stream", R"({"address":"192.168.1.20"})").text, "null");
        if (c.cancel) {
            // Waits until the stream has started, so the cancel reaches a running stream rather
            // than one that has not begun.
            ASSERT_TRUE(ombrafell_test::eventually([&] { return !rig.backends.calls("stream").empty(); }));
            EXPECT_EQ(rig.call("join_cancel").text, "null");
        }
        // The client backend records "client dropped" when it is destroyed, which marks the join
        // thread as finished before its events are read.
        ASSERT_TRUE(ombrafell_test::eventually([&] { return !rig.backends.calls("client dropped").empty(); }));
        EXPECT_EQ(rig.events(), std::vector<std::string>{c.event});
        const auto streamed = rig.backends.streamed();
        // Options are recorded as stream is entered, before any failure applies, so a failing
        // stream still records them; only a failed prepare leaves the list empty.
        EXPECT_EQ(streamed, c.prepare_fails ? std::vector<ombrafell_core::backend::StreamOptions>{}
                                            : std::vector<ombrafell_core::backend::StreamOptions>{saved});
    }
}

// An address that does not parse gives an invalid-address error reply and makes no client, while
// the pairing loop started first keeps running.
TEST(JoinThread, AnAddressThatDoesNotParseStartsNothing) {
    CommandRig rig;
    ASSERT_EQ(rig.call("host_start_pairing").text, "null");
    ASSERT_TRUE(rig.events_reach(1));
    const auto answer = rig.call("join_stream", R"({"address":"not a host"})");
    ASSERT_EQ(answer.kind, Kind::error);
    EXPECT_EQ(Json::parse(answer.text)["code"], "invalid-address");
    // calls("client") matches by prefix, so it also covers "client made" and "client prepare".
    EXPECT_TRUE(rig.backends.calls("client").empty());
    // The pairing loop was left alone: it still offers its PIN.
    const auto offered = rig.backends.calls("offer_pin").size();
    // More than two further offers show the loop is still polling after the refused join.
    EXPECT_TRUE(ombrafell_test::eventually([&] { return rig.backends.calls("offer_pin").size() > offered + 2; }));
    EXPECT_TRUE(rig.backends.calls("host dropped").empty());
    EXPECT_EQ(rig.events().size(), 1u);
}

// A second join first cancels the running stream, whose ended event says cancelled; join_cancel
// then ends the second stream the same way.
TEST(JoinThread, ANewJoinEndsTheStreamBeforeIt) {
    CommandRig rig;
    rig.backends.stream(ombrafell_app_test::BackendDouble::Stream::runs_until_cancelled);
    ASSERT_EQ(rig.call("join_stream", R"({"address":"192.168.1.20"})").text, "null");
    ASSERT_TRUE(ombrafell_test::eventually([&] { return rig.backends.calls("stream").size() == 1; }));
    ASSERT_EQ(rig.call("join_stream", R"({"address":"192.168.1.21"})").text, "null");
    ASSERT_TRUE(rig.events_reach(1));
    EXPECT_EQ(rig.events()[0], R"(join-stream-ended {"reason":"cancelled"})");
    rig.call("join_cancel");
    ASSERT_TRUE(rig.events_reach(2));
    EXPECT_EQ(rig.events(), (std::vector<std::string>{R"(join-stream-ended {"reason":"cancelled"})",
                                                      R"(join-stream-ended {"reason":"cancelled"})"}));
}

}  // namespace
