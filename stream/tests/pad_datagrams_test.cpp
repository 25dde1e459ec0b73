/*
 * Tests the two pad datagram helpers on instants measured from a fixed t0. PadCopies takes each
 * sent pad state with its shared datagram through sent(), schedules repeat copies of a changed
 * state at 15 ms and 40 ms, and hands out, through due(), the datagrams whose times have passed;
 * next_due() reports the earliest pending copy across all pads. PadGate's accept() admits a pad's
 * state only with a sequence number above that pad's last accepted one, and after unplugged()
 * refuses that pad for half a second.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "stream/net/pad_datagrams.hpp"

namespace ombrafell_stream::net::pad_datagrams {
namespace {

using std::chrono::milliseconds;

// A fixed start instant; every schedule below is read in milliseconds from it.
const Instant t0 = Instant() + std::chrono::hours(1);

// Only the buttons differ between states built here, so two calls with different buttons give
// unequal states and with equal buttons equal ones.
input::InputEvent pad_state(std::uint8_t pad, std::uint32_t buttons) {
    return input::PadEvent{pad, input::PadFamily::xbox, input::PadState{buttons, 0, 0, 0, 0, 0, 0}};
}

// Three bytes of the tag behind a shared pointer; comparing two of these compares the pointers, so
// a match means the copy is the same buffer.
SharedDatagram datagram(std::uint8_t tag) { return std::make_shared<const std::vector<std::uint8_t>>(3, tag); }

TEST(PadCopies, CopiesFallDueAt15And40Ms) {
    PadCopies copies;
    const auto first = datagram(1);
    copies.sent(0, pad_state(0, 1), first, t0);
    EXPECT_EQ(copies.next_due(), t0 + milliseconds(15));
    struct Step {
        int at_ms;
        std::size_t copies;
    };
    // Each poll drains what has come due: nothing at 14 ms, the first copy at 15, nothing at 39,
    // the second at 40, then nothing more.
    for (auto step : {Step{14, 0}, Step{15, 1}, Step{39, 0}, Step{40, 1}, Step{41, 0}, Step{1000, 0}}) {
        auto due = copies.due(t0 + milliseconds(step.at_ms));
        ASSERT_EQ(due.size(), step.copies) << step.at_ms;
        for (const auto& d : due) EXPECT_EQ(d, first) << "copies are the very same bytes";
    }
    EXPECT_EQ(copies.next_due(), std::nullopt);
}

TEST(PadCopies, LatePollGivesBothCopies) {
    PadCopies copies;
    copies.sent(0, pad_state(0, 1), datagram(1), t0);
    // Polled after both times have passed, one call returns both copies and leaves none behind.
    EXPECT_EQ(copies.due(t0 + milliseconds(50)).size(), 2u);
    EXPECT_TRUE(copies.due(t0 + milliseconds(60)).empty());
}

TEST(PadCopies, NewStateReplacesSchedule) {
    PadCopies copies;
    copies.sent(0, pad_state(0, 1), datagram(1), t0);
    EXPECT_EQ(copies.due(t0 + milliseconds(15)).size(), 1u);
    const auto second = datagram(2);
    // A different state at 20 ms reschedules from its own send time, to 35 and 60 ms, and drops
    // the pending copy at 40 ms.
    copies.sent(0, pad_state(0, 2), second, t0 + milliseconds(20));
    EXPECT_EQ(copies.next_due(), t0 + milliseconds(35));
    EXPECT_TRUE(copies.due(t0 + milliseconds(34)).empty()) << "the old second copy at 40 ms is gone";
    auto due = copies.due(t0 + milliseconds(35));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], second);
    EXPECT_TRUE(copies.due(t0 + milliseconds(59)).empty());
    EXPECT_EQ(copies.due(t0 + milliseconds(60)).size(), 1u);
}

TEST(PadCopies, EqualStateKeepsSchedule) {
    PadCopies copies;
    const auto first = datagram(1);
    copies.sent(0, pad_state(0, 1), first, t0);
    // An equal state with different bytes keeps the first schedule and the first datagram; its own
    // bytes are never copied.
    copies.sent(0, pad_state(0, 1), datagram(9), t0 + milliseconds(10));
    EXPECT_EQ(copies.next_due(), t0 + milliseconds(15));
    auto due = copies.due(t0 + milliseconds(40));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0], first);
    // Also after both copies went out: the repeat gets no copies of its own.
    copies.sent(0, pad_state(0, 1), datagram(9), t0 + milliseconds(100));
    EXPECT_EQ(copies.next_due(), std::nullopt);
    EXPECT_TRUE(copies.due(t0 + milliseconds(500)).empty());
}

TEST(PadCopies, PadsAreIndependent) {
    PadCopies copies;
    copies.sent(0, pad_state(0, 1), datagram(1), t0);
    // Pad 1 sent at 5 ms falls due at 20 and 45 ms; at 45 ms pad 1's copy at 20, pad 0's at 40 and
    // pad 1's at 45 make three.
    copies.sent(1, pad_state(1, 1), datagram(2), t0 + milliseconds(5));
    EXPECT_EQ(copies.next_due(), t0 + milliseconds(15));
    EXPECT_EQ(copies.due(t0 + milliseconds(15)).size(), 1u);
    EXPECT_EQ(copies.next_due(), t0 + milliseconds(20));
    EXPECT_EQ(copies.due(t0 + milliseconds(45)).size(), 3u);
    EXPECT_EQ(copies.next_due(), std::nullopt);
}

TEST(PadGate, AcceptsOnlyNewerStates) {
    PadGate gate;
    struct Step {
        std::uint8_t pad;
        std::uint64_t seq;
        bool accepted;
    };
    // Zero is refused even first, a repeat or lower number is refused, each pad keeps its own last
    // number, and the largest number is taken once.
    for (auto s : {Step{0, 0, false}, Step{0, 1, true}, Step{0, 1, false}, Step{0, 3, true}, Step{0, 2, false},
                   Step{1, 2, true}, Step{2, 1, true}, Step{0, UINT64_MAX, true}, Step{0, UINT64_MAX, false}}) {
        EXPECT_EQ(gate.accept(s.pad, s.seq, t0), s.accepted) << int(s.pad) << " " << s.seq;
    }
}

TEST(PadGate, RefusesForHalfASecondAfterUnplug) {
    PadGate gate;
    EXPECT_TRUE(gate.accept(0, 5, t0));
    gate.unplugged(0, t0 + milliseconds(100));
    // Unplugged at 100 ms, the pad is still refused at 599 ms; from 600 ms the half second has
    // passed.
    EXPECT_FALSE(gate.accept(0, 6, t0 + milliseconds(100 + 499)));
    EXPECT_FALSE(gate.accept(0, 7, t0 + milliseconds(50))) << "a time before the unplug counts as 0 ms";
    EXPECT_TRUE(gate.accept(1, 1, t0 + milliseconds(200))) << "other pads are not affected";
    // After the refusal window the last accepted number, 5, still bounds what is admitted.
    EXPECT_FALSE(gate.accept(0, 5, t0 + milliseconds(600))) << "the last number still holds";
    EXPECT_TRUE(gate.accept(0, 8, t0 + milliseconds(600)));
}

}  // namespace
}  // namespace ombrafell_stream::net::pad_datagrams
