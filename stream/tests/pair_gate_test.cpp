/*
 * Drives the pairing gate directly with chosen instants, with no clock or network involved. offer
 * shows a PIN and reports the state the host should display. begin opens a guest's attempt, which
 * failed or proved closes; answer records the host user's choice, and settled records the outcome.
 * The tests cover one attempt at a time, the three-failure lock-out and its growing length, how a
 * repeated, new or retired PIN changes things, clearing, and the JSON form of each state.
 */
#include <gtest/gtest.h>

#include "stream/pair_gate.hpp"

namespace ombrafell_stream::pair_gate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every instant is built from t0, so the lock-out arithmetic is exact to the millisecond.
const Instant t0 = Instant() + std::chrono::hours(1);
const char* const no_pin = "The host is not showing a PIN. Press Host on the host to get one.";
const char* const busy = "Another device is pairing with this host. Try again in a minute.";

// Turns begin's result into one string, either the refusal reason or "pin " plus the PIN the guest
// must prove, so both outcomes compare with EXPECT_EQ.
std::string refusal(const std::variant<std::string, Refusal>& result) {
    if (const auto* r = std::get_if<Refusal>(&result)) return r->reason;
    return "pin " + std::get<std::string>(result);
}

PinState waiting() { return PinState{PinState::Waiting{}}; }
PinState renew() { return PinState{PinState::Renew{}}; }
PinState asking(std::string guest) { return PinState{PinState::Asking{std::move(guest)}}; }
PinState paused(std::uint64_t s) { return PinState{PinState::Paused{s}}; }

// Runs three failed proofs of the shown PIN at `now`.
void fail_three_times(PairGate& gate, Instant now) {
    // Each round must first be granted (its result starts with "pin ") before failed counts it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(refusal(gate.begin(now)).rfind("pin ", 0), 0u);
        gate.failed(now);
    }
}

TEST(PairGate, FreshGateAndOneGuestAtATime) {
    PairGate gate;
    EXPECT_EQ(refusal(gate.begin(t0)), no_pin);
    EXPECT_EQ(gate.offer("123456", t0), waiting());
    EXPECT_EQ(refusal(gate.begin(t0)), "pin 123456");
    // A second begin while the first attempt is open is refused as busy; failed closes that
    // attempt, so the next begin is granted again.
    EXPECT_EQ(refusal(gate.begin(t0)), busy);
    gate.failed(t0);
    EXPECT_EQ(refusal(gate.begin(t0)), "pin 123456");
}

TEST(PairGate, LockOutAfterThreeFailures) {
    PairGate gate;
    gate.offer("111111", t0);
    fail_three_times(gate, t0);
    // The lock-out retires the shown PIN.
    EXPECT_EQ(gate.shown_pin(), std::nullopt);
    EXPECT_EQ(gate.offer("111111", t0 + milliseconds(800)), paused(30)) << "29.2 s left rounds up";
    EXPECT_EQ(gate.offer("111111", t0 + milliseconds(29999)), paused(1)) << "never 0 while locked";
    // A 30 s lock checked 10 s in leaves 20 seconds in the text.
    EXPECT_EQ(refusal(gate.begin(t0 + seconds(10))), "Too many wrong PINs. The host shows a new PIN in 20 seconds.");
    EXPECT_EQ(refusal(gate.begin(t0 + seconds(30))), no_pin);
    // Once the lock has run out, offering the retired PIN asks for a new one, and a new PIN
    // returns to waiting.
    EXPECT_EQ(gate.offer("111111", t0 + seconds(30)), renew());
    EXPECT_EQ(gate.offer("222222", t0 + seconds(31)), waiting());
}

TEST(PairGate, LockOutsGrowUntilAnAllowedPairing) {
    PairGate gate;
    Instant now = t0;
    int round = 0;
    // Each lock-out doubles the last, capped at 900 s; now advances by exactly that lock, so the
    // next PIN is offered just as the lock ends.
    for (int expected : {30, 60, 120, 240, 480, 900, 900}) {
        SCOPED_TRACE(expected);
        gate.offer("pin" + std::to_string(++round), now);
        fail_three_times(gate, now);
        EXPECT_EQ(gate.offer("other", now), paused(static_cast<std::uint64_t>(expected)));
        now += seconds(expected);
    }
    gate.offer("good", now);
    ASSERT_EQ(refusal(gate.begin(now)), "pin good");
    // An allowed and settled pairing resets the growth, so the next lock-out is 30 s again.
    gate.proved("Den");
    gate.settled(true);
    gate.offer("next", now);
    fail_three_times(gate, now);
    EXPECT_EQ(gate.offer("other", now), paused(30));
}

