/*
 * Drives wait_for_guest against a scripted host backend and checks how the wait behaves: when the
 * PIN is offered again, when a state is reported, when the guest is allowed automatically and how
 * the wait ends. ScriptedHost replays a list of offer answers and records every backend call. The
 * state callback appends its own "seen" entries to that same list, so backend calls and reports
 * interleave in one sequence that each case compares whole. Separate tests cover the pause after a
 * paired answer, expiry while waiting, cancellation and errors passed through from the backend.
 */
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "stream/log.hpp"

namespace ombrafell_core::session {
namespace {

using namespace std::chrono_literals;
using backend::PinOfferState;
using Clock = std::chrono::steady_clock;

// A host whose engine gives the listed answers to PIN offers, one per offer (the last one
// again and again), and that notes every call.
class ScriptedHost final : public backend::HostBackend {
public:
    // Must hold at least one answer unless offer_error is set, because the index is clamped to the
    // last entry.
    std::vector<PinOfferState> answers;
    std::vector<std::string> calls;
    std::optional<CoreError> offer_error, answer_error;

    Status prepare(bool, backend::ControllerEmulation, const ConsentCallback&) override { return {}; }
    Result<backend::HostStatus> status() override { return backend::HostStatus{}; }
    Result<PinOfferState> offer_pin(const backend::Pin& pin, const std::string& name) override {
        calls.push_back("offer " + pin.digits() + " " + name);
        // The error returns before answers is read, so a failing host needs no answers.
        if (offer_error) return *offer_error;
        // offers_ counts the offers that reach this line. With three answers, the fourth and every
        // later offer get the third answer.
        const auto answer = answers[std::min(offers_++, answers.size() - 1)];
        return answer;
    }
    Status answer_guest(bool allow) override {
        calls.push_back(allow ? "answer yes" : "answer no");
        if (answer_error) return *answer_error;
        return {};
    }
    Result<std::vector<backend::Guest>> guests() override { return std::vector<backend::Guest>{}; }
    Status remove_guest(const std::string&) override { return {}; }
    Status stop() override { return {}; }
    Status remove() override { return {}; }

private:
    std::size_t offers_ = 0;
};

// Writes a state the way the expected call lists spell it, e.g. paused(5) becomes "paused 5".
std::string kind_text(const PinOfferState& s) {
    switch (s.kind) {
        case PinOfferState::Kind::waiting: return "waiting";
        case PinOfferState::Kind::asking: return "asking " + s.guest;
        case PinOfferState::Kind::paired: return "paired " + s.guest;
        case PinOfferState::Kind::paused: return "paused " + std::to_string(s.seconds);
        case PinOfferState::Kind::renew: return "renew";
    }
    return {};
}

TEST(WaitForGuest, Outcomes) {
    const auto pin = *pin::Pin::parse("024680");
    const std::string offer = "offer 024680 Guest";
    struct Case {
        const char* name;
        std::vector<PinOfferState> answers;
        bool auto_allow;
        std::chrono::nanoseconds valid;
        std::vector<std::string> calls;  // the backend's calls and the callbacks ("seen ...") in order
        std::string outcome;
    };
    const auto asking = PinOfferState::asking("Kim");
    const auto paired = PinOfferState::paired("Kim");
    const auto waiting = PinOfferState::waiting();
    // Read together, these cases expect the following. The first waiting is not reported, and a
    // state is reported only when its kind changes, so asking under a new name is not. Auto-allow
    // answers yes once, before the callback sees asking. Only waiting ends at the deadline, while
    // asking and paused keep offering. In the first case, four offers get waiting, asking, asking
    // and paired, and the second asking brings neither a second answer nor a second report.
    const Case cases[] = {
        {"auto-allow answers before the callback", {waiting, asking, asking, paired}, true, 60s,
         {offer, offer, "answer yes", "seen asking Kim", offer, offer, "seen paired Kim"}, "paired Kim"},
        {"without auto-allow only the callback", {waiting, asking, paired}, false, 60s,
         {offer, offer, "seen asking Kim", offer, "seen paired Kim"}, "paired Kim"},
        {"a new name for the same kind is not reported",
         {asking, PinOfferState::asking("Lee"), PinOfferState::paired("Lee")}, false, 60s,
         {offer, "seen asking Kim", offer, offer, "seen paired Lee"}, "paired Lee"},
        {"asking and paused go on past the deadline",
         {asking, asking, PinOfferState::paused(5), PinOfferState::paused(4), paired}, false, 0s,
         {offer, "seen asking Kim", offer, offer, "seen paused 5", offer, offer, "seen paired Kim"}, "paired Kim"},
        {"waiting past the deadline expires", {waiting}, false, 0s, {offer}, "expired"},
        {"renew", {waiting, PinOfferState::renew()}, false, 60s, {offer, offer, "seen renew"}, "renew"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host;
        host.answers = c.answers;
        // Options in order: how long the PIN stays valid, the pause between offers, the name sent
        // with each offer, and the auto-allow setting.
        const WaitOptions options{c.valid, 1ms, "Guest", c.auto_allow};
        ombrafell_stream::logging::Capture log;
        const auto outcome = wait_for_guest(
            host, pin, options, [&](const PinOfferState& s) { host.calls.push_back("seen " + kind_text(s)); }, {});
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        const char* kinds[] = {"paired", "expired", "renew"};
        // Indexes kinds by the enum's value, so WaitOutcome::Kind must keep the order paired,
        // expired, renew.
        std::string text = kinds[static_cast<int>(outcome->kind)];
        if (!outcome->guest.empty()) text += " " + outcome->guest;
        EXPECT_EQ(text, c.outcome);
        EXPECT_EQ(host.calls, c.calls);
        // The auto-allow notice is logged exactly when the setting is on, and every record carries
        // the session target.
        EXPECT_EQ(log.contains("allowing the guest without asking (setting)"), c.auto_allow);
        for (const auto& r : log.records()) EXPECT_EQ(r.target, "ombrafell_core::session");
    }
}

TEST(WaitForGuest, PairedAtTheFirstOfferNeedsNoPause) {
    ScriptedHost host;
    host.answers = {PinOfferState::paired("Kim")};
    int seen = 0;
    const auto start = Clock::now();
    // A 30 s pause would break the 10 s bound below, so this shows that a paired first answer ends
    // the wait without pausing.
    const auto outcome = wait_for_guest(host, *pin::Pin::parse("111111"), {180s, 30s, "", false},
                                        [&](const PinOfferState&) { ++seen; }, {});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->kind, WaitOutcome::Kind::paired);
    EXPECT_EQ(seen, 1);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(WaitForGuest, WaitingPinIsOfferedUntilItsTimeRunsOut) {
    ScriptedHost host;
    host.answers = {PinOfferState::waiting()};
    int seen = 0;
    // With 300 ms of validity and a 10 ms pause, at most 30 pauses fit, so there are at most 31
    // offers. At least two offers shows the PIN is offered again while waiting.
    const auto outcome = wait_for_guest(host, *pin::Pin::parse("111111"), {300ms, 10ms, "", false},
                                        [&](const PinOfferState&) { ++seen; }, {});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->kind, WaitOutcome::Kind::expired);
    EXPECT_EQ(seen, 0) << "the first waiting is not reported";
    EXPECT_GE(host.calls.size(), 2u);
    EXPECT_LE(host.calls.size(), 31u);
}

TEST(WaitForGuest, CancellationAndErrors) {
    const auto pin = *pin::Pin::parse("111111");
    {
        SCOPED_TRACE("a token set before the start");
        ScriptedHost host;
        host.answers = {PinOfferState::waiting()};
        backend::CancelToken cancel;
        cancel.cancel();
        // A token that is already set stops the wait before any backend call, even with default
        // options.
        const auto outcome = wait_for_guest(host, pin, {}, [](const PinOfferState&) {}, cancel);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind(), error::Kind::cancelled);
        EXPECT_TRUE(host.calls.empty());
    }
    {
        SCOPED_TRACE("a token set during an offer takes effect after the pause");
        ScriptedHost host;
        host.answers = {PinOfferState::waiting(), PinOfferState::asking("Kim")};
        backend::CancelToken cancel;
        // The callback cancels when asking is first reported on the second offer. The loop still
        // pauses, then sees the token and returns without a third offer.
        const auto outcome = wait_for_guest(
            host, pin, {60s, 1ms, "", false}, [&](const PinOfferState&) { cancel.cancel(); }, cancel);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind(), error::Kind::cancelled);
        EXPECT_EQ(host.calls.size(), 2u);
    }
    {
        SCOPED_TRACE("a failed offer");
        ScriptedHost host;
        host.offer_error = CoreError(error::Failed{"ombrafell-stream", "this PC is not sharing right now"});
        const auto outcome = wait_for_guest(host, pin, {}, [](const PinOfferState&) {}, {});
        ASSERT_FALSE(outcome.ok());
        // The backend's error comes back unchanged, as the message text shows.
        EXPECT_EQ(outcome.error().message(), "ombrafell-stream failed: this PC is not sharing right now");
    }
    {
        SCOPED_TRACE("a failed automatic answer");
        ScriptedHost host;
        host.answers = {PinOfferState::asking("Kim")};
        host.answer_error = CoreError(error::Failed{"ombrafell-stream", "the streaming program stopped"});
        int seen = 0;
        const auto outcome = wait_for_guest(host, pin, {60s, 1ms, "", true}, [&](const PinOfferState&) { ++seen; }, {});
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message(), "ombrafell-stream failed: the streaming program stopped");
        // The automatic answer fails before the callback would report asking, so nothing is seen.
        EXPECT_EQ(seen, 0);
    }
}

}  // namespace
}  // namespace ombrafell_core::session
