#include <gtest/gtest.h>

#include <string>

#include "driver/queue.hpp"
#include "driver/reports.hpp"
#include "driver/tests/support/rig.hpp"

namespace {

using namespace ombrafell_driver;
using namespace driver_test;
using Kind = RecordingFramework::CallKind;

constexpr std::uint32_t slot_index = 2;

// A pad state whose report tells which one it was: the left stick's X carries `n`.
PadStateRecord numbered(int n, std::uint32_t buttons) {
    return PadStateRecord{.slot = slot_index, .buttons = buttons, .lx = static_cast<std::int16_t>(n)};
}
int number_of(const Bytes& report) { return static_cast<std::int16_t>((report[1] | report[2] << 8) - 32768); }

std::vector<int> numbers(const std::vector<Bytes>& reports) {
    std::vector<int> out;
    for (const auto& r : reports) out.push_back(number_of(r));
    return out;
}

struct ReportQueue : ::testing::Test {
    Rig rig;
    framework::VhfHandle vhf = rig.plug(slot_index, 4);
};

TEST_F(ReportQueue, RingKeepsTheLastSixteenChangesAndSendsThemInOrder) {
    // Twenty presses and releases, while the framework never asks for a report.
    for (int n = 1; n <= 20; ++n) ASSERT_EQ(rig.submit(numbered(n, n % 2 ? button::a : 0)), STATUS_SUCCESS);
    EXPECT_TRUE(rig.submitted().empty());

    rig.framework.ready(vhf);
    EXPECT_EQ(numbers(rig.submitted()), std::vector<int>{5});
    // One report in flight at a time: the next goes only when the framework asks again.
    for (int n = 6; n <= 20; ++n) rig.framework.ready(vhf);
    std::vector<int> expected;
    for (int n = 5; n <= 20; ++n) expected.push_back(n);
    EXPECT_EQ(numbers(rig.submitted()), expected);

    // Asked with nothing waiting, the next report goes at once, and only that one.
    rig.framework.ready(vhf);
    EXPECT_EQ(rig.submitted().size(), 16u);
    ASSERT_EQ(rig.submit(numbered(21, button::b)), STATUS_SUCCESS);
    ASSERT_EQ(rig.submit(numbered(22, button::b)), STATUS_SUCCESS);
    const auto reports = rig.submitted();
    ASSERT_EQ(reports.size(), 17u);
    EXPECT_EQ(number_of(reports.back()), 21);
    rig.framework.ready(vhf);
    EXPECT_EQ(number_of(rig.submitted().back()), 22);
}

TEST_F(ReportQueue, ContinuousUpdatesKeepOnlyTheNewestAndAChangeSupersedesThem) {
    ASSERT_EQ(rig.submit(numbered(1, 0)), STATUS_SUCCESS);  // first state: a change
    for (int n = 2; n <= 5; ++n) ASSERT_EQ(rig.submit(numbered(n, 0)), STATUS_SUCCESS);  // sticks only
    rig.framework.ready(vhf);
    rig.framework.ready(vhf);
    rig.framework.ready(vhf);
    EXPECT_EQ(numbers(rig.submitted()), (std::vector<int>{1, 5}));

    // A stick update, then a press before the framework asks: only the press goes.
    ASSERT_EQ(rig.submit(numbered(6, 0)), STATUS_SUCCESS);  // goes at once: it was asked for
    ASSERT_EQ(rig.submit(numbered(7, 0)), STATUS_SUCCESS);
    ASSERT_EQ(rig.submit(numbered(8, button::x)), STATUS_SUCCESS);
    rig.framework.ready(vhf);
    rig.framework.ready(vhf);
    EXPECT_EQ(numbers(rig.submitted()), (std::vector<int>{1, 5, 6, 8}));
}

TEST_F(ReportQueue, WhatCountsAsAChange) {
    struct Step {
        std::uint32_t buttons;
        std::uint8_t lt, rt;
        bool change;
    };
    const Step steps[] = {
        {0, 0, 0, true},            // the first state
        {0, 0, 0, false},
        {0, 1, 0, true},            // left trigger pressed
        {0, 200, 0, false},         // still pressed
        {0, 200, 9, true},          // right trigger pressed
        {0, 200, 0, true},          // right trigger released
        {0x10000, 200, 0, true},    // a bit without effect still changes the buttons
        {0x10000, 255, 0, false},
    };
    InputReportQueue queue;
    empty(queue);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        EXPECT_EQ(detect_change(queue, s.buttons, s.lt, s.rt), s.change) << "step " << i;
    }
    empty(queue);
    EXPECT_TRUE(detect_change(queue, 0x10000, 255, 0)) << "an emptied queue forgets the last state";
}