TEST(PairGate, NewPinResetsFailures) {
    PairGate gate;
    gate.offer("111111", t0);
    for (int i = 0; i < 2; ++i) {
        (void)gate.begin(t0);
        gate.failed(t0);
    }
    gate.offer("111111", t0);  // the same PIN again changes nothing
    EXPECT_EQ(gate.failures(), 2u);
    gate.offer("222222", t0);
    EXPECT_EQ(gate.failures(), 0u);
    for (int i = 0; i < 2; ++i) {
        (void)gate.begin(t0);
        gate.failed(t0);
    }
    // Two failures of the new PIN still show waiting; the third one locks for 30 s.
    EXPECT_EQ(gate.offer("222222", t0), waiting());
    (void)gate.begin(t0);
    gate.failed(t0);
    EXPECT_EQ(gate.offer("222222", t0), paused(30));
}

TEST(PairGate, AskingAllowedAndRefused) {
    PairGate gate;
    gate.offer("111111", t0);
    (void)gate.begin(t0);
    gate.proved("Den");
    // While a proved guest awaits an answer, offer reports asking whatever PIN is passed.
    EXPECT_EQ(gate.offer("111111", t0), asking("Den"));
    EXPECT_EQ(gate.offer("999999", t0), asking("Den"));
    EXPECT_TRUE(gate.answer(true));
    EXPECT_FALSE(gate.answer(false)) << "a second answer changes nothing";
    // The first answer sticks: the verdict is still true after the refused second answer.
    EXPECT_EQ(gate.awaiting()->verdict, true);
    gate.settled(true);
    EXPECT_EQ(gate.offer("111111", t0), (PinState{PinState::Paired{"Den"}}));
    EXPECT_EQ(gate.offer("111111", t0), waiting()) << "the record is forgotten after one offer";

    (void)gate.begin(t0);
    gate.proved("Loft");
    // Settling as not allowed retires the PIN, so offering the same PIN now gets renew.
    gate.settled(false);
    EXPECT_EQ(gate.offer("111111", t0), renew());
    EXPECT_FALSE(gate.answer(true)) << "nobody awaits";
}

TEST(PairGate, AskingGivesWayToRetiredPinAndLockOut) {
    PairGate gate;
    gate.offer("111111", t0);
    fail_three_times(gate, t0);
    gate.offer("222222", t0 + seconds(30));
    (void)gate.begin(t0 + seconds(30));
    gate.proved("Den");
    // The PIN retired by the lock-out gets renew even while a guest awaits; any other PIN shows
    // asking.
    EXPECT_EQ(gate.offer("111111", t0 + seconds(30)), renew());
    EXPECT_EQ(gate.offer("333333", t0 + seconds(30)), asking("Den"));
}

TEST(PairGate, ClearRefusesTheGuestBeingAsked) {
    PairGate gate;
    gate.offer("111111", t0);
    (void)gate.begin(t0);
    gate.proved("Den");
    // clear withdraws the PIN and refuses the waiting guest, leaving a later answer nothing to
    // change.
    gate.clear();
    EXPECT_EQ(gate.awaiting()->verdict, false);
    EXPECT_FALSE(gate.answer(true));
    EXPECT_EQ(gate.shown_pin(), std::nullopt);
}

TEST(PairGate, AllowedWithoutShownPinClearsRecord) {
    PairGate gate;
    gate.offer("111111", t0);
    (void)gate.begin(t0);
    gate.proved("Den");
    gate.clear();
    // Settling as allowed after clear leaves no paired record to report.
    gate.settled(true);
    EXPECT_EQ(gate.offer("111111", t0), waiting());
}

TEST(PairGate, PinStateJson) {
    // The expected strings show dump writing keys in alphabetical order.
    EXPECT_EQ(json::dump(waiting().to_json()), R"({"state":"waiting"})");
    EXPECT_EQ(json::dump(asking("Den").to_json()), R"({"guest":"Den","state":"asking"})");
    EXPECT_EQ(json::dump(PinState{PinState::Paired{"Den"}}.to_json()), R"({"guest":"Den","state":"paired"})");
    EXPECT_EQ(json::dump(paused(30).to_json()), R"({"seconds":30,"state":"paused"})");
    EXPECT_EQ(json::dump(renew().to_json()), R"({"state":"renew"})");
}

}  // namespace
}  // namespace ombrafell_stream::pair_gate