TEST(InputReportQueue, PriorityFirstThenRingThenLatest) {
    InputReportQueue q;
    empty(q);
    auto entry = [](std::uint8_t tag) { return Bytes{tag, 0}; };
    EXPECT_TRUE(enqueue(q, entry(10).data(), 2, 0x30, EnqueueType::latest));
    EXPECT_TRUE(enqueue(q, entry(20).data(), 2, 0x30, EnqueueType::ring));
    EXPECT_TRUE(enqueue(q, entry(11).data(), 2, 0x30, EnqueueType::latest));  // waits behind the ring
    for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_TRUE(enqueue(q, entry(n).data(), 2, 0x21, EnqueueType::priority));
    EXPECT_FALSE(enqueue(q, entry(5).data(), 2, 0x21, EnqueueType::priority)) << "a fifth reply is refused";

    EXPECT_EQ(dequeue(q), nullptr) << "nothing leaves before the framework asks";
    std::vector<std::pair<int, int>> order;
    for (int i = 0; i < 8; ++i) {
        q.ready = 1;
        const QueueEntry* e = dequeue(q);
        if (e == nullptr) break;
        EXPECT_EQ(q.ready, 0);
        order.emplace_back(e->data[0], e->report_id);
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 0x21}, {2, 0x21}, {3, 0x21}, {4, 0x21}, {20, 0x30}, {11, 0x30}}));
    EXPECT_EQ(q.ready, 1) << "asked with nothing waiting, the queue stays asking";
}

TEST(InputReportQueue, LengthsAreKeptWithinAnEntry) {
    InputReportQueue q;
    empty(q);
    Bytes long_report(80);
    for (std::size_t i = 0; i < long_report.size(); ++i) long_report[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(enqueue(q, long_report.data(), 80, 1, EnqueueType::priority));
    EXPECT_TRUE(enqueue(q, long_report.data(), 0, 1, EnqueueType::priority)) << "empty: accepted, nothing queued";
    EXPECT_TRUE(enqueue(q, nullptr, 10, 1, EnqueueType::priority));
    q.ready = 1;
    const QueueEntry* e = dequeue(q);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->length, 64u);
    EXPECT_EQ(Bytes(e->data.begin(), e->data.end()), Bytes(long_report.begin(), long_report.begin() + 64));
    q.ready = 1;
    EXPECT_EQ(dequeue(q), nullptr);
}

TEST_F(ReportQueue, SubmitOfAPadStateNeedsTheOwnersRunningPad) {
    struct Case {
        const char* what;
        std::uint32_t slot;
        framework::FileObject owner;
        SlotState state;
        std::uint8_t stopping;
        NtStatus status;
    };
    const Case cases[] = {
        {"slot out of range", 16, first_owner, SlotState::running, 0, STATUS_INVALID_PARAMETER},
        {"free slot", 3, first_owner, SlotState::running, 0, STATUS_DEVICE_NOT_READY},
        {"another handle's pad", slot_index, first_owner + 1, SlotState::running, 0, STATUS_DEVICE_NOT_READY},
        {"pad being made", slot_index, first_owner, SlotState::creating, 0, STATUS_DEVICE_NOT_READY},
        {"pad being deleted", slot_index, first_owner, SlotState::deleting, 0, STATUS_DEVICE_NOT_READY},
        {"stopping device", slot_index, first_owner, SlotState::running, 1, STATUS_DEVICE_NOT_READY},
    };
    rig.framework.ready(vhf);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.slot(slot_index).state = c.state;
        rig.device.stopping = c.stopping;
        auto state = numbered(1, button::a);
        state.slot = c.slot;
        EXPECT_EQ(rig.submit(state, c.owner), c.status);
        EXPECT_EQ(rig.slot(slot_index).has_state, 0);
    }
    EXPECT_TRUE(rig.submitted().empty());

    // The framework's refusal of a report reaches the request; the report is not retried.
    rig.slot(slot_index).state = SlotState::running;
    rig.device.stopping = 0;
    rig.framework.set_submit_status(STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.submit(numbered(1, button::a)), STATUS_DEVICE_NOT_READY);
    rig.framework.set_submit_status(STATUS_SUCCESS);
    rig.framework.ready(vhf);
    EXPECT_EQ(rig.submitted().size(), 1u);
}

// The framework asks for the next report only after taking one: a report it refuses is
// lost, not offered again, and the next one goes at once, whichever path handed it over.
TEST_F(ReportQueue, ARefusedReportIsLostAndTheNextGoesAtOnce) {
    // A state's report, refused on its way.
    rig.framework.ready(vhf);
    rig.framework.set_submit_status(STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.submit(numbered(1, button::a)), STATUS_DEVICE_NOT_READY);
    rig.framework.set_submit_status(STATUS_SUCCESS);
    ASSERT_EQ(rig.submit(numbered(2, button::a)), STATUS_SUCCESS);
    EXPECT_EQ(numbers(rig.submitted()), (std::vector<int>{1, 2}));

    // A waiting report, refused when the framework asked for it.
    rig.framework.clear_calls();
    ASSERT_EQ(rig.submit(numbered(3, button::b)), STATUS_SUCCESS);  // 2 is still in flight
    rig.framework.set_submit_status(STATUS_DEVICE_NOT_READY);
    rig.framework.ready(vhf);
    rig.framework.set_submit_status(STATUS_SUCCESS);
    ASSERT_EQ(rig.submit(numbered(4, button::b)), STATUS_SUCCESS);
    EXPECT_EQ(numbers(rig.submitted()), (std::vector<int>{3, 4}));
    ASSERT_EQ(rig.submit(numbered(5, button::b)), STATUS_SUCCESS);
    EXPECT_EQ(rig.submitted().size(), 2u) << "one report in flight at a time again";
}

TEST_F(ReportQueue, ReadyIsIgnoredWhileThePadIsNotServed) {
    ASSERT_EQ(rig.submit(numbered(1, button::a)), STATUS_SUCCESS);
    rig.slot(slot_index).state = SlotState::deleting;
    rig.framework.ready(vhf);
    EXPECT_TRUE(rig.submitted().empty());
    rig.slot(slot_index).state = SlotState::creating;  // reports flow while the pad is being made
    rig.framework.ready(vhf);
    EXPECT_EQ(numbers(rig.submitted()), std::vector<int>{1});
}

TEST_F(ReportQueue, GetInputReportAnswersFromTheLastState) {
    struct Case {
        const char* what;
        std::uint8_t id;
        std::uint32_t length;
        NtStatus status;
    };
    const Case refused[] = {
        {"another report ID", 2, 64, STATUS_INVALID_DEVICE_REQUEST},
        {"buffer one byte short", 0, 16, STATUS_BUFFER_TOO_SMALL},
        {"its own ID, buffer short", 1, 16, STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto answer = rig.framework.get_input_report(vhf, c.id, c.length);
        ASSERT_TRUE(answer.completed);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.bytes, Bytes(c.length, 0xEE)) << "nothing written";
    }

    // Before the first state: a state at rest.
    auto answer = rig.framework.get_input_report(vhf, 0, 17);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.bytes, (Bytes{1, 0, 0x80, 0xFF, 0x7F, 0, 0x80, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0}));

    ASSERT_EQ(rig.submit(PadStateRecord{.slot = slot_index, .buttons = button::a | button::extra1, .lt = 255}),
              STATUS_SUCCESS);
    // A larger buffer is answered with the report's own 17 bytes.
    answer = rig.framework.get_input_report(vhf, 1, 20);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.bytes, (Bytes{1, 0, 0x80, 0xFF, 0x7F, 0, 0x80, 0xFF, 0x7F, 0xFF, 0x03, 0, 0, 0, 1, 0, 1}));

    rig.device.stopping = 1;
    EXPECT_EQ(rig.framework.get_input_report(vhf, 1, 20).status, STATUS_DEVICE_NOT_READY);
    // Every operation was completed once, and nothing went to the input report path.
    EXPECT_EQ(rig.framework.calls(Kind::complete).size(), 6u);
    EXPECT_TRUE(rig.submitted().empty());
}

// A pad's whole life on the framework: plugged in, states, a rumble from the game, a
// report read, unplugged; nothing else crosses the seam.
TEST_F(ReportQueue, ScriptedSessionMakesExactlyTheseFrameworkCalls) {
    using Call = RecordingFramework::Call;
    rig.framework.ready(vhf);  // the framework's first ask, right after start
    ASSERT_EQ(rig.submit(PadStateRecord{.slot = slot_index, .buttons = button::y}), STATUS_SUCCESS);
    ASSERT_EQ(rig.submit(PadStateRecord{.slot = slot_index, .buttons = button::y, .ly = 32767}), STATUS_SUCCESS);
    rig.framework.ready(vhf);
    ASSERT_EQ(rig.framework.write_report(vhf, 3, {0x03, 0x08, 0, 0, 100, 0, 0, 0, 0}).status, STATUS_SUCCESS);
    rig.unplug(slot_index);
    rig.framework.ready(vhf);  // a deleted device asks no more

    const Calls expected{
        Call{Kind::create, vhf},
        Call{Kind::start, vhf},
        Call{Kind::submit, vhf, {1, 0, 0x80, 0xFF, 0x7F, 0, 0x80, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 0}, 1},
        Call{Kind::submit, vhf, {1, 0, 0x80, 0, 0, 0, 0x80, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 0}, 1},
        Call{Kind::complete, 0, {}, 0, STATUS_SUCCESS},
        Call{Kind::remove, vhf, {}, 0, STATUS_SUCCESS, 1},
    };
    const auto calls = rig.framework.calls();
    EXPECT_EQ(calls, expected) << describe(calls);
}

}  // namespace
